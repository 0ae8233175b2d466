#include "CorvaneTTS/Marvis/CSMLlama.h"

#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <locale>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

#include "CorvaneCore/Configuration/Decoding.h"
#include "CorvaneCore/KVCache/AttentionMask.h"
#include "CorvaneCore/KVCache/CachedAttention.h"
#include "Tensor/NN/Activations.h"
#include "Tensor/Tensor.h"

namespace corvane {

using tensor::Array;
namespace nn = tensor::nn;
using nlohmann::json;

namespace {

// A float entry, or a string that is a whole decimal float in the C locale; else the default.
float scalingValue(const std::optional<RopeScaling>& s, const char* key, float fallback) {
  if (!s) return fallback;
  const auto it = s->find(key);
  if (it == s->end()) return fallback;
  if (it->second.kind() == StringOrNumber::Kind::float_) return *it->second.asFloat();
  if (const std::string* text = it->second.stringValue()) {
    if (text->empty() || std::isspace(static_cast<unsigned char>(text->front()))) return fallback;
    std::istringstream in(*text);
    in.imbue(std::locale::classic());
    float value = 0;
    in >> value;
    if (!in.fail() && in.peek() == std::char_traits<char>::eof()) return value;
  }
  return fallback;
}

}  // namespace

CSMLlama3ScaledRoPE::CSMLlama3ScaledRoPE(int dimensions, const CSMLlamaConfiguration& args)
    : dims(dimensions),
      d2(dimensions / 2),
      base(args.ropeTheta),
      maxSeqLen(args.maxPositionEmbeddings.value_or(2048)),
      scaleFactor(scalingValue(args.ropeScaling, "factor", 32.0f)),
      lowFreqFactor(scalingValue(args.ropeScaling, "low_freq_factor", 1.0f)),
      highFreqFactor(scalingValue(args.ropeScaling, "high_freq_factor", 4.0f)),
      oldContextLen(scalingValue(args.ropeScaling, "original_max_position_embeddings", 8192.0f)),
      frequencies(tensor::zeros({0})) {
  if (dims <= 0 || dims % 2 != 0)
    throw std::invalid_argument("CSM rotary embedding: dims must be even and positive");
  if (maxSeqLen <= 0 || static_cast<std::int64_t>(maxSeqLen) * d2 > (1 << 26))
    throw std::invalid_argument("CSM rotary embedding: maxSeqLen gives tables too large");
  const Array exponents =
      tensor::arange(0, dims, 2).astype(tensor::Dtype::Float32) / Array(static_cast<float>(dims));
  const Array freq = Array(1.0f) / tensor::power(Array(base), exponents);
  const Array wavelen = Array(6.283185f) / freq;
  const float lowWavelen = oldContextLen / lowFreqFactor;
  const float highWavelen = oldContextLen / highFreqFactor;
  const Array smooth = tensor::minimum(
      tensor::maximum((Array(oldContextLen) / wavelen - Array(lowFreqFactor)) /
                          Array(highFreqFactor - lowFreqFactor),
                      Array(0.0f)),
      Array(1.0f));
  const Array smoothed =
      (Array(1.0f) - smooth) * freq / Array(scaleFactor) + smooth * freq;
  const Array scaled = tensor::where(wavelen > Array(lowWavelen), freq / Array(scaleFactor), smoothed);
  frequencies = tensor::where(wavelen < Array(highWavelen), freq, scaled).astype(freq.dtype());
  const Array positions =
      tensor::reshape(tensor::arange(0, maxSeqLen).astype(tensor::Dtype::Float32), {maxSeqLen, 1});
  const Array angles = positions * tensor::reshape(frequencies, {1, d2});
  _cosF32 = tensor::cos(angles);
  _sinF32 = tensor::sin(angles);
  _cosByDType.clear();
  _sinByDType.clear();
  isCacheBuilt = true;
}

Array CSMLlama3ScaledRoPE::operator()(const Array& x, std::optional<int> offset) {
  if (x.ndim() < 2 || x.shape(-1) != dims)
    throw std::invalid_argument("CSM rotary embedding: the last axis must be " +
                                std::to_string(dims));
  const int axis = x.ndim() == 4 ? 2 : 1;
  const int L = x.shape(axis);
  const int start = std::max(offset.value_or(0), 0);
  if (static_cast<std::int64_t>(start) + L > maxSeqLen)
    throw std::invalid_argument("CSM rotary embedding: positions " + std::to_string(start) +
                                " + " + std::to_string(L) + " exceed the table's " +
                                std::to_string(maxSeqLen));
  const tensor::Dtype dtype = x.dtype();
  Array cosTable = *_cosF32, sinTable = *_sinF32;
  if (dtype != tensor::Dtype::Float32) {
    auto it = _cosByDType.find(dtype);
    if (it == _cosByDType.end()) {
      _cosByDType.insert_or_assign(dtype, _cosF32->astype(dtype));
      _sinByDType.insert_or_assign(dtype, _sinF32->astype(dtype));
    }
    cosTable = _cosByDType.at(dtype);
    sinTable = _sinByDType.at(dtype);
  }
  tensor::Shape tableShape(static_cast<std::size_t>(x.ndim() - 1), 1);
  tableShape[static_cast<std::size_t>(axis)] = L;
  tableShape.push_back(d2);
  tableShape.push_back(1);
  const Array cosRows = tensor::reshape(tensor::slice(cosTable, {start, 0}, {start + L, d2}), tableShape);
  const Array sinRows = tensor::reshape(tensor::slice(sinTable, {start, 0}, {start + L, d2}), tableShape);
  tensor::Shape pairs(x.shape().begin(), x.shape().end() - 1);
  pairs.push_back(d2);
  pairs.push_back(2);
  const Array p = tensor::reshape(x, pairs);
  const int last = p.ndim() - 1;
  tensor::Shape lo(p.ndim(), 0), hi = p.shape(), lo1(p.ndim(), 0);
  hi[static_cast<std::size_t>(last)] = 1;
  lo1[static_cast<std::size_t>(last)] = 1;
  const Array x0 = tensor::slice(p, lo, hi);
  const Array x1 = tensor::slice(p, lo1, p.shape());
  const Array out0 = x0 * cosRows - x1 * sinRows;
  const Array out1 = x1 * cosRows + x0 * sinRows;
  return tensor::reshape(tensor::concatenate({out0, out1}, last), x.shape());
}

namespace {
const CSMLlamaConfiguration& checked(const CSMLlamaConfiguration& c) {
  c.validate();
  return c;
}
nn::Linear::Bias bias(bool on) { return on ? nn::Linear::Bias::Yes : nn::Linear::Bias::No; }
}  // namespace

CSMLlamaAttention::CSMLlamaAttention(const CSMLlamaConfiguration& a)
    : args(checked(a)),
      scale(std::pow(static_cast<float>(a.headDim()), -0.5f)),
      q_proj(a.hiddenSize, a.attentionHeads * a.headDim(), bias(a.attentionBias)),
      k_proj(a.hiddenSize, a.kvHeads * a.headDim(), bias(a.attentionBias)),
      v_proj(a.hiddenSize, a.kvHeads * a.headDim(), bias(a.attentionBias)),
      o_proj(a.attentionHeads * a.headDim(), a.hiddenSize, bias(a.attentionBias)),
      rope(a.headDim(), a) {
  register_module("q_proj", q_proj);
  register_module("k_proj", k_proj);
  register_module("v_proj", v_proj);
  register_module("o_proj", o_proj);
}

Array CSMLlamaAttention::operator()(const Array& x, const AttentionMaskMode& mask, KVCache* cache) {
  const int B = x.shape(0), L = x.shape(1), D = args.headDim();
  const auto heads = [&](const Array& a, int n) {
    return tensor::transpose(tensor::reshape(a, {B, L, n, D}), {0, 2, 1, 3});
  };
  const int offset = cache ? static_cast<int>(cache->offset()) : 0;
  const Array q = (*rope)(heads(q_proj(x), args.attentionHeads), offset);
  const Array k = (*rope)(heads(k_proj(x), args.kvHeads), offset);
  const Array v = heads(v_proj(x), args.kvHeads);
  const Array o = attentionWithCacheUpdate(q, k, v, cache, scale, mask);
  return o_proj(tensor::reshape(tensor::transpose(o, {0, 2, 1, 3}), {B, L, args.attentionHeads * D}));
}

CSMMLP::CSMMLP(const CSMLlamaConfiguration& a)
    : gate(a.hiddenSize, a.intermediateSize, bias(a.mlpBias)),
      down(a.intermediateSize, a.hiddenSize, bias(a.mlpBias)),
      up(a.hiddenSize, a.intermediateSize, bias(a.mlpBias)) {
  register_module("gate_proj", gate);
  register_module("down_proj", down);
  register_module("up_proj", up);
}

Array CSMMLP::operator()(const Array& x) { return down(nn::silu(gate(x)) * up(x)); }

CSMTransformerBlock::CSMTransformerBlock(const CSMLlamaConfiguration& a)
    : attention(a),
      mlp(a),
      inputLayerNorm(a.hiddenSize, a.rmsNormEps),
      postAttentionLayerNorm(a.hiddenSize, a.rmsNormEps) {
  register_module("self_attn", attention);
  register_module("mlp", mlp);
  register_module("input_layernorm", inputLayerNorm);
  register_module("post_attention_layernorm", postAttentionLayerNorm);
}

Array CSMTransformerBlock::operator()(const Array& x, const AttentionMaskMode& mask,
                                      KVCache* cache) {
  const Array h = x + attention(inputLayerNorm(x), mask, cache);
  return h + mlp(postAttentionLayerNorm(h));
}

CSMLlamaModel::CSMLlamaModel(const CSMLlamaConfiguration& a)
    : vocabularySize(checked(a).vocabularySize), norm(a.hiddenSize, a.rmsNormEps) {
  for (int i = 0; i < a.hiddenLayers; ++i) {
    layers.emplace_back(a);
    kvHeads_.push_back(a.kvHeads);
  }
  register_module("layers", layers);
  register_module("norm", norm);
}

Array CSMLlamaModel::operator()(const Array& hidden, KVCacheList* cache) {
  if (cache && cache->size() < layers.size())
    throw std::invalid_argument("The CSM stack needs one cache per layer (" +
                                std::to_string(layers.size()) + "), got " +
                                std::to_string(cache->size()));
  const KVCache* first = cache && !cache->empty() ? cache->front().get() : nullptr;
  const AttentionMaskMode mask = createAttentionMask(hidden, first, std::nullopt, false);
  Array h = hidden;
  for (std::size_t i = 0; i < layers.size(); ++i)
    h = layers[i](h, mask, cache ? cache->at(i).get() : nullptr);
  return norm(h);
}

LMOutput CSMLlamaModel::operator()(const LMInput::Text&, KVCacheList*,
                                   const std::optional<LMOutput::State>&) {
  throw std::logic_error("CSMLlamaModel takes hidden states, not token ids");
}

WeightMap CSMLlamaModel::sanitize(WeightMap weights) {
  return dropRotaryInverseFrequencies(std::move(weights));
}

}  // namespace corvane
