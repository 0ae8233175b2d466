// Loading a Higgs Audio 3 checkpoint: configuration, backbone and audio table (quantized where
// the table and the checkpoint say so), the text tokenizer and the codec.

#include <iostream>
#include <nlohmann/json.hpp>

#include "CorvaneCore/Configuration/CheckpointFiles.h"
#include "CorvaneSTT/Registry/TextDelta.h"
#include "CorvaneTTS/HiggsAudio3/HiggsAudio3TTSModel.h"
#include "CorvaneTTS/LlamaTTS/SafetensorsWeights.h"
#include "CorvaneTTS/Qwen3/Qwen3Layers.h"
#include "CorvaneTTS/Qwen3/Qwen3Model.h"
#include "CorvaneTTS/Registry/TTSModelError.h"
#include "Platform/Foundation/Paths.h"
#include "Tensor/NN/Quantized.h"
#include "Tensor/Tensor.h"

namespace corvane {

namespace fs = std::filesystem;
namespace nn = tensor::nn;
using tensor::Array;

namespace {

const char* const kCodecPrefix = "tied.embedding.modality_embeddings.0.model.";

bool startsWith(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

std::string replaced(std::string key, const std::string& from, const std::string& to) {
  for (std::size_t at = 0; (at = key.find(from, at)) != std::string::npos; at += to.size())
    key.replace(at, from.size(), to);
  return key;
}

fs::path expandTilde(const std::string& path) {
  if (path == "~") return kestro::Paths::home();
  if (startsWith(path, "~/")) return kestro::Paths::home() / path.substr(2);
  return path;
}

}  // namespace

std::map<std::string, Array> HiggsAudio3TTSModel::sanitize(
    const std::map<std::string, Array>& weights) const {
  std::map<std::string, Array> out;
  std::map<std::string, std::string> source;
  for (const auto& [key, array] : weights) {
    if (startsWith(key, kCodecPrefix) || startsWith(key, "tied.head.")) continue;
    std::string k = replaced(key, "tied.embedding.text_embedding.", "backbone.embed_tokens.");
    k = replaced(k, "body.layers.", "backbone.layers.");
    k = replaced(k, "body.norm.", "backbone.norm.");
    k = replaced(k, "tied.embedding.modality_embeddings.0.embedding.", "multimodal_embedding.");
    // A key in both the published and the model form would silently keep one of the two.
    if (const auto taken = source.find(k); taken != source.end())
      throw AudioGenerationError::invalidInput("The checkpoint keys \"" + taken->second +
                                               "\" and \"" + key + "\" both load into \"" + k +
                                               "\"");
    source.emplace(k, key);
    out.emplace(k, array);
  }
  return out;
}

HiggsAudioTokenizerConfig HiggsAudio3TTSModel::builtInCodecConfig(int numCodebooks) {
  HiggsAudioTokenizerConfig c;
  c.modelType = "higgs_audio_v2_tokenizer";
  c.sampleRate = 24000;
  c.codebookSize = 1024;
  c.codebookDim = 64;
  c.downsampleFactor = 320;
  c.dacSampleRate = 24000;
  c.dacNumCodebooks = numCodebooks;
  c.dacEncoderRatios = {8, 5, 4, 2, 3};
  c.dacEncoderHidden = 64;
  c.dacDecoderHidden = 1024;
  c.semanticModelConfig = HiggsAudioSemanticConfig{};
  c.semanticSampleRate = 16000;
  return c;
}

std::shared_ptr<HiggsAudio3TTSModel> HiggsAudio3TTSModel::loadModelDirectory(
    const fs::path& folder, const HiggsAcousticWidths& widths,
    const std::optional<HiggsAudioTokenizerConfig>& embeddedCodec) {
  std::optional<HiggsAudio3TTSConfig> config;
  std::optional<BaseConfiguration::PerLayerQuantization> table;
  decodeJSONFile(folder / "config.json", [&](const nlohmann::json& json) {
    config = HiggsAudio3TTSConfig::decode(json);
    try {
      table = BaseConfiguration::decode(json).perLayerQuantization();
    } catch (const std::exception&) {
      // Only the quantization is wanted here; a document it cannot read has none.
    }
  });
  auto m = nn::make<HiggsAudio3TTSModel>(*config);
  const auto raw = loadSafetensorsWeights(folder);
  const auto weights = m->sanitize(raw);
  if (table) {
    std::cout << "Applying quantization from config..." << std::endl;
    // Only backbone layers stored quantized; the audio table doubles as the head and stays dense.
    quantizeStoredLayers(*m->backbone, *table, weights, "backbone");
  }
  applyWeightsStrictly(*m, weights);
  tensor::eval(m->parameters());
  std::shared_ptr<kestro::PretrainedTokenizer> tokenizer = loadTokenizer(folder);
  checkTokenizerFits(*tokenizer, config->textConfig.vocabSize);
  m->tokenizer = std::move(tokenizer);
  if (fs::exists(folder / "audio_tokenizer" / "config.json")) {
    m->codec = HiggsAudioTokenizer::fromModelDirectory(folder, widths);
  } else {
    auto codecConfig = embeddedCodec.value_or(builtInCodecConfig(config->audioNumCodebooks));
    auto codec = std::make_shared<HiggsAudioTokenizer>(codecConfig, widths);
    auto mapped = HiggsAudioTokenizer::sanitize(raw, kCodecPrefix, true);
    for (auto& [key, array] : mapped)
      array = tensor::contiguous(tensor::astype(array, tensor::Dtype::Float32));
    applyWeightsStrictly(*codec, mapped);
    tensor::eval(codec->parameters());
    m->codec = std::move(codec);
  }
  return m;
}

kestro::Async<std::shared_ptr<HiggsAudio3TTSModel>> HiggsAudio3TTSModel::fromModelDirectory(
    const fs::path& folder) {
  co_return loadModelDirectory(folder, HiggsAcousticWidths{});
}

kestro::Async<std::shared_ptr<HiggsAudio3TTSModel>> HiggsAudio3TTSModel::fromPretrained(
    const std::string& pathOrRepo, const HubCache& cache) {
  const fs::path local = expandTilde(pathOrRepo);
  if (fs::is_directory(local)) co_return co_await fromModelDirectory(local);
  const auto repo = RepoID::parse(pathOrRepo);
  if (!repo) throw TTSModelError::invalidRepositoryID(pathOrRepo);
  const fs::path folder = ModelUtils::resolveOrDownloadModel(
      *repo, ".safetensors", {"audio_tokenizer/*.json", "audio_tokenizer/*.safetensors"},
      std::nullopt, cache);
  co_return co_await fromModelDirectory(folder);
}

}  // namespace corvane
