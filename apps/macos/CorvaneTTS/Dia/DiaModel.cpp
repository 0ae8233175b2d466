#include "CorvaneTTS/Dia/DiaModel.h"

#include <cmath>
#include <numeric>
#include <stdexcept>

#include "Tensor/Fast.h"
#include "Tensor/NN/Activations.h"
#include "Tensor/Tensor.h"

namespace corvane {

using tensor::Array;
using tensor::Dtype;
namespace nn = tensor::nn;

namespace {

const DiaConfig& validated(const DiaConfig& c) {
  c.validate();
  return c;
}

int product(const std::vector<int>& v) {
  return std::accumulate(v.begin(), v.end(), 1, std::multiplies<int>());
}

}  // namespace

DiaDenseGeneral::DiaDenseGeneral(std::vector<int> inShapes, std::vector<int> outFeatures,
                                 std::vector<int> axis)
    : axis(std::move(axis)), inShapes_(std::move(inShapes)), outFeatures_(std::move(outFeatures)) {
  tensor::Shape shape(inShapes_.begin(), inShapes_.end());
  shape.insert(shape.end(), outFeatures_.begin(), outFeatures_.end());
  weight = tensor::zeros(shape, Dtype::Float32);
  register_parameter("weight", weight);
}

Array DiaDenseGeneral::operator()(const Array& x) {
  const int rank = x.ndim();
  std::vector<int> contracted;
  for (int a : axis) contracted.push_back(a < 0 ? a + rank : a);
  std::vector<int> order, kept;
  tensor::Shape keptShape;
  for (int a = 0; a < rank; ++a)
    if (std::find(contracted.begin(), contracted.end(), a) == contracted.end()) {
      order.push_back(a);
      keptShape.push_back(x.shape(a));
    }
  order.insert(order.end(), contracted.begin(), contracted.end());
  const int in = product(inShapes_), out = product(outFeatures_);
  Array moved = tensor::transpose(x, order);
  const int rows = static_cast<int>(x.size() / std::max<std::size_t>(in, 1));
  const Array flat = tensor::reshape(moved, {rows, in});
  Array y = tensor::matmul(flat, tensor::reshape(weight, {in, out}));
  tensor::Shape outShape = keptShape;
  outShape.insert(outShape.end(), outFeatures_.begin(), outFeatures_.end());
  return tensor::reshape(y, outShape);
}

DiaRotaryEmbedding::DiaRotaryEmbedding(int dims, int minTimescale, int maxTimescale)
    : embeddingDims(dims) {
  const int half = dims / 2;
  const float lo = static_cast<float>(minTimescale), hi = static_cast<float>(maxTimescale);
  for (int i = 0; i < half; ++i) {
    const float fraction = 2.0f * static_cast<float>(i) / static_cast<float>(dims);
    timescale.push_back(lo * std::pow(hi / lo, fraction));
  }
}

Array DiaRotaryEmbedding::operator()(const Array& x, const Array& position) {
  const int half = embeddingDims / 2;
  const Array scales(timescale, {half}, Dtype::Float32);
  Array p = tensor::astype(position, Dtype::Float32);
  p = tensor::expand_dims(p, {-1, -2});
  const Array angle = p / scales;
  const Array s = tensor::astype(tensor::sin(angle), x.dtype());
  const Array c = tensor::astype(tensor::cos(angle), x.dtype());
  const auto parts = tensor::split(x, tensor::Shape{half}, -1);
  const Array& first = parts[0];
  const Array& second = parts[1];
  return tensor::concatenate({first * c - second * s, second * c + first * s}, -1);
}

void DiaKVCache::prefill(const Array& keys, const Array& values) {
  k = keys;
  v = values;
}

std::pair<Array, Array> DiaKVCache::updateAndFetch(const Array& keys, const Array& values) {
  k = k ? tensor::concatenate({*k, keys}, 2) : keys;
  v = v ? tensor::concatenate({*v, values}, 2) : values;
  return {*k, *v};
}

DiaAttention::DiaAttention(const DiaConfig& c, int qEmbedDim, int kvEmbedDim, int numQueryHeads,
                           int numKVHeads, int headDim, bool isCrossAttn, int outEmbedDim)
    : numQueryHeads(numQueryHeads),
      numKVHeads(numKVHeads),
      headDim(headDim),
      isCrossAttn(isCrossAttn),
      numGqaGroups(numQueryHeads / numKVHeads),
      qProj(std::vector<int>{qEmbedDim}, std::vector<int>{numQueryHeads, headDim},
            std::vector<int>{-1}),
      kProj(std::vector<int>{kvEmbedDim}, std::vector<int>{numKVHeads, headDim},
            std::vector<int>{-1}),
      vProj(std::vector<int>{kvEmbedDim}, std::vector<int>{numKVHeads, headDim},
            std::vector<int>{-1}),
      oProj(std::vector<int>{numQueryHeads, headDim}, std::vector<int>{outEmbedDim},
            std::vector<int>{-2, -1}),
      rotaryEmb(headDim, static_cast<int>(c.model.ropeMinTimescale),
                static_cast<int>(c.model.ropeMaxTimescale)) {
  register_module("q_proj", qProj);
  register_module("k_proj", kProj);
  register_module("v_proj", vProj);
  register_module("o_proj", oProj);
  register_module("rotary_emb", rotaryEmb);
}

Array DiaAttention::operator()(const Array& xq, const Array& xkv, const Array& qPositions,
                               const std::optional<Array>& kvPositions,
                               const std::optional<Array>& attnMask, DiaKVCache* cache,
                               bool prefill) {
  const Dtype inputType = xq.dtype();
  const Array q = tensor::transpose(rotaryEmb(qProj(xq), qPositions), {0, 2, 1, 3});
  Array k, v;
  if (isCrossAttn) {
    if (!cache || !cache->k || !cache->v)
      throw std::invalid_argument("[DiaAttention] cross-attention needs its precomputed keys");
    k = *cache->k;
    v = *cache->v;
  } else {
    k = tensor::transpose(rotaryEmb(kProj(xkv), kvPositions.value_or(qPositions)), {0, 2, 1, 3});
    v = tensor::transpose(vProj(xkv), {0, 2, 1, 3});
    if (numGqaGroups > 1) {
      k = tensor::repeat(k, numGqaGroups, 1);
      v = tensor::repeat(v, numGqaGroups, 1);
    }
    if (cache) {
      if (prefill)
        cache->prefill(k, v);
      else
        std::tie(k, v) = cache->updateAndFetch(k, v);
    }
  }
  // Unscaled scores; the fused kernel's masked value gives the same probabilities as -1e9 in
  // float32, and a row masked everywhere is uniform in both.
  tensor::fast::AttentionMask mask;
  if (attnMask) mask = tensor::fast::AttentionMask(*attnMask);
  Array o = tensor::fast::scaled_dot_product_attention(q, k, v, 1.0f, mask);
  o = oProj(tensor::transpose(o, {0, 2, 1, 3}));
  return o.dtype() == inputType ? o : tensor::astype(o, inputType);
}

Array diaActivation(const std::string& name, const Array& x) {
  if (name == "silu" || name == "swish") return nn::silu(x);
  if (name == "gelu") return nn::gelu_approx(x);
  if (name == "relu") return nn::relu(x);
  return x;
}

DiaMlpBlock::DiaMlpBlock(int embedDim, int intermediateDim, std::vector<std::string> acts)
    : wiFused(std::vector<int>{embedDim},
              std::vector<int>{static_cast<int>(acts.size()), intermediateDim},
              std::vector<int>{-1}),
      wo(std::vector<int>{intermediateDim}, std::vector<int>{embedDim}, std::vector<int>{-1}),
      activations(std::move(acts)) {
  if (activations.size() < 2) throw std::invalid_argument("[DiaMlpBlock] needs two activations");
  register_module("wi_fused", wiFused);
  register_module("wo", wo);
}

Array DiaMlpBlock::operator()(const Array& x) {
  const Array fused = wiFused(x);
  const int axis = fused.ndim() - 2;
  const Array gate = diaActivation(activations[0], tensor::take(fused, 0, axis));
  const Array up = diaActivation(activations[1], tensor::take(fused, 1, axis));
  return wo(gate * up);
}

DiaEncoderLayer::DiaEncoderLayer(const DiaConfig& c)
    : preSaNorm(static_cast<int>(c.model.encoder.nEmbd), c.model.normalizationLayerEpsilon),
      selfAttention(c, c.model.encoder.nEmbd, c.model.encoder.nEmbd, c.model.encoder.nHead,
                    c.model.encoder.nHead, c.model.encoder.headDim, false, c.model.encoder.nEmbd),
      postSaNorm(static_cast<int>(c.model.encoder.nEmbd), c.model.normalizationLayerEpsilon),
      mlp(c.model.encoder.nEmbd, c.model.encoder.nHidden, c.model.encoder.mlpActivations) {
  register_module("pre_sa_norm", preSaNorm);
  register_module("self_attention", selfAttention);
  register_module("post_sa_norm", postSaNorm);
  register_module("mlp", mlp);
}

Array DiaEncoderLayer::operator()(const Array& x, const Array& srcPositions,
                                  const std::optional<Array>& attnMask) {
  const Array h = preSaNorm(x);
  Array y = x + selfAttention(h, h, srcPositions, srcPositions, attnMask, nullptr, false);
  return y + mlp(postSaNorm(y));
}

DiaEncoder::DiaEncoder(const DiaConfig& c)
    : embedding(static_cast<int>(validated(c).model.srcVocabSize),
                static_cast<int>(c.model.encoder.nEmbd)),
      norm(static_cast<int>(c.model.encoder.nEmbd), c.model.normalizationLayerEpsilon) {
  for (int i = 0; i < c.model.encoder.nLayer; ++i) layers.emplace_back(c);
  register_module("embedding", embedding);
  register_module("layers", layers);
  register_module("norm", norm);
}

Array DiaEncoder::operator()(const Array& ids, const Array& srcPositions,
                             const std::optional<Array>& attnMask) {
  Array x = embedding(ids);
  for (std::size_t i = 0; i < layers.size(); ++i) x = layers[i](x, srcPositions, attnMask);
  return norm(x);
}

DiaDecoderLayer::DiaDecoderLayer(const DiaConfig& c)
    : preSaNorm(static_cast<int>(c.model.decoder.nEmbd), c.model.normalizationLayerEpsilon),
      preCaNorm(static_cast<int>(c.model.decoder.nEmbd), c.model.normalizationLayerEpsilon),
      preMlpNorm(static_cast<int>(c.model.decoder.nEmbd), c.model.normalizationLayerEpsilon),
      selfAttention(c, c.model.decoder.nEmbd, c.model.decoder.nEmbd, c.model.decoder.gqaQueryHeads,
                    c.model.decoder.kvHeads, c.model.decoder.gqaHeadDim, false,
                    c.model.decoder.nEmbd),
      crossAttention(c, c.model.decoder.nEmbd, c.model.encoder.nEmbd,
                     c.model.decoder.crossQueryHeads, c.model.decoder.crossQueryHeads,
                     c.model.decoder.crossHeadDim, true, c.model.decoder.nEmbd),
      mlp(c.model.decoder.nEmbd, c.model.decoder.nHidden, c.model.decoder.mlpActivations) {
  register_module("pre_sa_norm", preSaNorm);
  register_module("pre_ca_norm", preCaNorm);
  register_module("pre_mlp_norm", preMlpNorm);
  register_module("self_attention", selfAttention);
  register_module("cross_attention", crossAttention);
  register_module("mlp", mlp);
}

Array DiaDecoderLayer::operator()(const Array& x, const Array& encoderOut,
                                  const Array& tgtPositions,
                                  const std::optional<Array>& srcPositions,
                                  const std::optional<Array>& selfAttnMask,
                                  const std::optional<Array>& crossAttnMask,
                                  DiaKVCache* selfAttnCache, DiaKVCache* crossAttnCache,
                                  bool prefill) {
  Array h = preSaNorm(x);
  Array y =
      x + selfAttention(h, h, tgtPositions, std::nullopt, selfAttnMask, selfAttnCache, prefill);
  h = preCaNorm(y);
  y = y + crossAttention(h, encoderOut, tgtPositions, srcPositions, crossAttnMask, crossAttnCache,
                         false);
  return y + mlp(preMlpNorm(y));
}

DiaDecoder::DiaDecoder(const DiaConfig& c)
    : norm(static_cast<int>(validated(c).model.decoder.nEmbd), c.model.normalizationLayerEpsilon),
      logitsDense(std::vector<int>{static_cast<int>(c.model.decoder.nEmbd)},
                  std::vector<int>{static_cast<int>(c.data.channels),
                                   static_cast<int>(c.model.tgtVocabSize)},
                  std::vector<int>{-1}),
      numChannels(static_cast<int>(c.data.channels)),
      numLayers(static_cast<int>(c.model.decoder.nLayer)) {
  for (int i = 0; i < numChannels; ++i)
    embeddings.emplace_back(static_cast<int>(c.model.tgtVocabSize),
                            static_cast<int>(c.model.decoder.nEmbd));
  for (int i = 0; i < numLayers; ++i) layers.emplace_back(c);
  register_module("embeddings", embeddings);
  register_module("layers", layers);
  register_module("norm", norm);
  register_module("logits_dense", logitsDense);
}

DiaKVCacheList DiaDecoder::precomputeCrossAttentionKV(const Array& encoderOut,
                                                      const std::optional<Array>& srcPositions) {
  DiaKVCacheList caches;
  const Array positions = srcPositions.value_or(Array(0, Dtype::Int32));
  for (std::size_t i = 0; i < layers.size(); ++i) {
    auto& attn = *layers[i].crossAttention;
    const Array k =
        tensor::transpose(attn.rotaryEmb(attn.kProj(encoderOut), positions), {0, 2, 1, 3});
    const Array v = tensor::transpose(attn.vProj(encoderOut), {0, 2, 1, 3});
    caches.push_back(std::make_shared<DiaKVCache>(k, v));
  }
  return caches;
}

Array DiaDecoder::embed(const Array& ids) {
  const int B = ids.shape(0), T = ids.shape(1);
  Array x = embeddings[0](tensor::reshape(tensor::slice(ids, {0, 0, 0}, {B, T, 1}), {B, T}));
  for (int c = 1; c < numChannels; ++c)
    x = x + embeddings[c](tensor::reshape(tensor::slice(ids, {0, 0, c}, {B, T, c + 1}), {B, T}));
  return x;
}

Array DiaDecoder::run(const Array& ids, const Array& encoderOut, const Array& tgtPositions,
                      const std::optional<Array>& srcPositions,
                      const std::optional<Array>& selfAttnMask,
                      const std::optional<Array>& crossAttnMask,
                      const DiaKVCacheList& selfAttentionCache,
                      const DiaKVCacheList& crossAttentionCache, bool prefill) {
  if (selfAttentionCache.size() < layers.size() || crossAttentionCache.size() < layers.size())
    throw std::invalid_argument("[DiaDecoder] needs one cache of each kind per layer");
  if (ids.ndim() != 3 || ids.shape(2) != numChannels)
    throw std::invalid_argument("[DiaDecoder] frames must be [B, T, channels]");
  Array x = embed(ids);
  for (std::size_t i = 0; i < layers.size(); ++i)
    x = layers[i](x, encoderOut, tgtPositions, srcPositions, selfAttnMask, crossAttnMask,
                  selfAttentionCache[i].get(), crossAttentionCache[i].get(), prefill);
  return tensor::astype(logitsDense(norm(x)), Dtype::Float32);
}

Array DiaDecoder::operator()(const Array& ids, const Array& encoderOut, const Array& tgtPositions,
                             const std::optional<Array>& srcPositions,
                             const std::optional<Array>& selfAttnMask,
                             const std::optional<Array>& crossAttnMask,
                             const DiaKVCacheList& selfAttentionCache,
                             const DiaKVCacheList& crossAttentionCache) {
  return run(ids, encoderOut, tgtPositions, srcPositions, selfAttnMask, crossAttnMask,
             selfAttentionCache, crossAttentionCache, true);
}

Array DiaDecoder::decodeStep(const Array& ids, const Array& tgtPos, const Array& encoderOut,
                             const std::optional<Array>& crossAttnMask,
                             const DiaKVCacheList& selfAttentionCache,
                             const DiaKVCacheList& crossAttentionCache) {
  return run(ids, encoderOut, tgtPos, std::nullopt, std::nullopt, crossAttnMask, selfAttentionCache,
             crossAttentionCache, false);
}

DiaModel::DiaModel(const DiaConfig& c) : config(validated(c)), encoder(c), decoder(c) {
  register_module("encoder", encoder);
  register_module("decoder", decoder);
}

}  // namespace corvane
