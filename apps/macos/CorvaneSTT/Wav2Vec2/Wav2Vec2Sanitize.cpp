#include <optional>

#include "CorvaneSTT/Wav2Vec2/Wav2Vec2Networks.h"
#include "Tensor/Tensor.h"

namespace corvane {

using tensor::Array;

namespace {

bool startsWith(const std::string& s, std::string_view prefix) {
  return s.rfind(prefix, 0) == 0;
}

bool endsWith(const std::string& s, std::string_view suffix) {
  return s.size() >= suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

Array swapped(const Array& v) {
  return v.ndim() == 3 ? tensor::swapaxes(v, 1, 2) : v;
}

constexpr std::string_view kPrefix = "wav2vec2.";
constexpr std::string_view kOriginal0 = ".parametrizations.weight.original0";
constexpr std::string_view kOriginal1 = ".parametrizations.weight.original1";

}  // namespace

Wav2Vec2STTModel::Weights Wav2Vec2STTModel::sanitize(const Weights& weights, bool keepPrefix) {
  Weights out;
  std::optional<Array> magnitude, direction;
  for (const auto& [name, value] : weights) {
    std::string key = name;
    if (startsWith(key, kPrefix)) {
      key = key.substr(kPrefix.size());
      if (keepPrefix) key = std::string(kPrefix) + key;
    }
    if (startsWith(key, "quantizer.") || startsWith(key, "wav2vec2.quantizer.") ||
        startsWith(key, "project_") || startsWith(key, "wav2vec2.project_") ||
        key == "masked_spec_embed" || key == "wav2vec2.masked_spec_embed")
      continue;
    if (!keepPrefix && key.find("lm_head.") != std::string::npos) continue;
    Array v = value;
    if (endsWith(key, kOriginal0)) {
      key = key.substr(0, key.size() - kOriginal0.size()) + ".weight_g";
      v = swapped(v);
    } else if (endsWith(key, kOriginal1)) {
      key = key.substr(0, key.size() - kOriginal1.size()) + ".weight_v";
      v = swapped(v);
    } else if (endsWith(key, ".conv.weight") || endsWith(key, ".conv.weight_g") ||
               endsWith(key, ".conv.weight_v")) {
      // Unconditional: only checkpoints in the [out, in, kernel] order load correctly.
      v = swapped(v);
    }
    if (key == "encoder.pos_conv_embed.conv.weight_g" ||
        key == "wav2vec2.encoder.pos_conv_embed.conv.weight_g")
      magnitude = v;
    else if (key == "encoder.pos_conv_embed.conv.weight_v" ||
             key == "wav2vec2.encoder.pos_conv_embed.conv.weight_v")
      direction = v;
    else
      out.insert_or_assign(key, v);
  }
  if (magnitude && direction) {
    // One norm per kernel position over every output and input channel ([1, K, 1]), in float32
    // whatever the checkpoint's type.
    const Array v = tensor::astype(*direction, tensor::Dtype::Float32);
    const Array norm = tensor::sqrt(tensor::sum(v * v, {0, 2}, true) + Array(1e-12f));
    const Array w = tensor::astype(*magnitude, tensor::Dtype::Float32) * v / norm;
    out.insert_or_assign(
        std::string(keepPrefix ? kPrefix : "") + "encoder.pos_conv_embed.conv.weight",
        tensor::astype(w, direction->dtype()));
  }
  return out;
}

}  // namespace corvane
