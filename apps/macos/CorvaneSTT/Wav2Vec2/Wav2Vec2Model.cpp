#include "CorvaneSTT/Wav2Vec2/Wav2Vec2Model.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <system_error>

#include "CorvaneCore/Configuration/CheckpointFiles.h"
#include "CorvaneSTT/Registry/HubAccess.h"
#include "Tensor/Safetensors.h"
#include "Tensor/Tensor.h"

namespace corvane {

namespace fs = std::filesystem;
namespace nn = tensor::nn;
using tensor::Array;
using tensor::Dtype;
using Weights = std::map<std::string, Array>;

namespace {

bool isAdapterFile(const fs::path& file) {
  return file.filename().string().rfind("adapter.", 0) == 0;
}

std::vector<fs::path> safetensorsFiles(const fs::path& folder) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.path().extension() == ".safetensors") files.push_back(entry.path());
  std::sort(files.begin(), files.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename() < b.filename(); });
  return files;
}

std::string trimmed(const std::string& text) {
  const char* space = " \t\n\r\v\f";
  const size_t b = text.find_first_not_of(space);
  if (b == std::string::npos) return "";
  return text.substr(b, text.find_last_not_of(space) - b + 1);
}

std::vector<std::string> preferredCodes(const std::optional<std::string>& language) {
  if (language && !language->empty()) {
    const std::string lower = wav2vec2Lowercased(*language);
    return {lower, wav2vec2NormalizedLanguageCode(lower)};
  }
  return {"eng", "en"};
}

// The adapter's head replaces the main one at its own row count, so it must be a whole head
// over the hidden width whose rows hold the blank.
void installAdapterHead(Wav2Vec2CTCModel& model, const Weights& adapter) {
  const auto weight = adapter.find("lm_head.weight");
  const auto bias = adapter.find("lm_head.bias");
  if (weight == adapter.end() && bias == adapter.end()) return;
  const auto refuse = [](const std::string& why) {
    throw nn::UpdateError(nn::UpdateError::Kind::MismatchedShape, "Adapter head: " + why);
  };
  if (weight == adapter.end() || bias == adapter.end())
    refuse("lm_head.weight and lm_head.bias come together");
  const Array& w = weight->second;
  const Array& b = bias->second;
  if (w.ndim() != 2 || w.shape(1) != model.config.hiddenSize)
    refuse("lm_head.weight must be [rows, " + std::to_string(model.config.hiddenSize) + "]");
  if (b.ndim() != 1 || b.shape(0) != w.shape(0))
    refuse("lm_head.bias must have one entry per row of lm_head.weight");
  if (model.config.padTokenId >= w.shape(0))
    refuse("the blank id " + std::to_string(model.config.padTokenId) + " is not a row of lm_head");
  if (w.shape(0) != model.lmHead->weight.shape(0))
    model.set_module("lm_head",
                     nn::make<nn::Linear>(static_cast<int>(model.config.hiddenSize), w.shape(0)));
}

}  // namespace

Wav2Vec2CTCModel::Wav2Vec2CTCModel(const Wav2Vec2STTConfig& c, Wav2Vec2Vocabulary vocabulary,
                                   Wav2Vec2Vocabularies set)
    : config(c),
      vocabularies(std::move(set)),
      defaultVocabulary(std::move(vocabulary)),
      wav2vec2(c),
      lmHead(static_cast<int>(c.hiddenSize), static_cast<int>(c.vocabSize)) {
  register_module("wav2vec2", wav2vec2);
  register_module("lm_head", lmHead);
}

Weights Wav2Vec2CTCModel::sanitize(const Weights& weights) {
  return Wav2Vec2STTModel::sanitize(weights, true);
}

Wav2Vec2Vocabularies Wav2Vec2CTCModel::loadVocabularies(const fs::path& folder) {
  const fs::path file = folder / "vocab.json";
  if (!fs::exists(file)) return {};
  Wav2Vec2Vocabularies set;
  decodeJSONFile(file, [&](const nlohmann::json& json) { set = parseWav2Vec2Vocabularies(json); });
  return set;
}

