#include "CorvaneTTS/IndexTTS/IndexTTSCore.h"

#include <algorithm>
#include <cmath>

#include "CorvaneCore/KVCache/AttentionMask.h"
#include "CorvaneCore/KVCache/CachedAttention.h"
#include "CorvaneCore/KVCache/KVCacheSimple.h"

namespace corvane {

namespace nn = tensor::nn;
using tensor::Array;

namespace {

std::shared_ptr<nn::LayerNorm> coreLayerNorm(int width) {
  return nn::make<nn::LayerNorm>(width, 1e-5f);
}

Array ids(const std::vector<int>& values) {
  return Array(std::vector<std::int32_t>(values.begin(), values.end()),
               {1, static_cast<int>(values.size())});
}

const IndexTTSConfig& checked(const IndexTTSConfig& config) {
  config.checkSizes();
  return config;
}

}  // namespace

std::string indexTTSShapeText(const tensor::Shape& shape) {
  std::string s = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) s += (i ? ", " : "") + std::to_string(shape[i]);
  return s + "]";
}

IndexTTSLearnedPositionEncoding::IndexTTSLearnedPositionEncoding(int rows, int width)
    : emb(nn::make<nn::Embedding>(rows, width)) {
  register_module("emb", emb);
}

Array IndexTTSLearnedPositionEncoding::operator()(int n, int offset) {
  return tensor::expand_dims(
      (*emb)(tensor::arange(offset, offset + n).astype(tensor::Dtype::Int32)), 0);
}

IndexTTSGPT2Attention::IndexTTSGPT2Attention(int width, int heads)
    : embedDim(width),
      numHeads(heads),
      headDim(width / heads),
      scale(std::pow(static_cast<float>(width / heads), -0.5f)),
      cAttn(nn::make<nn::Linear>(width, 3 * width)),
      cProj(nn::make<nn::Linear>(width, width)) {
  register_module("c_attn", cAttn);
  register_module("c_proj", cProj);
}

Array IndexTTSGPT2Attention::operator()(const Array& x, const AttentionMaskMode& mask,
                                        KVCache* cache) {
  const int B = x.shape(0), L = x.shape(1);
  const auto qkv = tensor::split(cAttn(x), 3, -1);
  const auto heads = [&](const Array& a) {
    return tensor::transpose(tensor::reshape(a, {B, L, numHeads, headDim}), {0, 2, 1, 3});
  };
  const Array out =
      attentionWithCacheUpdate(heads(qkv[0]), heads(qkv[1]), heads(qkv[2]), cache, scale, mask);
  return cProj(tensor::reshape(tensor::transpose(out, {0, 2, 1, 3}), {B, L, embedDim}));
}

IndexTTSGPT2MLP::IndexTTSGPT2MLP(int width)
    : cFc(nn::make<nn::Linear>(width, 4 * width)), cProj(nn::make<nn::Linear>(4 * width, width)) {
  register_module("c_fc", cFc);
  register_module("c_proj", cProj);
}

Array IndexTTSGPT2MLP::operator()(const Array& x) {
  return cProj(nn::gelu_approx(cFc(x)));
}

IndexTTSGPT2Block::IndexTTSGPT2Block(int width, int heads)
    : ln1(coreLayerNorm(width)),
      ln2(coreLayerNorm(width)),
      attention(nn::make<IndexTTSGPT2Attention>(width, heads)),
      mlp(nn::make<IndexTTSGPT2MLP>(width)) {
  register_module("ln_1", ln1);
  register_module("attn", attention);
  register_module("ln_2", ln2);
  register_module("mlp", mlp);
}

Array IndexTTSGPT2Block::operator()(const Array& x, const AttentionMaskMode& mask, KVCache* cache) {
  const Array h = x + attention(ln1(x), mask, cache);
  return h + mlp(ln2(h));
}

IndexTTSGPT2Model::IndexTTSGPT2Model(int width, int heads, int layers) : lnF(coreLayerNorm(width)) {
  for (int i = 0; i < layers; ++i) h.push_back(nn::make<IndexTTSGPT2Block>(width, heads));
  register_module("h", h);
  register_module("ln_f", lnF);
}

Array IndexTTSGPT2Model::operator()(const Array& x, const AttentionMaskMode& mask,
                                    const std::vector<std::shared_ptr<KVCache>>* caches) {
  Array y = x;
  for (std::size_t i = 0; i < h.size(); ++i)
    y = h[i](y, mask, caches ? (*caches)[i].get() : nullptr);
  return lnF(y);
}

IndexTTSCore::IndexTTSCore(const IndexTTSConfig& configIn) : config(checked(configIn)) {
  const auto& g = config.gpt;
  const int D = g.modelDim;
  textEmbedding = nn::make<nn::Embedding>(g.numberTextTokens + 1, D);
  melEmbedding = nn::make<nn::Embedding>(g.numberMelCodes, D);
  melPositionEmbedding =
      nn::make<IndexTTSLearnedPositionEncoding>(g.maxMelTokens + g.maxConditioningInputs + 2, D);
  textPositionEmbedding = nn::make<IndexTTSLearnedPositionEncoding>(g.maxTextTokens + 2, D);
  textHead = nn::make<nn::Linear>(D, g.numberTextTokens + 1);
  melHead = nn::make<nn::Linear>(D, g.numberMelCodes);
  conditioningEncoder = nn::make<IndexTTSConformerEncoder>(g.conditionModule);
  perceiverEncoder = nn::make<IndexTTSPerceiverResampler>(
      g.conditionNumLatent, D, g.conditionModule.outputSize, g.conditionModule.attentionHeads,
      g.conditionModule.perceiverMult);
  gpt = nn::make<IndexTTSGPT2Model>(D, g.heads, g.layers);
  finalNorm = coreLayerNorm(D);
  register_module("text_embedding", textEmbedding);
  register_module("mel_embedding", melEmbedding);
  register_module("mel_pos_embedding", melPositionEmbedding);
  register_module("text_pos_embedding", textPositionEmbedding);
  register_module("text_head", textHead);
  register_module("mel_head", melHead);
  register_module("conditioning_encoder", conditioningEncoder);
  register_module("perceiver_encoder", perceiverEncoder);
  register_module("gpt", gpt);
  register_module("final_norm", finalNorm);
}

