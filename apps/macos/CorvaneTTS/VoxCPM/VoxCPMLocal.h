#pragma once

// The patch-level pieces of the VoxCPM voices: the local encoder that sums a patch of latent
// frames into one vector, the scalar-quantization bottleneck, and the flow-matching decoder
// whose local DiT predicts a patch's velocity from its conditioning, the previous patch and
// the flow time.

#include <optional>

#include "CorvaneTTS/MiniCPM/VoxMiniCPM.h"
#include "Tensor/NN/Linear.h"
#include "Tensor/NN/Module.h"

namespace corvane {

class VoxCPMLocEnc : public tensor::nn::Module {
 public:
  VoxCPMLocEnc(const VoxCPM2LMConfig& config, int inputDim);
  /// x [B, T, P, D] -> [B, T, hidden]: the special token's output of each patch.
  tensor::Array operator()(const tensor::Array& x);

  VoxCPM2LMConfig config;
  tensor::Array specialToken;
  tensor::nn::Child<tensor::nn::Linear> inProj;
  tensor::nn::Child<VoxMiniCPMModel> encoder;
};

class ScalarQuantizationLayer : public tensor::nn::UnaryLayer {
 public:
  ScalarQuantizationLayer(int inputDim, int latentDim, int scale);
  /// out_proj(round(tanh(in_proj(x)) · scale) / scale).
  tensor::Array operator()(const tensor::Array& x) override;

  int scale;
  tensor::nn::Child<tensor::nn::Linear> inProj, outProj;
};

class SinusoidalPosEmb : public tensor::nn::Module {
 public:
  explicit SinusoidalPosEmb(int dim);
  /// x [N] (or a scalar) -> [N, 2 · (dim / 2)], sines first.
  tensor::Array operator()(const tensor::Array& x, float scale);

  int dim;
  tensor::Array freqs;
};

class TimestepEmbedding : public tensor::nn::UnaryLayer {
 public:
  TimestepEmbedding(int input, int hidden, std::optional<int> output = std::nullopt);
  tensor::Array operator()(const tensor::Array& x) override;
  tensor::nn::Child<tensor::nn::Linear> linear1, linear2;
};

enum class VoxCPMDiTConditioning { summed, tokens };

class VoxCPMLocDiT : public tensor::nn::Module {
 public:
  VoxCPMLocDiT(const VoxCPM2LMConfig& config, int inChannels, VoxCPMDiTConditioning conditioning);
  /// x [B, C, T], mu [B, H] (summed) or [B, K·H] (tokens), t [B], cond [B, C, Tc], dt [B]
  /// -> velocity [B, C, T].
  tensor::Array operator()(const tensor::Array& x, const tensor::Array& mu, const tensor::Array& t,
                           const tensor::Array& cond, const tensor::Array& dt);

  VoxCPM2LMConfig config;
  int inChannels;
  VoxCPMDiTConditioning conditioning;
  tensor::nn::Child<tensor::nn::Linear> inProj, condProj, outProj;
  tensor::nn::Child<SinusoidalPosEmb> timeEmbeddings;
  tensor::nn::Child<TimestepEmbedding> timeMlp, deltaTimeMlp;
  tensor::nn::Child<VoxMiniCPMModel> decoder;
};

class VoxUnifiedCFM : public tensor::nn::Module {
 public:
  VoxUnifiedCFM(int inChannels, std::shared_ptr<VoxCPMLocDiT> estimator, VoxCPM2CFMConfig cfmParams,
                bool meanMode);

  /// n + 1 points from 1 to 0, warped toward 1.
  static tensor::Array timeGrid(int timesteps);
  /// Draws noise [B, C, patchSize] (or takes `noise`) and solves on the warped grid.
  tensor::Array sample(const tensor::Array& mu, int patchSize, const tensor::Array& cond,
                       int timesteps, float cfgValue,
                       const std::optional<tensor::Array>& noise = std::nullopt);
  /// Guided Euler steps along the grid; the first steps of a rescaled solve use zero velocity.
  tensor::Array solve(const tensor::Array& noise, const tensor::Array& timeGrid,
                      const tensor::Array& mu, const tensor::Array& cond, bool zeroInitRescale,
                      float cfgValue);

  int inChannels;
  tensor::nn::Child<VoxCPMLocDiT> estimator;
  VoxCPM2CFMConfig cfmParams;
  bool meanMode;
};

}  // namespace corvane
