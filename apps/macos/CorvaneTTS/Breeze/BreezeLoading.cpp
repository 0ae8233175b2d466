// Loading a Breeze voice from its checkpoint folder or a Hub repository.
#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "CorvaneCore/Configuration/CheckpointFiles.h"
#include "CorvaneCore/Tokenizers/MetaspaceTokenizer.h"
#include "CorvaneTTS/Breeze/BreezeTTSModel.h"
#include "CorvaneTTS/Registry/TTSModelError.h"
#include "Tensor/Runtime.h"
#include "Tensor/Safetensors.h"

namespace corvane {

namespace fs = std::filesystem;
namespace nn = tensor::nn;
using tensor::Array;

std::map<std::string, Array> BreezeTTSModel::sanitize(std::map<std::string, Array> weights) {
  std::map<std::string, Array> out;
  for (auto& [key, value] : weights) {
    if (key.starts_with("codec_model.") || key.ends_with(".initialized") ||
        key.find("rotary_emb.inv_freq") != std::string::npos)
      continue;
    out.insert_or_assign(key, value);
  }
  // The backbone reads the frames' codes through the depth decoder's table.
  if (const auto it = out.find("depth_decoder.model.embed_tokens.weight"); it != out.end())
    out.insert_or_assign("backbone_model.embed_tokens.embed_audio_tokens.weight", it->second);
  return out;
}

std::map<std::string, Array> BreezeTTSModel::loadCheckpointWeights(const fs::path& folder) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.path().extension() == ".safetensors" && !entry.is_directory())
      files.push_back(entry.path());
  // The listing order is the file system's; name order makes "the later file wins" stable.
  std::sort(files.begin(), files.end());
  std::map<std::string, Array> weights;
  for (const auto& file : files)
    for (auto& [key, value] : tensor::load_safetensors(file.string()).arrays)
      weights.insert_or_assign(key, value);
  return weights;
}

std::optional<nn::QuantizationSpec> BreezeTTSModel::quantizationParameters(
    const std::string& layer, const std::map<std::string, Array>& weights,
    const BreezeTTSConfig& config) {
  if (weights.empty() || !weights.count(layer + ".scales")) return std::nullopt;
  std::optional<BaseConfiguration::Quantization> q;
  if (config.perLayerQuantization) q = config.perLayerQuantization->quantizationFor(layer);
  if (!q) q = config.quantization;
  if (!q) return std::nullopt;
  return nn::QuantizationSpec{q->groupSize, q->bits, std::string(rawValue(q->mode()))};
}

std::shared_ptr<Qwen3TTSSpeechTokenizer> BreezeTTSModel::loadAudioTokenizer(
    const fs::path& folder) {
  if (!fs::is_directory(folder))
    throw AudioGenerationError::modelNotInitialized(
        "Breeze checkpoint has no audio_tokenizer directory");
  // The speech tokenizer's own loader: its layout, full verification and the codebooks'
  // vectors derived from their sums.
  auto speechTokenizer = Qwen3TTSSpeechTokenizer::fromFolder(folder);
  tensor::eval(speechTokenizer->parameters());
  return speechTokenizer;
}

namespace {

std::shared_ptr<kestro::PretrainedTokenizer> loadTextTokenizer(const fs::path& folder) {
  registerMetaspaceTokenizer();
  const kestro::TokenizerFolderReader reader(folder);
  const auto config = reader.tokenizerConfig();
  if (!config) throw kestro::TokenizerError::missingConfig();
  return kestro::PretrainedTokenizerFactory::fromPretrained(*config, reader.tokenizerData(), true);
}

}  // namespace

std::shared_ptr<BreezeTTSModel> BreezeTTSModel::load(const fs::path& folder) {
  const BreezeTTSConfig config = BreezeTTSConfig::load(folder / "config.json");
  auto model = std::make_shared<BreezeTTSModel>(config);
  const auto weights = sanitize(loadCheckpointWeights(folder));
  if (config.quantization || config.perLayerQuantization)
    nn::quantize(*model, [&](const std::string& path, const nn::Module&) {
      return quantizationParameters(path, weights, config);
    });
  model->update(weights, nn::Verify::Strict);
  tensor::eval(model->parameters());
  model->tokenizer = loadTextTokenizer(folder);
  model->audioTokenizer = loadAudioTokenizer(folder / "audio_tokenizer");
  return model;
}

kestro::Async<std::shared_ptr<BreezeTTSModel>> BreezeTTSModel::fromModelDirectory(
    const fs::path& folder) {
  co_return load(folder);
}

kestro::Async<std::shared_ptr<BreezeTTSModel>> BreezeTTSModel::fromPretrained(
    const std::string& repositoryID, const HubCache& cache) {
  const auto repo = RepoID::parse(repositoryID);
  if (!repo) throw TTSModelError::invalidRepositoryID(repositoryID);
  const fs::path folder =
      ModelUtils::resolveOrDownloadModel(*repo, "safetensors", {}, std::nullopt, cache);
  co_return load(folder);
}

}  // namespace corvane
