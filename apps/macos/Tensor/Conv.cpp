#include "Tensor/Conv.h"

#include <array>
#include <string>

#include "Tensor/OpsCommon.h"
#include "Tensor/OpsShape.h"
#include "Tensor/backend/cpu/conv.h"

namespace tensor {

namespace {

using detail::fail;

std::string pair_text(const std::array<int, 2>& v, int n) {
  return n == 1 ? std::to_string(v[0]) : "(" + std::to_string(v[0]) + "," + std::to_string(v[1]) + ")";
}

// The checks every convolution shares; returns the compute type.
Dtype check_conv(const Array& x, const Array& w, int spatial, const std::array<int, 2>& stride,
                 const std::array<int, 2>& padding, const std::array<int, 2>& dilation, int groups) {
  const std::string dims = std::to_string(spatial) + "D";
  if (x.ndim() != spatial + 2) {
    fail("conv", "Invalid input array with " + std::to_string(x.ndim()) + " dimensions for " +
                     dims + " convolution. Expected an array with " + std::to_string(spatial + 2) +
                     " dimensions following the format [N, ..., C_in].");
  }
  if (w.ndim() != spatial + 2) {
    fail("conv", "Invalid weight array with " + std::to_string(w.ndim()) + " dimensions for " +
                     dims + " convolution. Expected an array with " + std::to_string(spatial + 2) +
                     " dimensions following the format [C_out, ..., C_in].");
  }
  if (groups <= 0) fail("conv", "Groups must be positive but got " + std::to_string(groups) + ".");
  const int cin = x.shape(-1), cout = w.shape(0);
  if (cin % groups != 0) {
    fail("conv", "The input channels must be divisible by the number of groups. Got input with "
                 "shape " + shape_to_string(x.shape()) + " and groups=" + std::to_string(groups) + ".");
  }
  if (groups > 1 && cout % groups != 0) {
    fail("conv", "The output channels must be divisible by the number of groups. Got weight with "
                 "shape " + shape_to_string(w.shape()) + " and groups=" + std::to_string(groups) + ".");
  }
  if (cin != groups * w.shape(-1)) {
    fail("conv", "Expect the input channels in the input and weight array to match but got shapes "
                 "- input: " + shape_to_string(x.shape()) + " and weight: " +
                     shape_to_string(w.shape()) + " with groups=" + std::to_string(groups) + ".");
  }
  for (int i = 0; i < spatial; ++i) {
    if (stride[i] < 1 || dilation[i] < 1 || padding[i] < 0) {
      fail("conv", "Stride and dilation must be positive and padding non-negative but got "
                   "stride " + pair_text(stride, spatial) + ", padding " + pair_text(padding, spatial) +
                       " and dilation " + pair_text(dilation, spatial) + ".");
    }
  }
  const Dtype t = at_least_float(promote_types(x.dtype(), w.dtype()));
  if (!is_floating(t)) fail("conv", "Received unsupported type " + std::string(dtype_name(t)) + ".");
  return t;
}

int conv_out_size(int in, int k, int s, int p, int d, int axis, const Array& x, const Array& w,
                  int spatial, const std::array<int, 2>& padding, const std::array<int, 2>& dilation) {
  const int span = d * (k - 1) + 1;
  const int padded = in + 2 * p;
  if (padded < span) {
    fail("conv", "Spatial dimensions of input after padding cannot be smaller than weight spatial "
                 "dimensions. Got error at axis " + std::to_string(axis) + " for input with shape " +
                     shape_to_string(x.shape()) + ", padding " + pair_text(padding, spatial) +
                     ", kernel dilation " + pair_text(dilation, spatial) + " and weight of shape " +
                     shape_to_string(w.shape()) + ".");
  }
  return (padded - span) / s + 1;
}

Dtype compute_type(Dtype t) { return t == Dtype::Float64 ? Dtype::Float64 : Dtype::Float32; }

// The few-position kernels read float32, float16 and bfloat16 weights of one group as they lie.
bool reads_weights_directly(Dtype weight, Dtype compute, int groups) {
  return groups == 1 && compute == Dtype::Float32 &&
         (weight == Dtype::Float32 || weight == Dtype::Float16 || weight == Dtype::BFloat16);
}

Array conv_nd(const Array& input, const Array& weight, int spatial, std::array<int, 2> stride,
              std::array<int, 2> padding, std::array<int, 2> dilation, int groups) {
  const Dtype t = check_conv(input, weight, spatial, stride, padding, dilation, groups);
  const Dtype c = compute_type(t);
  // Weights that outweigh the input are read once as they lie: widening or packing a copy of
  // them at every call would cost more than the product.
  const bool direct_weights = reads_weights_directly(weight.dtype(), c, groups);
  Array x = contiguous(astype(input, c));
  Array w = contiguous(direct_weights ? weight : astype(weight, c));
  if (spatial == 1) {
    // A 1-D convolution is a 2-D one over a height of 1.
    x = reshape(x, {x.shape(0), 1, x.shape(1), x.shape(2)});
    w = reshape(w, {w.shape(0), 1, w.shape(1), w.shape(2)});
    stride = {1, stride[0]};
    padding = {0, padding[0]};
    dilation = {1, dilation[0]};
  }
  const int first = spatial == 1 ? 1 : 0;
  std::array<int, 2> osz{};
  for (int i = first; i < 2; ++i) {
    const std::array<int, 2> pp = spatial == 1 ? std::array<int, 2>{padding[1], 0} : padding;
    const std::array<int, 2> dd = spatial == 1 ? std::array<int, 2>{dilation[1], 0} : dilation;
    osz[i] = conv_out_size(x.shape(1 + i), w.shape(1 + i), stride[i], padding[i], dilation[i],
                           i - first, input, weight, spatial, pp, dd);
  }
  if (spatial == 1) osz[0] = 1;
  Array out = Array::allocate({x.shape(0), osz[0], osz[1], w.shape(0)}, c);
  if (direct_weights && int64_t{x.shape(0)} * osz[0] * osz[1] <= cpu::kFewPositions) {
    cpu::conv2d_few_positions(x, w, out, stride, padding, dilation);
  } else {
    if (direct_weights) w = contiguous(astype(w, c));
    cpu::conv2d(x, w, out, stride, padding, dilation, groups);
  }
  if (spatial == 1) out = reshape(out, {out.shape(0), out.shape(2), out.shape(3)});
  return astype(out, t);
}

}  // namespace

Array conv1d(const Array& input, const Array& weight, int stride, int padding, int dilation,
             int groups) {
  return conv_nd(input, weight, 1, {stride, 1}, {padding, 0}, {dilation, 1}, groups);
}

Array conv2d(const Array& input, const Array& weight, std::pair<int, int> stride,
             std::pair<int, int> padding, std::pair<int, int> dilation, int groups) {
  return conv_nd(input, weight, 2, {stride.first, stride.second},
                 {padding.first, padding.second}, {dilation.first, dilation.second}, groups);
}

Array conv_transpose1d(const Array& input, const Array& weight, int stride, int padding,
                       int dilation, int output_padding, int groups) {
  const Dtype t = check_conv(input, weight, 1, {stride, 1}, {padding, 0}, {dilation, 1}, groups);
  if (output_padding < 0) {
    fail("conv_transpose1d", "Output padding must be non-negative but got " +
                                 std::to_string(output_padding) + ".");
  }
  const int L = input.shape(1), K = weight.shape(1);
  const int lout = (L - 1) * stride - 2 * padding + dilation * (K - 1) + output_padding + 1;
  if (lout <= 0) {
    fail("conv_transpose1d", "The output length " + std::to_string(lout) + " of input with shape " +
                                 shape_to_string(input.shape()) + " and weight with shape " +
                                 shape_to_string(weight.shape()) + " is not positive.");
  }
  const Dtype c = compute_type(t);
  Array x = contiguous(astype(input, c));
  Array out = Array::allocate({input.shape(0), lout, weight.shape(0)}, c);
  if (reads_weights_directly(weight.dtype(), c, groups) &&
      int64_t{input.shape(0)} * L <= cpu::kFewPositions) {
    cpu::conv_transpose1d_few_positions(x, contiguous(weight), out, stride, padding, dilation);
  } else {
    cpu::conv_transpose1d(x, contiguous(astype(weight, c)), out, stride, padding, dilation,
                          groups);
  }
  return astype(out, t);
}

}  // namespace tensor
