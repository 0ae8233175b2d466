// Loading a Bark model folder or repository, speaker presets and the protocol's entry points.

#include <fstream>
#include <nlohmann/json.hpp>

#include "CorvaneCore/Configuration/CheckpointFiles.h"
#include "CorvaneSTT/Registry/TextDelta.h"
#include "CorvaneTTS/Bark/BarkModel.h"
#include "CorvaneTTS/LlamaTTS/SafetensorsWeights.h"
#include "CorvaneTTS/Registry/TTSModelError.h"
#include "Platform/Foundation/BPETokenizer.h"
#include "Platform/Foundation/Hub/HubClient.h"
#include "Platform/Foundation/WordPieceTokenizer.h"
#include "Tensor/NN/Quantized.h"
#include "Tensor/Npy.h"
#include "Tensor/Tensor.h"

namespace corvane {

namespace fs = std::filesystem;
namespace nn = tensor::nn;
using tensor::Array;

namespace {

void replaceAll(std::string& text, const std::string& from, const std::string& to) {
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
    text.replace(at, from.size(), to);
}

void removeAll(std::string& text, const std::string& what) {
  for (std::size_t at; (at = text.find(what)) != std::string::npos;) text.erase(at, what.size());
}

bool endsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// A relative name that stays inside the preset folder. NUL is refused too: the file system
// would cut the name there.
bool safePresetName(const std::string& name) {
  if (!name.empty() && name.front() == '/') return false;
  if (name.find('\\') != std::string::npos || name.find('\0') != std::string::npos) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = name.find('/', start);
    if (name.substr(start, end == std::string::npos ? std::string::npos : end - start) == "..")
      return false;
    if (end == std::string::npos) return true;
    start = end + 1;
  }
}

// The preset map, or null when the file is absent, unreadable or no JSON object.
nlohmann::json readPresetMap(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return nullptr;
  try {
    auto json = nlohmann::json::parse(in);
    return json.is_object() ? json : nlohmann::json(nullptr);
  } catch (const nlohmann::json::exception&) {
    return nullptr;
  }
}

}  // namespace

void checkBarkTokenizer(const kestro::PretrainedTokenizer& tokenizer) {
  std::optional<int> largest;
  if (const auto* w = dynamic_cast<const kestro::WordPieceTokenizer*>(&tokenizer))
    largest = w->largestId();
  else if (const auto* b = dynamic_cast<const kestro::BPETokenizer*>(&tokenizer))
    largest = b->largestId();
  // Offset text ids at or past the pad would read as the pad, history and infer tokens, or past
  // the semantic embedding.
  if (largest && static_cast<long long>(*largest) + bark::kTextOffset >= bark::kTextPad)
    throw AudioGenerationError::invalidInput(
        "The tokenizer's largest id " + std::to_string(*largest) + " plus " +
        std::to_string(bark::kTextOffset) + " reaches Bark's text pad " +
        std::to_string(bark::kTextPad));
}

void checkBarkCodec(const Encodec& codec) {
  if (codec.samplingRate() != 24000 || codec.channels() != 1)
    throw AudioGenerationError::invalidInput("Bark's codec must run at 24 kHz");
  // Generated codes reach 1023 in each of eight codebooks.
  if (codec.quantizer->codebookSize < bark::kCodebookSize || codec.quantizer->numQuantizers < 8)
    throw AudioGenerationError::invalidInput(
        "Bark's codec has " + std::to_string(codec.quantizer->numQuantizers) + " codebooks of " +
        std::to_string(codec.quantizer->codebookSize) + " entries; Bark writes 8 of 1024");
}

std::map<std::string, Array> BarkModel::sanitize(const std::map<std::string, Array>& weights) {
  std::map<std::string, Array> out;
  for (const auto& [key, value] : weights) {
    if (key.rfind("codec.", 0) == 0 || endsWith(key, ".attn.bias")) continue;
    std::string k = key;
    removeAll(k, "_orig_mod.transformer.");
    removeAll(k, "_orig_mod.");
    replaceAll(k, ".h.", ".layers.");
    out.insert_or_assign(k, value);
  }
  return out;
}

std::shared_ptr<BarkModel> BarkModel::load(const fs::path& folder, const HubCache& cache) {
  BarkConfig config;
  decodeJSONFile(folder / "config.json",
                 [&](const nlohmann::json& json) { config = BarkConfig::decode(json); });
  config.validate();
  auto model = nn::make<BarkModel>(config);
  const auto weights = sanitize(loadSafetensorsWeights(folder));
  if (const auto& q = config.quantization) {
    nn::quantize(
        *model,
        [&](const std::string& path, const nn::Module&) -> std::optional<nn::QuantizationSpec> {
          if (!weights.count(path + ".scales")) return std::nullopt;
          return nn::QuantizationSpec{q->groupSize, q->bits, std::string(rawValue(q->mode()))};
        });
  }
  applyWeightsStrictly(*model, weights);
  tensor::eval(model->parameters());
  std::shared_ptr<kestro::PretrainedTokenizer> tokenizer = loadTokenizer(folder);
  checkBarkTokenizer(*tokenizer);
  // An absolute path or ".." would point the loader at any folder of the machine; only a plain
  // subfolder is looked for locally, anything else is a repository id.
  std::shared_ptr<Encodec> codec;
  if (kestro::isSafeHubPath(config.codecPath) &&
      fs::exists(folder / config.codecPath / "config.json"))
    codec = Encodec::fromModelDirectory(folder / config.codecPath);
  else
    codec = Encodec::fromPretrained(config.codecPath, cache);
  checkBarkCodec(*codec);
  model->tokenizer = std::move(tokenizer);
  model->codec = std::move(codec);
  model->folder = folder;
  model->hubCache_ = cache;
  return model;
}

