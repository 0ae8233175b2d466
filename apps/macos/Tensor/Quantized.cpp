#include "Tensor/Quantized.h"

#include <array>
#include <string>

#include "Tensor/OpsCommon.h"
#include "Tensor/OpsShape.h"
#include "Tensor/backend/cpu/quantized.h"

namespace tensor {

namespace {

constexpr std::array<QuantizationTraits, kQuantizationModeCount> kTraits = {{
    {QuantizationMode::Affine, "affine", 64, 4, true, false, 0.0f},
    {QuantizationMode::Mxfp4, "mxfp4", 32, 4, false, true, 6.0f},
    {QuantizationMode::Mxfp8, "mxfp8", 32, 8, false, true, 448.0f},
    {QuantizationMode::Nvfp4, "nvfp4", 16, 4, false, true, 6.0f},
}};
static_assert(kTraits[static_cast<int>(QuantizationMode::Nvfp4)].mode == QuantizationMode::Nvfp4,
              "the traits table follows the enum order");

// The ratio between nvfp4's two scale levels: the largest E4M3 value times the largest FP4 one.
constexpr float kNvfp4ScaleRange = 448.0f * 6.0f;

struct Params {
  int group;
  int bits;
};

Params resolve(QuantizationMode mode, std::optional<int> group, std::optional<int> bits) {
  const auto& t = quantization_traits(mode);
  return {group.value_or(t.default_group_size), bits.value_or(t.default_bits)};
}

// The fp formats admit exactly one group size and bit width each.
void check_fp_params(QuantizationMode mode, Params p, const char* op) {
  const auto& t = quantization_traits(mode);
  const std::string name(t.name);
  if (p.bits != t.default_bits) {
    detail::fail(op, name + " quantization requires bits to be " + std::to_string(t.default_bits) +
                         " but got " + std::to_string(p.bits) + ".");
  }
  if (p.group != t.default_group_size) {
    detail::fail(op, name + " quantization requires group size " +
                         std::to_string(t.default_group_size) + " but got " +
                         std::to_string(p.group) + ".");
  }
}

void check_affine_params(Params p, const char* op) {
  if (p.group != 32 && p.group != 64 && p.group != 128) {
    detail::fail(op, "The requested group size " + std::to_string(p.group) +
                         " is not supported. The supported group sizes are 32, 64, and 128.");
  }
  if (p.bits < 2 || p.bits > 8 || p.bits == 7) {
    detail::fail(op, "The requested number of bits " + std::to_string(p.bits) +
                         " is not supported. The supported bits are 2, 3, 4, 5, 6 and 8.");
  }
}

float global_scale_value(const std::optional<Array>& g, QuantizationMode mode, const char* op) {
  if (!g) return 0.0f;
  if (g->dtype() != Dtype::Float32 || g->size() != 1 || g->ndim() > 1) {
    detail::fail(op, "The global scale must be a float32 scalar.");
  }
  if (mode != QuantizationMode::Nvfp4) {
    detail::fail(op, "A global scale is only supported for nvfp4 quantization.");
  }
  return g->item<float>();
}

Shape packed_shape(Shape s, int bits) {
  s.back() = s.back() * bits / 32;
  return s;
}

}  // namespace

const QuantizationTraits& quantization_traits(QuantizationMode mode) {
  return kTraits[static_cast<int>(mode)];
}

QuantizationMode quantization_mode(std::string_view name, std::string_view op) {
  for (const auto& t : kTraits) {
    if (t.name == name) return t.mode;
  }
  detail::fail(op, "Invalid quantization mode '" + std::string(name) + "'.");
}

std::string_view to_string(QuantizationMode mode) { return quantization_traits(mode).name; }

QuantizedMatrix quantize(const Array& w, std::optional<int> group_size, std::optional<int> bits,
                         QuantizationMode mode, const std::optional<Array>& global_scale) {
  const Params p = resolve(mode, group_size, bits);
  if (!is_floating(w.dtype())) {
    detail::fail("quantize", "Only real floating types can be quantized but w has type " +
                                 std::string(dtype_name(w.dtype())) + ".");
  }
  if (w.ndim() < 2) {
    detail::fail("quantize",
                 "The matrix to be quantized must have at least 2 dimension but it has only " +
                     std::to_string(w.ndim()) + ".");
  }
  if (p.group <= 0 || w.shape(-1) % p.group != 0) {
    detail::fail("quantize",
                 "The last dimension of the matrix needs to be divisible by the quantization "
                 "group size " +
                     std::to_string(p.group) + ". However the provided matrix has shape " +
                     shape_to_string(w.shape()));
  }
  const float g = global_scale_value(global_scale, mode, "quantize");
  const auto& traits = quantization_traits(mode);
  if (traits.float_codes) {
    check_fp_params(mode, p, "quantize");
  } else {
    check_affine_params(p, "quantize");
  }

  Array wc = contiguous(w);
  Shape sshape = w.shape();
  sshape.back() /= p.group;
  QuantizedMatrix out{Array::allocate(packed_shape(w.shape(), p.bits), Dtype::UInt32),
                      Array::allocate(sshape, traits.float_codes ? Dtype::UInt8 : w.dtype()),
                      std::nullopt};
  if (traits.float_codes) {
    const float encode = global_scale ? kNvfp4ScaleRange / g : 1.0f;
    cpu::fp_quantize(wc, out.wq, out.scales, mode, encode);
  } else {
    Array biases = Array::allocate(sshape, w.dtype());
    cpu::affine_quantize(wc, out.wq, out.scales, biases, p.group, p.bits);
    out.biases = biases;
  }
  return out;
}

namespace {

enum class Groups { Any, OfTheProducts };

// The checks dequantize and quantized_matmul share about the packed matrix and its scales.
// dequantize's kernel unpacks any group size; the products only have kernels for MLX's.
void check_packed(const Array& wq, const Array& scales, const std::optional<Array>& biases,
                  QuantizationMode mode, Params p, const char* op,
                  Groups groups = Groups::OfTheProducts) {
  const auto& traits = quantization_traits(mode);
  if (traits.has_biases && !biases) {
    detail::fail(op, "Biases must be provided for affine quantization.");
  }
  if (!traits.has_biases && biases) {
    detail::fail(op, "Biases must be null for quantization mode '" + std::string(traits.name) +
                         "'.");
  }
  if (p.group <= 0 || p.bits <= 0) {
    detail::fail(op, "Invalid quantization parameters: group size " + std::to_string(p.group) +
                         " and bits " + std::to_string(p.bits) + ".");
  }
  if (traits.float_codes) {
    check_fp_params(mode, p, op);
    if (scales.dtype() != Dtype::UInt8) {
      detail::fail(op, "Scale type must be uint8 but received " +
                           std::string(dtype_name(scales.dtype())) + ".");
    }
  } else {
    // The vector kernels are instantiated for these group sizes only; any other would be read
    // with the wrong group layout.
    if (groups == Groups::OfTheProducts) check_affine_params(p, op);
    if (!is_floating(scales.dtype()) || !is_floating(biases->dtype())) {
      detail::fail(op, "Scales and biases must be floating point.");
    }
  }
  if (wq.dtype() != Dtype::UInt32) {
    detail::fail(op, "The matrix should be given as a uint32 but it has type " +
                         std::string(dtype_name(wq.dtype())) + ".");
  }
  if (wq.ndim() < 2) {
    detail::fail(op, "The matrix must have at least 2 dimension but it has only " +
                         std::to_string(wq.ndim()) + ".");
  }
  if (biases && biases->shape() != scales.shape()) {
    detail::fail(op, "Shape of scales and biases does not match the matrix.");
  }
  bool same = scales.ndim() == wq.ndim();
  for (int d = 0; same && d + 1 < wq.ndim(); ++d) same = scales.shape(d) == wq.shape(d);
  if (!same) detail::fail(op, "Shape of scales and biases does not match the matrix.");
  if (static_cast<int64_t>(wq.shape(-1)) * 32 / p.bits !=
          static_cast<int64_t>(scales.shape(-1)) * p.group ||
      (static_cast<int64_t>(wq.shape(-1)) * 32) % p.bits != 0) {
    detail::fail(op, "The shape of the scales " + shape_to_string(scales.shape()) +
                         " does not match the expanded quantized matrix " +
                         shape_to_string(wq.shape()) + " with group size " +
                         std::to_string(p.group) + " and " + std::to_string(p.bits) + " bits.");
  }
}

}  // namespace

void check_quantized(const Array& wq, const Array& scales, const std::optional<Array>& biases,
                     std::optional<int> group_size, std::optional<int> bits,
                     QuantizationMode mode, std::string_view op) {
  const std::string name(op);
  check_packed(wq, scales, biases, mode, resolve(mode, group_size, bits), name.c_str());
}

namespace {

float scale_decode(const std::optional<Array>& global_scale, QuantizationMode mode,
                   const char* op) {
  const float g = global_scale_value(global_scale, mode, op);
  return global_scale ? g / kNvfp4ScaleRange : 1.0f;
}

}  // namespace

Array dequantize(const Array& wq, const Array& scales, const std::optional<Array>& biases,
                 std::optional<int> group_size, std::optional<int> bits, QuantizationMode mode,
                 const std::optional<Array>& global_scale, std::optional<Dtype> dtype) {
  const Params p = resolve(mode, group_size, bits);
  check_packed(wq, scales, biases, mode, p, "dequantize", Groups::Any);
  const float decode = scale_decode(global_scale, mode, "dequantize");
  if (dtype && !is_floating(*dtype)) {
    detail::fail("dequantize", "The output type must be floating but got " +
                                   std::string(dtype_name(*dtype)) + ".");
  }
  const bool affine = mode == QuantizationMode::Affine;
  // Affine evaluates in the scales' type and casts at the end; the fp modes in the output type.
  const Dtype compute =
      affine ? promote_types(scales.dtype(), biases->dtype()) : dtype.value_or(Dtype::BFloat16);
  Shape oshape = wq.shape();
  oshape.back() = static_cast<int>(static_cast<int64_t>(wq.shape(-1)) * 32 / p.bits);
  Array out = Array::allocate(oshape, compute);
  Array s = cpu::decoded_scales(scales, mode, decode);
  std::optional<Array> b;
  if (affine) b = contiguous(astype(*biases, Dtype::Float32));
  cpu::dequantize_rows(contiguous(wq), s, b ? &*b : nullptr, mode, p.group, p.bits, out);
  return dtype && *dtype != compute ? astype(out, *dtype) : out;
}

Array quantized_matmul(const Array& x, const Array& wq, const Array& scales,
                       const std::optional<Array>& biases, bool transpose,
                       std::optional<int> group_size, std::optional<int> bits,
                       QuantizationMode mode) {
  const char* op = "quantized_matmul";
  const Params p = resolve(mode, group_size, bits);
  check_packed(wq, scales, biases, mode, p, op);
  if (x.ndim() < 1) detail::fail(op, "The input must have at least 1 dimension.");
  const int64_t rows = wq.shape(-2);
  const int64_t cols = static_cast<int64_t>(wq.shape(-1)) * 32 / p.bits;
  const int64_t K = transpose ? cols : rows, N = transpose ? rows : cols;
  if (x.shape(-1) != K) {
    Shape expanded = wq.shape();
    expanded.back() = static_cast<int>(cols);
    detail::fail(op, "Last dimension of first input with shape (..., " +
                         std::to_string(x.shape(-1)) +
                         ") does not match the expanded quantized matrix " +
                         shape_to_string(expanded) + " computed from shape " +
                         shape_to_string(wq.shape()) + " with group size " +
                         std::to_string(p.group) + " and " + std::to_string(p.bits) + " bits.");
  }
  if (!is_floating(x.dtype())) {
    detail::fail(op, "Only real floating types are supported but x has type " +
                         std::string(dtype_name(x.dtype())) + ".");
  }
  const bool affine = mode == QuantizationMode::Affine;
  const Dtype out_type =
      affine ? promote_types(x.dtype(), promote_types(scales.dtype(), biases->dtype())) : x.dtype();

  // Batch axes: x's leading axes (all but the last when w is 2-D, else all but the last two)
  // broadcast against w's.
  Array x2 = x.ndim() == 1 ? expand_dims(x, 0) : x;
  Shape xb(x2.shape().begin(), x2.shape().end() - 2), wb(wq.shape().begin(), wq.shape().end() - 2);
  Shape batch;
  if (wq.ndim() == 2) {
    x2 = reshape(x2, {-1, static_cast<int>(K)});
  } else {
    try {
      batch = broadcast_shapes(xb, wb);
    } catch (const std::invalid_argument&) {
      detail::fail(op, "Batch shapes of x " + shape_to_string(x.shape()) + " and w " +
                           shape_to_string(wq.shape()) + " cannot be broadcast.");
    }
  }
  const int64_t M = x2.shape(-2);
  Shape xfull = batch, wfull = batch, sfull = batch;
  xfull.insert(xfull.end(), {static_cast<int>(M), static_cast<int>(K)});
  wfull.insert(wfull.end(), {wq.shape(-2), wq.shape(-1)});
  sfull.insert(sfull.end(), {scales.shape(-2), scales.shape(-1)});

  Array xv = broadcast_to(contiguous(astype(x2, Dtype::Float32)), xfull);
  Array wv = broadcast_to(contiguous(wq), wfull);
  const float decode = 1.0f;
  Array sv = broadcast_to(cpu::decoded_scales(scales, mode, decode), sfull);
  std::optional<Array> bv;
  if (affine) bv = broadcast_to(contiguous(astype(*biases, Dtype::Float32)), sfull);

  Shape ofull = batch;
  ofull.insert(ofull.end(), {static_cast<int>(M), static_cast<int>(N)});
  Array out = Array::allocate(ofull, Dtype::Float32);
  float* o = out.data<float>();
  const int64_t nb = detail::shape_size(batch);
  Shape idx(batch.size(), 0);
  for (int64_t i = 0; i < nb; ++i) {
    int64_t xo = 0, wo = 0, so = 0;
    for (size_t d = 0; d < batch.size(); ++d) {
      xo += idx[d] * xv.strides()[d];
      wo += idx[d] * wv.strides()[d];
      so += idx[d] * sv.strides()[d];
    }
    cpu::PackedMatrix pm{wv.data<uint32_t>() + wo, sv.data<float>() + so,
                         bv ? bv->data<float>() + so : nullptr, rows, cols};
    cpu::quantized_matmul_2d(xv.data<float>() + xo, M, K, pm, transpose, mode, p.group, p.bits,
                             o + i * M * N);
    for (size_t d = batch.size(); d-- > 0;) {
      if (++idx[d] < batch[d]) break;
      idx[d] = 0;
    }
  }
  Shape rshape(x.shape().begin(), x.shape().end() - 1);
  if (wq.ndim() > 2) {
    rshape = batch;
    if (x.ndim() >= 2) rshape.push_back(static_cast<int>(M));
  }
  rshape.push_back(static_cast<int>(N));
  return astype(reshape(out, rshape), out_type);
}

Array quantized_matmul_sum(const Array& x, const std::vector<QuantizedMatrix>& planes,
                           int group_size, int bits) {
  const char* op = "quantized_matmul_sum";
  if (planes.empty()) detail::fail(op, "At least one packed matrix is needed.");
  const Params p{group_size, bits};
  Dtype out_type = x.dtype();
  for (const auto& m : planes) {
    check_packed(m.wq, m.scales, m.biases, QuantizationMode::Affine, p, op);
    if (m.wq.ndim() != 2 || m.wq.shape() != planes.front().wq.shape()) {
      detail::fail(op, "Every packed matrix must be 2-D of one shape but got " +
                           shape_to_string(m.wq.shape()) + " and " +
                           shape_to_string(planes.front().wq.shape()) + ".");
    }
    out_type = promote_types(out_type, promote_types(m.scales.dtype(), m.biases->dtype()));
  }
  const int64_t N = planes.front().wq.shape(0);
  const int64_t K = static_cast<int64_t>(planes.front().wq.shape(1)) * 32 / bits;
  if (x.ndim() < 1 || x.shape(-1) != K) {
    detail::fail(op, "Last dimension of the input " + shape_to_string(x.shape()) +
                         " does not match the expanded quantized matrix (" + std::to_string(N) +
                         ", " + std::to_string(K) + ").");
  }
  if (!is_floating(x.dtype())) {
    detail::fail(op, "Only real floating types are supported but x has type " +
                         std::string(dtype_name(x.dtype())) + ".");
  }
  Array xf = contiguous(reshape(astype(x, Dtype::Float32), {-1, static_cast<int>(K)}));
  const int64_t M = xf.shape(0);
  std::vector<Array> keep;
  std::vector<cpu::PackedMatrix> pm;
  for (const auto& m : planes) {
    Array w = contiguous(m.wq);
    Array s = cpu::decoded_scales(m.scales, QuantizationMode::Affine, 1.0f);
    Array b = contiguous(astype(*m.biases, Dtype::Float32));
    pm.push_back({w.data<uint32_t>(), s.data<float>(), b.data<float>(), N, K});
    keep.insert(keep.end(), {w, s, b});
  }
  Array out = Array::allocate({static_cast<int>(M), static_cast<int>(N)}, Dtype::Float32);
  cpu::quantized_matmul_sum_2d(xf.data<float>(), M, K, pm, group_size, bits, out.data<float>());
  Shape rshape(x.shape().begin(), x.shape().end() - 1);
  rshape.push_back(static_cast<int>(N));
  return astype(reshape(out, rshape), out_type);
}

}  // namespace tensor
