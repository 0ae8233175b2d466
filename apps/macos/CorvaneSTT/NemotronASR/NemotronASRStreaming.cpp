#include "CorvaneSTT/NemotronASR/NemotronASRStreaming.h"

#include <chrono>
#include <cmath>
#include <limits>

#include "CorvaneSTT/Registry/STTModelType.h"
#include "Platform/Foundation/Async.h"
#include "Platform/Foundation/Text.h"
#include "Tensor/NN/Activations.h"
#include "Tensor/OpsCreation.h"
#include "Tensor/OpsElementwise.h"
#include "Tensor/OpsIndexing.h"
#include "Tensor/OpsReduce.h"
#include "Tensor/OpsShape.h"
#include "Tensor/Runtime.h"

namespace corvane {

using tensor::Array;
using tensor::Dtype;
namespace nn = tensor::nn;

namespace {

Array timeSlice(const Array& x, int64_t from, int64_t to) {
  return tensor::slice(x, {0, static_cast<int>(from), 0},
                       {x.shape(0), static_cast<int>(to), x.shape(2)});
}

// The subsampling's reach is 14 mel frames at factor 8 and grows with the factor.
int64_t melCacheFrames(int64_t subsamplingFactor) {
  return std::max<int64_t>(16, 2 * subsamplingFactor);
}

}  // namespace

// ---------------------------------------------------------------- chunk encoder

int64_t NemotronASRModel::chunkMelFrames(std::optional<int64_t> chunkFrames) const {
  const int64_t right = defaultAttContextSize.size() < 2 ? 13 : defaultAttContextSize[1];
  return chunkFrames.value_or(std::max<int64_t>(right + 1, 1)) * encoderConfig.subsamplingFactor;
}

std::optional<int64_t> NemotronASRModel::streamLeftContext() const {
  const int64_t left = defaultAttContextSize.empty() ? 56 : defaultAttContextSize[0];
  // A negative left context is unlimited, as the offline chunk mask reads it.
  if (left < 0) return std::nullopt;
  return left;
}

NemotronASRStreamLayerOutput NemotronASRModel::streamConformerLayer(
    NemotronASRConformerBlock& layer, const Array& x, const std::optional<Array>& attnCache,
    const std::optional<Array>& convCache, NemotronASRPosEmbCache& posEmbCache,
    std::optional<Array>& halfScale, std::optional<int64_t> attnLeftContext,
    int64_t convCacheFrames) {
  if (!halfScale || halfScale->dtype() != x.dtype())
    halfScale = tensor::astype(Array(0.5f), x.dtype());
  const Array x1 = x + *halfScale * (*layer.feedForward1)(layer.normFeedForward1(x));
  const Array h = layer.normSelfAtt(x1);
  const int64_t Lc = attnCache ? attnCache->shape(1) : 0;
  const Array kv = attnCache ? tensor::concatenate({*attnCache, h}, 1) : h;
  const int64_t L = kv.shape(1);
  if (!posEmbCache.embeddings || posEmbCache.cacheLength != Lc ||
      posEmbCache.embeddings->dtype() != h.dtype())
    posEmbCache = {encoder->posEnc(h, static_cast<int>(Lc)).second, Lc};
  const Array x2 = x1 + (*layer.selfAttn)(h, kv, kv, *posEmbCache.embeddings, std::nullopt);
  const int64_t s = attnLeftContext ? std::max<int64_t>(L - *attnLeftContext, 0) : 0;
  Array newAttn = timeSlice(kv, s, L);

  const Array g = layer.conv->gated(layer.normConv(x2));
  const Array prefix =
      convCache
          ? *convCache
          : tensor::zeros({g.shape(0), static_cast<int>(convCacheFrames), g.shape(2)}, g.dtype());
  const Array padded = tensor::concatenate({prefix, g}, 1);
  const int64_t P = padded.shape(1);
  Array newConv = timeSlice(padded, std::max<int64_t>(P - convCacheFrames, 0), P);
  const Array x3 = x2 + layer.conv->afterPadding(padded);
  if (halfScale->dtype() != x3.dtype()) halfScale = tensor::astype(Array(0.5f), x3.dtype());
  const Array x4 = x3 + *halfScale * (*layer.feedForward2)(layer.normFeedForward2(x3));
  return {layer.normOut(x4), std::move(newAttn), std::move(newConv)};
}

void NemotronASRModel::encodeChunks(const Array& input, const std::optional<std::string>& language,
                                    int64_t upTo, std::optional<int64_t> chunkFrames, bool isFinal,
                                    NemotronASRStreamEncoderState& S, int64_t featureOffset,
                                    const ChunkConsumer& onChunk) {
  const Array features =
      tensor::astype(input.ndim() == 2 ? tensor::expand_dims(input, 0) : input, computeDType);
  const int64_t M = chunkMelFrames(chunkFrames);
  const auto left = streamLeftContext();
  const int64_t K = encoderConfig.convKernelSize - 1;
  const int64_t factor = encoderConfig.subsamplingFactor;
  const int64_t cacheFrames = melCacheFrames(factor);
  while (S.consumed < upTo) {
    if (kestro::currentTaskIsCancelled()) return;
    const int64_t start = S.consumed;
    const int64_t end = std::min(upTo, start + M);
    if (!isFinal && end - start < M) return;
    const Array piece = timeSlice(features, start - featureOffset, end - featureOffset);
    const int64_t C = S.melCache ? S.melCache->shape(1) : 0;
    const Array in = S.melCache ? tensor::concatenate({*S.melCache, piece}, 1) : piece;
    const Array lengths = tensor::full({in.shape(0)}, Array(in.shape(1), Dtype::Int32));
    const Array X = (*encoder->preEncode)(in, lengths).first;
    const int64_t first = (start - C) / factor;
    const int64_t skip = S.emitted - first;
    const int64_t keep = isFinal && start + M >= upTo ? X.shape(1) : end / factor - first;
    S.consumed = end;
    S.melCache =
        timeSlice(in, in.shape(1) - std::min<int64_t>(cacheFrames, in.shape(1)), in.shape(1));
    if (skip >= keep) continue;
    const int64_t from = S.emitted;
    S.emitted = first + keep;
    const Array fresh = timeSlice(X, std::max<int64_t>(skip, 0), keep);
    // The last chunk of a finished stream can hold a frame more than a chunk (every stage rounds
    // up); it goes through the layers in whole chunks, as the one-shot mask groups the frames.
    const int64_t chunk = std::max<int64_t>(M / factor, 1);
    for (int64_t at = 0; at < fresh.shape(1);) {
      const int64_t to =
          std::min<int64_t>(fresh.shape(1), ((from + at) / chunk + 1) * chunk - from);
      Array Y = timeSlice(fresh, at, to);
      at = to;
      NemotronASRPosEmbCache posEmbCache;
      std::optional<Array> halfScale;
      for (size_t i = 0; i < encoder->layers.size(); ++i) {
        auto out = streamConformerLayer(encoder->layers[i], Y, S.attnCache[i], S.convCache[i],
                                        posEmbCache, halfScale, left, K);
        Y = std::move(out.output);
        S.attnCache[i] = std::move(out.attnCache);
        S.convCache[i] = std::move(out.convCache);
      }
      if (promptKernel) {
        const int64_t p = promptIndex(language);
        const int T = Y.shape(1);
        auto& cached = S.promptOneHot;
        if (!cached || cached->time != T || cached->dtype != Y.dtype() ||
            cached->promptIndex != p || cached->batch != Y.shape(0)) {
          Array oneHot = promptOneHot(Y.shape(0), T, Y.dtype(), p);
          tensor::eval(oneHot);
          cached = NemotronASRStreamEncoderState::PromptOneHot{oneHot, T, Y.dtype(), p, Y.shape(0)};
        }
        Y = applyPromptKernel(Y, cached->oneHot);
      }
      onChunk(Y);
    }
  }
}

void NemotronASRModel::encodeChunks(const Array& features,
                                    const std::optional<std::string>& language, int64_t upTo,
                                    std::optional<int64_t> chunkFrames, bool isFinal,
                                    NemotronASRStreamEncoderState& state, int64_t featureOffset,
                                    NemotronASRStreamSession& session) {
  encodeChunks(features, language, upTo, chunkFrames, isFinal, state, featureOffset,
               [&](const Array& frames) {
                 transducerStep(frames, session.rnntState(), session.frameSeconds());
               });
}

// ---------------------------------------------------------------- transducer step

void NemotronASRModel::transducerStep(const Array& X, NemotronASRStreamRNNTState& R, double s) {
  const int64_t T = X.shape(1);
  const int64_t limit = symbolLimit();
  int64_t t = 0, symbols = 0, base = 0;
  std::vector<int64_t> argmaxes;
  while (t < T) {
    if (kestro::currentTaskIsCancelled()) break;
    if (!R.cachedPrediction) {
      const std::optional<Array> token =
          R.lastToken == blankTokenID
              ? std::nullopt
              : std::optional<Array>(
                    Array(std::vector<int32_t>{static_cast<int32_t>(R.lastToken)}, {1, 1}));
      NemoLSTMStep step = (*decoder)(token, R.decoderState.value_or(NemoLSTMState{}));
      const Dtype dt = X.dtype();
      R.cachedPrediction = NemotronASRStreamRNNTState::CachedPrediction{
          joint->pred(tensor::astype(step.output, dt)),
          {tensor::astype(*step.state.hidden, dt), tensor::astype(*step.state.cell, dt)}};
    }
    if (t < base || t >= base + static_cast<int64_t>(argmaxes.size())) {
      // Up to four frames' decisions read back at once.
      const int64_t to = std::min<int64_t>(T, t + 4);
      const Array logits =
          joint->jointLogits(joint->enc(timeSlice(X, t, to)), R.cachedPrediction->predProjected);
      const auto ids =
          tensor::astype(tensor::reshape(tensor::argmax(logits, -1), {-1}), Dtype::Int32)
              .to_vector<int32_t>();
      argmaxes.assign(ids.begin(), ids.end());
      base = t;
    }
    const int64_t k = argmaxes[static_cast<size_t>(t - base)];
    if (k == blankTokenID) {
      symbols = 0;
      ++t;
      continue;
    }
    const int64_t frame = t;
    if (symbols + 1 < limit) {
      ++symbols;
    } else {
      symbols = 0;
      ++t;
    }
    R.lastToken = k;
    R.decoderState = R.cachedPrediction->proposedState;
    R.cachedPrediction.reset();
    argmaxes.clear();
    if (!isSpecialToken(k, vocabulary))
      R.results.push_back(alignedToken(k, R.globalTime + frame, s));
  }
  R.globalTime += T;
}

// ---------------------------------------------------------------- sessions

std::shared_ptr<NemotronASRStreamSession> NemotronASRModel::makeStreamSession(
    const std::optional<std::string>& language, std::optional<int64_t> chunkMs) {
  const std::string norm = unicodeLowercase(preprocessConfig.normalize);
  if (norm != "na" && norm != "none")
    throw STTError::invalidInput(
        "NemotronASR streams only without feature normalisation (normalize \"" +
        preprocessConfig.normalize + "\")");
  const int64_t hop = preprocessConfig.hopLength();
  if (hop < 1)
    throw STTError::invalidInput(
        "NemotronASR streaming needs a window stride of at least one sample");
  const int64_t samplesPerFrame = encoderConfig.subsamplingFactor * hop;
  std::optional<int64_t> chunkFrames;
  if (chunkMs) {
    const int64_t frameMs = samplesPerFrame * 1000 / preprocessConfig.sampleRate;
    if (frameMs < 1)
      throw STTError::invalidInput(
          "NemotronASR streaming with chunkMs needs encoder frames of at least 1 ms");
    const double frames = std::round(static_cast<double>(*chunkMs) / static_cast<double>(frameMs));
    const int64_t most = std::numeric_limits<int32_t>::max() / encoderConfig.subsamplingFactor;
    if (frames > static_cast<double>(most))
      throw STTError::invalidInput("NemotronASR chunkMs is too large");
    chunkFrames = std::max<int64_t>(
        1, std::lround(static_cast<double>(*chunkMs) / static_cast<double>(frameMs)));
  }
  std::shared_ptr<NemotronASRModel> self = weak_from_this().lock();
  // A model not owned by a shared pointer is borrowed; its owner keeps it alive.
  if (!self) self = std::shared_ptr<NemotronASRModel>(std::shared_ptr<void>(), this);
  return std::make_shared<NemotronASRStreamSession>(self, language, chunkFrames);
}

STTOutput NemotronASRModel::transcribeStreaming(
    const Array& audio, const STTGenerateParameters& parameters, int64_t chunkMs,
    const std::function<void(const std::string&)>& onDelta) {
  std::vector<float> samples;
  if (audio.ndim() <= 2)
    samples = tensor::astype(audio.ndim() == 2 ? tensor::mean(audio, -1) : audio, Dtype::Float32)
                  .to_vector<float>();
  const auto n = static_cast<int64_t>(samples.size());
  // chunkMs × 16 samples, clamped before it can overflow.
  const int64_t feed = chunkMs < 1 ? 1
                                   : (chunkMs > n / 16 + 1 ? std::max<int64_t>(n, 1)
                                                           : std::max<int64_t>(1, chunkMs * 16));
  auto session = makeStreamSession(parameters.language, std::nullopt);
  const auto started = std::chrono::steady_clock::now();
  const auto report = [&](const NemotronASRStreamSession::Delta& delta) {
    if (onDelta && !delta.text.empty()) onDelta(delta.text);
  };
  for (int64_t at = 0; at < n; at += feed) {
    const int64_t to = std::min(n, at + feed);
    report(session->step(std::vector<float>(samples.begin() + at, samples.begin() + to)));
  }
  report(session->finish());
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  STTOutput out;
  out.text = kestro::trimmingWhitespaceAndNewlines(session->text());
  out.segments = session->segments();
  out.language = parameters.language;
  out.generationTokens = out.totalTokens = static_cast<int64_t>(session->tokens().size());
  out.generationTps = elapsed > 0 ? static_cast<double>(out.generationTokens) / elapsed : 0;
  out.totalTime = elapsed;
  return out;
}

NemotronASRStreamSession::NemotronASRStreamSession(std::shared_ptr<NemotronASRModel> model,
                                                   std::optional<std::string> language,
                                                   std::optional<int64_t> chunkFrames)
    : model_(std::move(model)),
      language_(std::move(language)),
      chunkFrames_(chunkFrames),
      frameSeconds_(model_->frameSeconds()),
      melBasis_(model_->preprocessConfig),
      encState_(model_->encoder->layers.size()),
      rnntState_(model_->blankTokenID),
      aligned_(std::vector<NemoAlignedSentence>{}) {}

std::vector<int64_t> NemotronASRStreamSession::tokens() const {
  std::vector<int64_t> ids;
  for (const auto& t : rnntState_.results) ids.push_back(t.id);
  return ids;
}

const std::vector<STTSegment>& NemotronASRStreamSession::segments() {
  if (!cachedSegments_) cachedSegments_ = aligned_.segments();
  return *cachedSegments_;
}

NemotronASRStreamSession::Delta NemotronASRStreamSession::step(const std::vector<float>& samples) {
  // After finish nothing reads the samples again.
  if (done_) return {};
  rawBuffer_.insert(rawBuffer_.end(), samples.begin(), samples.end());
  return process(false);
}

NemotronASRStreamSession::Delta NemotronASRStreamSession::step(const Array& samples) {
  if (done_ || samples.ndim() > 2) return {};
  const Array mono = samples.ndim() == 2 ? tensor::mean(samples, -1) : samples;
  return step(tensor::astype(mono, Dtype::Float32).to_vector<float>());
}

NemotronASRStreamSession::Delta NemotronASRStreamSession::finish() {
  return process(true);
}

NemotronASRStreamSession::Delta NemotronASRStreamSession::process(bool isFinal) {
  if (done_) return {};
  const NemotronASRPreprocessConfig& config = model_->preprocessConfig;
  const int64_t total = rawOffset_ + static_cast<int64_t>(rawBuffer_.size());
  const auto finishUp = [&] {
    if (!isFinal) return;
    done_ = true;
    tensor::clear_cache();
  };
  if (total == 0) {
    if (isFinal) done_ = true;
    return {};
  }
  const int64_t nFft = config.nFft, padTo = config.padTo, hop = config.hopLength(), half = nFft / 2;
  const auto stable = [&](int64_t n) {
    return total < half ? 0 : std::min(n, (total - half) / hop + 1);
  };
  Array features;
  int64_t target = 0, offset = 0;
  if (total < nFft || (padTo >= 1 && total < padTo)) {
    // The buffer is trimmed only beyond these sizes, so it still starts at sample 0.
    features = NemotronASRAudio::logMelSpectrogram(Array(rawBuffer_), config);
    const int64_t n = features.shape(1);
    target = isFinal ? n : stable(n);
  } else {
    const int64_t n = NemotronASRAudio::frameCount(total, config);
    target = isFinal ? n : stable(n);
    const int64_t c = encState_.consumed;
    if (c >= target) {
      finishUp();
      return {};
    }
    if (!isFinal && target - c < model_->chunkMelFrames(chunkFrames_)) return {};
    if (n < half + 2) {
      features = NemotronASRAudio::logMelSpectrogram(Array(rawBuffer_), config);
    } else {
      const int64_t s = c - c % 2;
      const int64_t e = target % 2 == 1 && target + 1 <= n ? target + 1 : target;
      features = NemotronASRAudio::logMelFrames(rawBuffer_, rawOffset_, s, e, config, melBasis_);
      offset = s;
    }
  }
  const size_t r0 = rnntState_.results.size();
  model_->encodeChunks(features, language_, target, chunkFrames_, isFinal, encState_, offset,
                       *this);
  if (!isFinal && total >= std::max(nFft, padTo) &&
      NemotronASRAudio::frameCount(total, config) >= half + 2) {
    // Keep from the first sample of the next feature window, one earlier for pre-emphasis.
    const int64_t next = encState_.consumed - encState_.consumed % 2;
    const int64_t keep = std::min(total, std::max<int64_t>(0, next * hop - half - 1));
    if (rawOffset_ < keep) {
      rawBuffer_.erase(rawBuffer_.begin(), rawBuffer_.begin() + (keep - rawOffset_));
      rawOffset_ = keep;
    }
  }
  std::vector<Array> caches;
  if (encState_.melCache) caches.push_back(*encState_.melCache);
  for (const auto& slot : encState_.attnCache)
    if (slot) caches.push_back(*slot);
  for (const auto& slot : encState_.convCache)
    if (slot) caches.push_back(*slot);
  tensor::async_eval(caches);

  Delta delta;
  if (rnntState_.results.size() > r0) {
    aligned_ = NemoAlignedResult(sentencesFromTokens(rnntState_.results));
    cachedSegments_.reset();
    const std::string& full = aligned_.text;
    delta.text = full.compare(0, emittedText_.size(), emittedText_) == 0
                     ? full.substr(emittedText_.size())
                     : full;
    emittedText_ = full;
    for (size_t i = r0; i < rnntState_.results.size(); ++i)
      delta.tokenIds.push_back(rnntState_.results[i].id);
  }
  finishUp();
  return delta;
}

}  // namespace corvane