kestro::Async<std::shared_ptr<BarkModel>> BarkModel::fromModelDirectory(const fs::path& folder,
                                                                        const HubCache& cache) {
  co_return load(folder, cache);
}

kestro::Async<std::shared_ptr<BarkModel>> BarkModel::fromPretrained(const std::string& repositoryID,
                                                                    const HubCache& cache) {
  const auto repo = RepoID::parse(repositoryID);
  if (!repo) throw TTSModelError::invalidRepositoryID(repositoryID);
  const fs::path folder = ModelUtils::resolveOrDownloadModel(
      *repo, "safetensors", {"*.npy", "speaker_embeddings/**/*.npy"}, std::nullopt, cache);
  co_return load(folder, cache);
}

BarkHistory BarkModel::history(const std::string& voice) const {
  if (!folder) throw AudioGenerationError::modelNotInitialized("Bark preset folder");
  if (!safePresetName(voice)) throw AudioGenerationError::invalidInput("Invalid Bark preset name");
  const nlohmann::json presetMap = readPresetMap(*folder / "speaker_embeddings_path.json");
  std::optional<nlohmann::json> entry;
  if (presetMap.is_object())
    if (const auto it = presetMap.find(voice); it != presetMap.end() && it->is_object()) {
      bool strings = true;
      for (const auto& [key, value] : it->items()) strings = strings && value.is_string();
      if (strings) entry = *it;
    }
  std::optional<RepoID> repo;
  if (entry)
    if (const auto it = presetMap.find("repo_or_path"); it != presetMap.end() && it->is_string())
      repo = RepoID::parse(it->get<std::string>());
  std::vector<Array> arrays;
  for (const std::string key : {"semantic_prompt", "coarse_prompt", "fine_prompt"}) {
    const std::string relative = entry && entry->contains(key)
                                     ? (*entry)[key].get<std::string>()
                                     : "speaker_embeddings/" + voice + "_" + key + ".npy";
    if (!safePresetName(relative))
      throw AudioGenerationError::invalidInput("Invalid Bark preset path");
    const fs::path local = *folder / relative;
    std::error_code ec;
    if (fs::is_regular_file(local, ec)) {
      arrays.push_back(tensor::load_npy(local.string()));
    } else if (repo) {
      fs::path downloaded;
      if (hubCache_.downloadFile) {
        downloaded = hubCache_.downloadFile(*repo, relative, "main", std::nullopt);
      } else {
        kestro::HubClient::Options o;
        o.endpoint = hubCache_.endpoint;
        o.token = std::string();
        o.cacheDirectory = hubCache_.directory;
        kestro::HubClient client(o);
        downloaded = client.downloadFile(repo->text(), relative, "main");
      }
      arrays.push_back(tensor::load_npy(downloaded.string()));
    } else {
      throw AudioGenerationError::invalidInput("Bark voice '" + voice + "' is unavailable");
    }
  }
  return BarkHistory(arrays[0], arrays[1], arrays[2]);
}

namespace {

// Steps 1 and 2 of the protocol's generate: refuse reference audio, resolve the voice, run.
Array runBark(BarkModel& model, const std::string& text, const std::optional<std::string>& voice,
              const std::optional<Array>& refAudio, const GenerateParameters& parameters) {
  if (refAudio)
    throw AudioGenerationError::invalidInput(
        "Bark accepts token histories or speaker presets for conditioning");
  std::optional<BarkHistory> history;
  if (voice) history = model.history(*voice);
  return model.generate(text, history, std::optional<GenerateParameters>(parameters));
}

}  // namespace

kestro::Async<Array> BarkModel::generate(const std::string& text,
                                         const std::optional<std::string>& voice,
                                         const std::optional<Array>& refAudio,
                                         const std::optional<std::string>&,
                                         const std::optional<std::string>&,
                                         const GenerateParameters& parameters) {
  co_return runBark(*this, text, voice, refAudio, parameters);
}

AudioGenerationStream BarkModel::generateStream(const std::string& text,
                                                const std::optional<std::string>& voice,
                                                const std::optional<Array>& refAudio,
                                                const std::optional<std::string>&,
                                                const std::optional<std::string>&,
                                                const GenerateParameters& parameters) {
  auto self = std::static_pointer_cast<BarkModel>(shared_from_this());
  return makeModelStream<BarkModel>(
      self,
      [text, voice, refAudio, parameters](
          std::shared_ptr<BarkModel> model,
          const AudioGenerationStream::Continuation& out) -> kestro::Async<void> {
        Array audio = runBark(*model, text, voice, refAudio, parameters);
        out.yield(AudioGeneration::audio(audio));
        co_return;
      },
      std::nullopt);
}

}  // namespace corvane
