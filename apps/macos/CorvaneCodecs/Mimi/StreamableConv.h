#pragma once

// Convolutions of the Mimi codec over channels-first signals [B, C, T], with the streaming mode
// that consumes a signal chunk by chunk and returns exactly the frames of a causal whole-signal
// pass.

#include <optional>

#include "Tensor/NN/Module.h"
#include "Tensor/OpsShape.h"

namespace corvane {

// The layers start with zero weights rather than the framework layers' random draws: every
// codec is loaded from a checkpoint, and drawing the preset's 96 M weights dominated its build.

/// A 1-D convolution over [B, in, T] -> [B, out, T']; `weight` [out, k, in / groups] and
/// `bias` [out] as the framework's layer holds them.
class MimiConv1d : public tensor::nn::UnaryLayer {
 public:
  MimiConv1d(int inChannels, int outChannels, int ksize, int stride = 1, int padding = 0,
             int groups = 1, int dilation = 1, bool bias = true);
  tensor::Array operator()(const tensor::Array& x) override;

  tensor::Array weight;
  std::optional<tensor::Array> bias;
  int stride, padding, dilation, groups;
};

/// A 1-D transposed convolution over [B, in, T] -> [B, out, (T − 1)·s + k]; `weight`
/// [out, k, in / groups]. One filter per channel (groups = in = out) runs as a grouped
/// transposed convolution; other groups above 1 are refused when called.
class MimiConvTransposed1d : public tensor::nn::UnaryLayer {
 public:
  MimiConvTransposed1d(int inChannels, int outChannels, int ksize, int stride = 1, int padding = 0,
                       int groups = 1, bool bias = true);
  tensor::Array operator()(const tensor::Array& x) override;

  tensor::Array weight;
  std::optional<tensor::Array> bias;
  int stride, padding, output_padding = 0, dilation = 1, groups;

 private:
  // The weight as one product's right operand, [in, k·out] in float32, remade whenever `weight`
  // is replaced (the framework kernel re-lays it out on every call).
  const tensor::Array& denseTaps();
  std::optional<tensor::Array> tapsSource_;
  std::optional<tensor::Array> taps_;

 public:
  int ksize;
  int inChannels;
  int outChannels;
};

class NormConv1d : public tensor::nn::UnaryLayer {
 public:
  NormConv1d(int inChannels, int outChannels, int ksize, int stride = 1, int padding = 0,
             int groups = 1, int dilation = 1, bool bias = true);
  tensor::Array operator()(const tensor::Array& x) override { return conv(x); }

  tensor::nn::Child<MimiConv1d> conv;
};

class NormConvTranspose1d : public tensor::nn::UnaryLayer {
 public:
  NormConvTranspose1d(int inChannels, int outChannels, int ksize, int stride = 1, int padding = 0,
                      int groups = 1, bool bias = true);
  tensor::Array operator()(const tensor::Array& x) override { return convtr(x); }

  tensor::nn::Child<MimiConvTransposed1d> convtr;
};

/// A convolution that pads causally (all on the left) or centred (the odd sample on the left),
/// plus the end padding that completes the last frame. Whole-signal calls leave the stream alone.
class StreamableConv1d : public tensor::nn::UnaryLayer {
 public:
  /// Throws std::invalid_argument for a kernel, stride or dilation below 1, or an effective
  /// kernel shorter than the stride.
  StreamableConv1d(int inChannels, int outChannels, int ksize, int stride = 1, int dilation = 1,
                   int groups = 1, bool bias = true, bool causal = false,
                   tensor::PadMode padMode = tensor::PadMode::Constant);

  /// T samples -> ceil(T / s) frames (at least one).
  tensor::Array operator()(const tensor::Array& x) override;
  /// The frames this chunk completes, possibly none; the rest waits for later chunks.
  tensor::Array step(const tensor::Array& x);
  void resetState();

  bool causal;
  tensor::PadMode padMode;
  int ksizeBase;
  tensor::nn::Child<NormConv1d> conv;
  std::optional<tensor::Array> prevXs;
  bool leftPadApplied = false;
  int outChannels;

  int stride() const { return conv->conv->stride; }
  /// The kernel size with its dilation.
  int effectiveKernel() const { return (ksizeBase - 1) * conv->conv->dilation + 1; }
};

/// A transposed convolution trimmed back to T·s samples; streaming overlaps and adds the tails.
class StreamableConvTranspose1d : public tensor::nn::UnaryLayer {
 public:
  StreamableConvTranspose1d(int inChannels, int outChannels, int ksize, int stride = 1,
                            int groups = 1, bool bias = true, bool causal = false);

  tensor::Array operator()(const tensor::Array& x) override;
  tensor::Array step(const tensor::Array& x);
  void resetState() { prevYs.reset(); }

  bool causal;
  int ksize;
  tensor::nn::Child<NormConvTranspose1d> convtr;
  std::optional<tensor::Array> prevYs;
  int outChannels;

  int stride() const { return convtr->convtr->stride; }
};

/// Latent-rate to frame-rate resampler: kernel 2·stride, no bias, edge padding.
class ConvDownsample1d : public tensor::nn::UnaryLayer {
 public:
  ConvDownsample1d(int stride, int dim, bool causal);
  tensor::Array operator()(const tensor::Array& x) override { return conv(x); }
  tensor::Array step(const tensor::Array& x) { return conv->step(x); }
  void resetState() { conv->resetState(); }

  tensor::nn::Child<StreamableConv1d> conv;
};

/// Frame-rate to latent-rate resampler: one filter per channel, kernel 2·stride, no bias.
class ConvTrUpsample1d : public tensor::nn::UnaryLayer {
 public:
  ConvTrUpsample1d(int stride, int dim, bool causal);
  tensor::Array operator()(const tensor::Array& x) override { return convtr(x); }
  tensor::Array step(const tensor::Array& x) { return convtr->step(x); }
  void resetState() { convtr->resetState(); }

  tensor::nn::Child<StreamableConvTranspose1d> convtr;
};

/// x[:, :, start:stop] of a signal with three axes.
tensor::Array timeSlice(const tensor::Array& x, int start, int stop);
/// An empty float32 signal [batch, channels, 0].
tensor::Array emptySignal(int batch, int channels);

}  // namespace corvane
