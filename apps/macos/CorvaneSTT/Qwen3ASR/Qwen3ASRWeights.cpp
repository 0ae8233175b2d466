#include "CorvaneSTT/Qwen3ASR/Qwen3ASRWeights.h"

#include "CorvaneCore/Configuration/CheckpointFiles.h"
#include "CorvaneSTT/SafetensorsFolder.h"
#include "Tensor/NN/Quantized.h"
#include "Tensor/Tensor.h"

namespace corvane {

std::map<std::string, tensor::Array> sanitizeQwen3ASRWeights(
    const std::map<std::string, tensor::Array>& weights, bool skipLmHead) {
  static const std::string kPrefix = "thinker.";
  bool fromOriginal = false;
  for (const auto& [key, value] : weights)
    if (key.rfind(kPrefix, 0) == 0) fromOriginal = true;
  std::map<std::string, tensor::Array> out;
  for (const auto& [key, value] : weights) {
    const std::string name = key.rfind(kPrefix, 0) == 0 ? key.substr(kPrefix.size()) : key;
    if (skipLmHead && name == "lm_head.weight") continue;
    const bool convolution = name.find("conv2d") != std::string::npos &&
                             name.find("weight") != std::string::npos && value.ndim() == 4;
    out.insert_or_assign(
        name, fromOriginal && convolution ? tensor::transpose(value, {0, 2, 3, 1}) : value);
  }
  return out;
}

void loadQwen3ASRWeights(tensor::nn::Module& model, const std::filesystem::path& folder,
                         const Qwen3ASRConfig& config, bool skipLmHead) {
  namespace nn = tensor::nn;
  const auto weights = sanitizeQwen3ASRWeights(loadAllSafetensors(folder), skipLmHead);
  if (const auto& table = config.perLayerQuantization) {
    nn::quantize(
        model,
        [&](const std::string& path, const nn::Module&) -> std::optional<nn::QuantizationSpec> {
          if (path.rfind("audio_tower", 0) == 0 || !weights.count(path + ".scales"))
            return std::nullopt;
          const auto q = table->quantizationFor(path);
          if (!q) return std::nullopt;
          return nn::QuantizationSpec{q->groupSize, q->bits, std::string(rawValue(q->mode()))};
        });
  }
  applyWeightsStrictly(model, weights);
}

}  // namespace corvane
