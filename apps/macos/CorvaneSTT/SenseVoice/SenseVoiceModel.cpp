#include "CorvaneSTT/SenseVoice/SenseVoiceModel.h"

#include <algorithm>
#include <cctype>
#include <iostream>
#include <nlohmann/json.hpp>

#include "CorvaneCore/Configuration/CheckpointFiles.h"
#include "CorvaneCore/Configuration/Decoding.h"
#include "CorvaneSTT/Parakeet/NemoTransducerConfig.h"
#include "CorvaneSTT/SafetensorsFolder.h"
#include "Tensor/Tensor.h"

namespace corvane {

namespace fs = std::filesystem;
namespace nn = tensor::nn;
using tensor::Array;
using tensor::Dtype;
using Weights = std::map<std::string, Array>;

namespace {

void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

std::string lowercased(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::string tagOf(const std::map<int32_t, const char*>& table, int32_t id, bool tokenFallback) {
  if (auto it = table.find(id); it != table.end()) return it->second;
  return tokenFallback ? "token_" + std::to_string(id) : "unknown";
}

std::vector<int32_t> argmaxIDs(const Array& logProbabilities) {
  return tensor::astype(tensor::argmax(logProbabilities, -1), Dtype::Int32).to_vector<int32_t>();
}

// Statistics of another width would fail inside recognition, which cannot report it.
Array statistics(const std::vector<float>& values, int64_t width, const std::string& what) {
  if (static_cast<int64_t>(values.size()) != width)
    throw STTError::invalidInput(what + " holds " + std::to_string(values.size()) +
                                 " values; expected " + std::to_string(width) + " (input_size)");
  return Array(values, {static_cast<int>(values.size())});
}

}  // namespace

SenseVoiceModel::SenseVoiceModel(const SenseVoiceConfig& c)
    : config(c),
      encoder(c),
      ctcLo(static_cast<int>(c.encoderConf.outputSize), static_cast<int>(c.vocabSize)),
      embed(16, static_cast<int>(c.inputSize)) {
  register_module("encoder", encoder);
  register_module("ctc_lo", ctcLo);
  register_module("embed", embed);
}

Weights SenseVoiceModel::sanitize(const Weights& weights) {
  Weights out;
  for (const auto& [name, value] : weights) {
    std::string key = name;
    replaceAll(key, "ctc.ctc_lo.", "ctc_lo.");
    const bool kernel = key.find("fsmn_block.weight") != std::string::npos && value.ndim() == 3;
    out.insert_or_assign(key, kernel ? tensor::transpose(value, {0, 2, 1}) : value);
  }
  return out;
}

std::shared_ptr<SenseVoiceModel> SenseVoiceModel::fromDirectory(const fs::path& folder) {
  SenseVoiceConfig config;
  decodeJSONFile(folder / "config.json", [&](const nlohmann::json& json) {
    config = SenseVoiceConfig::decode(json);
    const auto& f = config.frontendConf;
    if (config.inputSize != f.lfrM * f.nMels)
      decoding::rejectValue("", "input_size",
                            "Expected lfr_m × n_mels (" + std::to_string(f.lfrM * f.nMels) +
                                ") stacked features, found " + std::to_string(config.inputSize));
  });
  auto model = nn::make<SenseVoiceModel>(config);
  applyWeightsStrictly(*model, sanitize(loadAllSafetensors(folder)));
  model->loadAuxiliaryFiles(folder);
  model->train(false);
  return model;
}

std::shared_ptr<SenseVoiceModel> SenseVoiceModel::fromPretrained(const std::string& repository,
                                                                 const HubCache& cache) {
  const auto repo = RepoID::parse(repository);
  if (!repo) throw SenseVoiceModelError("Invalid repository ID: " + repository);
  const fs::path folder = ModelUtils::resolveOrDownloadModel(
      *repo, "safetensors", {"*.mvn", "*.model", "tokenizer*"}, std::nullopt, cache);
  return fromDirectory(folder);
}

void SenseVoiceModel::loadAuxiliaryFiles(const fs::path& folder) {
  const int64_t width = config.inputSize;
  if (fs::exists(folder / "am.mvn")) {
    const auto [shift, scale] = loadSenseVoiceCMVN(folder / "am.mvn");
    cmvnMeans = statistics(shift, width, "The <AddShift> section of am.mvn");
    cmvnIstd = statistics(scale, width, "The <Rescale> section of am.mvn");
  } else if (config.cmvnMeans && config.cmvnIstd) {
    cmvnMeans = statistics(*config.cmvnMeans, width, "cmvn_means of config.json");
    cmvnIstd = statistics(*config.cmvnIstd, width, "cmvn_istd of config.json");
  }
  tokenizer.reset();
  try {
    SenseVoiceTokenizer t = SenseVoiceTokenizer::load(folder);
    if (t.tokenizer || t.tokenList) tokenizer = std::move(t);
  } catch (const std::exception&) {
    // A broken tokenizer leaves decimal ids as the text.
  }
}

Array SenseVoiceModel::extractFeatures(const Array& audio) {
  const SenseVoiceFrontendConfig& f = config.frontendConf;
  Array x = audio.ndim() >= 2 ? tensor::mean(audio, -1) : audio;
  x = tensor::astype(tensor::flatten(x), Dtype::Float32);
  const int length = static_cast<int>(f.fs * f.frameLength / 1000);
  const int shift = static_cast<int>(f.fs * f.frameShift / 1000);
  const int nMels = static_cast<int>(f.nMels);
  const Array bank = x.size() > 0 ? senseVoiceFbank(x * Array(32768.0f), static_cast<int>(f.fs),
                                                    nMels, length, shift, f.window)
                                  : tensor::zeros({0, nMels});
  Array features = applySenseVoiceLFR(bank, static_cast<int>(f.lfrM), static_cast<int>(f.lfrN));
  if (cmvnMeans && cmvnIstd) features = (features + *cmvnMeans) * *cmvnIstd;
  return features;
}

int SenseVoiceModel::languageRow(const std::string& code) {
  static const std::map<std::string, int> rows = {
      {"auto", 0}, {"zh", 3}, {"en", 4}, {"yue", 7}, {"ja", 11}, {"ko", 12}, {"nospeech", 13}};
  const auto it = rows.find(code);
  return it == rows.end() ? 0 : it->second;
}

std::string SenseVoiceModel::normalizeLanguage(const std::optional<std::string>& language) {
  if (!language) return "auto";
  static const std::map<std::string, std::string> codes = {
      {"zh", "zh"},       {"chinese", "zh"}, {"mandarin", "zh"},   {"en", "en"},
      {"english", "en"},  {"yue", "yue"},    {"cantonese", "yue"}, {"ja", "ja"},
      {"japanese", "ja"}, {"ko", "ko"},      {"korean", "ko"},     {"nospeech", "nospeech"}};
  const auto it = codes.find(lowercased(*language));
  return it == codes.end() ? "auto" : it->second;
}

std::pair<Array, Array> SenseVoiceModel::buildQueries(int batchSize, const std::string& language,
                                                      bool useITN) {
  const int width = static_cast<int>(config.inputSize);
  Array languageQuery = embed(Array(std::vector<int32_t>{languageRow(language)}, {1, 1}));
  Array textNormQuery = embed(Array(std::vector<int32_t>{useITN ? 14 : 15}, {1, 1}));
  Array eventQuery = embed(Array(std::vector<int32_t>{1, 2}, {1, 2}));
  if (batchSize >= 2) {
    languageQuery = tensor::broadcast_to(languageQuery, {batchSize, 1, width});
    textNormQuery = tensor::broadcast_to(textNormQuery, {batchSize, 1, width});
    eventQuery = tensor::broadcast_to(eventQuery, {batchSize, 2, width});
  }
  return {textNormQuery, tensor::concatenate({languageQuery, eventQuery}, 1)};
}

Array SenseVoiceModel::operator()(const Array& features, const std::string& language, bool useITN) {
  const auto [textNorm, tags] = buildQueries(features.shape(0), language, useITN);
  const Array typed = tensor::astype(textNorm, features.dtype());
  const Array x = tensor::concatenate({tensor::astype(tags, features.dtype()), typed, features}, 1);
  const Array logits = ctcLo(encoder(x));
  return logits - tensor::logsumexp(logits, -1, true);
}

SenseVoiceTags SenseVoiceModel::tagsOfIDs(const std::vector<int32_t>& ids) {
  static const std::map<int32_t, const char*> languages = {{24884, "zh"},  {24885, "en"},
                                                           {24888, "yue"}, {24892, "ja"},
                                                           {24896, "ko"},  {24992, "nospeech"}};
  static const std::map<int32_t, const char*> emotions = {
      {25001, "happy"},     {25002, "sad"},     {25003, "angry"},
      {25004, "neutral"},   {25005, "fearful"}, {25006, "disgusted"},
      {25007, "surprised"}, {25008, "other"},   {25009, "unk"}};
  static const std::map<int32_t, const char*> events = {
      {24993, "Speech"}, {24995, "BGM"}, {24997, "Laughter"}, {24999, "Applause"}};
  SenseVoiceTags tags;
  if (ids.size() > 0) tags["language"] = tagOf(languages, ids[0], false);
  if (ids.size() > 1) tags["emotion"] = tagOf(emotions, ids[1], true);
  if (ids.size() > 2) tags["event"] = tagOf(events, ids[2], true);
  return tags;
}

SenseVoiceTags SenseVoiceModel::parseTags(const Array& logProbabilities) {
  const int frames = std::min(logProbabilities.shape(0), 3);
  return tagsOfIDs(
      argmaxIDs(tensor::slice(logProbabilities, {0, 0}, {frames, logProbabilities.shape(1)})));
}

std::vector<int32_t> SenseVoiceModel::collapseCTC(const std::vector<int32_t>& frameIDs) {
  std::vector<int32_t> ids;
  for (size_t i = 0; i < frameIDs.size(); ++i)
    if ((i == 0 || frameIDs[i] != frameIDs[i - 1]) && frameIDs[i] != 0) ids.push_back(frameIDs[i]);
  return ids;
}

std::pair<std::vector<int32_t>, std::string> SenseVoiceModel::greedyCTCDecode(
    const Array& logProbabilities) const {
  std::vector<int32_t> ids = collapseCTC(argmaxIDs(logProbabilities));
  std::string text = tokenizer ? tokenizer->decode(ids) : senseVoiceDecimalText(ids);
  return {std::move(ids), std::move(text)};
}

std::string SenseVoiceModel::verboseReport(const SenseVoiceTags& tags, const std::string& text) {
  const auto tag = [&](const char* key) {
    const auto it = tags.find(key);
    return it == tags.end() ? std::string("?") : it->second;
  };
  return "Language: " + tag("language") + "\nEmotion: " + tag("emotion") +
         "\nEvent: " + tag("event") + "\nText: " + text + "\n";
}

STTGenerateParameters SenseVoiceModel::defaultGenerationParameters() const {
  return recogniserDefaults(0, 1.0f, "auto", 1200.0f);
}

STTOutput SenseVoiceModel::recognise(const Array& audio, const std::string& language, bool useITN,
                                     bool verbose) {
  const Array features = tensor::expand_dims(extractFeatures(audio), 0);
  const Array logProbabilities = tensor::squeeze((*this)(features, language, useITN), 0);
  // One read-back: the tag frames and the CTC frames share the arg-max.
  const std::vector<int32_t> frameIDs = argmaxIDs(logProbabilities);
  SenseVoiceTags tags = tagsOfIDs(frameIDs);
  const std::vector<int32_t> ids = collapseCTC(std::vector<int32_t>(
      frameIDs.begin() + std::min<size_t>(4, frameIDs.size()), frameIDs.end()));
  const std::string text = tokenizer ? tokenizer->decode(ids) : senseVoiceDecimalText(ids);
  if (verbose) std::cout << verboseReport(tags, text) << std::flush;
  STTOutput out;
  out.text = text;
  STTSegment segment{{"text", text}};
  for (const auto& [key, value] : tags) segment[key] = value;
  out.segments = std::vector<STTSegment>{segment};
  if (auto it = tags.find("language"); it != tags.end()) out.language = it->second;
  return out;
}

STTOutput SenseVoiceModel::generate(const Array& audio, const std::string& language, bool useITN,
                                    bool verbose) {
  try {
    return recognise(audio, language, useITN, verbose);
  } catch (const std::exception&) {
    return STTOutput{};
  }
}

STTOutput SenseVoiceModel::generate(const Array& audio, const STTGenerateParameters& p) {
  return generate(audio, normalizeLanguage(p.language), false, p.verbose);
}

STTWork SenseVoiceModel::streamWork(const Array& audio, const STTGenerateParameters& p) {
  std::shared_ptr<SenseVoiceModel> owner = weak_from_this().lock();
  SenseVoiceModel* self = this;
  return [owner, self, audio, p](const STTGenerationContinuation& out) {
    out.yield(STTGeneration::result(self->generate(audio, p)));
  };
}

STTGenerationStream SenseVoiceModel::generateStream(const Array& audio,
                                                    const STTGenerateParameters& p) {
  return makeGenerationStream(streamWork(audio, p));
}

STTGenerationStream SenseVoiceModel::generateStream(const Array& audio,
                                                    const STTGenerateParameters& p,
                                                    kestro::Executor& executor) {
  return makeGenerationStream(streamWork(audio, p), executor);
}

}  // namespace corvane
