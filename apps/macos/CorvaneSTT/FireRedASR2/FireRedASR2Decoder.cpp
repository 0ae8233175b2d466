#include "CorvaneSTT/FireRedASR2/FireRedASR2Decoder.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "Tensor/Fast.h"
#include "Tensor/NN/Activations.h"
#include "Tensor/Tensor.h"

namespace corvane {

namespace nn = tensor::nn;
using tensor::Array;
using tensor::Dtype;

namespace firered {

Array causalMask(int length) {
  const Array r = tensor::arange(0, length);
  return tensor::expand_dims(
      tensor::greater_equal(tensor::expand_dims(r, 1), tensor::expand_dims(r, 0)), 0);
}

std::pair<Array, Array> topK(const Array& x, int k) {
  const int n = x.shape(-1);
  k = std::clamp(k, 1, std::max(n, 1));
  const Array order = tensor::astype(tensor::argsort(tensor::negative(x), -1), Dtype::Int32);
  tensor::Shape start(static_cast<size_t>(x.ndim()), 0);
  tensor::Shape stop = x.shape();
  stop.back() = k;
  const Array indices = tensor::slice(order, start, stop);
  return {tensor::take_along_axis(x, indices, -1), indices};
}

}  // namespace firered

namespace {

using tensor::Shape;

std::optional<Array> entry(const std::vector<std::optional<Array>>& v, size_t i) {
  return i < v.size() ? v[i] : std::nullopt;
}

void put(std::vector<std::optional<Array>>& v, size_t i, Array a) {
  if (v.size() <= i) v.resize(i + 1);
  v[i] = std::move(a);
}

// The last position of x [B, L, d] as [B, 1, d].
Array lastRow(const Array& x) {
  const int B = x.shape(0), L = x.shape(1), d = x.shape(2);
  return tensor::slice(x, {0, L - 1, 0}, {B, L, d});
}

}  // namespace

FireRedASR2DecoderCache FireRedASR2DecoderCache::empty(int n) {
  FireRedASR2DecoderCache c;
  c.layers.resize(n);
  c.selfKeys.resize(n);
  c.selfValues.resize(n);
  c.crossKeys.resize(n);
  c.crossValues.resize(n);
  return c;
}

void FireRedASR2DecoderCache::reorder(const Array& rows) {
  for (auto* v : {&layers, &selfKeys, &selfValues})
    for (auto& e : *v)
      if (e) e = tensor::take(*e, rows, 0);
}

FireRedASR2DecoderMultiHeadAttention::FireRedASR2DecoderMultiHeadAttention(int d, int h)
    : nHead(h),
      dK(d / h),
      scale(1.0f / std::sqrt(static_cast<float>(d / h))),
      wQs(d, h * (d / h)),
      wKs(d, h * (d / h), nn::Linear::Bias::No),
      wVs(d, h * (d / h)),
      fc(h * (d / h), d) {
  register_module("w_qs", wQs);
  register_module("w_ks", wKs);
  register_module("w_vs", wVs);
  register_module("fc", fc);
}

Array FireRedASR2DecoderMultiHeadAttention::keys(const Array& x) {
  return tensor::transpose(tensor::reshape(wKs(x), {x.shape(0), x.shape(1), nHead, dK}),
                           {0, 2, 1, 3});
}

Array FireRedASR2DecoderMultiHeadAttention::values(const Array& x) {
  return tensor::transpose(tensor::reshape(wVs(x), {x.shape(0), x.shape(1), nHead, dK}),
                           {0, 2, 1, 3});
}

Array FireRedASR2DecoderMultiHeadAttention::attend(const Array& query, const Array& K,
                                                   const Array& V,
                                                   const std::optional<Array>& mask) {
  const int B = query.shape(0), Lq = query.shape(1);
  Array Q = tensor::transpose(tensor::reshape(wQs(query), {B, Lq, nHead, dK}), {0, 2, 1, 3});
  tensor::fast::AttentionMask m;
  if (mask)
    m = tensor::fast::AttentionMask(tensor::expand_dims(
        tensor::where(*mask, Array(0.0f, query.dtype()), Array(-1e9f, query.dtype())), 1));
  Array o;
  if (K.shape(0) == 1 && B > 1 && !mask) {
    // One utterance for every hypothesis: the rows become queries of one batch, so the keys
    // and values are neither repeated nor gathered.
    const Array folded =
        tensor::reshape(tensor::transpose(Q, {1, 0, 2, 3}), {1, nHead, B * Lq, dK});
    o = tensor::fast::scaled_dot_product_attention(folded, K, V, scale);
    o = tensor::transpose(tensor::reshape(o, {nHead, B, Lq, dK}), {1, 0, 2, 3});
  } else {
    o = tensor::fast::scaled_dot_product_attention(Q, K, V, scale, m);
  }
  return fc(tensor::reshape(tensor::transpose(o, {0, 2, 1, 3}), {B, Lq, nHead * dK}));
}

Array FireRedASR2DecoderMultiHeadAttention::operator()(const Array& query, const Array& key,
                                                       const Array& value,
                                                       const std::optional<Array>& mask) {
  return attend(query, keys(key), values(value), mask);
}

FireRedASR2PositionwiseFeedForward::FireRedASR2PositionwiseFeedForward(int d, int hidden)
    : w1(d, hidden), w2(hidden, d) {
  register_module("w_1", w1);
  register_module("w_2", w2);
}

FireRedASR2DecoderLayer::FireRedASR2DecoderLayer(int d, int h)
    : selfAttnNorm(d),
      crossAttnNorm(d),
      mlpNorm(d),
      selfAttn(d, h),
      crossAttn(d, h),
      mlp(d, 4 * d) {
  register_module("self_attn_norm", selfAttnNorm);
  register_module("self_attn", selfAttn);
  register_module("cross_attn_norm", crossAttnNorm);
  register_module("cross_attn", crossAttn);
  register_module("mlp_norm", mlpNorm);
  register_module("mlp", mlp);
}

Array FireRedASR2DecoderLayer::operator()(const Array& x, const Array& e,
                                          const std::optional<Array>& mask,
                                          FireRedASR2DecoderCache& cache, size_t i) {
  const int L = x.shape(1);
  const std::optional<Array> history = entry(cache.layers, i);
  Array query, residual, K, V;
  std::optional<Array> selfMask;
  if (history && history->shape(1) == L - 1) {
    residual = lastRow(x);
    query = selfAttnNorm(residual);
    const auto keys = entry(cache.selfKeys, i), values = entry(cache.selfValues, i);
    if (keys && values && keys->shape(2) == L - 1 && keys->shape(0) == x.shape(0)) {
      K = tensor::concatenate({*keys, selfAttn->keys(query)}, 2);
      V = tensor::concatenate({*values, selfAttn->values(query)}, 2);
    } else {
      const Array n = selfAttnNorm(x);
      K = selfAttn->keys(n);
      V = selfAttn->values(n);
    }
    // The last row of the causal mask sees every position.
  } else {
    const Array n = selfAttnNorm(x);
    residual = x;
    query = n;
    K = selfAttn->keys(n);
    V = selfAttn->values(n);
    if (L > 1) selfMask = mask;
  }
  Array y = residual + selfAttn->attend(query, K, V, selfMask);
  auto crossK = entry(cache.crossKeys, i), crossV = entry(cache.crossValues, i);
  if (!crossK || !crossV) {
    crossK = crossAttn->keys(e);
    crossV = crossAttn->values(e);
    put(cache.crossKeys, i, *crossK);
    put(cache.crossValues, i, *crossV);
  }
  y = y + crossAttn->attend(crossAttnNorm(y), *crossK, *crossV, std::nullopt);
  y = y + mlp->w2(nn::gelu(mlp->w1(mlpNorm(y))));
  const bool joined = history && history->shape(1) == L - 1;
  const Array out = joined ? tensor::concatenate({*history, y}, 1) : y;
  put(cache.layers, i, out);
  put(cache.selfKeys, i, K);
  put(cache.selfValues, i, V);
  return out;
}

FireRedASR2PositionalEncoding::FireRedASR2PositionalEncoding(int d, int M) : dModel(d), maxLen(M) {
  std::vector<float> t(static_cast<size_t>(M) * d, 0.0f);
  for (int j = 0; j < d / 2; ++j) {
    const float div = std::exp(-9.2103405f * static_cast<float>(2 * j) / static_cast<float>(d));
    for (int p = 0; p < M; ++p) {
      t[static_cast<size_t>(p) * d + 2 * j] = std::sin(static_cast<float>(p) * div);
      t[static_cast<size_t>(p) * d + 2 * j + 1] = std::cos(static_cast<float>(p) * div);
    }
  }
  pe = Array(t, {1, M, d});
}

Array FireRedASR2PositionalEncoding::operator()(int length) const {
  if (length > maxLen)
    throw std::invalid_argument("[FireRedASR2PositionalEncoding] " + std::to_string(length) +
                                " positions exceed the table of " + std::to_string(maxLen));
  return tensor::slice(pe, {0, 0, 0}, {1, length, dModel});
}

FireRedASR2TransformerDecoder::FireRedASR2TransformerDecoder(const FireRedASR2Config& c)
    : sosID(static_cast<int>(c.sosID)),
      eosID(static_cast<int>(c.eosID)),
      padID(static_cast<int>(c.padID)),
      nLayers(static_cast<int>(c.decoder.nLayers)),
      dModel(static_cast<int>(c.decoder.dModel)),
      scale(std::sqrt(static_cast<float>(c.decoder.dModel))),
      tgtWordEmb(static_cast<int>(c.odim), static_cast<int>(c.decoder.dModel)),
      layerNormOut(static_cast<int>(c.decoder.dModel)),
      tgtWordPrj(static_cast<int>(c.decoder.dModel), static_cast<int>(c.odim),
                 nn::Linear::Bias::No),
      positionalEncoding(static_cast<int>(c.decoder.dModel), static_cast<int>(c.decoder.peMaxlen)) {
  for (int i = 0; i < nLayers; ++i)
    layerStack.emplace_back(dModel, static_cast<int>(c.decoder.nHead));
  register_module("tgt_word_emb", tgtWordEmb);
  register_module("layer_stack", layerStack);
  register_module("layer_norm_out", layerNormOut);
  register_module("tgt_word_prj", tgtWordPrj);
}

std::pair<Array, FireRedASR2DecoderCache> FireRedASR2TransformerDecoder::forward(
    const Array& tokens, const Array& e, const std::optional<FireRedASR2DecoderCache>& cache) {
  const int L = tokens.shape(1);
  const Array mask = firered::causalMask(L);
  Array x = tgtWordEmb(tokens) * Array(scale) + positionalEncoding(L);
  FireRedASR2DecoderCache next = cache ? *cache : FireRedASR2DecoderCache::empty(nLayers);
  // Entries past a short cache have no history.
  for (auto* v :
       {&next.layers, &next.selfKeys, &next.selfValues, &next.crossKeys, &next.crossValues})
    v->resize(static_cast<size_t>(nLayers));
  for (size_t i = 0; i < layerStack.size(); ++i) x = layerStack[i](x, e, mask, next, i);
  return {layerNormOut(x), std::move(next)};
}

std::pair<Array, FireRedASR2DecoderCache> FireRedASR2TransformerDecoder::decodeStep(
    const Array& tokens, const Array& e, const std::optional<FireRedASR2DecoderCache>& cache) {
  auto [h, next] = forward(tokens, e, cache);
  return {tgtWordPrj(tensor::squeeze(lastRow(h), 1)), std::move(next)};
}

double FireRedASR2TransformerDecoder::finalScore(float score, int64_t n, float lengthPenalty) {
  if (lengthPenalty <= 0) return score;
  return score / std::pow((static_cast<double>(n) + 5.0) / 6.0, static_cast<double>(lengthPenalty));
}

std::pair<std::vector<int32_t>, std::vector<float>> FireRedASR2TransformerDecoder::beamSearch(
    const Array& encoderOutput, int beamSize, int maxLen, float softmaxSmoothing,
    float lengthPenalty, float eosPenalty) {
  constexpr float lowest = std::numeric_limits<float>::lowest();
  const int B = std::max(beamSize, 1);
  if (maxLen < 1) maxLen = encoderOutput.shape(1);
  // The position table bounds the hypotheses: L tokens read rows 0 ..< L.
  maxLen = std::min(maxLen, positionalEncoding.maxLen - 1);
  std::vector<std::vector<int32_t>> rows(B, std::vector<int32_t>{sosID});
  std::vector<float> scores(B, lowest);
  scores[0] = 0.0f;
  std::vector<bool> finished(B, false);
  std::vector<std::vector<float>> probabilities(B);
  std::optional<FireRedASR2DecoderCache> cache = FireRedASR2DecoderCache::empty(nLayers);
  for (int step = 1; step <= maxLen; ++step) {
    const int L = static_cast<int>(rows[0].size());
    std::vector<int32_t> flat;
    for (const auto& r : rows) flat.insert(flat.end(), r.begin(), r.end());
    auto [logits, next] = decodeStep(Array(flat, {B, L}), encoderOutput, cache);
    Array logp = tensor::log(
        tensor::softmax(tensor::astype(logits, Dtype::Float32) / Array(softmaxSmoothing), -1) +
        Array(1e-10f));
    if (eosPenalty != 1.0f) {
      const int V = logp.shape(1);
      logp =
          tensor::concatenate({tensor::slice(logp, {0, 0}, {B, eosID}),
                               tensor::slice(logp, {0, eosID}, {B, eosID + 1}) * Array(eosPenalty),
                               tensor::slice(logp, {0, eosID + 1}, {B, V})},
                              1);
    }
    const auto [values, indices] = firered::topK(logp, B);
    const int k = values.shape(1);
    const std::vector<float> v = values.to_vector<float>();
    const std::vector<int32_t> ix = indices.to_vector<int32_t>();
    std::vector<Candidate> candidates;
    for (int r = 0; r < B; ++r) {
      if (finished[r]) {
        candidates.push_back({scores[r], r, eosID, 0.0f});
        for (int n = 1; n < B; ++n) candidates.push_back({lowest, r, eosID, lowest});
      } else {
        for (int n = 0; n < k; ++n)
          candidates.push_back({scores[r] + v[r * k + n], r, ix[r * k + n], v[r * k + n]});
      }
    }
    std::stable_sort(
        candidates.begin(), candidates.end(),
        [](const Candidate& a, const Candidate& b) { return a.totalScore > b.totalScore; });
    candidates.resize(std::min<size_t>(candidates.size(), B));
    std::vector<std::vector<int32_t>> newRows;
    std::vector<std::vector<float>> newProbabilities;
    std::vector<int32_t> sources;
    for (size_t i = 0; i < candidates.size(); ++i) {
      const Candidate& c = candidates[i];
      newRows.push_back(rows[c.beamIndex]);
      newRows.back().push_back(c.token);
      newProbabilities.push_back(probabilities[c.beamIndex]);
      newProbabilities.back().push_back(std::exp(c.tokenScore));
      sources.push_back(c.beamIndex);
      scores[i] = c.totalScore;
      finished[i] = c.token == eosID;
    }
    rows = std::move(newRows);
    probabilities = std::move(newProbabilities);
    next.reorder(Array(sources, {B}));
    cache = std::move(next);
    if (std::all_of(finished.begin(), finished.end(), [](bool f) { return f; })) break;
  }
  int best = 0;
  double bestValue = 0;
  for (int r = 0; r < B; ++r) {
    const auto n =
        std::count_if(rows[r].begin(), rows[r].end(), [&](int32_t t) { return t != eosID; });
    const double value = finalScore(scores[r], n, lengthPenalty);
    if (r == 0 || value > bestValue) {
      best = r;
      bestValue = value;
    }
  }
  return {std::vector<int32_t>(rows[best].begin() + 1, rows[best].end()), probabilities[best]};
}

}  // namespace corvane
