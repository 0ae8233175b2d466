#include "CorvaneCodecs/Encodec/Encodec.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "CorvaneCodecs/Common/CodecFolder.h"
#include "CorvaneCore/Configuration/ModelUtils.h"
#include "Tensor/OpsCreation.h"
#include "Tensor/OpsElementwise.h"
#include "Tensor/OpsIndexing.h"
#include "Tensor/OpsReduce.h"
#include "Tensor/OpsShape.h"
#include "Tensor/Runtime.h"

namespace corvane {

using tensor::Array;

namespace {

[[noreturn]] void refuse(const std::string& message) {
  throw EncodecError(EncodecError::Code::invalidInput, message);
}

std::string bandwidthList(const std::vector<float>& bandwidths) {
  std::string text = "[";
  for (size_t i = 0; i < bandwidths.size(); ++i) {
    if (i) text += ", ";
    text += encodecFloatText(bandwidths[i]);
  }
  return text + "]";
}

Array timeRange(const Array& x, int start, int stop) {
  tensor::Shape lo(x.ndim(), 0), hi = x.shape();
  lo[1] = start;
  hi[1] = stop;
  return tensor::slice(x, lo, hi);
}

}  // namespace

std::string encodecFloatText(float value) {
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string text(buffer, end);
  if (text.find_first_of(".eEni") == std::string::npos) text += ".0";
  return text;
}

Encodec::Encodec(const EncodecConfig& config_)
    : config((config_.validate(), config_)),
      encoder(tensor::nn::make<EncodecEncoder>(config_)),
      decoder(tensor::nn::make<EncodecDecoder>(config_)),
      quantizer(tensor::nn::make<EncodecResidualVectorQuantizer>(config_)) {
  register_module("encoder", encoder);
  register_module("decoder", decoder);
  register_module("quantizer", quantizer);
}

std::optional<int> Encodec::chunkLength() const {
  if (!config.chunkLengthS) return std::nullopt;
  return static_cast<int>(*config.chunkLengthS * static_cast<float>(config.samplingRate));
}

std::optional<int> Encodec::chunkStride() const {
  const auto length = chunkLength();
  if (!length || !config.overlap) return std::nullopt;
  return std::max(1, static_cast<int>((1.0f - *config.overlap) * static_cast<float>(*length)));
}

std::vector<std::pair<int, int>> Encodec::chunkRanges(int samples) const {
  const int64_t L = chunkLength().value_or(samples);
  const int64_t S = chunkStride().value_or(samples);
  std::vector<std::pair<int, int>> ranges;
  if (S < 1) return ranges;
  for (int64_t offset = 0; offset < samples - (L - S); offset += S) {
    ranges.emplace_back(static_cast<int>(offset),
                        static_cast<int>(std::min<int64_t>(offset + L, samples) - offset));
  }
  return ranges;
}

std::pair<Array, std::vector<std::optional<Array>>> Encodec::encode(
    const Array& audio, const std::optional<Array>& paddingMask, std::optional<float> bandwidth) {
  if (!bandwidth && config.targetBandwidths.empty()) {
    refuse("No bandwidth given and the model offers none");
  }
  const float bw = bandwidth ? *bandwidth : config.targetBandwidths.front();
  if (std::find(config.targetBandwidths.begin(), config.targetBandwidths.end(), bw) ==
      config.targetBandwidths.end()) {
    refuse("This model doesn't support bandwidth " + encodecFloatText(bw) + ". Select one of " +
           bandwidthList(config.targetBandwidths));
  }
  if (audio.ndim() != 3) refuse("The audio must be [batch, samples, channels]");
  const int C = audio.shape(2);
  if (C < 1 || C > 2) {
    refuse("Number of audio channels must be 1 or 2, but got " + std::to_string(C));
  }
  const int B = audio.shape(0), T = audio.shape(1);
  Array mask = paddingMask ? *paddingMask : tensor::ones({B, T}, tensor::Dtype::Bool);
  if (mask.ndim() != 2 || mask.shape(0) != B || mask.shape(1) != T) {
    refuse("The padding mask must be [batch, samples] like the audio");
  }
  const auto ranges = chunkRanges(T);
  if (ranges.empty()) refuse("The audio is too short for one chunk");
  std::vector<Array> codes;
  std::vector<std::optional<Array>> scales;
  for (const auto& [offset, length] : ranges) {
    const Array chunkMask = tensor::not_equal(timeRange(mask, offset, offset + length), Array(0));
    auto [frameCodes, scale] = encodeFrame(timeRange(audio, offset, offset + length), chunkMask, bw);
    if (!codes.empty() && frameCodes.shape() != codes.front().shape()) {
      refuse("The chunks give different frame counts; pad the audio to whole chunks first");
    }
    codes.push_back(frameCodes);
    scales.push_back(scale);
  }
  return {tensor::stack(codes, 0), scales};
}

std::pair<Array, std::optional<Array>> Encodec::encodeFrame(const Array& chunkIn, const Array& mask,
                                                            std::optional<float> bandwidth) {
  Array chunk = chunkIn;
  const int n = chunk.shape(1);
  if (config.chunkLengthS) {
    const float duration = static_cast<float>(n) / static_cast<float>(config.samplingRate);
    if (duration > *config.chunkLengthS + 1e-5f) {
      refuse("Duration of frame (" + encodecFloatText(duration) + ") is longer than chunk " +
             encodecFloatText(*config.chunkLengthS));
    }
  }
  std::optional<Array> scale;
  if (config.normalize) {
    chunk = chunk * tensor::astype(tensor::expand_dims(mask, -1), chunk.dtype());
    const Array mono = tensor::sum(chunk, 2, true) / static_cast<float>(chunk.shape(2));
    scale = tensor::sqrt(tensor::mean(tensor::square(mono), 1, true)) + 1e-8f;
    chunk = chunk / *scale;
  }
  const Array latents = (*encoder)(chunk);
  return {quantizer->encode(latents, bandwidth), scale};
}

Array Encodec::decodeFrame(const Array& codes, const std::optional<Array>& scale) {
  Array audio = (*decoder)(quantizer->decode(codes));
  return scale ? audio * *scale : audio;
}

Array Encodec::decode(const Array& codes, const std::vector<std::optional<Array>>& scales,
                      const std::optional<Array>& paddingMask) {
  if (codes.ndim() != 4) refuse("Codes must be [chunks, batch, levels, frames]");
  const int chunks = codes.shape(0);
  Array audio;
  if (!chunkLength()) {
    if (chunks != 1) refuse("Expected one frame, got " + std::to_string(chunks));
    if (scales.empty()) refuse("Expected one scale entry per chunk");
    audio = decodeFrame(tensor::take(codes, 0, 0), scales[0]);
  } else {
    if (static_cast<int>(scales.size()) < chunks) refuse("Expected one scale entry per chunk");
    std::vector<Array> frames;
    for (int i = 0; i < chunks; ++i) frames.push_back(decodeFrame(tensor::take(codes, i, 0), scales[i]));
    audio = linearOverlapAdd(frames, chunkStride().value_or(1));
  }
  if (paddingMask) {
    if (paddingMask->ndim() < 2) refuse("The padding mask must be [batch, samples]");
    if (paddingMask->shape(1) < audio.shape(1)) audio = timeRange(audio, 0, paddingMask->shape(1));
  }
  return audio;
}

Array Encodec::linearOverlapAdd(const std::vector<Array>& frames, int stride) {
  if (frames.empty()) refuse("`frames` cannot be an empty list.");
  if (stride < 1) refuse("The overlap-add stride must be positive");
  for (const auto& f : frames) {
    if (f.ndim() != 3) refuse("Every decoded chunk must be [batch, samples, channels]");
  }
  const int B = frames[0].shape(0), T = frames[0].shape(1), C = frames[0].shape(2);
  const int m = static_cast<int>(frames.size());
  for (const auto& f : frames) {
    if (f.shape(0) != B || f.shape(2) != C) refuse("The decoded chunks differ in batch or channels");
    if (f.shape(1) > T) refuse("A decoded chunk is longer than the first");
  }
  const int64_t total64 = static_cast<int64_t>(stride) * (m - 1) + frames.back().shape(1);
  if (total64 > (int64_t{1} << 31) / std::max(1, B * C)) refuse("The joined audio is too long");
  const int total = static_cast<int>(total64);
  std::vector<float> weight(T);
  for (int i = 1; i <= T; ++i) {
    const float u = static_cast<float>(i) / static_cast<float>(T + 1);
    weight[i - 1] = 0.5f - std::fabs(u - 0.5f);
  }
  std::vector<float> out(static_cast<size_t>(B) * total * C, 0.0f);
  std::vector<float> sumWeight(total, 0.0f);
  for (int k = 0; k < m; ++k) {
    const int64_t offset = static_cast<int64_t>(k) * stride;
    const int t = frames[k].shape(1);
    const std::vector<float> data =
        tensor::contiguous(tensor::astype(frames[k], tensor::Dtype::Float32)).to_vector<float>();
    for (int b = 0; b < B; ++b) {
      for (int l = 0; l < t; ++l) {
        for (int c = 0; c < C; ++c) {
          out[(static_cast<size_t>(b) * total + offset + l) * C + c] +=
              weight[l] * data[(static_cast<size_t>(b) * t + l) * C + c];
        }
      }
    }
    for (int l = 0; l < t; ++l) sumWeight[offset + l] += weight[l];
  }
  for (int b = 0; b < B; ++b) {
    for (int p = 0; p < total; ++p) {
      if (sumWeight[p] == 0.0f) continue;
      for (int c = 0; c < C; ++c) out[(static_cast<size_t>(b) * total + p) * C + c] /= sumWeight[p];
    }
  }
  return Array(out, {B, total, C});
}

EncodecEncodedAudio Encodec::encodeAudio(const Array& waveform) {
  auto [codes, scales] = encode(waveform);
  return {codes, scales};
}

Array Encodec::decodeAudio(const EncodecEncodedAudio& encoded) {
  return decode(encoded.codes, encoded.scales);
}

std::shared_ptr<Encodec> Encodec::fromModelDirectory(const std::filesystem::path& folder) {
  const EncodecConfig config = EncodecConfig::fromJSON(readJSONFile(folder / "config.json"));
  auto model = std::make_shared<Encodec>(config);
  loadVerifiedWeights(*model, folder / "model.safetensors");
  return model;
}

std::shared_ptr<Encodec> Encodec::fromPretrained(const std::string& repoId, const HubCache& cache) {
  const auto repo = RepoID::parse(repoId);
  if (!repo) throw EncodecError(EncodecError::Code::invalidRepository, "Invalid repository ID: " + repoId);
  return fromModelDirectory(
      ModelUtils::resolveOrDownloadModel(*repo, ".safetensors", {}, std::nullopt, cache));
}

std::pair<Array, Array> preprocessEncodecAudio(const std::vector<Array>& waveforms, int,
                                               std::optional<int> chunkLength,
                                               std::optional<int> chunkStride) {
  if (waveforms.empty()) refuse("No waveform to batch");
  std::vector<Array> audio;
  int maxLength = 0;
  for (const auto& w : waveforms) {
    if (w.ndim() != 1 && w.ndim() != 2) refuse("A waveform must be [samples] or [samples, channels]");
    audio.push_back(w.ndim() == 1 ? tensor::expand_dims(w, 1) : w);
    maxLength = std::max(maxLength, audio.back().shape(0));
  }
  if (chunkLength && chunkStride) {
    if (*chunkStride <= 0) refuse("The chunk stride must be positive");
    maxLength = maxLength + *chunkLength - (maxLength % *chunkStride);
  }
  std::vector<Array> padded, masks;
  for (const auto& w : audio) {
    const int T = w.shape(0);
    const int difference = maxLength - T;
    Array mask = tensor::ones({T}, tensor::Dtype::Bool);
    Array x = w;
    if (difference > 0) {
      mask = tensor::concatenate({mask, tensor::zeros({difference}, tensor::Dtype::Bool)}, 0);
      x = tensor::pad(w, {{0, difference}, {0, 0}});
    }
    padded.push_back(x);
    masks.push_back(mask);
  }
  return {tensor::stack(padded, 0), tensor::stack(masks, 0)};
}

}  // namespace corvane
