#include "CorvaneSTT/MingBackbone/MingBackbone.h"

#include <cmath>
#include <limits>

#include "CorvaneCore/KVCache/CachedAttention.h"
#include "CorvaneCore/KVCache/KVCacheSimple.h"
#include "Tensor/Fast.h"
#include "Tensor/NN/Activations.h"
#include "Tensor/Tensor.h"

namespace corvane {

namespace nn = tensor::nn;
using tensor::Array;
using tensor::Dtype;
using tensor::Shape;

namespace {

int asInt(int64_t v) {
  return static_cast<int>(v);
}

/// a[..., from:to] on the last axis.
Array lastAxis(const Array& a, int from, int to) {
  Shape start(a.ndim(), 0), stop = a.shape();
  start.back() = from;
  stop.back() = to;
  return tensor::slice(a, start, stop);
}

/// a[:, t] of [B, T, ...] without the time axis.
Array atTime(const Array& a, int t) {
  Shape start(a.ndim(), 0), stop = a.shape();
  start[1] = t;
  stop[1] = t + 1;
  return tensor::squeeze(tensor::slice(a, start, stop), 1);
}

std::optional<float> perLayer(const std::optional<std::vector<float>>& limits, int64_t layer) {
  if (!limits || layer < 0 || static_cast<std::size_t>(layer) >= limits->size()) return std::nullopt;
  return (*limits)[static_cast<std::size_t>(layer)];
}

Array projected(const nn::Child<nn::Linear>& full, const nn::Child<nn::Linear>& a, const nn::Child<nn::Linear>& b,
                const Array& x) {
  return full ? full(x) : b(a(x));
}

}  // namespace

std::vector<Array> MingLayerState::arrays() const {
  std::vector<Array> out;
  for (const auto& c : convolution)
    if (c) out.push_back(*c);
  if (recurrent) out.push_back(*recurrent);
  if (attention)
    for (const auto& s : attention->state()) out.push_back(s);
  return out;
}

Array mingL2Normalize(const Array& x) {
  const Array f = tensor::astype(x, Dtype::Float32);
  return f * tensor::rsqrt(tensor::sum(f * f, -1, true) + Array(1e-6f));
}

std::pair<Array, Array> mingGatedDeltaUpdate(const Array& q, const Array& k, const Array& v, const Array& g,
                                             const Array& beta, const Array& state) {
  const int T = q.shape(1);
  Array S = tensor::astype(state, Dtype::Float32);
  std::vector<Array> ys;
  for (int t = 0; t < T; ++t) {
    const Array qt = tensor::expand_dims(atTime(q, t), -2);  // [B, H, 1, D]
    const Array kt = tensor::expand_dims(atTime(k, t), -2);
    const Array gt = tensor::expand_dims(atTime(g, t), -2);
    const Array vt = tensor::astype(atTime(v, t), Dtype::Float32);  // [B, H, D]
    const Array bt = tensor::expand_dims(atTime(beta, t), -1);     // [B, H, 1]
    S = S * gt;
    const Array memory = tensor::sum(S * kt, -1);
    const Array d = (vt - memory) * bt;
    S = S + kt * tensor::expand_dims(d, -1);
    ys.push_back(tensor::sum(S * qt, -1));
  }
  return {tensor::stack(ys, 1), S};
}

Array mingSwiGLU(const Array& up, const Array& gate, std::optional<float> limit) {
  Array a = nn::silu(gate);
  Array u = up;
  if (limit && *limit > 0) {
    const Array l(*limit);
    a = tensor::minimum(a, l);
    u = tensor::clip(u, Array(-*limit), l);
  }
  return a * u;
}

// ---------------------------------------------------------------- latent attention

MingLatentAttention::MingLatentAttention(const MingTextConfig& c)
    : config(c), rope(asInt(c.qkRopeHeadDim), c.ropeInterleave, c.ropeTheta, 1.0f) {
  const int D = asInt(c.hiddenSize), H = asInt(c.numAttentionHeads);
  const int qk = asInt(c.qkNopeHeadDim + c.qkRopeHeadDim);
  const auto linear = [](int in, int out) { return nn::make<nn::Linear>(in, out, nn::Linear::Bias::No); };
  if (c.qLoraRank) {
    qA = linear(D, asInt(*c.qLoraRank));
    qNorm = nn::make<nn::RMSNorm>(asInt(*c.qLoraRank), c.rmsNormEps);
    qB = linear(asInt(*c.qLoraRank), H * qk);
  } else {
    qProj = linear(D, H * qk);
  }
  kvA = linear(D, asInt(c.kvLoraRank + c.qkRopeHeadDim));
  kvNorm = nn::make<nn::RMSNorm>(asInt(c.kvLoraRank), c.rmsNormEps);
  kvB = linear(asInt(c.kvLoraRank), H * asInt(c.qkNopeHeadDim + c.vHeadDim));
  if (c.attentionGate) gate = linear(D, *c.attentionGate == "element_wise" ? H * asInt(c.vHeadDim) : H);
  dense = linear(H * asInt(c.vHeadDim), D);
  register_module("q_proj", qProj);
  register_module("q_a_proj", qA);
  register_module("q_a_layernorm", qNorm);
  register_module("q_b_proj", qB);
  register_module("kv_a_proj_with_mqa", kvA);
  register_module("kv_a_layernorm", kvNorm);
  register_module("kv_b_proj", kvB);
  register_module("g_proj", gate);
  register_module("dense", dense);
}

Array MingLatentAttention::operator()(const Array& x, MingLayerState& state) {
  const int B = x.shape(0), T = x.shape(1);
  const int H = asInt(config.numAttentionHeads), nope = asInt(config.qkNopeHeadDim);
  const int ropeDim = asInt(config.qkRopeHeadDim), V = asInt(config.vHeadDim), rank = asInt(config.kvLoraRank);
  const Array qFull = qProj ? qProj(x) : qB(qNorm(qA(x)));
  const Array q = tensor::transpose(tensor::reshape(qFull, {B, T, H, nope + ropeDim}), {0, 2, 1, 3});
  const Array c = kvA(x);
  const Array compressed = lastAxis(c, 0, rank);
  const Array kPeFlat = lastAxis(c, rank, rank + ropeDim);
  const Array kv = tensor::transpose(tensor::reshape(kvB(kvNorm(compressed)), {B, T, H, nope + V}), {0, 2, 1, 3});
  if (!state.attention) state.attention = std::make_shared<KVCacheSimple>();
  const int offset = static_cast<int>(state.attention->offset());
  const Array qPe = rope(lastAxis(q, nope, nope + ropeDim), offset);
  Array kPe = rope(tensor::reshape(kPeFlat, {B, 1, T, ropeDim}), offset);
  kPe = tensor::broadcast_to(kPe, {B, H, T, ropeDim});
  const Array queries = tensor::concatenate({lastAxis(q, 0, nope), qPe}, -1);
  const Array keys = tensor::concatenate({lastAxis(kv, 0, nope), kPe}, -1);
  const Array values = lastAxis(kv, nope, nope + V);
  const AttentionMaskMode mask = state.attention->makeMask(T, std::nullopt, false);
  const float scale = std::pow(static_cast<float>(nope + ropeDim), -0.5f);
  Array o = attentionWithCacheUpdate(queries, keys, values, state.attention.get(), scale, mask);
  o = tensor::transpose(o, {0, 2, 1, 3});  // [B, T, H, V]
  if (gate) {
    const Array s = tensor::astype(tensor::sigmoid(tensor::astype(gate(x), Dtype::Float32)), x.dtype());
    o = o * tensor::reshape(s, {B, T, H, -1});
  }
  return dense(tensor::reshape(o, {B, T, H * V}));
}

// ---------------------------------------------------------------- delta attention

MingDeltaAttention::MingDeltaAttention(const MingTextConfig& c)
    : config(c),
      aLog(tensor::zeros({asInt(c.numAttentionHeads)})),
      dtBias(tensor::zeros({asInt(c.numAttentionHeads * c.headDim)})) {
  const int D = asInt(c.hiddenSize), H = asInt(c.numAttentionHeads), hd = asInt(c.headDim);
  const int K = asInt(c.shortConvKernelSize), C = H * hd;
  const auto linear = [](int in, int out) { return nn::make<nn::Linear>(in, out, nn::Linear::Bias::No); };
  qProj = linear(D, C);
  kProj = linear(D, C);
  vProj = linear(D, C);
  bProj = linear(D, H);
  if (c.noKdaLora) {
    fProj = linear(D, C);
    gProj = linear(D, C);
  } else {
    fA = linear(D, hd);
    fB = linear(hd, C);
    gA = linear(D, hd);
    gB = linear(hd, C);
  }
  const auto depthwise = [&] { return nn::make<nn::Conv1d>(C, C, K, 1, 0, 1, C, nn::Conv1d::Bias::No); };
  qConv = depthwise();
  kConv = depthwise();
  vConv = depthwise();
  oNorm = nn::make<nn::RMSNorm>(hd, c.rmsNormEps);
  oProj = linear(C, D);
  register_module("q_proj", qProj);
  register_module("k_proj", kProj);
  register_module("v_proj", vProj);
  register_module("b_proj", bProj);
  register_module("f_proj", fProj);
  register_module("f_a_proj", fA);
  register_module("f_b_proj", fB);
  register_module("g_proj", gProj);
  register_module("g_a_proj", gA);
  register_module("g_b_proj", gB);
  register_module("q_conv1d", qConv);
  register_module("k_conv1d", kConv);
  register_module("v_conv1d", vConv);
  register_module("o_norm", oNorm);
  register_module("o_proj", oProj);
  register_parameter("A_log", aLog);
  register_parameter("dt_bias", dtBias);
}

Array MingDeltaAttention::operator()(const Array& x, MingLayerState& state) {
  const int B = x.shape(0), T = x.shape(1);
  const int H = asInt(config.numAttentionHeads), hd = asInt(config.headDim), K = asInt(config.shortConvKernelSize);
  const int C = H * hd;
  const auto shortConv = [&](const nn::Child<nn::Linear>& projection, const nn::Child<nn::Conv1d>& conv, int slot) {
    const Array p = projection(x);
    Array c = p;
    if (K > 1) {
      const Array prev = state.convolution[static_cast<std::size_t>(slot)].value_or(tensor::zeros({B, K - 1, C}, p.dtype()));
      c = tensor::concatenate({prev, p}, 1);
      const int L = c.shape(1);
      state.convolution[static_cast<std::size_t>(slot)] = tensor::slice(c, {0, L - (K - 1), 0}, {B, L, C});
    }
    return tensor::reshape(nn::silu(conv(c)), {B, T, H, hd});
  };
  const Array q0 = shortConv(qProj, qConv, 0);
  const Array k0 = shortConv(kProj, kConv, 1);
  const Array v = shortConv(vProj, vConv, 2);
  const Array q = mingL2Normalize(q0) * Array(std::pow(static_cast<float>(hd), -0.5f));
  const Array k = mingL2Normalize(k0);

  const Array f = tensor::reshape(
      tensor::astype(projected(fProj, fA, fB, x), Dtype::Float32) + tensor::astype(dtBias, Dtype::Float32),
      {B, T, H, hd});
  const Array a = tensor::reshape(tensor::exp(tensor::astype(aLog, Dtype::Float32)), {H, 1});
  const Array logDecay = config.kdaSafeGate
                             ? Array(config.kdaLowerBound) * tensor::sigmoid(a * f)
                             : tensor::negative(a) * tensor::logaddexp(f, Array(0.0f));
  const Array g = tensor::exp(logDecay);
  const Array beta = tensor::sigmoid(tensor::astype(bProj(x), Dtype::Float32));
  const Array S0 = state.recurrent.value_or(tensor::zeros({B, H, hd, hd}, Dtype::Float32));
  auto [y, S] = mingGatedDeltaUpdate(q, k, v, g, beta, S0);
  state.recurrent = S;

  const Array yf = tensor::astype(tensor::astype(y, v.dtype()), Dtype::Float32);
  const Array n = tensor::fast::rms_norm(yf, tensor::astype(oNorm->weight, Dtype::Float32), config.rmsNormEps);
  const Array r = tensor::reshape(projected(gProj, gA, gB, x), {B, T, H, hd});
  const Array o = tensor::astype(n * tensor::sigmoid(tensor::astype(r, Dtype::Float32)), x.dtype());
  return oProj(tensor::reshape(o, {B, T, C}));
}

// ---------------------------------------------------------------- feed-forward

MingMLP::MingMLP(int dim, int hidden, std::optional<float> l)
    : gate(dim, hidden, nn::Linear::Bias::No),
      up(dim, hidden, nn::Linear::Bias::No),
      down(hidden, dim, nn::Linear::Bias::No),
      limit(l) {
  register_module("gate_proj", gate);
  register_module("up_proj", up);
  register_module("down_proj", down);
}

Array MingMLP::operator()(const Array& x) {
  return down(mingSwiGLU(up(x), gate(x), limit));
}

std::shared_ptr<MingQuantizedSwitchLinear> MingSwitchLinear::toQuantized(int groupSize, int bits,
                                                                          tensor::QuantizationMode mode) const {
  return std::make_shared<MingQuantizedSwitchLinear>(weight, groupSize, bits, mode);
}

std::shared_ptr<nn::Module> MingSwitchLinear::to_quantized(const nn::QuantizationSpec& spec) const {
  const auto mode = tensor::quantization_mode(spec.mode);
  const auto& traits = tensor::quantization_traits(mode);
  return toQuantized(spec.group_size.value_or(traits.default_group_size), spec.bits.value_or(traits.default_bits),
                     mode);
}

MingSwitchMLP::MingSwitchMLP(const MingTextConfig& c, std::optional<float> l) : limit(l) {
  const int D = asInt(c.hiddenSize), W = asInt(c.moeIntermediateSize), E = asInt(c.numExperts);
  gate = nn::make<MingSwitchLinear>(D, W, E);
  up = nn::make<MingSwitchLinear>(D, W, E);
  down = nn::make<MingSwitchLinear>(W, D, E);
  register_module("gate_proj", gate);
  register_module("up_proj", up);
  register_module("down_proj", down);
}

Array MingSwitchMLP::operator()(const Array& x, const Array& indices) {
  const int D = x.shape(-1), k = indices.shape(-1);
  Array xe = tensor::expand_dims(x, {-2, -3});
  Array idx = indices;
  bool sorted = false;
  std::optional<Array> inverse;
  if (indices.size() >= 64) {
    const Array flat = tensor::flatten(indices);
    const Array order = tensor::argsort(flat);
    inverse = tensor::argsort(order);
    xe = tensor::take(tensor::reshape(xe, {-1, 1, D}), tensor::floor_divide(order, Array(k)), 0);
    idx = tensor::take(flat, order);
    sorted = true;
  }
  const Array u = (*up)(xe, idx, sorted);
  const Array g = (*gate)(xe, idx, sorted);
  Array o = (*down)(mingSwiGLU(u, g, limit), idx, sorted);
  if (sorted) {
    Shape shape = indices.shape();
    shape.push_back(1);
    shape.push_back(D);
    o = tensor::reshape(tensor::take(o, *inverse, 0), shape);
  }
  return tensor::squeeze(o, -2);
}

MingRouter::MingRouter(const MingTextConfig& c)
    : config(c),
      weight(nn::Linear(asInt(c.hiddenSize), asInt(c.numExperts), nn::Linear::Bias::No).weight),
      expertBias(tensor::zeros({asInt(c.numExperts)})) {
  register_parameter("weight", weight);
  register_parameter("expert_bias", expertBias);
}

std::pair<Array, Array> MingRouter::operator()(const Array& x) {
  const int E = asInt(config.numExperts), G = asInt(config.nGroup), k = asInt(config.numExpertsPerToken);
  const Array logits = tensor::matmul(tensor::astype(x, Dtype::Float32),
                                      tensor::transpose(tensor::astype(weight, Dtype::Float32), {1, 0}));
  const Array s = tensor::sigmoid(logits);
  Array c = s + tensor::astype(expertBias, Dtype::Float32);
  if (G > 1) {
    const int per = E / G, top = std::min(2, per), kept = asInt(config.topKGroup);
    Shape grouped = c.shape();
    grouped.back() = G;
    grouped.push_back(per);
    const Array cg = tensor::reshape(c, grouped);
    const Array best = tensor::take_along_axis(cg, lastAxis(tensor::argpartition(cg, per - top, -1), per - top, per), -1);
    const Array groupScores = tensor::sum(best, -1);
    const Array keep = lastAxis(tensor::argpartition(groupScores, G - kept, -1), G - kept, G);  // [..., kept]
    const Array eligible =
        tensor::any(tensor::equal(tensor::expand_dims(keep, -1), tensor::arange(G)), -2);  // [..., G]
    const Array masked = tensor::where(tensor::expand_dims(eligible, -1), cg,
                                       Array(-std::numeric_limits<float>::infinity()));
    c = tensor::reshape(masked, s.shape());
  }
  const Array indices = lastAxis(tensor::argpartition(c, E - k, -1), E - k, E);
  Array w = tensor::take_along_axis(s, indices, -1);
  if (k > 1) w = w / (tensor::sum(w, -1, true) + Array(1e-20f));
  w = w * Array(config.routedScalingFactor);
  return {tensor::astype(indices, Dtype::Int32), w};
}

MingSparseMoE::MingSparseMoE(const MingTextConfig& c, int64_t layerIndex)
    : gate(nn::make<MingRouter>(c)), experts(nn::make<MingSwitchMLP>(c, perLayer(c.expertSwiGLULimits, layerIndex))) {
  if (c.numSharedExperts >= 1)
    shared = nn::make<MingMLP>(asInt(c.hiddenSize), asInt(c.moeSharedExpertIntermediateSize * c.numSharedExperts),
                               perLayer(c.sharedExpertSwiGLULimits, layerIndex));
  register_module("gate", gate);
  register_module("switch_mlp", experts);
  register_module("shared_experts", shared);
}

Array MingSparseMoE::operator()(const Array& x) {
  const auto [indices, w] = (*gate)(x);
  const Array y = tensor::astype((*experts)(x, indices), Dtype::Float32);
  Array out = tensor::astype(tensor::sum(y * tensor::expand_dims(w, -1), -2), x.dtype());
  if (shared) out = out + (*shared)(x);
  return out;
}

// ---------------------------------------------------------------- layers and stack

MingDecoderLayer::MingDecoderLayer(const MingTextConfig& c, int64_t layerIndex)
    : inputNorm(asInt(c.hiddenSize), c.rmsNormEps), postNorm(asInt(c.hiddenSize), c.rmsNormEps) {
  if (c.isFullAttentionLayer(layerIndex))
    attention = nn::make<MingLatentAttention>(c);
  else
    attention = nn::make<MingDeltaAttention>(c);
  if (layerIndex < c.firstKDenseReplace)
    mlp = nn::make<MingMLP>(asInt(c.hiddenSize), asInt(c.intermediateSize), std::nullopt);
  else
    mlp = nn::make<MingSparseMoE>(c, layerIndex);
  register_module("attention", attention);
  register_module("input_layernorm", inputNorm);
  register_module("post_attention_layernorm", postNorm);
  register_module("mlp", mlp);
}

Array MingDecoderLayer::operator()(const Array& x, MingLayerState& state) {
  const Array h = x + (*attention)(inputNorm(x), state);
  return h + (*mlp)(postNorm(h));
}

MingBackbone::MingBackbone(const MingASRConfig& c)
    : embeddings(asInt(c.textConfig.vocabSize), asInt(c.textConfig.hiddenSize)),
      norm(asInt(c.textConfig.hiddenSize), c.textConfig.rmsNormEps),
      audio(c.audioConfig.whisperConfig()) {
  for (int64_t i = 0; i < c.textConfig.numHiddenLayers; ++i) layers.emplace_back(c.textConfig, i);
  register_module("word_embeddings", embeddings);
  register_module("layers", layers);
  register_module("norm", norm);
  register_module("audio", audio);
}

std::vector<MingLayerState> MingBackbone::makeStates() const {
  std::vector<MingLayerState> states(layers.size());
  for (auto& s : states) s.attention = std::make_shared<KVCacheSimple>();
  return states;
}

Array MingBackbone::operator()(const Array& hidden, std::vector<MingLayerState>& states) {
  if (states.size() < layers.size()) throw std::invalid_argument("Ming backbone needs one state per layer");
  Array h = hidden;
  for (std::size_t i = 0; i < layers.size(); ++i) h = layers[i](h, states[i]);
  return norm(h);
}

}  // namespace corvane
