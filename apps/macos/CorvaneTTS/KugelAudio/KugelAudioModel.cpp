#include "CorvaneTTS/KugelAudio/KugelAudioModel.h"

#include <cmath>

#include "CorvaneCore/KVCache/KVCacheSimple.h"
#include "Platform/Foundation/Async.h"
#include "Platform/Foundation/Text.h"
#include "Tensor/Linalg.h"
#include "Tensor/NN/Quantized.h"
#include "Tensor/Quantized.h"
#include "Tensor/Random.h"
#include "Tensor/Runtime.h"

namespace corvane {

using tensor::Array;
using tensor::Dtype;
namespace nn = tensor::nn;

namespace {

constexpr const char* kRefused =
    "KugelAudio's current synthesis path does not accept reference audio or transcripts";
constexpr const char* kBadSettings = "Invalid KugelAudio token budget or diffusion settings";

KVCacheList freshCaches(int layers) {
  KVCacheList caches;
  for (int i = 0; i < layers; ++i) caches.push_back(std::make_shared<KVCacheSimple>());
  return caches;
}

// The last position of [1, T, hidden] as [1, hidden].
Array lastPosition(const Array& h) {
  const int t = h.shape(1);
  return tensor::reshape(tensor::slice(h, {0, t - 1, 0}, {1, t, h.shape(2)}), {1, h.shape(2)});
}

Array tokens(const std::vector<int>& ids) {
  return Array(ids, {1, static_cast<int>(ids.size())}, Dtype::Int32);
}

}  // namespace

KugelAudioModel::KugelAudioModel(const KugelAudioConfiguration& c)
    : configuration(c), speechScalingFactor(Array(1.0f)), speechBiasFactor(Array(0.0f)) {
  languageModel = nn::make<Qwen2ModelInner>(c.decoder, Qwen2ModelInner::Embedding::include,
                                            Qwen2ModelInner::Norm::include);
  lmHead = nn::make<nn::Linear>(c.decoder.hiddenSize, c.decoder.vocabularySize,
                                nn::Linear::Bias::No);
  acousticTokenizer = nn::make<VibeVoiceAcousticTokenizer>(
      c.acousticTokenizer, VibeVoiceAcousticTokenizer::Encoder::omit);
  acousticConnector = nn::make<VibeVoiceSpeechConnector>(c.acousticVAEDim, c.decoder.hiddenSize,
                                                         c.decoder.rmsNormEps);
  predictionHead = nn::make<VibeVoiceDiffusionHead>(c.diffusion);
  register_module("language_model", languageModel);
  register_module("lm_head", lmHead);
  register_module("acoustic_tokenizer", acousticTokenizer);
  register_module("acoustic_connector", acousticConnector);
  register_module("prediction_head", predictionHead);
  register_parameter("speech_scaling_factor", speechScalingFactor);
  register_parameter("speech_bias_factor", speechBiasFactor);
}

GenerateParameters KugelAudioModel::defaultGenerationParameters() const {
  GenerateParameters p;
  p.maxTokens = 2048;
  p.temperature = 0.0f;
  p.topP = 1.0f;
  p.topK = 0;
  p.minP = 0.0f;
  p.kvGroupSize = 64;
  p.quantizedKVStart = 0;
  p.maxKVSize = std::nullopt;
  p.kvBits = std::nullopt;
  p.seed = std::nullopt;
  p.repetitionPenalty = std::nullopt;
  p.presencePenalty = std::nullopt;
  p.frequencyPenalty = std::nullopt;
  p.repetitionContextSize = 20;
  p.presenceContextSize = 20;
  p.frequencyContextSize = 20;
  return p;
}

std::string KugelAudioModel::formatPrompt(const std::string& text) {
  std::string line = kestro::trimmingWhitespaceAndNewlines(text);
  if (line.rfind("Speaker", 0) != 0) line = "Speaker 0: " + line;
  return " Transform the text provided by various speakers into speech output, utilizing the "
         "distinct voice of each respective speaker.\n Text input:\n " +
         line + "\n Speech output:\n";
}

std::vector<int> KugelAudioModel::encodePrompt(const std::string& text) const {
  if (!tokenizer) throw AudioGenerationError::modelNotInitialized("KugelAudio tokenizer");
  std::vector<int> ids = tokenizer->encode(formatPrompt(text));
  ids.push_back(speechStartTokenID);
  return ids;
}

KugelAudioModel::ControlChoice KugelAudioModel::chooseControlToken(
    const std::array<float, 4>& logits, bool hasLatents) {
  std::size_t best = 0;
  for (std::size_t i = 1; i < logits.size(); ++i) {
    if (logits[i] > logits[best] ||
        (logits[i] == logits[best] && controlTokens[i] < controlTokens[best]))
      best = i;
  }
  const int token = controlTokens[best];
  const bool ending = token == speechEndTokenID || token == endOfTextTokenID;
  const bool soft = hasLatents && ending && logits[best] - 5.0f < logits[2];
  return {token, soft};
}

std::array<float, 4> KugelAudioModel::controlLogits(const Array& hidden) {
  const Array rows(std::vector<int>(controlTokens.begin(), controlTokens.end()), {4}, Dtype::Int32);
  Array logits;
  // Only the four rows are read, never the whole vocabulary.
  if (const auto* q = dynamic_cast<const nn::QuantizedLinear*>(lmHead.get())) {
    const std::optional<Array> biases =
        q->biases ? std::optional<Array>(tensor::take(*q->biases, rows, 0)) : std::nullopt;
    logits = tensor::quantized_matmul(hidden, tensor::take(q->weight, rows, 0),
                                      tensor::take(q->scales, rows, 0), biases, true,
                                      q->group_size(), q->bits(), q->mode());
  } else {
    logits = tensor::matmul(hidden, tensor::transpose(tensor::take(lmHead->weight, rows, 0)));
  }
  const auto v = logits.astype(Dtype::Float32).to_vector<float>();
  return {v.at(0), v.at(1), v.at(2), v.at(3)};
}

Array KugelAudioModel::draw(const tensor::Shape& shape) {
  if (noiseSource) return noiseSource(shape).astype(Dtype::Float32);
  return tensor::random::normal(shape, Dtype::Float32);
}

Array KugelAudioModel::decodeLatents(const Array& frames) {
  Array latents = frames;
  const float scaling = speechScalingFactor.astype(Dtype::Float32).item<float>();
  if (!std::isnan(scaling)) latents = latents / speechScalingFactor - speechBiasFactor;
  Array wave = tensor::flatten(acousticTokenizer->decoder->forward(latents)).astype(Dtype::Float32);
  if (wave.size() > 0) {
    const float peak = tensor::max(tensor::abs(wave)).item<float>();
    if (peak > 1.0f) wave = wave * Array(0.95f / peak);
  }
  tensor::eval(wave);
  return wave;
}

KugelAudioModel::Synthesis KugelAudioModel::synthesize(const std::string& text,
                                                       const GenerateParameters& parameters,
                                                       std::optional<int> diffusionSteps,
                                                       float guidanceScale) {
  configuration.validateSynthesisConfiguration();
  if (kestro::trimmingWhitespaceAndNewlines(text).empty())
    throw AudioGenerationError::invalidInput("text must be non-empty");
  const int budget = parameters.maxTokens.value_or(2048);
  const int steps = diffusionSteps.value_or(configuration.diffusion.ddpmNumInferenceSteps);
  if (!(budget > 0) || !std::isfinite(guidanceScale) || guidanceScale < 0 || !(steps > 0) ||
      steps > configuration.diffusion.ddpmNumSteps)
    throw AudioGenerationError::invalidInput(kBadSettings);
  if (parameters.seed) tensor::random::seed(*parameters.seed);

  const std::vector<int> prompt = encodePrompt(text);
  const int layers = configuration.decoder.hiddenLayers;
  KVCacheList conditional = freshCaches(layers);
  Array hidden = (*languageModel)(tokens(prompt), &conditional);
  tensor::eval(hidden);
  const bool guided = guidanceScale > 1.0f;
  KVCacheList unconditional;
  std::optional<Array> negative;
  if (guided) {
    unconditional = freshCaches(layers);
    negative = (*languageModel)(tokens({speechStartTokenID}), &unconditional);
    tensor::eval(*negative);
  }
  VibeVoiceDPMSolver schedule(configuration.diffusion.ddpmNumSteps,
                              configuration.diffusion.ddpmBetaSchedule,
                              configuration.diffusion.predictionType);
  schedule.setTimesteps(steps);
  KugelAudioSDESolver solver(std::move(schedule));

  Synthesis out;
  std::vector<Array> frames;
  for (int pass = 0; pass < budget; ++pass) {
    kestro::checkCancellation();
    const Array condition = lastPosition(hidden);
    const auto choice = chooseControlToken(controlLogits(condition), !frames.empty());
    out.decisions.push_back(choice.token);
    if (choice.token == speechDiffusionTokenID || choice.softEnd) {
      const std::optional<Array> negativeCondition =
          negative ? std::optional<Array>(lastPosition(*negative)) : std::nullopt;
      const Array frame = sampleLatent(condition, negativeCondition, solver, guidanceScale);
      const Array frame3 = tensor::reshape(frame, {1, 1, configuration.acousticVAEDim});
      frames.push_back(frame3);
      if (choice.softEnd) break;
      // The frame enters the language model in its own element type.
      const Array embedding =
          acousticConnector->forward(frame3.astype(languageModel->norm->weight.dtype()));
      hidden = languageModel->forwardEmbeddings(embedding, &conditional);
      tensor::eval(hidden);
      if (negative) {
        negative = languageModel->forwardEmbeddings(embedding, &unconditional);
        tensor::eval(*negative);
      }
      continue;
    }
    if (choice.token == speechStartTokenID) {
      hidden = (*languageModel)(tokens({speechStartTokenID}), &conditional);
      tensor::eval(hidden);
      continue;
    }
    break;
  }
  out.waveform = frames.empty() ? tensor::zeros({0}, Dtype::Float32)
                                : decodeLatents(tensor::concatenate(frames, 1));
  return out;
}

kestro::Async<Array> KugelAudioModel::refusingGenerate(const std::optional<Array>& refAudio,
                                                       const std::optional<std::string>& refText,
                                                       std::string text,
                                                       KugelAudioGenerationOptions options,
                                                       GenerateParameters parameters) {
  if (refAudio || refText) throw AudioGenerationError::invalidInput(kRefused);
  co_return synthesize(text, parameters, options.diffusionSteps, options.guidanceScale).waveform;
}

kestro::Async<Array> KugelAudioModel::generate(const std::string& text,
                                               const std::optional<std::string>&,
                                               const std::optional<Array>& refAudio,
                                               const std::optional<std::string>& refText,
                                               const std::optional<std::string>&,
                                               const GenerateParameters& parameters) {
  return refusingGenerate(refAudio, refText, text, generationOptions, parameters);
}

kestro::Async<Array> KugelAudioModel::generate(const std::string& text,
                                               const KugelAudioGenerationOptions& options,
                                               const GenerateParameters& parameters) {
  return refusingGenerate(std::nullopt, std::nullopt, text, options, parameters);
}

AudioGenerationStream KugelAudioModel::generateStream(const std::string& text,
                                                      const std::optional<std::string>&,
                                                      const std::optional<Array>& refAudio,
                                                      const std::optional<std::string>& refText,
                                                      const std::optional<std::string>&,
                                                      const GenerateParameters& parameters) {
  auto self = std::static_pointer_cast<KugelAudioModel>(shared_from_this());
  const KugelAudioGenerationOptions options = generationOptions;
  const bool refused = refAudio.has_value() || refText.has_value();
  return makeModelStream<KugelAudioModel>(
      self,
      [text, options, parameters, refused](
          std::shared_ptr<KugelAudioModel> model,
          const AudioGenerationStream::Continuation& out) -> kestro::Async<void> {
        if (refused) throw AudioGenerationError::invalidInput(kRefused);
        const Array wave =
            model->synthesize(text, parameters, options.diffusionSteps, options.guidanceScale)
                .waveform;
        out.yield(AudioGeneration::audio(wave));
        co_return;
      },
      AudioGenerationError::modelNotInitialized("KugelAudio model was released"), streamExecutor);
}

}  // namespace corvane