Weights Wav2Vec2CTCModel::loadWeights(const fs::path& folder, bool includeAdapters) {
  std::vector<fs::path> files = safetensorsFiles(folder);
  if (!includeAdapters) std::erase_if(files, isAdapterFile);
  if (files.empty())
    throw STTError::modelNotInitialized("No safetensors files found in " + folder.string());
  Weights weights;
  for (const auto& file : files)
    for (auto& [name, array] : tensor::load_safetensors(file.string()).arrays)
      weights.insert_or_assign(name, array);
  return weights;
}

std::optional<fs::path> Wav2Vec2CTCModel::adapterWeightsURL(
    const fs::path& folder, const std::optional<std::string>& language) {
  std::vector<fs::path> candidates;
  try {
    candidates = safetensorsFiles(folder);
  } catch (const fs::filesystem_error&) {
    return std::nullopt;
  }
  std::erase_if(candidates, [](const fs::path& f) { return !isAdapterFile(f); });
  if (candidates.empty()) return std::nullopt;
  for (const auto& code : preferredCodes(language))
    for (const auto& file : candidates)
      if (file.filename() == "adapter." + code + ".safetensors") return file;
  return candidates.front();
}

std::shared_ptr<Wav2Vec2CTCModel> Wav2Vec2CTCModel::fromModelDirectory(
    const fs::path& folder, const std::optional<std::string>& language) {
  Wav2Vec2STTConfig config;
  decodeJSONFile(folder / "config.json",
                 [&](const nlohmann::json& json) { config = Wav2Vec2STTConfig::decode(json); });
  auto set = loadVocabularies(folder);
  auto chosen = selectDefaultVocabulary(set, language);
  auto model = nn::make<Wav2Vec2CTCModel>(config, std::move(chosen), std::move(set));
  // The strict update: parameters a checkpoint lacks would otherwise keep random values, and a
  // positional convolution given only half its weight-norm pair would load no weight at all.
  const auto file = adapterWeightsURL(folder, language);
  // Adapter layers may come from the adapter file alone; whatever the main file lacks, the
  // adapter file must then hold.
  std::function<bool(const std::string&)> adapterKey;
  if (file)
    adapterKey = [](const std::string& k) {
      return k.find(".adapter_layer.") != std::string::npos;
    };
  const auto missing =
      applyWeightsStrictly(*model, sanitize(loadWeights(folder, false)), adapterKey);
  if (file) {
    const Weights adapter = sanitize(tensor::load_safetensors(file->string()).arrays);
    installAdapterHead(*model, adapter);
    // An adapter file replaces some parameters: unknown keys and wrong shapes still fail.
    applyWeightsStrictly(*model, adapter, [](const std::string&) { return true; });
    for (const auto& key : missing)
      if (!adapter.count(key))
        throw nn::UpdateError(nn::UpdateError::Kind::KeyNotFound,
                              "Missing parameter " + key + " in the main and adapter weights");
  }
  model->train(false);
  return model;
}

std::shared_ptr<Wav2Vec2CTCModel> Wav2Vec2CTCModel::fromPretrained(
    const std::string& text, const std::optional<std::string>& language, const HubCache& cache) {
  if (const auto local = localModelPath(text)) return fromModelDirectory(*local, language);
  const auto token = hubAccessToken();
  const auto repo = RepoID::parse(text);
  if (!repo) throw STTError::invalidInput("Invalid Wav2Vec2/MMS repository ID: " + text);
  return fromModelDirectory(
      ModelUtils::resolveOrDownloadModel(*repo, "safetensors", {"*.json"}, token, cache), language);
}