Array IndexTTSCore::getConditioning(const Array& referenceFeatures) {
  return perceiverEncoder((*conditioningEncoder)(referenceFeatures));
}

IndexTTSPreparedEmbedding IndexTTSCore::prepareInputEmbedding(const std::vector<int>& textTokenIDs,
                                                              const Array& latents) {
  const auto& g = config.gpt;
  const int D = g.modelDim;
  if (latents.ndim() != 3 || latents.shape(2) != D)
    throw IndexTTSError::invalidInput("conditioningLatents must have shape [batch, tokens, " +
                                      std::to_string(D) + "]");
  if (latents.shape(0) != 1)
    throw IndexTTSError::invalidInput(
        "IndexTTS prepares one prompt at a time; conditioningLatents batch is " +
        std::to_string(latents.shape(0)) + ".");
  std::vector<int> sequence{g.startTextToken};
  for (const int id : textTokenIDs) sequence.push_back(std::clamp(id, 0, g.numberTextTokens));
  sequence.push_back(g.stopTextToken);
  const int T = static_cast<int>(sequence.size());
  if (static_cast<std::int64_t>(T) > static_cast<std::int64_t>(g.maxTextTokens) + 2)
    throw IndexTTSError::invalidInput("Text token count " + std::to_string(T) +
                                      " exceeds max_text_tokens + 2.");
  const Array text = (*textEmbedding)(ids(sequence)) + textPositionEmbedding(T, 0);
  const Array mel = (*melEmbedding)(ids({g.startMelToken})) + melPositionEmbedding(1, 0);
  IndexTTSPreparedEmbedding out;
  out.embeddings = tensor::concatenate({latents.astype(text.dtype()), text, mel}, 1);
  out.textTokenCount = T + 1;
  out.conditioningTokenCount = latents.shape(1);
  return out;
}

IndexTTSPreparedEmbedding IndexTTSCore::prepareInputEmbeddingFromFeatures(
    const std::vector<int>& textTokenIDs, const Array& referenceFeatures) {
  return prepareInputEmbedding(textTokenIDs, getConditioning(referenceFeatures));
}

Array IndexTTSCore::hidden(const Array& x, const AttentionMaskMode& mask,
                           const std::vector<std::shared_ptr<KVCache>>* caches) {
  return finalNorm(gpt(x, mask, caches));
}

Array IndexTTSCore::logits(const Array& inputEmbeddings) {
  return melHead(hidden(inputEmbeddings,
                        createAttentionMask(inputEmbeddings, nullptr, std::nullopt, false),
                        nullptr));
}

std::optional<TopPSampler> IndexTTSCore::makeSampler(float temperature, float topP, int topK,
                                                     float minP) {
  if (!(temperature > 0)) return std::nullopt;
  return TopPSampler(temperature, topP, topK, minP, std::nullopt);
}

int IndexTTSCore::maxTokenLimit() const {
  return config.gpt.maxMelTokens + config.gpt.maxConditioningInputs;
}

IndexTTSMelGeneration IndexTTSCore::generateMelTokens(const std::vector<int>& textTokenIDs,
                                                      const Array& latents, int maxTokens,
                                                      float temperature, float topP, int topK,
                                                      float minP) {
  const auto& g = config.gpt;
  IndexTTSMelGeneration out;
  if (maxTokens < 1) {
    out.latentStates = tensor::zeros({1, 0, g.modelDim});
    return out;
  }
  maxTokens = std::min(maxTokens, maxTokenLimit());
  const IndexTTSPreparedEmbedding prepared = prepareInputEmbedding(textTokenIDs, latents);
  std::vector<std::shared_ptr<KVCache>> caches;
  for (int i = 0; i < g.layers; ++i) caches.push_back(std::make_shared<KVCacheSimple>());
  const std::optional<TopPSampler> sampler = makeSampler(temperature, topP, topK, minP);

  Array h = prepared.embeddings;
  std::vector<Array> states;
  for (int i = 0; i < maxTokens; ++i) {
    const AttentionMaskMode mask =
        createAttentionMask(h, caches.front().get(), std::nullopt, false);
    const Array y = hidden(h, mask, &caches);
    const int L = y.shape(1);
    const Array last = tensor::slice(y, {0, L - 1, 0}, {1, L, g.modelDim});
    states.push_back(last);
    const Array stepLogits = melHead(last);
    const Array chosen =
        sampler ? sampler->sample(tensor::squeeze(stepLogits, 1)) : tensor::argmax(stepLogits, -1);
    const int code =
        tensor::reshape(chosen, {-1}).astype(tensor::Dtype::Int32).item<std::int32_t>();
    if (code == g.stopMelToken) break;
    out.tokenIDs.push_back(code);
    h = (*melEmbedding)(ids({code})) + melPositionEmbedding(1, i + 2);
  }
  out.latentStates =
      states.empty() ? tensor::zeros({1, 0, g.modelDim}) : tensor::concatenate(states, 1);
  return out;
}

}  // namespace corvane
