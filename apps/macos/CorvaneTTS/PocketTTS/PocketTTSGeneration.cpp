#include <cmath>
#include <limits>

#include "CorvaneTTS/PocketTTS/PocketTTSModel.h"
#include "CorvaneTTS/PocketTTS/PocketTTSTextUtils.h"
#include "Tensor/Tensor.h"

namespace corvane {

using tensor::Array;
using tensor::Dtype;

namespace {

/// Puts the model's temperature back however the call ends.
class TemperatureOverride {
 public:
  TemperatureOverride(PocketTTSModel& model, float temperature) : model_(model), saved_(model.temp) {
    model.temp = temperature;
  }
  ~TemperatureOverride() { model_.temp = saved_; }
  TemperatureOverride(const TemperatureOverride&) = delete;
  TemperatureOverride& operator=(const TemperatureOverride&) = delete;

 private:
  PocketTTSModel& model_;
  float saved_;
};

std::int64_t words(const std::string& text) {
  std::int64_t n = 0;
  bool in = false;
  for (char c : text) {
    if (c == ' ') in = false;
    else if (!in) in = true, ++n;
  }
  return n;
}

/// max(1, ⌊max(interval, 0) × rate⌋), computed in double and clamped to the largest count.
std::int64_t pieceSize(double interval, int rate) {
  const double n = std::floor(std::max(interval, 0.0) * static_cast<double>(rate));
  if (n >= static_cast<double>(std::numeric_limits<std::int64_t>::max() / 2))
    return std::numeric_limits<std::int64_t>::max() / 2;
  return std::max<std::int64_t>(1, static_cast<std::int64_t>(n));
}

Array concatenated(const std::vector<Array>& pieces) {
  if (pieces.empty()) return tensor::zeros({0});
  if (pieces.size() == 1) return pieces.front();
  return tensor::concatenate(pieces, 0);
}

}  // namespace

GenerateParameters PocketTTSModel::defaultGenerationParameters() const {
  GenerateParameters p;
  p.kvGroupSize = 64;
  p.quantizedKVStart = 0;
  p.temperature = config.temp;
  p.topP = 1.0f;
  p.topK = 0;
  p.minP = 0.0f;
  p.repetitionContextSize = 20;
  p.presenceContextSize = 20;
  p.frequencyContextSize = 20;
  return p;
}

PocketTTSState PocketTTSModel::initState() const { return {flow_lm->makeCache(), 0}; }

std::optional<FlowLMModel::Step> PocketTTSModel::runFlowStep(PocketTTSState& state,
                                                             const std::optional<Array>& textTokens,
                                                             const std::optional<Array>& sequence,
                                                             const std::optional<Array>& audioConditioning) {
  const int dim = flow_lm->dim, ldim = flow_lm->ldim;
  Array text = tensor::zeros({1, 0, dim});
  if (textTokens && textTokens->shape(1) > 0) text = (*flow_lm->conditioner)(TokenizedText{*textTokens});
  const Array audio = audioConditioning ? *audioConditioning : tensor::zeros({1, 0, dim});
  const Array conditioning = tensor::concatenate({text.astype(Dtype::Float32), audio.astype(Dtype::Float32)}, 1);
  const Array seq = sequence ? *sequence : tensor::zeros({1, 0, ldim});
  if (seq.shape(1) > 0) {
    auto step = (*flow_lm)(seq, conditioning, state.flowCache, lsd_decode_steps, temp, noise_clamp,
                           eos_threshold);
    step.latent = tensor::expand_dims(step.latent, 1);
    return step;
  }
  if (conditioning.shape(1) > 0) (*flow_lm->transformer)(conditioning, &state.flowCache);
  return std::nullopt;
}

PocketTTSState PocketTTSModel::makeState(const VoiceConditioning& conditioning) {
  PocketTTSState state = initState();
  Array c = conditioning.kind == VoiceConditioning::Kind::audio ? encodeAudioPrompt(conditioning.value)
                                                                 : conditioning.value;
  if (c.ndim() == 2) c = tensor::expand_dims(c, 0);
  const int dim = flow_lm->dim;
  if (c.ndim() != 3 || c.shape(0) != 1 || c.shape(2) != dim)
    throw PocketTTSError::model("Voice embedding must have shape [1, T, " + std::to_string(dim) + "]");
  const int T = c.shape(1);
  if (T > 0) runFlowStep(state, std::nullopt, std::nullopt, c);
  truncateState(state, T);
  state.speakerPrefix = T;
  return state;
}

void PocketTTSModel::truncateState(PocketTTSState& state, std::int64_t length) {
  for (auto& cache : state.flowCache) {
    const auto saved = cache->state();
    if (saved.size() != 2) continue;
    const std::int64_t stored = saved[0].shape(2);
    const std::int64_t n = std::min(stored, std::max<std::int64_t>(length, 0));
    const std::int64_t offset = cache->offset();
    auto cut = [&](const Array& a) {
      tensor::Shape stop = a.shape();
      stop[2] = static_cast<int>(n);
      return tensor::slice(a, tensor::Shape(a.ndim(), 0), stop);
    };
    cache->setState({cut(saved[0]), cut(saved[1])});
    cache->setOffset(std::min(n, offset));
  }
}

std::int64_t PocketTTSModel::conditionedLength(const PocketTTSState& state) {
  for (const auto& cache : state.flowCache) {
    const auto saved = cache->state();
    if (saved.size() == 2) return std::min<std::int64_t>(saved[0].shape(2), cache->offset());
  }
  return 0;
}

void PocketTTSModel::generateChunk(PocketTTSState& state, const std::string& text, int framesAfterEos,
                                   std::optional<int> maxFrames,
                                   const std::function<void(const Array&)>& onAudio) {
  mimi->resetState();
  const double limitFrames = std::floor(static_cast<double>(words(text) + 2) * config.mimi.frameRate);
  std::int64_t limit = limitFrames >= 1e12 ? static_cast<std::int64_t>(1e12)
                                           : static_cast<std::int64_t>(limitFrames);
  if (maxFrames && *maxFrames < limit) limit = *maxFrames;
  const TokenizedText tokens = flow_lm->conditioner->prepare(text);
  runFlowStep(state, tokens.tokens, std::nullopt, std::nullopt);
  const int ldim = flow_lm->ldim;
  Array x = tensor::full({1, 1, ldim}, Array(std::numeric_limits<float>::quiet_NaN()));
  std::optional<std::int64_t> eosAt;
  const Array std_ = flow_lm->emb_std.astype(Dtype::Float32);
  const Array mean_ = flow_lm->emb_mean.astype(Dtype::Float32);
  for (std::int64_t i = 0; i < limit; ++i) {
    kestro::checkCancellation();
    auto step = *runFlowStep(state, std::nullopt, x, std::nullopt);
    kestro::checkCancellation();
    const bool flag = step.eos.astype(Dtype::Bool).flatten().to_vector<bool>().front();
    if (eosAt || flag) {
      if (!eosAt) eosAt = i;
      if (i >= *eosAt + framesAfterEos) break;
    }
    const Array d = step.latent * std_ + mean_;
    const Array projected = (*mimi->quantizer->output_proj)(d);
    const Array frame = mimi->decodeStep(tensor::swapaxes(projected, 1, 2));
    const int n = frame.shape(2);
    onAudio(tensor::reshape(tensor::slice(frame, {0, 0, 0}, {1, 1, n}), {n}));
    x = step.latent;
  }
  kestro::checkCancellation();
}

void PocketTTSModel::generateGroups(PocketTTSState& state, const std::string& text,
                                    std::optional<int> framesAfterEos, std::optional<int> maxFrames,
                                    const std::function<void(const Array&)>& onAudio) {
  validateSamplingParameters();
  const std::int64_t prefix = state.speakerPrefix.value_or(conditionedLength(state));
  const auto groups = PocketTTSTextUtils::splitIntoBestSentences(*flow_lm->conditioner->tokenizer, text);
  for (const auto& group : groups) {
    kestro::checkCancellation();
    truncateState(state, prefix);
    const int g = PocketTTSTextUtils::prepareTextPrompt(group).second;
    generateChunk(state, group, framesAfterEos.value_or(g + 2), maxFrames, onAudio);
  }
}

std::vector<Array> PocketTTSModel::generateAudioStream(PocketTTSState* state, const std::string& text,
                                                       std::optional<int> framesAfterEos,
                                                       std::optional<int> maxFrames) {
  if (!state) throw PocketTTSError("PocketTTSModel", 3, "Missing generation state");
  std::vector<Array> pieces;
  generateGroups(*state, text, framesAfterEos, maxFrames, [&](const Array& a) { pieces.push_back(a); });
  return pieces;
}

Array PocketTTSModel::generateAudio(PocketTTSState* state, const std::string& text,
                                    std::optional<int> framesAfterEos, std::optional<int> maxFrames) {
  return concatenated(generateAudioStream(state, text, framesAfterEos, maxFrames));
}

Array PocketTTSModel::generateNow(const std::string& text, const std::optional<std::string>& voice,
                                  const std::optional<Array>& refAudio, const GenerateParameters& parameters) {
  TemperatureOverride override(*this, parameters.temperature);
  validateSamplingParameters();
  const VoiceConditioning c = voiceConditioning(voice, refAudio);
  PocketTTSState state = makeState(c);
  return generateAudio(&state, text, std::nullopt, parameters.maxTokens);
}

kestro::Async<Array> PocketTTSModel::generate(const std::string& text, const std::optional<std::string>& voice,
                                              const std::optional<Array>& refAudio,
                                              const std::optional<std::string>&,
                                              const std::optional<std::string>&,
                                              const GenerateParameters& parameters) {
  co_return generateNow(text, voice, refAudio, parameters);
}

AudioGenerationStream PocketTTSModel::generateStream(const std::string& text,
                                                     const std::optional<std::string>& voice,
                                                     const std::optional<Array>& refAudio,
                                                     const std::optional<std::string>& refText,
                                                     const std::optional<std::string>& language,
                                                     const GenerateParameters& parameters) {
  return generateStream(text, voice, refAudio, refText, language, parameters, 2.0);
}

AudioGenerationStream PocketTTSModel::generateStream(const std::string& text,
                                                     const std::optional<std::string>& voice,
                                                     const std::optional<Array>& refAudio,
                                                     const std::optional<std::string>&,
                                                     const std::optional<std::string>&,
                                                     const GenerateParameters& parameters,
                                                     double interval) {
  auto self = std::static_pointer_cast<PocketTTSModel>(shared_from_this());
  return makeModelStream<PocketTTSModel>(
      self,
      [text, voice, refAudio, parameters, interval](
          std::shared_ptr<PocketTTSModel> model,
          const AudioGenerationStream::Continuation& out) -> kestro::Async<void> {
        if (!std::isfinite(interval)) throw PocketTTSError::model("Streaming interval must be finite");
        TemperatureOverride override(*model, parameters.temperature);
        model->validateSamplingParameters();
        PocketTTSState state = model->makeState(model->voiceConditioning(voice, refAudio));
        const std::int64_t size = pieceSize(interval, model->sampleRate());
        std::vector<Array> pending;
        std::int64_t pendingSamples = 0;
        auto flush = [&] {
          if (pending.empty()) return;
          out.yield(AudioGeneration::audio(concatenated(pending)));
          pending.clear();
          pendingSamples = 0;
        };
        model->generateGroups(state, text, std::nullopt, parameters.maxTokens, [&](const Array& a) {
          pending.push_back(a);
          pendingSamples += a.size();
          if (pendingSamples >= size) flush();
        });
        flush();
        co_return;
      },
      std::nullopt);
}

}  // namespace corvane