std::vector<std::vector<int32_t>> Wav2Vec2CTCModel::greedyCTCTokens(const Array& logits,
                                                                    int64_t blankTokenId) {
  const Array ids = tensor::contiguous(tensor::astype(tensor::argmax(logits, -1), Dtype::Int32));
  const int B = ids.ndim() >= 1 ? ids.shape(0) : 0;
  const int T = ids.ndim() >= 2 ? ids.shape(1) : 0;
  const int32_t* p = ids.data<int32_t>();
  std::vector<std::vector<int32_t>> rows(static_cast<size_t>(B));
  for (int b = 0; b < B; ++b) {
    int64_t previous = -1;
    for (int t = 0; t < T; ++t) {
      const int32_t id = p[static_cast<size_t>(b) * T + t];
      if (id != previous && id != blankTokenId) rows[static_cast<size_t>(b)].push_back(id);
      previous = id;
    }
  }
  return rows;
}

Array Wav2Vec2CTCModel::normalized(const Array& rows) {
  const Array x = tensor::astype(rows, Dtype::Float32);
  const Array centred = x - tensor::mean(x, -1, true);
  const Array deviation = tensor::sqrt(tensor::mean(tensor::square(centred), -1, true));
  return centred / (deviation + Array(1e-7f));
}

Array Wav2Vec2CTCModel::operator()(const Array& samples) {
  return lmHead(wav2vec2(samples).first);
}

STTGenerateParameters Wav2Vec2CTCModel::defaultGenerationParameters() const {
  return recogniserDefaults(0, 1.0f, std::nullopt, 1200.0f);
}

const Wav2Vec2Vocabulary& Wav2Vec2CTCModel::vocabulary(
    const std::optional<std::string>& language) const {
  if (language && !language->empty()) {
    const std::string lower = wav2vec2Lowercased(*language);
    for (const auto& code : {lower, wav2vec2NormalizedLanguageCode(lower)})
      if (auto it = vocabularies.find(code); it != vocabularies.end()) return it->second;
  }
  return defaultVocabulary;
}

std::string Wav2Vec2CTCModel::decode(const std::vector<int32_t>& tokens,
                                     const std::optional<std::string>& language) const {
  const Wav2Vec2Vocabulary& v = vocabulary(language);
  std::string text;
  if (v.empty()) {
    for (size_t k = 0; k < tokens.size(); ++k) text += (k ? " " : "") + std::to_string(tokens[k]);
    return text;
  }
  for (int32_t id : tokens)
    if (auto it = v.find(id); it != v.end()) text += it->second;
  std::replace(text.begin(), text.end(), '|', ' ');
  return text;
}

STTOutput Wav2Vec2CTCModel::generate(const Array& audio, const STTGenerateParameters& p) {
  const auto started = std::chrono::steady_clock::now();
  std::vector<int32_t> tokens;
  if (audio.size() > 0) {
    Array x = audio;
    if (x.ndim() <= 1)
      x = tensor::reshape(x, {1, -1});
    else if (x.ndim() > 2)
      x = tensor::reshape(x, {x.shape(0), -1});
    // Rows shorter than the receptive field give no frame: nothing to run.
    if (x.shape(1) >= config.receptiveField()) {
      const auto rows = greedyCTCTokens((*this)(normalized(x)), config.padTokenId);
      if (!rows.empty()) tokens = rows.front();
    }
  }
  const std::string text = trimmed(decode(tokens, p.language));
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  STTOutput out;
  out.text = text;
  out.segments = std::vector<STTSegment>{{{"text", text}, {"start", 0.0}, {"end", 0.0}}};
  out.language = p.language;
  out.generationTokens = static_cast<int64_t>(tokens.size());
  out.totalTokens = out.generationTokens;
  out.generationTps = static_cast<double>(tokens.size()) / std::max(elapsed, 0.001);
  out.totalTime = elapsed;
  return out;
}

STTGenerationStream Wav2Vec2CTCModel::generateStream(const Array& audio,
                                                     const STTGenerateParameters& p) {
  return makeGenerationStream(
      wholeResultWork(weak_from_this().lock(), [this, audio, p] { return generate(audio, p); }));
}

}  // namespace corvane
