#include "CorvaneSTT/NemotronASR/NemotronASRModel.h"

#include <chrono>
#include <cmath>
#include <limits>

#include "CorvaneSTT/NemotronASR/NemotronASRFrontEnd.h"
#include "CorvaneSTT/NemotronASR/NemotronASRStreaming.h"
#include "CorvaneSTT/Parakeet/NemoUtilities.h"
#include "Platform/Foundation/Async.h"
#include "Tensor/NN/Activations.h"
#include "Tensor/OpsCreation.h"
#include "Tensor/OpsElementwise.h"
#include "Tensor/OpsIndexing.h"
#include "Tensor/OpsReduce.h"
#include "Tensor/OpsShape.h"

namespace corvane {

using tensor::Array;
using tensor::Dtype;
namespace nn = tensor::nn;

NemotronASRPromptKernel::NemotronASRPromptKernel(int dModel, int numPrompts, int promptHidden)
    : linear0(dModel + numPrompts, promptHidden), linear2(promptHidden, dModel) {
  register_module("linear0", linear0);
  register_module("linear2", linear2);
}

Array NemotronASRPromptKernel::operator()(const Array& x) {
  return linear2(nn::relu(linear0(x)));
}

NemotronASRModel::NemotronASRModel(const NemotronASRConfig& c)
    : config(c),
      preprocessConfig(c.preprocessor),
      encoderConfig(c.encoder),
      vocabulary(c.vocabulary),
      promptDictionary(c.hasPromptConditioning ? c.prompt.promptDictionary
                                               : std::map<std::string, int64_t>{}),
      numPrompts(c.hasPromptConditioning ? c.prompt.numPrompts : 0),
      blankTokenID(c.decoder.vocabSize),
      defaultLanguage(c.defaultLanguage),
      defaultAttContextSize(c.defaultAttContextSize),
      maxSymbols(c.maxSymbols),
      encoder(c.encoder),
      decoder(c.decoder.nemo()),
      joint(c.joint.nemo(c.vocabulary)) {
  if (c.hasPromptConditioning)
    promptKernel = nn::make<NemotronASRPromptKernel>(static_cast<int>(c.encoder.dModel),
                                                     static_cast<int>(numPrompts),
                                                     static_cast<int>(c.prompt.promptHidden));
  register_module("encoder", encoder);
  register_module("prompt_kernel", promptKernel);
  register_module("decoder", decoder);
  register_module("joint", joint);
}

STTGenerateParameters NemotronASRModel::defaultGenerationParameters() const {
  return recogniserDefaults(8192, 0.95f, defaultLanguage, 1200.0f);
}

double NemotronASRModel::frameSeconds() const {
  const int64_t samplesPerFrame = encoderConfig.subsamplingFactor * preprocessConfig.hopLength();
  return static_cast<double>(samplesPerFrame) / static_cast<double>(preprocessConfig.sampleRate);
}

bool NemotronASRModel::isSpecialToken(int64_t id, const std::vector<std::string>& vocabulary) {
  if (id < 0 || id >= static_cast<int64_t>(vocabulary.size())) return false;
  const std::string& piece = vocabulary[static_cast<size_t>(id)];
  const auto startsWith = [&](std::string_view p) {
    return piece.size() >= p.size() && piece.compare(0, p.size(), p) == 0;
  };
  const auto endsWith = [&](std::string_view s) {
    return piece.size() >= s.size() && piece.compare(piece.size() - s.size(), s.size(), s) == 0;
  };
  if (startsWith("<") && endsWith(">") && piece.find('-') != std::string::npos) return true;
  if (startsWith("<|") && endsWith("|>")) return true;
  return piece == "<unk>" || piece == "<pad>";
}

NemoAlignedToken NemotronASRModel::alignedToken(int64_t id, int64_t frame, double seconds) const {
  NemoAlignedToken token;
  token.id = id;
  if (id >= 0 && id < static_cast<int64_t>(vocabulary.size())) {
    token.text = vocabulary[static_cast<size_t>(id)];
    replaceAll(token.text, "\u2581", " ");
  }
  token.start = seconds * static_cast<double>(frame);
  token.duration = seconds;
  return token;
}

// ---------------------------------------------------------------- prompt

int64_t NemotronASRModel::promptIndex(const std::optional<std::string>& language) const {
  if (promptDictionary.empty()) return 0;
  if (const auto it = promptDictionary.find(language.value_or(defaultLanguage));
      it != promptDictionary.end())
    return it->second;
  const auto fallback = promptDictionary.find(defaultLanguage);
  return fallback != promptDictionary.end() ? fallback->second : 0;
}

Array NemotronASRModel::promptOneHot(int batch, int time, Dtype dtype, int64_t index) const {
  const int P = static_cast<int>(numPrompts);
  const Array positions = tensor::reshape(tensor::arange(P), {1, 1, P});
  const Array filled =
      tensor::full({batch, time, 1}, Array(static_cast<int32_t>(index), Dtype::Int32));
  return tensor::astype(tensor::equal(filled, positions), dtype);
}

Array NemotronASRModel::applyPromptKernel(const Array& x, const Array& oneHot) {
  return (*promptKernel)(tensor::concatenate({x, oneHot}, -1));
}

Array NemotronASRModel::applyPrompt(const Array& encoded,
                                    const std::optional<std::string>& language) {
  if (!promptKernel) return encoded;
  const Array oneHot =
      promptOneHot(encoded.shape(0), encoded.shape(1), encoded.dtype(), promptIndex(language));
  return applyPromptKernel(encoded, oneHot);
}

// ---------------------------------------------------------------- offline decoding

NemoAlignedResult NemotronASRModel::decodeFeatures(
    const Array& input, const std::optional<std::string>& language,
    const std::optional<std::vector<int64_t>>& attContextSize) {
  const Array features =
      tensor::astype(input.ndim() == 2 ? tensor::expand_dims(input, 0) : input, computeDType);
  auto [encoded, lengths] =
      (*encoder)(features, std::nullopt, attContextSize ? attContextSize : defaultAttContextSize);
  encoded = applyPrompt(encoded, language);
  const double seconds = frameSeconds();
  const int64_t T =
      std::min<int64_t>(tensor::take(lengths, 0, 0).item<int32_t>(), encoded.shape(1));
  std::vector<NemoAlignedToken> tokens;
  if (T < 1) return NemoAlignedResult(sentencesFromTokens(tokens));

  const Array projectedFrames = joint->enc(encoded);
  const int J = projectedFrames.shape(2);
  const int64_t limit = symbolLimit();
  int64_t t = 0, symbols = 0, last = blankTokenID;
  NemoLSTMState committed;
  struct Prediction {
    Array projected;
    NemoLSTMState proposed;
  };
  std::optional<Prediction> cached;
  while (t < T) {
    const Array frame = tensor::slice(projectedFrames, {0, static_cast<int>(t), 0},
                                      {1, static_cast<int>(t) + 1, J});
    if (!cached) {
      const std::optional<Array> token =
          last == blankTokenID ? std::nullopt
                               : std::optional<Array>(Array(
                                     std::vector<int32_t>{static_cast<int32_t>(last)}, {1, 1}));
      NemoLSTMStep step = (*decoder)(token, committed);
      const Dtype dt = encoded.dtype();
      cached = Prediction{
          joint->pred(tensor::astype(step.output, dt)),
          {tensor::astype(*step.state.hidden, dt), tensor::astype(*step.state.cell, dt)}};
    }
    const int64_t k =
        tensor::argmax(joint->jointLogits(frame, cached->projected), -1).item<uint32_t>();
    if (k == blankTokenID) {
      symbols = 0;
      ++t;
      continue;
    }
    committed = cached->proposed;
    last = k;
    cached.reset();
    const int64_t emittedAt = t;
    if (symbols + 1 < limit) {
      ++symbols;
    } else {
      symbols = 0;
      ++t;
    }
    if (!isSpecialToken(k, vocabulary)) tokens.push_back(alignedToken(k, emittedAt, seconds));
  }
  return NemoAlignedResult(sentencesFromTokens(tokens));
}

// ---------------------------------------------------------------- transcription

namespace {

Array monoFloat(const Array& audio) {
  return tensor::astype(audio.ndim() >= 2 ? tensor::mean(audio, -1) : audio, Dtype::Float32);
}

std::vector<NemoAlignedToken> allTokens(const NemoAlignedResult& result) {
  std::vector<NemoAlignedToken> tokens;
  for (const auto& sentence : result.sentences)
    tokens.insert(tokens.end(), sentence.tokens.begin(), sentence.tokens.end());
  return tokens;
}

std::vector<NemoAlignedToken> merged(std::vector<NemoAlignedToken> so,
                                     const std::vector<NemoAlignedToken>& chunk, double overlap) {
  if (so.empty()) return chunk;
  if (chunk.empty()) return so;
  try {
    return mergeLongestContiguous(so, chunk, overlap);
  } catch (const NemoAlignmentError&) {
    return mergeLongestCommonSubsequence(so, chunk, overlap);
  }
}

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

STTOutput NemotronASRModel::generate(const Array& audio, const STTGenerateParameters& parameters) {
  const auto started = std::chrono::steady_clock::now();
  STTOutput out;
  out.language = parameters.language;
  try {
    if (audio.ndim() > 2) return out;
    const Array x = monoFloat(audio);
    const int64_t n = x.ndim() == 0 ? 0 : x.shape(0);
    if (n < 1) return out;
    const int64_t sr = preprocessConfig.sampleRate;
    const double chunkSeconds = parameters.chunkDuration;
    NemoAlignedResult result(std::vector<NemoAlignedSentence>{});
    // A non-finite or out-of-range chunk length means one pass; a chunk shorter than the
    // recording is then within range.
    if (!(std::isfinite(chunkSeconds) && chunkSeconds > 0 &&
          static_cast<double>(n) / static_cast<double>(sr) > chunkSeconds)) {
      result = decodeFeatures(NemotronASRAudio::logMelSpectrogram(x, preprocessConfig),
                              parameters.language);
    } else {
      const int64_t chunk =
          std::max<int64_t>(1, static_cast<int64_t>(static_cast<double>(sr) * chunkSeconds));
      // At most half a chunk of overlap, so every chunk advances at least half its length.
      const int64_t overlap = std::clamp<int64_t>(2 * sr, 0, std::min(chunk - 1, chunk / 2));
      const int64_t step = std::max<int64_t>(1, chunk - overlap);
      std::vector<NemoAlignedToken> running;
      for (int64_t s = 0; s < n; s += step) {
        const Array piece =
            tensor::slice(x, {static_cast<int>(s)}, {static_cast<int>(std::min(n, s + chunk))});
        auto tokens = allTokens(decodeFeatures(
            NemotronASRAudio::logMelSpectrogram(piece, preprocessConfig), parameters.language));
        for (auto& t : tokens) t.start += static_cast<double>(s) / static_cast<double>(sr);
        running = merged(std::move(running), tokens, 2.0);
      }
      result = NemoAlignedResult(sentencesFromTokens(running));
    }
    out.text = result.text;
    out.segments = result.segments();
  } catch (const std::exception&) {
    // The interface has no error channel; a failure yields the empty transcript.
    out = STTOutput{};
    out.language = parameters.language;
  }
  out.totalTime = secondsSince(started);
  return out;
}

STTGenerationStream NemotronASRModel::generateStream(const Array& audio,
                                                     const STTGenerateParameters& parameters) {
  return makeGenerationStream(streamWork(audio, parameters));
}

STTGenerationStream NemotronASRModel::generateStream(const Array& audio,
                                                     const STTGenerateParameters& parameters,
                                                     kestro::Executor& executor) {
  return makeGenerationStream(streamWork(audio, parameters), executor);
}

STTWork NemotronASRModel::streamWork(const Array& audio, const STTGenerateParameters& parameters) {
  // The work holds the model, so a stream its caller dropped never outlives it.
  std::shared_ptr<NemotronASRModel> owner = weak_from_this().lock();
  NemotronASRModel* self = this;
  return [owner, self, audio, parameters](const STTGenerationContinuation& out) {
    STTOutput result;
    result.language = parameters.language;
    const Array x = audio.ndim() > 2 ? Array(std::vector<float>{}) : monoFloat(audio);
    const int64_t n = x.ndim() == 0 ? 0 : x.shape(0);
    if (n < 1) {
      out.yield(STTGeneration::result(result));
      return;
    }
    const Array features = NemotronASRAudio::logMelSpectrogram(x, self->preprocessConfig);
    NemotronASRStreamEncoderState encoderState(static_cast<size_t>(self->encoderConfig.nLayers));
    NemotronASRStreamRNNTState rnntState(self->blankTokenID);
    const double seconds = self->frameSeconds();
    std::string emitted;
    self->encodeChunks(features, parameters.language, features.shape(1), std::nullopt, true,
                       encoderState, 0, [&](const Array& frames) {
                         const size_t before = rnntState.results.size();
                         self->transducerStep(frames, rnntState, seconds);
                         if (rnntState.results.size() == before) return;
                         const std::string text =
                             NemoAlignedResult(sentencesFromTokens(rnntState.results)).text;
                         const bool extends = text.compare(0, emitted.size(), emitted) == 0;
                         const std::string delta = extends ? text.substr(emitted.size()) : text;
                         emitted = text;
                         if (!delta.empty()) out.yield(STTGeneration::token(delta));
                       });
    // A dropped stream stops between chunks and ends with the cancellation.
    kestro::checkCancellation();
    const NemoAlignedResult whole(sentencesFromTokens(rnntState.results));
    result.text = whole.text;
    result.segments = whole.segments();
    result.totalTime =
        static_cast<double>(n) / static_cast<double>(self->preprocessConfig.sampleRate);
    out.yield(STTGeneration::result(result));
  };
}

}  // namespace corvane
