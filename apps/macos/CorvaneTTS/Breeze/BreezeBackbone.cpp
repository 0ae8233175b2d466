#include "CorvaneTTS/Breeze/BreezeBackbone.h"

#include <cmath>
#include <stdexcept>

#include "CorvaneCore/Generation/AudioGeneration.h"
#include "CorvaneCore/KVCache/AttentionMask.h"
#include "CorvaneCore/KVCache/KVCacheSimple.h"
#include "Tensor/NN/Activations.h"
#include "Tensor/Tensor.h"

namespace corvane {

using tensor::Array;
namespace nn = tensor::nn;
namespace fast = tensor::fast;

Qwen3Configuration breezeBackboneQwen3Configuration(const BreezeBackboneConfig& b) {
  Qwen3Configuration q(b.hiddenSize, b.numHiddenLayers, b.intermediateSize, b.numAttentionHeads,
                       b.numKeyValueHeads, b.headDim, b.vocabSize, b.rmsNormEps, b.ropeTheta,
                       b.ropeScaling, false, 24000, 151645, b.maxPositionEmbeddings);
  return q;
}

BreezeAudioEmbedding::BreezeAudioEmbedding(int K, int V, int embeddingSize, int hiddenSize)
    : numCodebooks(K), vocabSize(V), embedAudioTokens(K * V, embeddingSize) {
  if (embeddingSize != hiddenSize)
    audioEmbedsProjector = nn::make<nn::Linear>(embeddingSize, hiddenSize, nn::Linear::Bias::No);
  register_module("embed_audio_tokens", embedAudioTokens);
  register_module("audio_embeds_projector", audioEmbedsProjector);
}

Array BreezeAudioEmbedding::operator()(const Array& codes, bool checkRange) {
  if (codes.ndim() != 3 || codes.shape(2) != numCodebooks)
    throw AudioGenerationError::invalidInput("Breeze audio codes must be [B, T, " +
                                             std::to_string(numCodebooks) + "]");
  if (checkRange && codes.size() > 0) {
    const int lo = tensor::min(codes).item<int>(), hi = tensor::max(codes).item<int>();
    if (lo < 0 || hi >= vocabSize)
      throw AudioGenerationError::invalidInput(
          "Breeze audio codes must lie in [0, " + std::to_string(vocabSize) + "), found " +
          std::to_string(lo < 0 ? lo : hi));
  }
  const Array offsets =
      tensor::reshape(tensor::arange(numCodebooks) * Array(vocabSize), {1, 1, numCodebooks});
  Array e = embedAudioTokens(codes.astype(tensor::Dtype::Int32) + offsets);
  if (audioEmbedsProjector) e = audioEmbedsProjector(e);
  return tensor::sum(e, -2);
}

BreezeBackbone::BreezeBackbone(const BreezeTTSConfig& c)
    : embedTokens(c.audioNumCodebooks, c.audioVocabSize, c.audioEmbedSize,
                  c.backboneConfig.hiddenSize),
      norm(c.backboneConfig.hiddenSize, c.backboneConfig.rmsNormEps) {
  const Qwen3Configuration q = breezeBackboneQwen3Configuration(c.backboneConfig);
  for (int i = 0; i < q.hiddenLayers; ++i) layers.emplace_back(q);
  register_module("embed_tokens", embedTokens);
  register_module("layers", layers);
  register_module("norm", norm);
}

Array BreezeBackbone::operator()(const std::optional<Array>& codes,
                                 const std::optional<Array>& inputsEmbeds, KVCacheList* cache) {
  if (codes.has_value() == inputsEmbeds.has_value())
    throw std::invalid_argument("The Breeze backbone takes exactly one of codes and embeddings");
  if (cache && cache->size() < layers.size())
    throw std::invalid_argument("The Breeze backbone needs one cache per layer (" +
                                std::to_string(layers.size()) + "), got " +
                                std::to_string(cache->size()));
  Array h = codes ? (*embedTokens)(*codes) : *inputsEmbeds;
  const KVCache* first = cache && !cache->empty() ? cache->front().get() : nullptr;
  const AttentionMaskMode mask = createAttentionMask(h, first, std::nullopt, false);
  for (std::size_t i = 0; i < layers.size(); ++i)
    h = layers[i](h, mask, cache ? cache->at(i).get() : nullptr);
  return norm(h);
}

KVCacheList BreezeBackbone::makeCache() const {
  KVCacheList caches;
  for (std::size_t i = 0; i < layers.size(); ++i)
    caches.push_back(std::make_shared<KVCacheSimple>());
  return caches;
}

BreezeDepthAttention::BreezeDepthAttention(const BreezeDepthDecoderConfig& c)
    : config(c),
      scale(std::pow(static_cast<float>(c.headDim), -0.5f)),
      rope(c.headDim, false, c.ropeTheta, 1.0f),
      query(c.hiddenSize, c.numAttentionHeads * c.headDim, nn::Linear::Bias::No),
      key(c.hiddenSize, c.numKeyValueHeads * c.headDim, nn::Linear::Bias::No),
      value(c.hiddenSize, c.numKeyValueHeads * c.headDim, nn::Linear::Bias::No),
      output(c.numAttentionHeads * c.headDim, c.hiddenSize, nn::Linear::Bias::No) {
  register_module("q_proj", query);
  register_module("k_proj", key);
  register_module("v_proj", value);
  register_module("o_proj", output);
}

Array BreezeDepthAttention::operator()(const Array& x) {
  const int B = x.shape(0), L = x.shape(1), D = config.headDim;
  const auto heads = [&](const Array& a, int n) {
    return tensor::transpose(tensor::reshape(a, {B, L, n, D}), {0, 2, 1, 3});
  };
  const Array q = rope(heads(query(x), config.numAttentionHeads));
  const Array k = rope(heads(key(x), config.numKeyValueHeads));
  const Array v = heads(value(x), config.numKeyValueHeads);
  const Array o = fast::scaled_dot_product_attention(q, k, v, scale, fast::AttentionMask::causal());
  return output(tensor::reshape(tensor::transpose(o, {0, 2, 1, 3}),
                                {B, L, config.numAttentionHeads * D}));
}

BreezeDepthMLP::BreezeDepthMLP(int hidden, int intermediate)
    : gate(hidden, intermediate, nn::Linear::Bias::No),
      up(hidden, intermediate, nn::Linear::Bias::No),
      down(intermediate, hidden, nn::Linear::Bias::No) {
  register_module("gate_proj", gate);
  register_module("up_proj", up);
  register_module("down_proj", down);
}

Array BreezeDepthMLP::operator()(const Array& x) { return down(nn::silu(gate(x)) * up(x)); }

BreezeDepthLayer::BreezeDepthLayer(const BreezeDepthDecoderConfig& c)
    : attention(c),
      mlp(c.hiddenSize, c.intermediateSize),
      inputNorm(c.hiddenSize, c.rmsNormEps),
      postAttentionNorm(c.hiddenSize, c.rmsNormEps) {
  register_module("self_attn", attention);
  register_module("mlp", mlp);
  register_module("input_layernorm", inputNorm);
  register_module("post_attention_layernorm", postAttentionNorm);
}

Array BreezeDepthLayer::operator()(const Array& x) {
  const Array h = x + attention(inputNorm(x));
  return h + mlp(postAttentionNorm(h));
}

BreezeDepthModel::BreezeDepthModel(const BreezeDepthDecoderConfig& c)
    : config(c),
      embedTokens(c.vocabSize * c.numCodebooks, c.audioEmbedSize),
      inputProjector(c.audioEmbedSize, c.hiddenSize, nn::Linear::Bias::No),
      norm(c.hiddenSize, c.rmsNormEps) {
  if (c.numHiddenLayers < 0)
    throw std::invalid_argument("Breeze depth decoder: num_hidden_layers must not be negative");
  if (c.backboneHiddenSize != c.audioEmbedSize)
    backboneProjector =
        nn::make<nn::Linear>(c.backboneHiddenSize, c.audioEmbedSize, nn::Linear::Bias::No);
  for (int i = 0; i < c.numHiddenLayers; ++i) layers.emplace_back(c);
  register_module("embed_tokens", embedTokens);
  register_module("backbone_hidden_state_projector", backboneProjector);
  register_module("inputs_embeds_projector", inputProjector);
  register_module("layers", layers);
  register_module("norm", norm);
}

Array BreezeDepthModel::operator()(const Array& ids, const Array& state) {
  if (ids.ndim() != 2 || state.ndim() != 2 || ids.shape(0) != state.shape(0))
    throw std::invalid_argument("Breeze depth decoder: ids [B, L] and a state [B, H] expected");
  const int B = ids.shape(0), L = ids.shape(1);
  if (L < 1 || L > config.numCodebooks)
    throw std::invalid_argument("Breeze depth decoder: " + std::to_string(L) +
                                " positions for " + std::to_string(config.numCodebooks) +
                                " codebooks");
  const Array codebook = tensor::maximum(tensor::arange(L) - Array(1), Array(0));
  const Array offsets = tensor::reshape(codebook * Array(config.vocabSize), {1, L});
  const Array e = embedTokens(ids.astype(tensor::Dtype::Int32) + offsets);
  Array s = backboneProjector ? backboneProjector(state) : state;
  s = tensor::reshape(s.astype(e.dtype()), {B, 1, config.audioEmbedSize});
  Array h = L > 1 ? tensor::concatenate({s, tensor::slice(e, {0, 1, 0},
                                                          {B, L, config.audioEmbedSize})},
                                        1)
                  : s;
  h = inputProjector(h);
  for (auto& layer : layers) h = (*layer)(h);
  return norm(h);
}

BreezeCodebooksHead::BreezeCodebooksHead(int numHeads, int hiddenSize, int vocabularySize)
    : weight(Array::deferred({numHeads, hiddenSize, vocabularySize}, tensor::Dtype::Float32,
                             [=] { return tensor::zeros({numHeads, hiddenSize, vocabularySize}); })) {
  register_parameter("weight", weight);
}

BreezeDepthDecoder::BreezeDepthDecoder(const BreezeDepthDecoderConfig& c)
    : model(c), codebooksHead(c.numCodebooks - 1, c.hiddenSize, c.vocabSize) {
  register_module("model", model);
  register_module("codebooks_head", codebooksHead);
}

Array BreezeDepthDecoder::operator()(const Array& ids, const Array& state) {
  const int L = ids.ndim() == 2 ? ids.shape(1) : 0;
  if (L < 2 || L > model->config.numCodebooks)
    throw std::invalid_argument("Breeze depth decoder: " + std::to_string(L) +
                                " depth ids; 2 to " +
                                std::to_string(model->config.numCodebooks) + " expected");
  const Array h = model(ids, state);
  const int B = h.shape(0), H = h.shape(2);
  const Array last = tensor::reshape(tensor::slice(h, {0, L - 1, 0}, {B, L, H}), {B, H});
  const Array head = tensor::take(codebooksHead->weight, L - 2, 0);
  return tensor::matmul(last, head.astype(last.dtype()));
}

}  // namespace corvane
