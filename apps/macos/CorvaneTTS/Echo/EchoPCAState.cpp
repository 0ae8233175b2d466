#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "CorvaneCore/Generation/AudioGeneration.h"
#include "CorvaneTTS/Echo/EchoTTSConfig.h"
#include "Tensor/Safetensors.h"
#include "Tensor/Tensor.h"

namespace corvane {

using tensor::Array;
using tensor::Dtype;

namespace {

[[noreturn]] void refuseTensor(const std::string& name, const std::string& why) {
  throw AudioGenerationError::invalidInput("Invalid PCA tensor " + name + ": " + why);
}

std::string shapeText(const Array& a) {
  std::string s = "[";
  for (int i = 0; i < a.ndim(); ++i) s += (i ? ", " : "") + std::to_string(a.shape(i));
  return s + "]";
}

}  // namespace

EchoTTSPCAState loadEchoPCAState(const std::filesystem::path& file, std::optional<int> latentSize) {
  const auto arrays = tensor::load_safetensors(file.string()).arrays;
  const auto components = arrays.find("pca_components");
  const auto mean = arrays.find("pca_mean");
  const auto scale = arrays.find("latent_scale");
  if (components == arrays.end() || mean == arrays.end() || scale == arrays.end())
    throw AudioGenerationError::modelNotInitialized("Missing PCA tensors at " + file.string());

  const Array& c = components->second;
  if (c.ndim() != 2 || c.shape(0) < 1 || c.shape(1) < 1)
    refuseTensor("pca_components", "expected [K, C], found " + shapeText(c));
  if (latentSize && c.shape(0) != *latentSize)
    refuseTensor("pca_components", std::to_string(c.shape(0)) +
                                       " components for a latent size of " +
                                       std::to_string(*latentSize));
  const Array& m = mean->second;
  if (static_cast<std::int64_t>(m.size()) != c.shape(1))
    refuseTensor("pca_mean",
                 "expected " + std::to_string(c.shape(1)) + " values, found " + shapeText(m));
  const Array& s = scale->second;
  if (s.size() != 1) refuseTensor("latent_scale", "expected one value, found " + shapeText(s));
  const float value = s.reshape({1}).astype(Dtype::Float32).item<float>();
  if (!std::isfinite(value) || value == 0)
    refuseTensor("latent_scale", "expected a finite non-zero value");
  return {c.astype(Dtype::Float32), m.reshape({c.shape(1)}).astype(Dtype::Float32), value};
}

void checkEchoPCAWidth(const EchoTTSPCAState& state, int codecLatentDim) {
  if (state.pcaComponents.shape(1) != codecLatentDim)
    refuseTensor("pca_components", std::to_string(state.pcaComponents.shape(1)) +
                                       " channels for a codec latent of " +
                                       std::to_string(codecLatentDim));
}

std::pair<Array, Array> echoEncodeReference(EchoTTSAudioCodec& codec, const Array& pcaComponents,
                                            const Array& pcaMean, const Array& audio, int maxFrames,
                                            int chunkSamples, int samplesPerFrame,
                                            float latentScale, int patchSize) {
  const int B = audio.shape(0), N = audio.shape(1);
  const int K = pcaComponents.shape(0);
  const int n = static_cast<int>(std::min<std::int64_t>(
      static_cast<std::int64_t>(maxFrames) * samplesPerFrame, static_cast<std::int64_t>(N)));
  const Array projection = tensor::transpose(pcaComponents.astype(Dtype::Float32));
  std::vector<Array> pieces;
  for (std::int64_t u = 0; u < n; u += chunkSamples) {
    const int end = static_cast<int>(std::min<std::int64_t>(u + chunkSamples, n));
    Array piece = tensor::slice(audio, {0, static_cast<int>(u)}, {B, end});
    if (piece.shape(1) < chunkSamples)
      piece = tensor::pad(piece, {{0, 0}, {0, chunkSamples - piece.shape(1)}});
    const Array z = tensor::transpose(
        codec.encodeZQ(tensor::expand_dims(piece, 1)).astype(Dtype::Float32), {0, 2, 1});
    pieces.push_back(tensor::matmul(z - pcaMean, projection) * Array(latentScale));
  }
  Array latents = pieces.empty() ? tensor::zeros({1, 0, K}) : tensor::concatenate(pieces, 1);
  const int valid = n / samplesPerFrame;
  int L = std::min(valid, latents.shape(1));
  if (L > 0) L = L / patchSize * patchSize;
  latents = tensor::slice(latents, {0, 0, 0}, {latents.shape(0), L, K});
  const Array mask = tensor::expand_dims(tensor::arange(L) < Array(valid), 0);
  return {latents, mask};
}

Array echoLatentsToAudio(EchoTTSAudioCodec& codec, const Array& pcaComponents, const Array& pcaMean,
                         const Array& latents, float latentScale) {
  const Array z = tensor::matmul(latents / Array(latentScale), pcaComponents) + pcaMean;
  return codec.decodeZQ(tensor::transpose(z, {0, 2, 1}).astype(Dtype::Float32))
      .astype(Dtype::Float32);
}

int echoFlatteningPoint(const Array& latents, int window, float target, float threshold) {
  const int T = latents.shape(0), K = latents.shape(1);
  if (T == 0 || window < 1) return T;
  const Array padded =
      tensor::concatenate({latents, tensor::zeros({window, K}, latents.dtype())}, 0);
  for (int i = 0; i < T; ++i) {
    const Array w = tensor::slice(padded, {i, 0}, {i + window, K}).astype(Dtype::Float32);
    const float s = tensor::std(w).item<float>();
    const float m = tensor::mean(w).item<float>();
    if (s < threshold && std::fabs(m - target) < 0.1f) return i;
  }
  return T;
}

Array echoTrimTrailingFlat(const Array& audio, const Array& latents, int samplesPerFrame) {
  const int f = echoFlatteningPoint(latents, 20, 0.0f, 0.05f);
  const int S = audio.shape(-1);
  const int keep =
      static_cast<int>(std::min<std::int64_t>(static_cast<std::int64_t>(samplesPerFrame) * f, S));
  tensor::Shape stop = audio.shape();
  stop.back() = keep;
  return tensor::slice(audio, tensor::Shape(audio.ndim(), 0), stop);
}

}  // namespace corvane
