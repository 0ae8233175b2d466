#include "CorvaneTTS/VoxCPM/VoxCPMLocal.h"

#include <algorithm>
#include <cmath>

#include "Tensor/NN/Activations.h"
#include "Tensor/Random.h"
#include "Tensor/Tensor.h"

namespace corvane {

using tensor::Array;
namespace nn = tensor::nn;

VoxCPMLocEnc::VoxCPMLocEnc(const VoxCPM2LMConfig& c, int inputDim)
    : config(c),
      specialToken(tensor::random::deferred_normal({1, 1, 1, c.hiddenSize})),
      inProj(inputDim, c.hiddenSize),
      encoder(c) {
  register_parameter("specialToken", specialToken);
  register_module("in_proj", inProj);
  register_module("encoder", encoder);
}

Array VoxCPMLocEnc::operator()(const Array& x) {
  const int B = x.shape(0), T = x.shape(1), P = x.shape(2);
  const Array h = inProj(x);
  const int H = h.shape(3);
  const Array s = tensor::broadcast_to(tensor::astype(specialToken, h.dtype()), {B, T, 1, H});
  const Array seq = tensor::reshape(tensor::concatenate({s, h}, 2), {B * T, P + 1, H});
  const Array out = (*encoder)(seq, nullptr, false).hidden;
  return tensor::reshape(tensor::slice(out, {0, 0, 0}, {B * T, 1, H}), {B, T, H});
}

ScalarQuantizationLayer::ScalarQuantizationLayer(int inputDim, int latentDim, int s)
    : scale(s), inProj(inputDim, latentDim), outProj(latentDim, inputDim) {
  register_module("in_proj", inProj);
  register_module("out_proj", outProj);
}

Array ScalarQuantizationLayer::operator()(const Array& x) {
  const float f = static_cast<float>(scale);
  const Array h = tensor::tanh(inProj(x));
  return outProj(tensor::round(h * f) / f);
}

SinusoidalPosEmb::SinusoidalPosEmb(int d) : dim(d) {
  const int half = dim / 2;
  const float s = -9.2103405f / static_cast<float>(half - 1);
  freqs = tensor::exp(tensor::astype(tensor::arange(half), tensor::float32) * s);
  register_parameter("freqs", freqs);
}

Array SinusoidalPosEmb::operator()(const Array& x, float scale) {
  const Array t = x.ndim() == 0 ? tensor::reshape(x, {1}) : x;
  const Array e = (tensor::expand_dims(t, 1) * scale) * tensor::expand_dims(freqs, 0);
  return tensor::concatenate({tensor::sin(e), tensor::cos(e)}, -1);
}

TimestepEmbedding::TimestepEmbedding(int input, int hidden, std::optional<int> output)
    : linear1(input, hidden), linear2(hidden, output.value_or(hidden)) {
  register_module("linear_1", linear1);
  register_module("linear_2", linear2);
}

Array TimestepEmbedding::operator()(const Array& x) {
  return linear2(nn::silu(linear1(x)));
}

VoxCPMLocDiT::VoxCPMLocDiT(const VoxCPM2LMConfig& c, int channels, VoxCPMDiTConditioning mode)
    : config(c),
      inChannels(channels),
      conditioning(mode),
      inProj(channels, c.hiddenSize),
      condProj(channels, c.hiddenSize),
      outProj(c.hiddenSize, channels),
      timeEmbeddings(c.hiddenSize),
      timeMlp(c.hiddenSize, c.hiddenSize, c.hiddenSize),
      deltaTimeMlp(c.hiddenSize, c.hiddenSize, c.hiddenSize),
      decoder(c) {
  register_module("in_proj", inProj);
  register_module("cond_proj", condProj);
  register_module("out_proj", outProj);
  register_module("time_embeddings", timeEmbeddings);
  register_module("time_mlp", timeMlp);
  register_module("delta_time_mlp", deltaTimeMlp);
  register_module("decoder", decoder);
}

Array VoxCPMLocDiT::operator()(const Array& x, const Array& mu, const Array& t, const Array& cond,
                               const Array& dt) {
  const Array xh = inProj(tensor::transpose(x, {0, 2, 1}));
  const Array ch = condProj(tensor::transpose(cond, {0, 2, 1}));
  const int B = x.shape(0), H = xh.shape(2), Tc = cond.shape(2), T = xh.shape(1);
  const Array temb =
      timeMlp((*timeEmbeddings)(t, 1000.0f)) + deltaTimeMlp((*timeEmbeddings)(dt, 1000.0f));
  Array lead = Array();
  if (conditioning == VoxCPMDiTConditioning::summed)
    lead = tensor::expand_dims(mu + temb, 1);
  else
    lead = tensor::concatenate({tensor::reshape(mu, {B, -1, H}), tensor::expand_dims(temb, 1)}, 1);
  const int L = lead.shape(1);
  const Array seq = tensor::concatenate({lead, ch, xh}, 1);
  const Array h = (*decoder)(seq, nullptr, false).hidden;
  const Array tail = tensor::slice(h, {0, L + Tc, 0}, {B, L + Tc + T, H});
  return tensor::transpose(outProj(tail), {0, 2, 1});
}

VoxUnifiedCFM::VoxUnifiedCFM(int channels, std::shared_ptr<VoxCPMLocDiT> e, VoxCPM2CFMConfig params,
                             bool mean)
    : inChannels(channels), estimator(std::move(e)), cfmParams(std::move(params)), meanMode(mean) {
  register_module("estimator", estimator);
}

Array VoxUnifiedCFM::timeGrid(int timesteps) {
  const Array grid = tensor::linspace(1.0, 0.0, timesteps + 1, tensor::float32);
  return grid + (tensor::cos(grid * 1.5707963f) - 1.0f + grid);
}

Array VoxUnifiedCFM::sample(const Array& mu, int patchSize, const Array& cond, int timesteps,
                            float cfgValue, const std::optional<Array>& noise) {
  const int B = mu.shape(0);
  const Array z = noise ? *noise : tensor::random::normal({B, inChannels, patchSize});
  return solve(z, timeGrid(timesteps), mu, cond, true, cfgValue);
}

Array VoxUnifiedCFM::solve(const Array& noise, const Array& grid, const Array& mu,
                           const Array& cond, bool zeroInitRescale, float cfgValue) {
  const int N = grid.shape(0);
  if (N <= 1) return noise;
  tensor::eval(grid);
  const std::vector<float> g = tensor::astype(grid, tensor::float32).to_vector<float>();
  float t = g[0], dt = g[0] - g[1];
  const int zeroInitSteps = std::max(1, static_cast<int>(static_cast<float>(N) * 0.04f));
  const int B = noise.shape(0);
  Array x = noise;
  const Array muIn = tensor::concatenate({mu, tensor::zeros_like(mu)}, 0);
  const Array condIn = tensor::concatenate({cond, cond}, 0);
  for (int step = 1; step < N; ++step) {
    Array v = Array();
    if (zeroInitRescale && step <= zeroInitSteps) {
      v = tensor::zeros_like(x);
    } else {
      const Array xIn = tensor::concatenate({x, x}, 0);
      const Array tIn = tensor::full({2 * B}, Array(t), tensor::float32);
      const Array dtIn = meanMode ? tensor::full({2 * B}, Array(dt), tensor::float32)
                                  : tensor::zeros({2 * B}, tensor::float32);
      const Array out = (*estimator)(xIn, muIn, tIn, condIn, dtIn);
      const Array vc = tensor::slice(out, {0}, {B});
      const Array vu = tensor::slice(out, {B}, {2 * B});
      if (zeroInitRescale) {
        const Array p = tensor::reshape(vc, {B, -1}), q = tensor::reshape(vu, {B, -1});
        const Array s = tensor::reshape(
            tensor::sum(p * q, 1, true) / (tensor::sum(q * q, 1, true) + 1e-8f), {B, 1, 1});
        v = vu * s + cfgValue * (vc - vu * s);
      } else {
        v = vu + cfgValue * (vc - vu);
      }
    }
    x = x - dt * v;
    t = t - dt;
    if (step < N - 1) dt = t - g[static_cast<std::size_t>(step + 1)];
  }
  return x;
}

}  // namespace corvane
