#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "CorvaneCore/Configuration/CheckpointFiles.h"
#include "CorvaneTTS/Qwen3/Qwen3Layers.h"
#include "CorvaneTTS/Qwen3TTS/Qwen3TTSModel.h"
#include "CorvaneTTS/Qwen3TTS/Qwen3TTSTokenizerFiles.h"
#include "Platform/Foundation/BPETokenizer.h"
#include "Platform/Foundation/Thread.h"
#include "Tensor/Safetensors.h"
#include "Tensor/Tensor.h"

namespace corvane {

namespace fs = std::filesystem;
using tensor::Array;

namespace {

void qwen3ttsLoadSay(const std::string& line) { std::cout << line << std::endl; }

std::string qwen3ttsReadWhole(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw AudioGenerationError::modelNotInitialized("Cannot read " + file.string());
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every top-level "*.safetensors" of a folder (exact, case-sensitive), by name; a key in
// several files keeps the last file's tensor.
std::map<std::string, Array> qwen3ttsMergedWeights(const fs::path& folder) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.path().extension().string() == ".safetensors") files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  std::map<std::string, Array> weights;
  for (const auto& file : files)
    for (auto& [key, value] : tensor::load_safetensors(file.string()).arrays)
      weights.insert_or_assign(key, value);
  return weights;
}

std::shared_ptr<kestro::PretrainedTokenizer> qwen3ttsTextTokenizer(const fs::path& folder) {
  const auto data = nlohmann::json::parse(qwen3ttsReadWhole(folder / "tokenizer.json"));
  nlohmann::json configuration;
  if (fs::exists(folder / "tokenizer_config.json"))
    configuration = nlohmann::json::parse(qwen3ttsReadWhole(folder / "tokenizer_config.json"));
  return kestro::BPETokenizer::create(configuration, data, kestro::Strictness::strict);
}

bool qwen3ttsSameFolder(const fs::path& a, const fs::path& b) {
  std::error_code e1, e2;
  const auto ca = fs::weakly_canonical(a, e1), cb = fs::weakly_canonical(b, e2);
  return !e1 && !e2 && ca == cb;
}

}  // namespace

void Qwen3TTSModel::loadSpeechTokenizer(Qwen3TTSModel& model, const fs::path& directory) {
  model.speechTokenizer = Qwen3TTSSpeechTokenizer::fromFolder(directory);
  qwen3ttsLoadSay("Loaded speech tokenizer decoder");
}

