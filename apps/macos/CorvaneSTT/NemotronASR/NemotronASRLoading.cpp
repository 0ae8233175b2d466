#include <nlohmann/json.hpp>

#include "CorvaneSTT/NemotronASR/NemotronASRModel.h"
#include "CorvaneSTT/Parakeet/NemoUtilities.h"
#include "CorvaneSTT/Registry/HubAccess.h"
#include "CorvaneSTT/SafetensorsFolder.h"
#include "Tensor/NN/Quantized.h"
#include "Tensor/OpsShape.h"
#include "Tensor/Quantized.h"

namespace corvane {

namespace fs = std::filesystem;
namespace nn = tensor::nn;
using tensor::Array;
using tensor::Dtype;

std::optional<std::string> sanitizeNemotronASRKey(const std::string& key) {
  std::string name = key;
  replaceAll(name, "joint.joint_net.2.", "joint.joint_net.");
  replaceAll(name, ".pos_bias_u", ".posBiasU");
  replaceAll(name, ".pos_bias_v", ".posBiasV");
  replaceAll(name, "prompt_kernel.0.", "prompt_kernel.linear0.");
  replaceAll(name, "prompt_kernel.2.", "prompt_kernel.linear2.");
  if (isPreEncodeActivationKey(name)) return std::nullopt;
  if (auto renamed = renamePreEncodeConvKey(name)) return renamed;
  return name;
}

std::map<std::string, Array> NemotronASRModel::sanitize(
    const std::map<std::string, Array>& weights,
    const std::optional<BaseConfiguration::PerLayerQuantization>& perLayerQuantization) {
  std::map<std::string, Array> out;
  for (const auto& [name, array] : weights)
    if (auto key = sanitizeNemotronASRKey(name)) out.insert_or_assign(*key, array);
  if (!perLayerQuantization) return out;
  std::vector<std::string> pointwise;
  for (const auto& [name, array] : out)
    if (endsWith(name, ".weight") && name.find(".conv.pointwise_conv") != std::string::npos &&
        array.dtype() == Dtype::UInt32 && array.ndim() == 2)
      pointwise.push_back(name);
  for (const auto& name : pointwise) {
    const std::string base = name.substr(0, name.size() - 7);
    const auto scales = out.find(base + ".scales");
    if (scales == out.end()) continue;
    const auto q = perLayerQuantization->quantizationFor(base);
    if (!q) continue;
    std::optional<Array> biases;
    if (const auto b = out.find(base + ".biases"); b != out.end()) biases = b->second;
    const Array weight =
        tensor::dequantize(out.at(name), scales->second, biases, q->groupSize, q->bits, q->mode(),
                           std::nullopt, scales->second.dtype());
    out.insert_or_assign(name, tensor::expand_dims(weight, 1));
    out.erase(base + ".scales");
    out.erase(base + ".biases");
  }
  return out;
}

std::shared_ptr<NemotronASRModel> NemotronASRModel::fromDirectory(const fs::path& folder,
                                                                  Dtype computeDType) {
  const nlohmann::json json =
      nlohmann::json::parse(replaceNonFiniteJSONNumbers(readFileText(folder / "config.json")));
  const NemotronASRConfig config = NemotronASRConfig::decode(json);
  const NemotronASRQuantizationConfig quantization = NemotronASRQuantizationConfig::decode(json);
  auto model = nn::make<NemotronASRModel>(config);

  // Files in name order, later ones winning; a folder without any is refused here.
  std::map<std::string, Array> weights = loadAllSafetensors(folder);
  weights = sanitize(weights, quantization.perLayerQuantization);

  if (quantization.perLayerQuantization) {
    const auto& perLayer = *quantization.perLayerQuantization;
    nn::quantize(
        *model,
        [&](const std::string& path, const nn::Module&) -> std::optional<nn::QuantizationSpec> {
          if (!weights.count(path + ".scales")) return std::nullopt;
          const auto q = perLayer.quantizationFor(path);
          if (!q) return std::nullopt;
          return nn::QuantizationSpec{q->groupSize, q->bits, std::string(rawValue(q->mode()))};
        });
  }
  model->update(weights, nn::Verify::All);
  model->computeDType = computeDType;
  std::map<std::string, Array> cast;
  for (const auto& [name, array] : model->parameters())
    cast.insert_or_assign(name, isFloatingDtype(array.dtype()) && array.dtype() != computeDType
                                    ? tensor::astype(array, computeDType)
                                    : array);
  model->update(cast, nn::Verify::NoUnusedKeys);
  model->train(false);
  return model;
}

std::shared_ptr<NemotronASRModel> NemotronASRModel::fromPretrained(const std::string& repository,
                                                                   Dtype computeDType,
                                                                   const HubCache& cache) {
  const auto repo = RepoID::parse(repository);
  if (!repo) throw NemotronASRModelError("Invalid repository ID: " + repository);
  const fs::path folder =
      ModelUtils::resolveOrDownloadModel(*repo, "safetensors", {}, hubAccessToken(), cache);
  return fromDirectory(folder, computeDType);
}

}  // namespace corvane
