#include "CorvaneTTS/Marvis/CSMModel.h"

#include <stdexcept>

#include "CorvaneCore/Generation/AudioGeneration.h"
#include "CorvaneCore/KVCache/KVCacheSimple.h"
#include "Tensor/Tensor.h"

namespace corvane {

using tensor::Array;
namespace nn = tensor::nn;

namespace {

CSMLlamaConfiguration backboneConfiguration(const CSMModelArgs& a) {
  return a.depthDecoderConfig ? createLlamaConfigurationForBackbone(a)
                              : createLlamaConfiguration(a.backboneFlavor);
}

CSMLlamaConfiguration decoderConfiguration(const CSMModelArgs& a) {
  return a.depthDecoderConfig ? createLlamaConfigurationForDecoder(*a.depthDecoderConfig)
                              : createLlamaConfiguration(a.decoderFlavor);
}

const CSMModelArgs& checked(const CSMModelArgs& a) {
  if (a.audioNumCodebooks <= 0 || a.audioVocabSize <= 0 || a.textVocabSize <= 0)
    throw std::invalid_argument(
        "CSM configuration: audio_num_codebooks, audio_vocab_size and text_vocab_size must be "
        "positive");
  if (static_cast<std::int64_t>(a.audioNumCodebooks) * a.audioVocabSize > (1 << 24))
    throw std::invalid_argument("CSM configuration: audio_num_codebooks × audio_vocab_size is "
                                "too large");
  return a;
}

Array zerosLater(const tensor::Shape& shape) {
  return Array::deferred(shape, tensor::Dtype::Float32, [shape] { return tensor::zeros(shape); });
}

// The id range of one table, read before the lookup.
void checkIds(const Array& ids, int rows, const char* what) {
  if (ids.size() == 0) return;
  const int lo = tensor::min(ids).item<int>(), hi = tensor::max(ids).item<int>();
  if (lo < 0 || hi >= rows)
    throw AudioGenerationError::invalidInput(std::string(what) + " " +
                                             std::to_string(lo < 0 ? lo : hi) +
                                             " is outside [0, " + std::to_string(rows) + ")");
}

Array lastPosition(const Array& h) {
  const int B = h.shape(0), T = h.shape(1), D = h.shape(2);
  return tensor::reshape(tensor::slice(h, {0, T - 1, 0}, {B, T, D}), {B, D});
}

}  // namespace

Array csmArange(int n) { return tensor::arange(0, std::max(n, 0)); }

CSMModel::CSMModel(const CSMModelArgs& config)
    : args(checked(config)),
      backbone(backboneConfiguration(config)),
      decoder(decoderConfiguration(config)),
      text_embeddings(config.textVocabSize, backboneConfiguration(config).hiddenSize),
      audio_embeddings(config.audioVocabSize * config.audioNumCodebooks,
                       backboneConfiguration(config).hiddenSize),
      projection(backboneConfiguration(config).hiddenSize, decoderConfiguration(config).hiddenSize,
                 nn::Linear::Bias::No),
      codebook0_head(backboneConfiguration(config).hiddenSize, config.audioVocabSize,
                     nn::Linear::Bias::No),
      audio_head(zerosLater({std::max(config.audioNumCodebooks - 1, 0),
                             decoderConfiguration(config).hiddenSize, config.audioVocabSize})) {
  register_module("backbone", backbone);
  register_module("decoder", decoder);
  register_module("text_embeddings", text_embeddings);
  register_module("audio_embeddings", audio_embeddings);
  register_module("projection", projection);
  register_module("codebook0_head", codebook0_head);
  register_parameter("audio_head", audio_head);
}

void CSMModel::resetCaches() {
  KVCacheList b, d;
  for (std::size_t i = 0; i < backbone->layers.size(); ++i)
    b.push_back(std::make_shared<KVCacheSimple>());
  for (std::size_t i = 0; i < decoder->layers.size(); ++i)
    d.push_back(std::make_shared<KVCacheSimple>());
  backboneCache = std::move(b);
  decoderCache = std::move(d);
  cachesEnabled = true;
}

Array CSMModel::embedTokens(const Array& tokens) {
  const int K = args.audioNumCodebooks, V = args.audioVocabSize;
  if (tokens.ndim() != 3 || tokens.shape(2) < 1 || tokens.shape(2) > K + 1)
    throw AudioGenerationError::invalidInput("CSM tokens must be [B, T, C] with 1 <= C <= " +
                                             std::to_string(K + 1));
  const int B = tokens.shape(0), T = tokens.shape(1), C = tokens.shape(2), k = C - 1;
  const Array ids = tokens.astype(tensor::Dtype::Int32);
  const Array text = tensor::reshape(tensor::slice(ids, {0, 0, k}, {B, T, C}), {B, T});
  checkIds(text, args.textVocabSize, "Text token");
  const Array textEmbedding = tensor::expand_dims(text_embeddings(text), 2);
  if (k == 0) return textEmbedding;
  const Array audio = tensor::slice(ids, {0, 0, 0}, {B, T, k});
  checkIds(audio, V, "Audio code");
  const Array offsets = tensor::reshape(csmArange(k) * Array(V), {1, 1, k});
  const int D = textEmbedding.shape(-1);
  const Array audioEmbedding =
      tensor::reshape(audio_embeddings(tensor::reshape(audio + offsets, {-1})), {B, T, k, D});
  return tensor::concatenate({audioEmbedding, textEmbedding.astype(audioEmbedding.dtype())}, 2);
}

Array CSMModel::generateFrame(std::optional<int> maxCodebooks, const Array& tokens,
                              const Array& tokenMask, const Array&,
                              const std::function<Array(const Array&)>& sampler) {
  if (!cachesEnabled)
    throw std::logic_error("CSMModel.generateFrame needs resetCaches() first");
  if (tokenMask.shape() != tokens.shape())
    throw AudioGenerationError::invalidInput("CSM tokens and mask must have the same shape");
  if (tokens.ndim() == 3 && tokens.shape(1) < 1)
    throw AudioGenerationError::invalidInput("CSM tokens need at least one position");
  const int K = args.audioNumCodebooks, V = args.audioVocabSize;
  const Array embeddings = embedTokens(tokens);
  const Array mask = tensor::expand_dims(tokenMask.astype(embeddings.dtype()), -1);
  Array h = tensor::sum(embeddings * mask, 2);
  h = (*backbone)(h, &*backboneCache);
  const Array lastH = lastPosition(h);
  const auto draw = [&](const Array& logits) {
    return tensor::reshape(sampler(logits).astype(tensor::Dtype::Int32), {logits.shape(0), 1});
  };
  const Array sample0 = draw(codebook0_head(lastH));
  const Array embed0 = audio_embeddings(sample0);
  Array current = tensor::concatenate({tensor::expand_dims(lastH, 1), embed0.astype(lastH.dtype())}, 1);
  Array samples = sample0;
  KVCacheList fresh;
  for (std::size_t i = 0; i < decoder->layers.size(); ++i)
    fresh.push_back(std::make_shared<KVCacheSimple>());
  decoderCache = std::move(fresh);
  const int n = maxCodebooks ? std::min(*maxCodebooks, K) : K;
  if (n < 2) return samples;
  for (int i = 1; i < n; ++i) {
    const Array d = (*decoder)(projection(current), &*decoderCache);
    const Array dLast = lastPosition(d);
    const Array head = audio_head.ndim() == 3 ? tensor::take(audio_head, i - 1, 0) : audio_head;
    const Array logits = tensor::matmul(dLast, head.astype(dLast.dtype()));
    const Array sample = draw(logits);
    current = audio_embeddings(sample + Array(i * V)).astype(lastH.dtype());
    samples = tensor::concatenate({samples, sample}, 1);
  }
  return samples;
}

}  // namespace corvane