std::shared_ptr<Qwen3TTSModel> Qwen3TTSModel::loadFolder(
    const fs::path& folder, const std::optional<fs::path>& resolvedSnapshot) {
  Qwen3TTSModelConfig configuration;
  decodeJSONFile(folder / "config.json",
                 [&](const nlohmann::json& j) { configuration = Qwen3TTSModelConfig::decode(j); });
  auto model = std::make_shared<Qwen3TTSModel>(configuration);

  const auto weights = qwen3ttsMergedWeights(folder);
  if (weights.empty())
    throw AudioGenerationError::modelNotInitialized("No .safetensors weights in " + folder.string());
  const auto talkerWeights = Qwen3TTSTalkerForConditionalGeneration::sanitize(weights);
  if (configuration.quantization || configuration.perLayerQuantization) {
    BaseConfiguration::PerLayerQuantization table;
    if (configuration.perLayerQuantization) table = *configuration.perLayerQuantization;
    if (!table.quantization) table.quantization = configuration.quantization;
    // The checkpoint decides which layers are packed (their ".scales"), the table how.
    quantizeStoredLayers(*model->talker, table, talkerWeights);
  }
  try {
    applyWeightsStrictly(*model->talker, talkerWeights);
  } catch (const std::exception& e) {
    throw AudioGenerationError::modelNotInitialized(std::string("Talker weights: ") + e.what());
  }
  for (const auto& [key, value] : model->talker->parameters()) tensor::eval(value);

  if (!fs::exists(folder / "tokenizer.json")) {
    const bool vocab = fs::exists(folder / "vocab.json"), merges = fs::exists(folder / "merges.txt");
    if (vocab && merges) {
      try {
        generateTokenizerJSON(folder / "vocab.json", folder / "merges.txt",
                              folder / "tokenizer_config.json", folder / "tokenizer.json");
        qwen3ttsLoadSay("Generated tokenizer.json from vocab.json + merges.txt");
      } catch (const std::exception& e) {
        qwen3ttsLoadSay(std::string("Warning: Failed to generate tokenizer.json: ") + e.what());
      }
    } else {
      qwen3ttsLoadSay(std::string("Warning: Cannot generate tokenizer.json \u2014 vocab.json: ") +
                      (vocab ? "true" : "false") + ", merges.txt: " + (merges ? "true" : "false"));
    }
  }
  try {
    model->tokenizer = qwen3ttsTextTokenizer(folder);
  } catch (const std::exception& e) {
    qwen3ttsLoadSay(std::string("Warning: Could not load tokenizer: ") + e.what());
  }

  const fs::path speech = folder / "speech_tokenizer";
  std::error_code ec;
  const auto status = fs::status(speech, ec);
  if (fs::is_directory(status)) {
    loadSpeechTokenizer(*model, speech);
  } else if (fs::exists(fs::symlink_status(speech, ec))) {
    if (resolvedSnapshot && qwen3ttsSameFolder(folder, *resolvedSnapshot)) {
      qwen3ttsLoadSay("speech_tokenizer is not a directory (stale cache), clearing model cache...");
      std::error_code ignored;
      fs::remove_all(*resolvedSnapshot, ignored);
      throw AudioGenerationError::modelNotInitialized(
          "Model cache was corrupted (speech_tokenizer). It has been cleared. Please try loading "
          "again.");
    }
    throw AudioGenerationError::modelNotInitialized("speech_tokenizer is not a directory: " +
                                                    speech.string());
  } else {
    qwen3ttsLoadSay("Warning: speech_tokenizer directory not found, speech decoding unavailable");
  }

  if (configuration.ttsModelType == "base") {
    const auto speaker = extractSpeakerEncoderWeights(weights);
    if (!speaker.empty() && model->speakerEncoder) {
      try {
        applyWeightsStrictly(*model->speakerEncoder, speaker);
      } catch (const std::exception& e) {
        throw AudioGenerationError::modelNotInitialized(std::string("Speaker encoder weights: ") +
                                                        e.what());
      }
      for (const auto& [key, value] : model->speakerEncoder->parameters()) tensor::eval(value);
      qwen3ttsLoadSay("Loaded speaker encoder");
    } else {
      // Random weights would make speaker-embedding cloning condition on noise.
      model->speakerEncoder.reset();
      qwen3ttsLoadSay("Warning: no speaker encoder weights in checkpoint, speaker embedding unavailable");
    }
  }
  qwen3ttsLoadSay("Loaded Qwen3-TTS model (" + configuration.ttsModelType + ")");
  return model;
}

kestro::Async<std::shared_ptr<Qwen3TTSModel>> Qwen3TTSModel::fromModelDirectory(
    const fs::path& folder) {
  co_return loadFolder(folder);
}

kestro::Async<std::shared_ptr<Qwen3TTSModel>> Qwen3TTSModel::fromPretrained(
    const std::string& repositoryID, const HubCache& cache) {
  const auto repo = RepoID::parse(repositoryID);
  if (!repo) throw AudioGenerationError::invalidInput("Invalid repository id: " + repositoryID);
  const fs::path folder = ModelUtils::resolveOrDownloadModel(*repo, "safetensors", {}, std::nullopt, cache);
  co_return loadFolder(folder, ModelUtils::modelFolder(*repo, cache));
}

}  // namespace corvane
