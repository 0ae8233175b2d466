#include <algorithm>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "CorvaneCore/Configuration/CheckpointFiles.h"
#include "CorvaneSTT/Registry/TextDelta.h"
#include "CorvaneSTT/SafetensorsFolder.h"
#include "CorvaneSTT/VibeVoiceASR/VibeVoiceASRModel.h"
#include "Platform/Foundation/BPETokenizer.h"
#include "Platform/Foundation/Hub/HubClient.h"
#include "Platform/Foundation/PretrainedTokenizer.h"
#include "Tensor/NN/Quantized.h"
#include "Tensor/Runtime.h"
#include "Tensor/Safetensors.h"
#include "Tensor/Tensor.h"

namespace corvane {

namespace fs = std::filesystem;
namespace nn = tensor::nn;
using tensor::Array;

namespace {

const char* const kVibeVoiceTokenizerRepository = "Qwen/Qwen2.5-7B";

nlohmann::json vibeVoiceReadJSON(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in)
    throw std::filesystem::filesystem_error("Cannot read", file,
                                            std::make_error_code(std::errc::io_error));
  std::stringstream text;
  text << in.rdbuf();
  return nlohmann::json::parse(text.str());
}

// The pretrained tokenizer of the Hub repository, fetched into the Hub cache.
std::unique_ptr<kestro::PretrainedTokenizer> vibeVoiceHubTokenizer(const HubCache& cache) {
  const RepoID repo = *RepoID::parse(kVibeVoiceTokenizerRepository);
  const auto fetch = [&](const std::string& file) -> fs::path {
    if (cache.downloadFile) return cache.downloadFile(repo, file, "main", std::nullopt);
    kestro::HubClient::Options o;
    o.endpoint = cache.endpoint;
    o.token = std::string();
    o.cacheDirectory = cache.directory;
    kestro::HubClient client(o);
    return client.downloadFile(repo.text(), file, "main");
  };
  const nlohmann::json data = vibeVoiceReadJSON(fetch("tokenizer.json"));
  const nlohmann::json config = vibeVoiceReadJSON(fetch("tokenizer_config.json"));
  return kestro::PretrainedTokenizerFactory::fromPretrained(config, mergeAddedTokens(config, data),
                                                            /*strict=*/true);
}

}  // namespace

VibeVoiceASRModel::Weights VibeVoiceASRModel::sanitize(const Weights& weights) {
  bool raw = false;
  for (const auto& [key, value] : weights) raw = raw || key.starts_with("model.");
  Weights out;
  std::map<std::string, std::string> origin;
  for (const auto& [key, value] : weights) {
    const std::string k = remapWeightKey(key);
    bool dropped = false;
    for (const char* part :
         {"acoustic_tokenizer.decoder", "position_ids", "fix_std", "rotary_emb.inv_freq"})
      dropped = dropped || k.find(part) != std::string::npos;
    if (dropped) continue;
    if (const auto seen = origin.find(k); seen != origin.end())
      throw STTError::modelNotInitialized("VibeVoice checkpoint keys \"" + seen->second +
                                          "\" and \"" + key + "\" both name " + k);
    origin.emplace(k, key);
    const bool transpose =
        raw && k.find("conv") != std::string::npos && k.ends_with("weight") && value.ndim() == 3;
    out.emplace(k, transpose ? tensor::transpose(value, {0, 2, 1}) : value);
  }
  return out;
}

void VibeVoiceASRModel::resolveSpecialTokenIds() {
  if (!tokenizer) throw STTError::modelNotInitialized("VibeVoice speech tokens are missing");
  const auto start = tokenizer->tokenToId("<|object_ref_start|>");
  const auto end = tokenizer->tokenToId("<|object_ref_end|>");
  const auto pad = tokenizer->tokenToId("<|box_start|>");
  if (!start || !end || !pad)
    throw STTError::modelNotInitialized("VibeVoice speech tokens are missing");
  speechStartId = *start;
  speechEndId = *end;
  speechPadId = *pad;
  std::optional<int> chunkEnd = tokenizer->tokenToId("<|text_chunk_end|>");
  if (const auto* bpe = dynamic_cast<const kestro::BPETokenizer*>(tokenizer.get()))
    if (chunkEnd && bpe->unknownTokenId() == chunkEnd) chunkEnd = std::nullopt;
  textChunkEndId = chunkEnd ? std::optional<int64_t>(*chunkEnd) : std::nullopt;
  if (config.chunkFrames && !textChunkEndId)
    throw STTError::modelNotInitialized(
        "VibeVoice streaming tokenizer is missing <|text_chunk_end|>");
}

std::shared_ptr<VibeVoiceASRModel> VibeVoiceASRModel::fromModelDirectory(
    const fs::path& folder, const std::optional<fs::path>& tokenizerFolder) {
  return fromModelDirectory(folder, tokenizerFolder,
                            HubCache{kestro::HubClient::defaultCacheDirectory(), {}});
}

std::shared_ptr<VibeVoiceASRModel> VibeVoiceASRModel::fromModelDirectory(
    const fs::path& folder, const std::optional<fs::path>& tokenizerFolder, const HubCache& cache) {
  VibeVoiceConfig config;
  decodeJSONFile(folder / "config.json",
                 [&](const nlohmann::json& json) { config = VibeVoiceConfig::decode(json); });
  applyPreprocessorOverrides(config, folder);
  validateConfiguration(config);
  auto model = nn::make<VibeVoiceASRModel>(config);

  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.path().extension() == ".safetensors") files.push_back(entry.path());
  if (files.empty()) throw STTError::modelNotInitialized("No VibeVoice safetensors found");
  std::sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) {
    return a.filename().string() < b.filename().string();
  });
  Weights merged;
  for (const auto& file : files)
    for (auto& [key, value] : tensor::load_safetensors(file.string()).arrays)
      merged.insert_or_assign(key, value);
  Weights weights = sanitize(merged);
  if (config.decoderConfig.tieWordEmbeddings)
    for (auto it = weights.begin(); it != weights.end();)
      it = it->first.starts_with("language_model.lm_head.") ? weights.erase(it) : std::next(it);
  if (const auto& table = config.perLayerQuantization) {
    nn::quantize(
        *model,
        [&](const std::string& path, const nn::Module&) -> std::optional<nn::QuantizationSpec> {
          if (!weights.count(path + ".scales")) return std::nullopt;
          const auto q = table->quantizationFor(path);
          if (!q) return std::nullopt;
          return nn::QuantizationSpec{q->groupSize, q->bits, std::string(rawValue(q->mode()))};
        });
  }
  applyWeightsStrictly(*model, weights);

  if (tokenizerFolder)
    model->tokenizer = loadTokenizer(*tokenizerFolder);
  else if (fs::exists(folder / "tokenizer.json"))
    model->tokenizer = loadTokenizer(folder);
  else
    model->tokenizer = vibeVoiceHubTokenizer(cache);
  model->resolveSpecialTokenIds();
  model->train(false);
  std::vector<Array> parameters;
  for (const auto& [key, value] : model->parameters()) parameters.push_back(value);
  tensor::eval(parameters);
  return model;
}

std::shared_ptr<VibeVoiceASRModel> VibeVoiceASRModel::fromPretrained(const std::string& text,
                                                                     const HubCache& cache) {
  const auto repo = RepoID::parse(text);
  if (!repo) throw STTModelError::invalidRepositoryID(text);
  return fromModelDirectory(
      ModelUtils::resolveOrDownloadModel(*repo, ".safetensors", {}, std::nullopt, cache),
      std::nullopt, cache);
}

}  // namespace corvane
