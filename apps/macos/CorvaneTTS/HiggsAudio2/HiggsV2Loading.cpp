// Loading a Higgs Audio 2 checkpoint: configuration, decoder weights (quantized where stored so),
// the text tokenizer and the codec from "audio_tokenizer/" or the given source.

#include <algorithm>
#include <iostream>
#include <nlohmann/json.hpp>

#include "CorvaneCore/Configuration/CheckpointFiles.h"
#include "CorvaneSTT/Registry/TextDelta.h"
#include "CorvaneTTS/HiggsAudio2/HiggsV2Model.h"
#include "CorvaneTTS/Qwen3/Qwen3Model.h"
#include "CorvaneTTS/Registry/TTSModelError.h"
#include "Tensor/NN/Quantized.h"
#include "Tensor/Safetensors.h"
#include "Tensor/Tensor.h"

namespace corvane {

namespace fs = std::filesystem;
namespace nn = tensor::nn;
using tensor::Array;

std::shared_ptr<HiggsV2Model> HiggsV2Model::loadModelDirectory(const fs::path& folder,
                                                               const HubCache& cache,
                                                               const std::string& codecSource,
                                                               const HiggsAcousticWidths& widths) {
  std::optional<HiggsV2Configuration> config;
  decodeJSONFile(folder / "config.json",
                 [&](const nlohmann::json& json) { config = HiggsV2Configuration::decode(json); });
  auto m = nn::make<HiggsV2Model>(*config);
  // By name, so which file a duplicate is reported for does not depend on the listing.
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.path().extension() == ".safetensors" && entry.is_regular_file())
      files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  std::map<std::string, Array> weights;
  for (const auto& file : files)
    for (auto& [key, array] : tensor::load_safetensors(file.string()).arrays)
      if (!weights.emplace(key, array).second)
        throw AudioGenerationError::invalidInput("Duplicate Higgs weight: " + key);
  if (weights.empty())
    throw AudioGenerationError::modelNotInitialized("No Higgs safetensors found");
  if (config->quantization) {
    const auto q = *config->quantization;
    nn::quantize(
        *m, [&](const std::string& path, const nn::Module&) -> std::optional<nn::QuantizationSpec> {
          if (!weights.count(path + ".scales")) return std::nullopt;
          return nn::QuantizationSpec{q.groupSize, q.bits, std::string(rawValue(q.mode()))};
        });
  }
  applyWeightsStrictly(*m, weights);
  tensor::eval(m->parameters());
  std::shared_ptr<kestro::PretrainedTokenizer> tokenizer = loadTokenizer(folder);
  checkTokenizerFits(*tokenizer, config->textConfig.vocabularySize);
  m->_tokenizer = std::move(tokenizer);
  if (fs::exists(folder / "audio_tokenizer" / "config.json"))
    m->_codec = HiggsAudioTokenizer::fromModelDirectory(folder, widths);
  else if (fs::is_directory(codecSource))
    m->_codec = HiggsAudioTokenizer::fromModelDirectory(codecSource, widths);
  else
    m->_codec = HiggsAudioTokenizer::fromPretrained(codecSource, std::nullopt, cache);
  if (m->_codec->config.dacNumCodebooks != config->audioNumCodebooks ||
      m->_codec->config.sampleRate != 24000)
    throw AudioGenerationError::invalidInput("Higgs model and codec codebooks/sample rates differ");
  return m;
}

kestro::Async<std::shared_ptr<HiggsV2Model>> HiggsV2Model::fromModelDirectory(
    const fs::path& folder, const HubCache& cache, const std::string& codecSource) {
  co_return loadModelDirectory(folder, cache, codecSource, HiggsAcousticWidths{});
}

kestro::Async<std::shared_ptr<HiggsV2Model>> HiggsV2Model::fromPretrained(
    const std::string& repositoryID, const HubCache& cache, const std::string& codecSource) {
  const auto repo = RepoID::parse(repositoryID);
  if (!repo) throw TTSModelError::invalidRepositoryID(repositoryID);
  const fs::path folder =
      ModelUtils::resolveOrDownloadModel(*repo, ".safetensors", {}, std::nullopt, cache);
  co_return loadModelDirectory(folder, cache, codecSource, HiggsAcousticWidths{});
}

}  // namespace corvane
