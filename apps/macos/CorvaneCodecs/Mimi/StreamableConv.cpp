#include "CorvaneCodecs/Mimi/StreamableConv.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "Tensor/Conv.h"
#include "Tensor/Linalg.h"
#include "Tensor/OpsCreation.h"
#include "Tensor/OpsElementwise.h"

namespace corvane {

using tensor::Array;

namespace {

void requirePositive(const char* layer, const char* what, int value) {
  if (value < 1) {
    throw std::invalid_argument(std::string("[") + layer + "] The " + what +
                                " must be at least 1, got " + std::to_string(value) + ".");
  }
}

void requireSignal(const char* layer, const Array& x) {
  if (x.ndim() != 3) {
    throw std::invalid_argument(std::string("[") + layer + "] Expected a signal [B, C, T], got " +
                                std::to_string(x.ndim()) + " axes.");
  }
}

Array padTime(const Array& x, int left, int right, tensor::PadMode mode) {
  if (left == 0 && right == 0) return x;
  return tensor::pad(x, {{0, 0}, {0, 0}, {left, right}}, Array(0.0f), mode);
}

}  // namespace

Array timeSlice(const Array& x, int start, int stop) {
  return tensor::slice(x, {0, 0, start}, {x.shape(0), x.shape(1), stop});
}

Array emptySignal(int batch, int channels) {
  return tensor::zeros({batch, channels, 0}, tensor::Dtype::Float32);
}

namespace {

void requireGroups(const char* layer, int in, int out, int groups) {
  if (groups < 1 || in % groups != 0 || out % groups != 0) {
    throw std::invalid_argument(std::string("[") + layer + "] The channels (" + std::to_string(in) +
                                ", " + std::to_string(out) + ") must be divisible by the groups (" +
                                std::to_string(groups) + ").");
  }
}

}  // namespace

MimiConv1d::MimiConv1d(int inChannels, int outChannels, int ksize, int stride_, int padding_,
                       int groups_, int dilation_, bool bias_)
    : stride(stride_), padding(padding_), dilation(dilation_), groups(groups_) {
  requireGroups("MimiConv1d", inChannels, outChannels, groups_);
  weight = tensor::zeros({outChannels, ksize, inChannels / groups_});
  if (bias_) bias = tensor::zeros({outChannels});
  register_parameter("weight", weight);
  register_parameter("bias", bias);
}

Array MimiConv1d::operator()(const Array& x) {
  requireSignal("MimiConv1d", x);
  // Streams pass on steps that completed no frame; the framework refuses empty convolutions.
  if (x.shape(2) == 0) {
    return emptySignal(x.shape(0), weight.shape(0));
  }
  Array y = tensor::conv1d(tensor::swapaxes(x, 1, 2), weight, stride, padding, dilation, groups);
  if (bias) y = y + *bias;
  return tensor::swapaxes(y, 1, 2);
}

MimiConvTransposed1d::MimiConvTransposed1d(int inChannels_, int outChannels_, int ksize_,
                                           int stride_, int padding_, int groups_, bool bias_)
    : stride(stride_),
      padding(padding_),
      groups(groups_),
      ksize(ksize_),
      inChannels(inChannels_),
      outChannels(outChannels_) {
  requireGroups("MimiConvTransposed1d", inChannels_, outChannels_, groups_);
  weight = tensor::zeros({outChannels_, ksize_, inChannels_ / groups_});
  if (bias_) bias = tensor::zeros({outChannels_});
  register_parameter("weight", weight);
  register_parameter("bias", bias);
}

namespace {

// Overlap-adds per-tap contributions [B, C, T, k] (channels-first) into [B, C, (T − 1)·s + k].
Array overlapAdd(const Array& taps, int stride) {
  const int b = taps.shape(0), c = taps.shape(1), t = taps.shape(2), k = taps.shape(3);
  const int blocks = (k + stride - 1) / stride;
  Array padded = k == blocks * stride
                     ? taps
                     : tensor::pad(taps, {{0, 0}, {0, 0}, {0, 0}, {0, blocks * stride - k}});
  std::optional<Array> sum;
  for (int j = 0; j < blocks; ++j) {
    Array block =
        tensor::reshape(tensor::slice(padded, {0, 0, 0, j * stride}, {b, c, t, (j + 1) * stride}),
                        {b, c, t * stride});
    block = tensor::pad(block, {{0, 0}, {0, 0}, {j * stride, (blocks - 1 - j) * stride}});
    sum = sum ? *sum + block : block;
  }
  return timeSlice(*sum, 0, (t - 1) * stride + k);
}

// The same from the product's own layout, taps [B, T, k, C] (channels-last), into [B, L, C]:
// each block of `stride` taps is already a run of whole frames, so no block is copied to be
// reshaped, and the sum stays channels-last for the convolution that reads it next.
Array overlapAddChannelsLast(const Array& taps, int stride) {
  const int b = taps.shape(0), t = taps.shape(1), k = taps.shape(2), c = taps.shape(3);
  const int blocks = (k + stride - 1) / stride;
  Array padded = k == blocks * stride
                     ? taps
                     : tensor::pad(taps, {{0, 0}, {0, 0}, {0, blocks * stride - k}, {0, 0}});
  std::optional<Array> sum;
  for (int j = 0; j < blocks; ++j) {
    Array block = tensor::slice(padded, {0, 0, j * stride, 0}, {b, t, (j + 1) * stride, c});
    block = tensor::pad(block, {{0, 0}, {j, blocks - 1 - j}, {0, 0}, {0, 0}});
    sum = sum ? *sum + block : block;
  }
  return tensor::slice(tensor::reshape(*sum, {b, (t + blocks - 1) * stride, c}), {0, 0, 0},
                       {b, (t - 1) * stride + k, c});
}

}  // namespace

const Array& MimiConvTransposed1d::denseTaps() {
  if (!tapsSource_ || tapsSource_->raw_data() != weight.raw_data() ||
      tapsSource_->shape() != weight.shape() || tapsSource_->dtype() != weight.dtype()) {
    // [out, k, in] -> [in, k, out] -> [in, k·out]
    const Array w = tensor::astype(weight, tensor::Dtype::Float32);
    taps_ = tensor::contiguous(tensor::reshape(tensor::contiguous(tensor::transpose(w, {2, 1, 0})),
                                               {w.shape(2), w.shape(1) * w.shape(0)}));
    tapsSource_ = weight;
  }
  return *taps_;
}

Array MimiConvTransposed1d::operator()(const Array& x) {
  requireSignal("MimiConvTransposed1d", x);
  const bool plain = padding == 0 && dilation == 1 && output_padding == 0 && x.shape(2) > 0;
  if (plain && groups == 1 && weight.shape(2) == x.shape(1)) {
    // One product gives every tap's contribution; overlap-adding them is the transposed
    // convolution.
    const int b = x.shape(0), t = x.shape(2), k = weight.shape(1), out = weight.shape(0);
    Array taps = tensor::matmul(tensor::swapaxes(x, 1, 2), denseTaps());  // [B, T, k·out]
    Array y = overlapAddChannelsLast(tensor::reshape(taps, {b, t, k, out}), stride);
    if (bias) y = y + *bias;
    return tensor::swapaxes(y, 1, 2);
  }
  if (plain && groups > 1 && groups == inChannels && groups == outChannels && weight.ndim() == 3 &&
      x.shape(1) == groups) {
    // One filter per channel: each sample scales its channel's filter.
    Array w = weight.shape(0) == 1 ? tensor::swapaxes(weight, 0, 2) : weight;  // [C, k, 1]
    w = tensor::reshape(w, {1, groups, 1, w.shape(1)});
    Array y = overlapAdd(tensor::expand_dims(x, 3) * w, stride);
    if (bias) y = y + tensor::reshape(*bias, {1, outChannels, 1});
    return y;
  }
  Array w = weight;
  if (groups != inChannels || groups != outChannels) {
    if (groups > 1) {
      throw std::invalid_argument(
          "groups > 1 (non-depthwise) not supported in MimiConvTransposed1d");
    }
  } else if (groups > 1 && w.ndim() == 3 && w.shape(0) == 1 && w.shape(2) == groups) {
    // A per-channel filter stored as [1, k, C] is the same filter bank as [C, k, 1].
    w = tensor::swapaxes(w, 0, 2);
  }
  // One filter per channel is a grouped transposed convolution: the same numbers as a dense
  // C×C diagonal weight without its C-fold cost.
  Array y = tensor::conv_transpose1d(tensor::swapaxes(x, 1, 2), w, stride, padding, dilation,
                                     output_padding, groups);
  if (bias) y = y + *bias;
  return tensor::swapaxes(y, 1, 2);
}

NormConv1d::NormConv1d(int inChannels, int outChannels, int ksize, int stride, int padding,
                       int groups, int dilation, bool bias)
    : conv(inChannels, outChannels, ksize, stride, padding, groups, dilation, bias) {
  register_module("conv", conv);
}

NormConvTranspose1d::NormConvTranspose1d(int inChannels, int outChannels, int ksize, int stride,
                                         int padding, int groups, bool bias)
    : convtr(inChannels, outChannels, ksize, stride, padding, groups, bias) {
  register_module("convtr", convtr);
}

StreamableConv1d::StreamableConv1d(int inChannels, int outChannels_, int ksize, int stride,
                                   int dilation, int groups, bool bias, bool causal_,
                                   tensor::PadMode padMode_)
    : causal(causal_),
      padMode(padMode_),
      ksizeBase((requirePositive("StreamableConv1d", "stride", stride),
                 requirePositive("StreamableConv1d", "kernel size", ksize),
                 requirePositive("StreamableConv1d", "dilation", dilation), ksize)),
      conv(inChannels, outChannels_, ksize, stride, 0, groups, dilation, bias),
      outChannels(outChannels_) {
  if (effectiveKernel() < stride) {
    throw std::invalid_argument(
        "[StreamableConv1d] The kernel (" + std::to_string(effectiveKernel()) +
        ") must not be shorter than the stride (" + std::to_string(stride) + ").");
  }
  register_module("conv", conv);
}

Array StreamableConv1d::operator()(const Array& x) {
  requireSignal("StreamableConv1d", x);
  const int k = effectiveKernel();
  const int s = stride();
  const int length = x.shape(2);
  const int padTotal = k - s;
  const double frames =
      std::ceil(static_cast<double>(std::max(0, length + padTotal - k)) / s + 1.0);
  const int extra = std::max(0, (static_cast<int>(frames) - 1) * s + k - padTotal - length);
  if (causal) return conv(padTime(x, padTotal, extra, padMode));
  const int right = padTotal / 2;
  const int left = padTotal - right;
  return conv(padTime(x, left, right + extra, padMode));
}

Array StreamableConv1d::step(const Array& chunk) {
  requireSignal("StreamableConv1d", chunk);
  if (chunk.shape(2) == 0) return emptySignal(chunk.shape(0), outChannels);
  const int k = effectiveKernel();
  const int s = stride();
  Array x = chunk;
  if (!leftPadApplied) {
    // The first chunk of a stream is padded on the left whatever the whole-signal rule is.
    leftPadApplied = true;
    x = padTime(x, k - s, 0, padMode);
  }
  if (prevXs) x = tensor::concatenate({*prevXs, x}, 2);
  const int length = x.shape(2);
  const int m = length + s - k;
  if (m <= 0 || m / s == 0) {
    prevXs = x;
    return emptySignal(chunk.shape(0), outChannels);
  }
  const int frames = m / s;
  prevXs = timeSlice(x, frames * s, length);
  return conv(timeSlice(x, 0, (frames - 1) * s + k));
}

void StreamableConv1d::resetState() {
  prevXs.reset();
  leftPadApplied = false;
}

StreamableConvTranspose1d::StreamableConvTranspose1d(int inChannels, int outChannels_, int ksize_,
                                                     int stride, int groups, bool bias,
                                                     bool causal_)
    : causal(causal_),
      ksize((requirePositive("StreamableConvTranspose1d", "stride", stride),
             requirePositive("StreamableConvTranspose1d", "kernel size", ksize_), ksize_)),
      convtr(inChannels, outChannels_, ksize_, stride, 0, groups, bias),
      outChannels(outChannels_) {
  if (ksize < stride) {
    throw std::invalid_argument("[StreamableConvTranspose1d] The kernel (" + std::to_string(ksize) +
                                ") must not be shorter than the stride (" + std::to_string(stride) +
                                ").");
  }
  register_module("convtr", convtr);
}

Array StreamableConvTranspose1d::operator()(const Array& x) {
  Array y = convtr(x);
  const int n = y.shape(2);
  const int padTotal = std::max(0, ksize - stride());
  if (causal) return timeSlice(y, 0, n - padTotal);
  const int right = padTotal / 2;
  const int left = padTotal - right;
  return timeSlice(y, left, n - right);
}

Array StreamableConvTranspose1d::step(const Array& x) {
  requireSignal("StreamableConvTranspose1d", x);
  if (x.shape(2) == 0) return emptySignal(x.shape(0), outChannels);
  Array y = convtr(x);
  const int n = y.shape(2);
  if (prevYs) {
    Array held = *prevYs;
    // The held tail already carries the bias once; the new chunk adds it again.
    if (const auto& b = convtr->convtr->bias)
      held = held - tensor::reshape(*b, {1, outChannels, 1});
    const int p = held.shape(2);
    y = tensor::concatenate({timeSlice(y, 0, p) + held, timeSlice(y, p, n)}, 2);
  }
  const int complete = std::max(n - (ksize - stride()), 0);
  prevYs = timeSlice(y, complete, n);
  return timeSlice(y, 0, complete);
}

ConvDownsample1d::ConvDownsample1d(int stride, int dim, bool causal)
    : conv(dim, dim, 2 * stride, stride, 1, 1, false, causal, tensor::PadMode::Edge) {
  register_module("conv", conv);
}

ConvTrUpsample1d::ConvTrUpsample1d(int stride, int dim, bool causal)
    : convtr(dim, dim, 2 * stride, stride, dim, false, causal) {
  register_module("convtr", convtr);
}

}  // namespace corvane
