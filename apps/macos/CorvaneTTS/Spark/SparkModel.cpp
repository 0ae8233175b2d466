#include "CorvaneTTS/Spark/SparkModel.h"

#include <algorithm>

#include "CorvaneCore/Generation/LogitProcessors.h"
#include "Platform/Foundation/Async.h"
#include "Platform/Foundation/Text.h"
#include "Tensor/Runtime.h"
#include "Tensor/Tensor.h"

namespace corvane {

using tensor::Array;
using tensor::Dtype;

namespace {

// Ids read out of generated text, refused when their codebook has no such entry: the text can
// name any number, and an id past the table would otherwise fail inside the codec.
Array codebookIds(const std::vector<std::int64_t>& ids, int codebookSize, const char* kind) {
  std::vector<std::int32_t> narrow;
  narrow.reserve(ids.size());
  for (const std::int64_t id : ids) {
    if (id < 0 || id >= codebookSize) throw SparkTTSError::tokenOutOfRange(kind, id);
    narrow.push_back(static_cast<std::int32_t>(id));
  }
  return Array(narrow, {1, static_cast<int>(narrow.size())}, Dtype::Int32);
}

// The prompt pass with the head over its last position only: the rest are never read, and
// with a clone's prompt of several hundred positions the head over all of them costs about as
// much as the layers.
Array promptLogits(Qwen2Model& backbone, const Array& tokens, KVCacheList& caches) {
  Array hidden = (*backbone.model)(tokens, &caches);
  const int L = hidden.shape(1);
  hidden = tensor::slice(hidden, {0, L - 1, 0}, {hidden.shape(0), L, hidden.shape(2)});
  return backbone.lm_head ? (*backbone.lm_head)(hidden)
                          : backbone.model->projectToVocabulary(hidden);
}

}  // namespace

SparkModel::SparkModel(std::shared_ptr<Qwen2Model> backbone_,
                       std::shared_ptr<SparkBiCodec> bicodec_,
                       std::shared_ptr<kestro::PretrainedTokenizer> tokenizer_,
                       std::filesystem::path modelDir_, int sampleRate, SparkWav2Vec2Sizes sizes)
    : backbone(std::move(backbone_)),
      bicodec(std::move(bicodec_)),
      tokenizer(std::move(tokenizer_)),
      modelDir(std::move(modelDir_)),
      sampleRate_(sampleRate),
      wav2vec2Sizes_(std::move(sizes)) {}

GenerateParameters SparkModel::defaultGenerationParameters() const {
  GenerateParameters p;
  p.maxTokens = kDefaultMaxTokens;
  p.temperature = 0.8f;
  p.topP = 0.95f;
  p.topK = 0;
  p.minP = 0;
  p.repetitionPenalty = 1.3f;
  p.repetitionContextSize = 20;
  p.presencePenalty.reset();
  p.presenceContextSize = 20;
  p.frequencyPenalty.reset();
  p.frequencyContextSize = 20;
  p.kvGroupSize = 64;
  p.quantizedKVStart = 0;
  return p;
}

Array SparkModel::synthesize(const std::string& text, const std::optional<std::string>& voice,
                             const std::optional<Array>& refAudio,
                             const std::optional<std::string>& refText,
                             const GenerateParameters& parameters) {
  if (parameters.maxTokens && *parameters.maxTokens < 0)
    throw AudioGenerationError::invalidInput("Spark maxTokens must not be negative, not " +
                                             std::to_string(*parameters.maxTokens));
  std::optional<SparkReferenceTokens> reference;
  std::string prompt;
  if (refAudio) {
    reference = referenceTokens(*refAudio, refText);
    prompt = voiceClonePrompt(text, refText, reference->globalTokens, reference->semanticTokens);
  } else {
    const SparkGender gender =
        kestro::lowercased(voice.value_or("")) == "male" ? SparkGender::male : SparkGender::female;
    prompt = controllablePrompt(text, gender, SparkLevel::moderate, SparkLevel::moderate);
  }

  const std::vector<int> ids = tokenizer->encode(prompt);
  const std::vector<std::int32_t> ids32(ids.begin(), ids.end());
  const int n = static_cast<int>(ids32.size());
  KVCacheList caches = backbone->newCache(parameters);
  const auto sample = samplerFactory ? samplerFactory(parameters) : sampler(parameters);
  const auto penalties = processor(parameters);
  if (penalties) penalties->loadPrompt(Array(ids32, {n}, Dtype::Int32));

  Array logits = promptLogits(*backbone, Array(ids32, {1, n}, Dtype::Int32), caches);
  const int limit = parameters.maxTokens.value_or(kDefaultMaxTokens);
  std::vector<int> generated;
  for (int step = 0; step < limit; ++step) {
    kestro::checkCancellation();
    const int L = logits.shape(1), V = logits.shape(2);
    Array last = tensor::squeeze(tensor::slice(logits, {0, L - 1, 0}, {logits.shape(0), L, V}), 1);
    if (penalties) last = penalties->adjust(last);
    const Array token = sample->sample(last);
    const int t = tensor::astype(token, Dtype::Int32).item<int>();
    if (t == kStopTokens[0] || t == kStopTokens[1]) break;
    if (penalties) penalties->recordSample(token);
    logits = (*backbone)(Array(std::vector<std::int32_t>{t}, {1, 1}, Dtype::Int32), &caches);
    tensor::eval(logits);
    generated.push_back(t);
    if (step % 50 == 0) tensor::clear_cache();
  }
  tensor::clear_cache();

  const std::string output = tokenizer->decode(generated, kestro::SpecialTokens::keep);
  const std::vector<std::int64_t> semantic = extractTokenIds(output, "semantic");
  std::vector<std::int64_t> global;
  if (reference) {
    global = reference->globalTokens;
  } else {
    global = extractTokenIds(output, "global");
    // The codec reads exactly tokenNum global ids: more are cut, fewer cannot be decoded.
    if (global.size() > static_cast<std::size_t>(bicodec->tokenNum))
      global.resize(static_cast<std::size_t>(bicodec->tokenNum));
    else if (global.size() < static_cast<std::size_t>(bicodec->tokenNum))
      global.clear();
  }
  if (semantic.empty() || global.empty()) throw SparkTTSError::noAudioTokens();

  const Array semanticIds = codebookIds(semantic, bicodec->codebookSize, "semantic");
  const Array globalIds = codebookIds(global, bicodec->globalCodebookSize, "global");
  Array waveform = bicodec->detokenize(semanticIds, globalIds);
  tensor::eval(waveform);
  tensor::clear_cache();
  return waveform;
}

kestro::Async<Array> SparkModel::generate(const std::string& text,
                                          const std::optional<std::string>& voice,
                                          const std::optional<Array>& refAudio,
                                          const std::optional<std::string>& refText,
                                          const std::optional<std::string>&,
                                          const GenerateParameters& parameters) {
  co_return synthesize(text, voice, refAudio, refText, parameters);
}

AudioGenerationStream SparkModel::generateStream(const std::string& text,
                                                 const std::optional<std::string>& voice,
                                                 const std::optional<Array>& refAudio,
                                                 const std::optional<std::string>& refText,
                                                 const std::optional<std::string>& language,
                                                 const GenerateParameters& parameters) {
  return generateStream(text, voice, refAudio, refText, language, parameters, 0.0);
}

AudioGenerationStream SparkModel::generateStream(const std::string& text,
                                                 const std::optional<std::string>& voice,
                                                 const std::optional<Array>& refAudio,
                                                 const std::optional<std::string>& refText,
                                                 const std::optional<std::string>&,
                                                 const GenerateParameters& parameters, double) {
  return makeModelStream<SparkModel>(
      std::static_pointer_cast<SparkModel>(shared_from_this()),
      [text, voice, refAudio, refText, parameters](
          std::shared_ptr<SparkModel> model,
          const AudioGenerationStream::Continuation& out) -> kestro::Async<void> {
        out.yield(
            AudioGeneration::audio(model->synthesize(text, voice, refAudio, refText, parameters)));
        co_return;
      },
      std::nullopt, streamExecutor);
}

}  // namespace corvane
