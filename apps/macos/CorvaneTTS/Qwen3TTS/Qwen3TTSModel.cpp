#include "CorvaneTTS/Qwen3TTS/Qwen3TTSModel.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <limits>
#include <stdexcept>

#include "CorvaneTTS/Qwen3TTS/Qwen3TTSSampler.h"
#include "Platform/Foundation/Text.h"
#include "Tensor/Runtime.h"
#include "Tensor/Tensor.h"

namespace corvane {

using tensor::Array;

namespace {

void qwen3ttsSay(const std::string& line) {
  std::cout << line << std::endl;
}

const Qwen3TTSModelConfig& qwen3ttsCheckedModel(const Qwen3TTSModelConfig& c) {
  try {
    c.validate();
  } catch (const std::invalid_argument& e) {
    throw AudioGenerationError::modelNotInitialized(e.what());
  }
  return c;
}

Array qwen3ttsIds(const std::vector<int>& ids) {
  return Array(ids, {1, static_cast<int>(ids.size())});
}

Array qwen3ttsTime(const Array& x, int start, int stop) {
  return tensor::slice(x, {0, start, 0}, {x.shape(0), stop, x.shape(2)});
}

// Releases the model's gate when a run ends, however it ends.
struct Qwen3TTSGateHold {
  std::shared_ptr<GenerationGate> gate;
  ~Qwen3TTSGateHold() { gate->release(); }
};

// Leaves the decoder's streaming state fresh when a stream ends, however it ends.
struct Qwen3TTSDecoderReset {
  Qwen3TTSSpeechTokenizerDecoder* decoder;
  ~Qwen3TTSDecoderReset() {
    if (decoder) decoder->resetStreamingState();
  }
};

}  // namespace

Qwen3TTSModel::Qwen3TTSModel(const Qwen3TTSModelConfig& c)
    : config(qwen3ttsCheckedModel(c)), talkerConfig(c.talkerOrDefault()) {
  talker = std::make_shared<Qwen3TTSTalkerForConditionalGeneration>(talkerConfig);
  if (config.ttsModelType == "base")
    speakerEncoder = std::make_shared<Qwen3TTSSpeakerEncoder>(config.speakerEncoderConfig);
}

GenerateParameters Qwen3TTSModel::defaultGenerationParameters() const {
  GenerateParameters p;
  p.maxTokens = 4096;
  p.temperature = 0.9f;
  p.topP = 1.0f;
  p.topK = 0;
  p.minP = 0.0f;
  p.repetitionPenalty = 1.05f;
  p.repetitionContextSize = 20;
  return p;
}

VoiceDesignGenerationSettings Qwen3TTSModel::settings(const GenerateParameters& p,
                                                      const std::optional<std::string>& language) {
  VoiceDesignGenerationSettings s;
  s.language = language.value_or("auto");
  s.temperature = p.temperature;
  s.topK = p.topK;
  s.topP = p.topP;
  s.minP = p.minP;
  s.repetitionPenalty = p.repetitionPenalty.value_or(1.05f);
  s.maxTokens = p.maxTokens.value_or(4096);
  if (s.maxTokens < 0)
    throw AudioGenerationError::invalidInput("maxTokens must not be negative, got " +
                                             std::to_string(s.maxTokens));
  const auto finite = [](const char* name, float v) {
    if (!std::isfinite(v))
      throw AudioGenerationError::invalidInput(std::string(name) + " must be finite");
  };
  finite("temperature", s.temperature);
  finite("topP", s.topP);
  finite("minP", s.minP);
  if (!std::isfinite(s.repetitionPenalty) || !(s.repetitionPenalty > 0))
    throw AudioGenerationError::invalidInput("repetitionPenalty must be finite and positive, got " +
                                             std::to_string(s.repetitionPenalty));
  return s;
}

int Qwen3TTSModel::frameCap(int textTokens, int maxTokens) {
  const long long allowance = std::max<long long>(6LL * textTokens, 75);
  return static_cast<int>(std::min<long long>(maxTokens, allowance));
}

int Qwen3TTSModel::chunkFrames(double interval) {
  if (!std::isfinite(interval))
    throw AudioGenerationError::invalidInput("The streaming interval must be finite");
  // Anything longer than the largest frame cap is one chunk at the end.
  const double frames = std::min(interval * kFramesPerSecond, 1e9);
  return std::max(1, static_cast<int>(std::trunc(frames)));
}

std::pair<std::optional<std::string>, std::optional<std::string>> Qwen3TTSModel::parseCustomVoice(
    const std::optional<std::string>& voice) {
  if (!voice) return {};
  const std::string trimmed = kestro::trimmingWhitespaceAndNewlines(*voice);
  if (trimmed.empty()) return {};
  const auto comma = trimmed.find(',');
  if (comma == std::string::npos) return {trimmed, std::nullopt};
  const std::string left = kestro::trimmingWhitespaceAndNewlines(trimmed.substr(0, comma));
  const std::string right = kestro::trimmingWhitespaceAndNewlines(trimmed.substr(comma + 1));
  if (left.empty()) return {trimmed, std::nullopt};
  if (right.empty()) return {left, std::nullopt};
  return {left, right};
}

Array Qwen3TTSModel::textEmbed(const std::vector<int>& ids) {
  for (int id : ids)
    if (id < 0 || id >= talkerConfig.textVocabSize)
      throw AudioGenerationError::invalidInput("Text token id " + std::to_string(id) +
                                               " lies outside the text vocabulary of " +
                                               std::to_string(talkerConfig.textVocabSize));
  return (*talker->textProjection)((*talker->model->textEmbedding)(qwen3ttsIds(ids)));
}

Array Qwen3TTSModel::codecEmbed(const std::vector<int>& ids) {
  return (*talker->model->codecEmbedding)(qwen3ttsIds(ids));
}

Qwen3TTSModel::Qwen3TTSReferenceConditioning::Qwen3TTSReferenceConditioning(
    std::optional<Array> speaker, Array codes, Array tokenIDs, std::string language,
    std::optional<int> languageID)
    : speakerEmbedding(std::move(speaker)),
      referenceSpeechCodes(std::move(codes)),
      referenceTextTokenIDs(std::move(tokenIDs)),
      resolvedLanguage(std::move(language)),
      codecLanguageID(languageID) {
  std::vector<Array> arrays{referenceSpeechCodes, referenceTextTokenIDs};
  if (speakerEmbedding) arrays.push_back(*speakerEmbedding);
  tensor::eval(arrays);
}

std::optional<Array> Qwen3TTSModel::extractSpeakerEmbedding(const Array& refAudio) {
  if (!speakerEncoder) return std::nullopt;
  if (refAudio.ndim() < 1 || refAudio.size() == 0)
    throw AudioGenerationError::invalidInput("Reference audio is empty");
  // Mono rows only: [N], the first row of [R, N], the first item of [B, 1, N].
  if (refAudio.ndim() > 3 || (refAudio.ndim() == 3 && refAudio.shape(1) != 1)) return std::nullopt;
  const int n = refAudio.shape(-1);
  const Array rows = tensor::reshape(tensor::astype(refAudio, tensor::float32), {-1, n});
  const Array first = tensor::reshape(tensor::slice(rows, {0, 0}, {1, n}), {n});
  if (n < speakerEncoder->minimumSamples())
    throw AudioGenerationError::invalidInput(
        "Reference audio of " + std::to_string(n) + " samples is shorter than the speaker "
        "encoder's minimum of " + std::to_string(speakerEncoder->minimumSamples()));
  const Array mel = speakerEncoderMelSpectrogram(first, config.speakerEncoderConfig.sampleRate);
  return (*speakerEncoder)(tensor::expand_dims(mel, 0));
}

Array Qwen3TTSModel::encoderInput(const Array& refAudio) {
  if (refAudio.ndim() == 1) return tensor::reshape(refAudio, {1, 1, refAudio.shape(0)});
  if (refAudio.ndim() == 2) return tensor::expand_dims(refAudio, 0);
  return refAudio;
}

Array Qwen3TTSModel::makeCodecEmbedIcl(const Array& codes, const Qwen3TTSTalkerConfig& t) {
  const int Q = codes.shape(1), T = codes.shape(2);
  const auto group = [&](int g) {
    return tensor::astype(tensor::reshape(tensor::slice(codes, {0, g, 0}, {1, g + 1, T}), {1, T}),
                          tensor::int32);
  };
  Array emb = (*talker->model->codecEmbedding)(group(0));
  auto& predictorEmbeddings = talker->codePredictor->model->codecEmbedding;
  for (int i = 0; i + 1 < t.numCodeGroups && i + 1 < Q; ++i)
    emb = emb + predictorEmbeddings[i](group(i + 1));
  return tensor::concatenate({codecEmbed({t.codecBosId}), emb}, 1);
}

Qwen3TTSModel::ReferenceAudioContext Qwen3TTSModel::referenceAudioContext(const Array& refAudio) {
  if (!speechTokenizer || !config.talkerConfig)
    throw AudioGenerationError::modelNotInitialized("Speech tokenizer/config not loaded");
  tensor::eval(refAudio);
  const auto same = [&](const Array& a) {
    return a.shares_buffer_with(refAudio) && a.offset() == refAudio.offset() &&
           a.shape() == refAudio.shape() && a.strides() == refAudio.strides() &&
           a.dtype() == refAudio.dtype();
  };
  char identity[32];
  std::snprintf(identity, sizeof identity, "%p", refAudio.raw_data());
  qwen3ttsSay(std::string("Got audio ID: '") + identity + "'");
  {
    std::lock_guard lock(inputPreparationCacheLock);
    if (cachedReferenceAudioContext && same(cachedReferenceAudioContext->audio)) {
      qwen3ttsSay("Returning cached context");
      return *cachedReferenceAudioContext;
    }
  }
  // The encoders run outside the lock; a concurrent preparation of the same audio wins the race.
  ReferenceAudioContext context{refAudio, extractSpeakerEmbedding(refAudio),
                                speechTokenizer->encode(encoderInput(refAudio)), Array()};
  context.codecEmbedIcl = makeCodecEmbedIcl(context.refCodes, *config.talkerConfig);
  std::vector<Array> arrays{context.refCodes, context.codecEmbedIcl};
  if (context.speakerEmbedding) arrays.push_back(*context.speakerEmbedding);
  tensor::eval(arrays);
  std::lock_guard lock(inputPreparationCacheLock);
  if (cachedReferenceAudioContext && same(cachedReferenceAudioContext->audio))
    return *cachedReferenceAudioContext;
  cachedReferenceAudioContext = context;
  return context;
}

Qwen3TTSModel::Qwen3TTSReferenceConditioning Qwen3TTSModel::prepareReferenceConditioning(
    const Array& refAudio, const std::string& refText, const std::optional<std::string>& language) {
  if (!tokenizer || !config.talkerConfig || !speechTokenizer)
    throw AudioGenerationError::modelNotInitialized(
        "Qwen3TTS reference conditioning requires the text tokenizer, talker config, and speech "
        "tokenizer to be loaded.");
  if (!speechTokenizer->encoderModel)
    throw AudioGenerationError::invalidInput(
        "Qwen3TTS reference conditioning requires a speech tokenizer encoder, but this checkpoint "
        "does not provide one.");
  const ReferenceAudioContext context = referenceAudioContext(refAudio);
  const std::string lowered = kestro::lowercased(language.value_or("auto"));
  const std::string resolved = lowered == "auto" ? "auto" : lowered;
  const std::vector<int> ids =
      tokenizer->encode("<|im_start|>assistant\n" + refText + "<|im_end|>\n");
  const int N = static_cast<int>(ids.size());
  const int start = std::min(3, N), stop = std::max(start, N - 2);
  const std::vector<int> transcript(ids.begin() + start, ids.begin() + stop);
  std::optional<int> languageID;
  const auto& t = *config.talkerConfig;
  if (resolved != "auto" && t.codecLanguageId) {
    const auto it = t.codecLanguageId->find(resolved);
    if (it != t.codecLanguageId->end()) languageID = it->second;
  }
  return Qwen3TTSReferenceConditioning(
      context.speakerEmbedding, context.refCodes,
      Array(transcript, {1, static_cast<int>(transcript.size())}), resolved, languageID);
}

Array Qwen3TTSModel::prefixPart(std::optional<int> languageId,
                                const std::optional<Array>& speakerEmbedding, const Array& pad,
                                const Array& bos, int& length) {
  const auto& t = *config.talkerConfig;
  const std::vector<int> prefix = languageId
                                      ? std::vector<int>{t.codecThinkId, t.codecThinkBosId,
                                                         *languageId, t.codecThinkEosId}
                                      : std::vector<int>{t.codecNothinkId, t.codecThinkBosId,
                                                         t.codecThinkEosId};
  std::vector<Array> codecParts{codecEmbed(prefix)};
  const Array prefixEmbeds = codecParts.front();
  if (speakerEmbedding) {
    if (speakerEmbedding->size() != static_cast<decltype(speakerEmbedding->size())>(t.hiddenSize))
      throw AudioGenerationError::invalidInput("A speaker embedding must hold " +
                                               std::to_string(t.hiddenSize) + " values");
    codecParts.push_back(
        tensor::astype(tensor::reshape(*speakerEmbedding, {1, 1, -1}), prefixEmbeds.dtype()));
  }
  codecParts.push_back(codecEmbed({t.codecPadId, t.codecBosId}));
  const Array codecInput = tensor::concatenate(codecParts, 1);
  const int P = codecInput.shape(1);
  length = P;
  std::vector<Array> textSide(static_cast<std::size_t>(P - 2), pad);
  textSide.push_back(bos);
  return tensor::concatenate(textSide, 1) + qwen3ttsTime(codecInput, 0, P - 1);
}

Qwen3TTSAssembly Qwen3TTSModel::assembleRequest(const std::string& text,
                                                const std::string& language,
                                                const std::optional<std::string>& instruct,
                                                const std::optional<std::string>& speaker,
                                                const std::optional<Array>& refAudio) {
  if (!tokenizer || !config.talkerConfig)
    throw AudioGenerationError::modelNotInitialized("Tokenizer/config not loaded");
  const auto& t = *config.talkerConfig;
  const std::vector<int> ids =
      tokenizer->encode("<|im_start|>assistant\n" + text + "<|im_end|>\n<|im_start|>assistant\n");
  const int N = static_cast<int>(ids.size());
  const int start = std::min(3, N);
  const Array role = textEmbed(std::vector<int>(ids.begin(), ids.begin() + start));
  const Array special =
      textEmbed({config.ttsBosTokenId, config.ttsEosTokenId, config.ttsPadTokenId});
  const Array bos = qwen3ttsTime(special, 0, 1), eos = qwen3ttsTime(special, 1, 2),
              pad = qwen3ttsTime(special, 2, 3);

  std::optional<int> languageId;
  const std::string lang = kestro::lowercased(language);
  if (lang != "auto" && t.codecLanguageId) {
    const auto it = t.codecLanguageId->find(lang);
    if (it != t.codecLanguageId->end()) languageId = it->second;
  }

  std::optional<Array> speakerEmbedding;
  if (refAudio) speakerEmbedding = extractSpeakerEmbedding(*refAudio);
  if (!speakerEmbedding && speaker) {
    const std::string key = kestro::lowercased(*speaker);
    if (t.spkId && t.spkId->count(key)) {
      const int id = t.spkId->at(key).intValue();
      speakerEmbedding = codecEmbed({id});
      qwen3ttsSay("[Qwen3TTS] CustomVoice: speaker '" + *speaker + "' \u2192 spkId=" +
                  std::to_string(id));
    } else {
      qwen3ttsSay("[Qwen3TTS] CustomVoice: WARNING - speaker '" + *speaker +
                  "' not found in spkId map");
    }
    if (t.spkIsDialect && t.spkIsDialect->count(key)) {
      const auto dialect = t.spkIsDialect->at(key).dialectName();
      if (dialect && t.codecLanguageId && t.codecLanguageId->count(*dialect)) {
        languageId = t.codecLanguageId->at(*dialect);
        qwen3ttsSay("[Qwen3TTS] CustomVoice: dialect override '" + *dialect +
                    "' langId=" + std::to_string(*languageId));
      }
    }
  }

  int P = 0;
  const Array prefix = prefixPart(languageId, speakerEmbedding, pad, bos, P);
  if (speakerEmbedding)
    qwen3ttsSay("[Qwen3TTS] CustomVoice: codec prefix length = " + std::to_string(P));

  std::vector<Array> parts;
  if (instruct && !instruct->empty())
    parts.push_back(textEmbed(tokenizer->encode("<|im_start|>user\n" + *instruct + "<|im_end|>\n")));
  parts.push_back(role);
  parts.push_back(prefix);
  const int stop = std::max(start, N - 5);
  std::vector<Array> textRun;
  if (stop > start) textRun.push_back(textEmbed(std::vector<int>(ids.begin() + start, ids.begin() + stop)));
  textRun.push_back(eos);
  parts.push_back(tensor::concatenate(textRun, 1) + codecEmbed({t.codecPadId}));
  parts.push_back(pad + codecEmbed({t.codecBosId}));
  return {tensor::concatenate(parts, 1), pad, pad, std::nullopt};
}

Qwen3TTSAssembly Qwen3TTSModel::assembleReferenceRequest(
    const std::string& text, const Qwen3TTSReferenceConditioning& conditioning) {
  if (!tokenizer || !config.talkerConfig)
    throw AudioGenerationError::modelNotInitialized(
        "Qwen3TTS request assembly requires the text tokenizer and talker config to be loaded.");
  const auto& t = *config.talkerConfig;
  const Array& codes = conditioning.referenceSpeechCodes;
  if (codes.ndim() != 3 || codes.shape(0) != 1 || codes.shape(1) != t.numCodeGroups)
    throw AudioGenerationError::invalidInput("Reference codes must be [1, " +
                                             std::to_string(t.numCodeGroups) + ", frames]");
  const std::vector<int> ids =
      tokenizer->encode("<|im_start|>assistant\n" + text + "<|im_end|>\n<|im_start|>assistant\n");
  const int N = static_cast<int>(ids.size());
  const int start = std::min(3, N), stop = std::max(start, N - 5);
  const Array special =
      textEmbed({config.ttsBosTokenId, config.ttsEosTokenId, config.ttsPadTokenId});
  const Array bos = qwen3ttsTime(special, 0, 1), eos = qwen3ttsTime(special, 1, 2),
              pad = qwen3ttsTime(special, 2, 3);

  std::vector<int> run =
      tensor::astype(conditioning.referenceTextTokenIDs, tensor::int32).to_vector<int>();
  run.insert(run.end(), ids.begin() + start, ids.begin() + stop);
  std::vector<Array> textRun;
  if (!run.empty()) textRun.push_back(textEmbed(run));
  textRun.push_back(eos);
  const Array iclText = tensor::concatenate(textRun, 1) + codecEmbed({t.codecPadId});
  const Array iclCodec = makeCodecEmbedIcl(codes, t) + pad;

  int P = 0;
  const Array prefix =
      prefixPart(conditioning.codecLanguageID, conditioning.speakerEmbedding, pad, bos, P);
  const Array role = textEmbed(std::vector<int>(ids.begin(), ids.begin() + start));
  return {tensor::concatenate({role, prefix, iclText, iclCodec}, 1), pad, pad, codes};
}

Array Qwen3TTSModel::decodeCodes(const Array& codes, int chunkSize) {
  if (!speechTokenizer) return tensor::zeros({1});
  std::vector<Array> pieces = speechTokenizer->streamingDecode(codes, chunkSize);
  if (pieces.empty()) return tensor::zeros({1});
  Array audio = tensor::concatenate(pieces, -1);
  audio = tensor::reshape(tensor::slice(audio, {0, 0}, {1, audio.shape(-1)}), {audio.shape(-1)});
  // Up to the last frame whose first code is above 0: code 0 inside the speech is speech.
  const auto first = tensor::astype(
      tensor::slice(codes, {0, 0, 0}, {1, codes.shape(1), 1}), tensor::int32).to_vector<int>();
  long long frames = 0;
  for (std::size_t i = 0; i < first.size(); ++i)
    if (first[i] > 0) frames = static_cast<long long>(i) + 1;
  const long long valid = frames * speechTokenizer->decodeUpsampleRate;
  if (valid > 0 && valid < audio.shape(0)) audio = tensor::slice(audio, {0}, {static_cast<int>(valid)});
  tensor::eval(audio);
  return audio;
}

Array Qwen3TTSModel::generateVoiceDesign(const std::string& text,
                                         const std::optional<std::string>& voice,
                                         const VoiceDesignGenerationSettings& s,
                                         const std::optional<Qwen3TTSReferenceConditioning>& conditioning,
                                         const std::optional<Array>& refAudio,
                                         const std::optional<std::string>& refText, double interval,
                                         const std::function<void(int)>& onToken,
                                         const std::function<void(const AudioGenerationInfo&)>& onInfo,
                                         const std::function<void(const Array&)>& onAudioChunk) {
  if (!speechTokenizer || !tokenizer)
    throw AudioGenerationError::modelNotInitialized(
        "Qwen3TTS generateVoiceDesign requires both the speech tokenizer and the text tokenizer "
        "to be loaded.");
  if (!config.talkerConfig)
    throw AudioGenerationError::modelNotInitialized(
        "Qwen3TTS request assembly requires the text tokenizer and talker config to be loaded.");
  const auto& t = *config.talkerConfig;
  const int G = t.numCodeGroups;
  const auto decoderConfig = speechTokenizer->config.decoderOrDefault();
  if (G != decoderConfig.numQuantizers && G != decoderConfig.numSemanticQuantizers)
    throw AudioGenerationError::invalidInput(
        "The talker's " + std::to_string(G) + " code groups fit neither the speech tokenizer's " +
        std::to_string(decoderConfig.numQuantizers) + " nor its " +
        std::to_string(decoderConfig.numSemanticQuantizers) + " quantizers");
  const bool streaming = static_cast<bool>(onAudioChunk);
  const int chunk = streaming ? chunkFrames(interval) : 0;

  Qwen3TTSAssembly a;
  if (conditioning) {
    a = assembleReferenceRequest(text, *conditioning);
  } else if (refAudio && refText && speechTokenizer->encoderModel) {
    a = assembleReferenceRequest(text, prepareReferenceConditioning(*refAudio, *refText, s.language));
  } else if (config.ttsModelType == "custom_voice") {
    const auto [speaker, instruct] = parseCustomVoice(voice);
    a = assembleRequest(text, s.language, instruct, speaker, refAudio);
  } else {
    a = assembleRequest(text, s.language, voice, std::nullopt, refAudio);
  }
  const int n = static_cast<int>(tokenizer->encode(text).size());
  const int cap = frameCap(n, s.maxTokens);
  const long long promptLength = a.inputEmbeddings.shape(1);
  if (promptLength + cap > t.maxPositionEmbeddings)
    throw AudioGenerationError::invalidInput(
        "A prompt of " + std::to_string(promptLength) + " positions plus " + std::to_string(cap) +
        " frames exceeds the talker's " + std::to_string(t.maxPositionEmbeddings) + " positions");

  const auto started = std::chrono::steady_clock::now();
  KVCacheList talkerCache = talker->model->makeCache();
  KVCacheList predictorCache = talker->codePredictor->model->makeCache();
  std::vector<int> suppress;
  for (int id = std::max(0, t.vocabSize - 1024); id < t.vocabSize; ++id)
    if (id != t.codecEosTokenId) suppress.push_back(id);
  Qwen3TTSDecoderReset reset{streaming ? &*speechTokenizer->decoder : nullptr};
  if (streaming) speechTokenizer->decoder->resetStreamingState();

  qwen3tts::CodecSampling sampling{s.topK, s.temperature, s.topP, s.minP};
  Array inputs = a.inputEmbeddings;
  std::vector<int> history;
  std::vector<Array> frames;
  std::size_t emitted = 0;
  const auto emitChunk = [&] {
    std::vector<Array> rows(frames.begin() + static_cast<std::ptrdiff_t>(emitted), frames.end());
    Array codes = tensor::swapaxes(tensor::stack(rows, 1), 1, 2);  // [1, G, n]
    tensor::eval(codes);
    Array wave = speechTokenizer->decoder->streamingStep(codes);
    wave = tensor::reshape(tensor::slice(wave, {0, 0, 0}, {1, 1, wave.shape(-1)}), {wave.shape(-1)});
    tensor::eval(wave);
    onAudioChunk(wave);
    tensor::clear_cache();
    emitted = frames.size();
  };
  for (int step = 0; step < cap; ++step) {
    kestro::checkCancellation();
    const Array h = (*talker->model)(inputs, std::nullopt, std::nullopt, &talkerCache);
    const Array code0 = tensor::astype(
        sampleCodecToken((*talker->codecHead)(h), s.topK, history, suppress, t.codecEosTokenId,
                         s.temperature, s.topP, s.repetitionPenalty, s.minP),
        tensor::int32);
    const int L = h.shape(1);
    const Array last = qwen3ttsTime(h, L - 1, L);
    const Array frame = qwen3tts::predictFrameCodes(*talker, last, code0, predictorCache, sampling);
    inputs = a.trailingText + qwen3tts::frameEmbedding(*talker, frame);
    tensor::eval({inputs, frame});
    const int id = frame.to_vector<int>()[0];
    if (onToken) onToken(id);
    if (id == t.codecEosTokenId) break;
    history.push_back(id);
    frames.push_back(tensor::reshape(frame, {1, G}));
    if (streaming && frames.size() - emitted >= static_cast<std::size_t>(chunk)) emitChunk();
    if (step != 0 && step % 50 == 0) tensor::clear_cache();
  }
  kestro::checkCancellation();
  if (frames.empty()) return tensor::zeros({1});
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  AudioGenerationInfo info;
  info.generationTokenCount = static_cast<int>(frames.size());
  info.generateTime = elapsed;
  info.tokensPerSecond = elapsed > 0 ? frames.size() / elapsed : 0;
  info.peakMemoryUsage = static_cast<double>(tensor::get_peak_memory()) / 1e9;
  if (onInfo) onInfo(info);
  kestro::checkCancellation();
  if (!streaming) {
    const Array codes = tensor::stack(frames, 1);  // [1, T, G]
    if (!a.referenceCodes) return decodeCodes(codes, kDecodeChunk);
    // The reference's share of the decode is dropped in proportion to its frames.
    const int referenceFrames = a.referenceCodes->shape(2);
    const Array full = tensor::concatenate(
        {tensor::astype(tensor::swapaxes(*a.referenceCodes, 1, 2), codes.dtype()), codes}, 1);
    Array audio = decodeCodes(full, kDecodeChunk);
    const long long count = audio.shape(0);
    const auto cut = static_cast<long long>(std::trunc(
        static_cast<double>(referenceFrames) /
        std::max(1.0, static_cast<double>(referenceFrames) + static_cast<double>(frames.size())) *
        static_cast<double>(count)));
    if (cut >= 1 && cut < count)
      audio = tensor::slice(audio, {static_cast<int>(cut)}, {static_cast<int>(count)});
    tensor::eval(audio);
    return audio;
  }
  if (emitted < frames.size()) emitChunk();
  return tensor::zeros({1});
}

kestro::Async<Array> Qwen3TTSModel::generate(const std::string& text,
                                             const std::optional<std::string>& voice,
                                             const std::optional<Array>& refAudio,
                                             const std::optional<std::string>& refText,
                                             const std::optional<std::string>& language,
                                             const GenerateParameters& parameters) {
  if (!speechTokenizer) throw AudioGenerationError::modelNotInitialized("Speech tokenizer not loaded");
  if (!tokenizer) throw AudioGenerationError::modelNotInitialized("Text tokenizer not loaded");
  const auto s = settings(parameters, language);
  co_await gate_->acquire();
  Qwen3TTSGateHold hold{gate_};
  Array audio = generateVoiceDesign(text, voice, s, std::nullopt, refAudio, refText, 2.0);
  tensor::eval(audio);
  co_return audio;
}

kestro::Async<Array> Qwen3TTSModel::generate(const std::string& text,
                                             const Qwen3TTSReferenceConditioning& conditioning,
                                             const GenerateParameters& parameters) {
  if (!speechTokenizer) throw AudioGenerationError::modelNotInitialized("Speech tokenizer not loaded");
  if (!tokenizer) throw AudioGenerationError::modelNotInitialized("Text tokenizer not loaded");
  const auto s = settings(parameters, conditioning.resolvedLanguage);
  co_await gate_->acquire();
  Qwen3TTSGateHold hold{gate_};
  Array audio =
      generateVoiceDesign(text, std::nullopt, s, conditioning, std::nullopt, std::nullopt, 2.0);
  tensor::eval(audio);
  co_return audio;
}

AudioGenerationStream Qwen3TTSModel::generateStream(const std::string& text,
                                                    const Qwen3TTSReferenceConditioning& conditioning,
                                                    const GenerateParameters& parameters,
                                                    double interval) {
  std::optional<VoiceDesignGenerationSettings> s;
  std::optional<AudioGenerationError> refused;
  try {
    s = settings(parameters, conditioning.resolvedLanguage);
    chunkFrames(interval);
  } catch (const AudioGenerationError& e) {
    refused = e;
  }
  if (refused) {
    return makeModelStream<Qwen3TTSModel>(
        std::static_pointer_cast<Qwen3TTSModel>(shared_from_this()),
        [refused](std::shared_ptr<Qwen3TTSModel>,
                  const AudioGenerationStream::Continuation&) -> kestro::Async<void> {
          throw *refused;
          co_return;
        },
        std::nullopt, streamExecutor);
  }
  return makeGenerationStream(text, std::nullopt, conditioning, std::nullopt, std::nullopt, *s,
                              interval);
}

AudioGenerationStream Qwen3TTSModel::generateStream(const std::string& text,
                                                    const std::optional<std::string>& voice,
                                                    const std::optional<Array>& refAudio,
                                                    const std::optional<std::string>& refText,
                                                    const std::optional<std::string>& language,
                                                    const GenerateParameters& parameters) {
  return generateStream(text, voice, refAudio, refText, language, parameters, 2.0);
}

AudioGenerationStream Qwen3TTSModel::generateStream(const std::string& text,
                                                    const std::optional<std::string>& voice,
                                                    const std::optional<Array>& refAudio,
                                                    const std::optional<std::string>& refText,
                                                    const std::optional<std::string>& language,
                                                    const GenerateParameters& parameters,
                                                    double interval) {
  std::optional<VoiceDesignGenerationSettings> s;
  std::optional<AudioGenerationError> refused;
  try {
    s = settings(parameters, language);
    chunkFrames(interval);
  } catch (const AudioGenerationError& e) {
    refused = e;
  }
  if (refused) {
    return makeModelStream<Qwen3TTSModel>(
        std::static_pointer_cast<Qwen3TTSModel>(shared_from_this()),
        [refused](std::shared_ptr<Qwen3TTSModel>,
                  const AudioGenerationStream::Continuation&) -> kestro::Async<void> {
          throw *refused;
          co_return;
        },
        std::nullopt, streamExecutor);
  }
  return makeGenerationStream(text, voice, std::nullopt, refAudio, refText, *s, interval);
}

AudioGenerationStream Qwen3TTSModel::makeGenerationStream(
    std::string text, std::optional<std::string> voice,
    std::optional<Qwen3TTSReferenceConditioning> conditioning, std::optional<Array> refAudio,
    std::optional<std::string> refText, VoiceDesignGenerationSettings s, double interval) {
  return makeModelStream<Qwen3TTSModel>(
      std::static_pointer_cast<Qwen3TTSModel>(shared_from_this()),
      [text, voice, conditioning, refAudio, refText, s, interval](
          std::shared_ptr<Qwen3TTSModel> model,
          const AudioGenerationStream::Continuation& out) -> kestro::Async<void> {
        if (!model->speechTokenizer)
          throw AudioGenerationError::modelNotInitialized("Speech tokenizer not loaded");
        if (!model->tokenizer)
          throw AudioGenerationError::modelNotInitialized("Text tokenizer not loaded");
        co_await model->gate_->acquire();
        Qwen3TTSGateHold hold{model->gate_};
        model->generateVoiceDesign(
            text, voice, s, conditioning, refAudio, refText, interval, [&](int id) { out.yield(AudioGeneration::token(id)); },
            [&](const AudioGenerationInfo& info) { out.yield(AudioGeneration::info(info)); },
            [&](const Array& samples) { out.yield(AudioGeneration::audio(samples)); });
      },
      std::nullopt, streamExecutor);
}

}  // namespace corvane
