// Loading a MOSS-TTS folder or Hub repository, the audio tokenizer, and the request's prompt,
// loop arguments and streams.

#include <cmath>
#include <nlohmann/json.hpp>

#include "CorvaneCodecs/MossAudioTokenizer/MossAudioTokenizer.h"
#include "CorvaneCore/Configuration/CheckpointFiles.h"
#include "CorvaneCore/Generation/AudioGeneration.h"
#include "CorvaneTTS/LlamaTTS/SafetensorsWeights.h"
#include "CorvaneTTS/MossTTS/MossTTS.h"
#include "CorvaneTTS/Registry/TTSModelError.h"
#include "Platform/Foundation/Text.h"
#include "Tensor/Tensor.h"

namespace corvane {

namespace fs = std::filesystem;
namespace nn = tensor::nn;
using tensor::Array;

namespace {

void mossLoadingCheckFinite(float value, const std::string& field) {
  if (!std::isfinite(value))
    throw AudioGenerationError::invalidInput(field + " must be finite, got " + std::to_string(value));
}

void mossLoadingCheckPenalty(float value, const std::string& field) {
  if (!std::isfinite(value) || value <= 0)
    throw AudioGenerationError::invalidInput(field + " must be finite and above 0, got " + std::to_string(value));
}

}  // namespace

std::map<std::string, Array> MossTTSModel::sanitize(const std::map<std::string, Array>& weights) const {
  if (config.isLocalTransformer()) return weights;
  std::map<std::string, Array> out;
  std::map<std::string, std::string> source;
  for (const auto& [key, array] : weights) {
    const std::string k = key.starts_with("model.") ? key.substr(6) : key;
    // Which of two tensors for one key survived would depend on the visiting order.
    if (const auto taken = source.find(k); taken != source.end())
      throw AudioGenerationError::invalidInput("The checkpoint keys \"" + taken->second + "\" and \"" + key +
                                               "\" both load into \"" + k + "\"");
    source.emplace(k, key);
    out.emplace(k, array);
  }
  return out;
}

kestro::Async<void> MossTTSModel::loadAudioTokenizerIfNeeded() {
  std::lock_guard load(audioTokenizerLoadMutex_);
  if (audioTokenizer()) co_return;
  std::shared_ptr<MLXMossAudioTokenizer> loaded;
  if (config.modelPath && fs::exists(fs::path(*config.modelPath) / "audio_tokenizer" / "config.json")) {
    loaded = MLXMossAudioTokenizer::fromModelDirectory(fs::path(*config.modelPath) / "audio_tokenizer");
  } else {
    std::string repo = kestro::trimmingWhitespaceAndNewlines(config.audioTokenizerPretrainedNameOrPath.value_or(""));
    if (repo.empty()) repo = mossTTSDefaultAudioTokenizerRepo;
    loaded = MLXMossAudioTokenizer::fromPretrained(repo, hfToken, cache);
  }
  setAudioTokenizer(loaded, loaded->numQuantizers, loaded->quantizer->codebookSize);
}

kestro::Async<std::shared_ptr<MossTTSModel>> MossTTSModel::fromModelDirectory(
    const fs::path& folder, const std::optional<std::string>& token, const HubCache& hubCache) {
  std::optional<MossTTSConfig> config;
  decodeJSONFile(folder / "config.json", [&](const nlohmann::json& json) { config = MossTTSConfig::decode(json); });
  config->modelPath = folder.string();
  auto m = nn::make<MossTTSModel>(*config);
  m->hfToken = token;
  m->cache = hubCache;
  m->generationConfig = MossTTSGenerationConfig::fromFileIfPresent(folder / "generation_config.json");
  applyWeightsStrictly(*m, m->sanitize(loadSafetensorsWeights(folder)));
  tensor::eval(m->parameters());
  m->tokenizer = MossTTSTokenizerAdapter::fromModelDirectory(folder);
  if (fs::exists(folder / "audio_tokenizer" / "config.json")) {
    auto audio = MLXMossAudioTokenizer::fromModelDirectory(folder / "audio_tokenizer");
    m->setAudioTokenizer(audio, audio->numQuantizers, audio->quantizer->codebookSize);
  }
  co_return m;
}

kestro::Async<std::shared_ptr<MossTTSModel>> MossTTSModel::fromPretrained(
    const std::string& repositoryID, const std::optional<std::string>& token, const HubCache& hubCache) {
  const auto repo = RepoID::parse(repositoryID);
  if (!repo) throw TTSModelError::invalidRepositoryID(repositoryID);
  // "*.py" files come down because the resolver asks for them; nothing reads or runs them.
  const fs::path folder = ModelUtils::resolveOrDownloadModel(
      *repo, ".safetensors", {"*.json", "*.txt", "*.jinja", "*.py", "*.md", "*.index.json"}, token, hubCache);
  co_return co_await fromModelDirectory(folder, token, hubCache);
}

Array MossTTSModel::buildPrompt(const std::string& text, const std::optional<Array>& refAudio,
                                const std::optional<std::string>& refText,
                                const std::optional<std::string>& language) {
  if (!tokenizer) throw AudioGenerationError::modelNotInitialized("MOSS tokenizer is not initialized");
  std::optional<Array> referenceCodes;
  if (refAudio) {
    if (!audioTokenizer()) throw AudioGenerationError::modelNotInitialized("MOSS audio tokenizer is not initialized");
    referenceCodes = encodeReferenceAudio(*refAudio, config.nVQ);
  }
  const bool continuation = refText && referenceCodes;
  std::unique_ptr<MossTTSDelayProcessor> processor;
  if (config.isLocalTransformer())
    processor = std::make_unique<MossTTSLocalProcessor>(tokenizer, config);
  else
    processor = std::make_unique<MossTTSDelayProcessor>(tokenizer, config, true, false);
  std::optional<std::vector<std::optional<Array>>> reference;
  if (!continuation && referenceCodes) reference = std::vector<std::optional<Array>>{referenceCodes};
  const std::string body = continuation ? *refText + text : text;
  MossTTSConversationMessage user =
      processor->buildUserMessage(body, reference, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                  std::nullopt, language);
  std::vector<MossTTSConversationMessage> conversation{user};
  if (continuation) conversation.push_back(processor->buildAssistantMessage({*referenceCodes}, mossTTSAudioPlaceholder));
  return (*processor)({conversation}, continuation ? "continuation" : "generation", true).inputIDs;
}

MossTTSModel::LoopArguments MossTTSModel::loopArguments(const GenerateParameters& p) const {
  const auto& g = generationConfig;
  LoopArguments a{};
  if (config.isLocalTransformer()) {
    a.maxNewTokens = p.maxTokens.value_or(4096);
    a.textTemperature = 1.5f;
    a.textTopP = 1.0f;
    a.textRepetitionPenalty = 1.0f;
    a.audioRepetitionPenalty = p.repetitionPenalty.value_or(1.1f);
  } else {
    a.maxNewTokens = p.maxTokens ? *p.maxTokens : g.maxNewTokens.value_or(4096);
    a.textTemperature = g.temperature.value_or(1.5f);
    a.textTopP = g.topP.value_or(1.0f);
    a.audioRepetitionPenalty = p.repetitionPenalty ? *p.repetitionPenalty : g.repetitionPenalty.value_or(1.0f);
  }
  a.textTopK = 50;
  a.audioTemperature = p.temperature;
  a.audioTopP = p.topP;
  a.audioTopK = p.topK;
  mossLoadingCheckFinite(a.textTemperature, "generation_config temperature");
  mossLoadingCheckFinite(a.textTopP, "generation_config top_p");
  mossLoadingCheckFinite(a.audioTemperature, "temperature");
  mossLoadingCheckFinite(a.audioTopP, "topP");
  mossLoadingCheckPenalty(a.audioRepetitionPenalty, "repetitionPenalty");
  return a;
}

kestro::Async<Array> MossTTSModel::generate(const std::string& text, const std::optional<std::string>&,
                                            const std::optional<Array>& refAudio,
                                            const std::optional<std::string>& refText,
                                            const std::optional<std::string>& language,
                                            const GenerateParameters& parameters) {
  if (!tokenizer) throw AudioGenerationError::modelNotInitialized("MOSS tokenizer is not initialized");
  co_await loadAudioTokenizerIfNeeded();
  const Array prompt = buildPrompt(text, refAudio, refText, language);
  const LoopArguments a = loopArguments(parameters);
  const auto generations =
      config.isLocalTransformer()
          ? generateLocalIDs(prompt, a.maxNewTokens, a.textTemperature, a.textTopP, a.textTopK,
                             *a.textRepetitionPenalty, a.audioTemperature, a.audioTopP, a.audioTopK,
                             a.audioRepetitionPenalty)
          : generateDelayPatternIDs(prompt, a.maxNewTokens, a.textTemperature, a.textTopP, a.textTopK,
                                    a.audioTemperature, a.audioTopP, a.audioTopK, a.audioRepetitionPenalty);
  Array audio = decodeGenerations(generations).first;
  tensor::eval(audio);
  co_return audio;
}

AudioGenerationStream MossTTSModel::generateStream(const std::string& text, const std::optional<std::string>& voice,
                                                   const std::optional<Array>& refAudio,
                                                   const std::optional<std::string>& refText,
                                                   const std::optional<std::string>& language,
                                                   const GenerateParameters& parameters) {
  auto self = std::static_pointer_cast<MossTTSModel>(shared_from_this());
  return makeModelStream<MossTTSModel>(
      self,
      [text, voice, refAudio, refText, language, parameters](
          std::shared_ptr<MossTTSModel> m, const AudioGenerationStream::Continuation& out) -> kestro::Async<void> {
        auto work = m->generate(text, voice, refAudio, refText, language, parameters);
        Array audio = co_await std::move(work);
        out.yield(AudioGeneration::audio(audio));
      },
      AudioGenerationError::modelNotInitialized("MOSS-TTS model was released"), streamExecutor);
}

}  // namespace corvane
