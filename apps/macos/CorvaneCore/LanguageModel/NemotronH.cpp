#include "CorvaneCore/LanguageModel/NemotronH.h"

#include <cmath>
#include <stdexcept>

#include "CorvaneCore/KVCache/CachedAttention.h"
#include "CorvaneCore/LanguageModel/Mamba2Scan.h"
#include "Tensor/NN/Activations.h"
#include "Tensor/Tensor.h"

namespace corvane {

using tensor::Array;
namespace nn = tensor::nn;

namespace {
nn::Linear::Bias bias(bool on) { return on ? nn::Linear::Bias::Yes : nn::Linear::Bias::No; }
Array lastAxisRange(const Array& a, int start, int stop) {
  tensor::Shape lo(static_cast<std::size_t>(a.ndim()), 0), hi = a.shape();
  lo.back() = start;
  hi.back() = stop;
  return tensor::slice(a, lo, hi);
}
}  // namespace

NemotronHGatedNorm::NemotronHGatedNorm(const NemotronHConfiguration& c, int dimensions, int group)
    : weight(tensor::ones({dimensions})), groupSize(group), epsilon(c.epsilon) {
  register_parameter("weight", weight);
}

Array NemotronHGatedNorm::operator()(const Array& y, const Array& gate) {
  Array g = tensor::astype(y, tensor::float32) * nn::silu(tensor::astype(gate, tensor::float32));
  const tensor::Shape shape = g.shape();
  Array grouped = tensor::unflatten(g, -1, {shape.back() / groupSize, groupSize});
  grouped = tensor::fast::rms_norm(grouped, std::nullopt, epsilon);
  return tensor::astype(tensor::reshape(grouped, shape) * weight, y.dtype());
}

NemotronHMambaMixer::NemotronHMambaMixer(const NemotronHConfiguration& c)
    : configuration(c),
      innerSize(c.mambaHeads * c.mambaHeadDim),
      convolutionSize(c.mambaHeads * c.mambaHeadDim + 2 * c.groups * c.stateSize) {
  in_proj = nn::make<nn::Linear>(c.hiddenSize, innerSize + convolutionSize + c.mambaHeads, bias(c.mambaBias));
  conv1d = nn::make<nn::Conv1d>(convolutionSize, convolutionSize, c.convolutionKernel, 1, 0, 1,
                                convolutionSize,
                                c.convolutionBias ? nn::Conv1d::Bias::Yes : nn::Conv1d::Bias::No);
  A_log = tensor::log(tensor::arange(1.0, c.mambaHeads + 1.0, 1.0, tensor::float32));
  dt_bias = tensor::ones({c.mambaHeads});
  D = tensor::ones({c.mambaHeads});
  norm = nn::make<NemotronHGatedNorm>(c, innerSize, innerSize / c.groups);
  out_proj = nn::make<nn::Linear>(innerSize, c.hiddenSize, bias(c.mambaBias));
  register_module("in_proj", in_proj);
  register_module("conv1d", conv1d);
  register_parameter("A_log", A_log);
  register_parameter("dt_bias", dt_bias);
  register_parameter("D", D);
  register_module("norm", norm);
  register_module("out_proj", out_proj);
}

Array NemotronHMambaMixer::operator()(const Array& x, NemotronHCache* cache, std::size_t layer) {
  const auto& c = configuration;
  const int B = x.shape(0), L = x.shape(1);
  Array p = in_proj(x);
  Array z = lastAxisRange(p, 0, innerSize);
  Array xBC = lastAxisRange(p, innerSize, innerSize + convolutionSize);
  Array dt = lastAxisRange(p, innerSize + convolutionSize, p.shape(-1));

  Array window = cache && cache->convolution.at(layer)
                     ? *cache->convolution[layer]
                     : tensor::zeros({B, c.convolutionKernel - 1, convolutionSize}, x.dtype());
  Array w = tensor::concatenate({window, xBC}, 1);
  if (cache) {
    const int length = w.shape(1);
    cache->convolution[layer] = tensor::slice(w, {0, length - (c.convolutionKernel - 1), 0},
                                              {B, length, convolutionSize});
  }
  Array conv = nn::silu(conv1d(w));

  const int bcSize = c.groups * c.stateSize;
  Array hidden = tensor::reshape(lastAxisRange(conv, 0, innerSize), {B, L, c.mambaHeads, c.mambaHeadDim});
  Array Bm = tensor::reshape(lastAxisRange(conv, innerSize, innerSize + bcSize), {B, L, c.groups, c.stateSize});
  Array Cm = tensor::reshape(lastAxisRange(conv, innerSize + bcSize, conv.shape(-1)),
                             {B, L, c.groups, c.stateSize});
  std::optional<Array> previous = cache ? cache->recurrent.at(layer) : std::nullopt;
  auto [y, state] = Mamba2Scan::run(tensor::astype(hidden, tensor::float32), A_log,
                                    tensor::astype(Bm, tensor::float32),
                                    tensor::astype(Cm, tensor::float32), D, dt, dt_bias, previous,
                                    c.minimumTimeStep, c.maximumTimeStep);
  if (cache) cache->recurrent[layer] = state;
  Array out = tensor::astype(tensor::reshape(y, {B, L, innerSize}), conv.dtype());
  return out_proj((*norm)(out, z));
}

NemotronHAttention::NemotronHAttention(const NemotronHConfiguration& c)
    : configuration(c),
      q_proj(c.hiddenSize, c.attentionHeads * c.headDim, bias(c.attentionBias)),
      k_proj(c.hiddenSize, c.kvHeads * c.headDim, bias(c.attentionBias)),
      v_proj(c.hiddenSize, c.kvHeads * c.headDim, bias(c.attentionBias)),
      o_proj(c.attentionHeads * c.headDim, c.hiddenSize, bias(c.attentionBias)) {
  register_module("q_proj", q_proj);
  register_module("k_proj", k_proj);
  register_module("v_proj", v_proj);
  register_module("o_proj", o_proj);
}

Array NemotronHAttention::operator()(const Array& x, KVCache* cache) {
  const auto& c = configuration;
  const int B = x.shape(0), L = x.shape(1);
  auto heads = [&](const Array& a, int n) {
    return tensor::transpose(tensor::reshape(a, {B, L, n, c.headDim}), {0, 2, 1, 3});
  };
  AttentionMaskMode mask = cache ? cache->makeMask(L, std::nullopt, false)
                                 : (L != 1 ? AttentionMaskMode::causal() : AttentionMaskMode::none());
  Array out = attentionWithCacheUpdate(heads(q_proj(x), c.attentionHeads), heads(k_proj(x), c.kvHeads),
                                       heads(v_proj(x), c.kvHeads), cache,
                                       std::pow(static_cast<float>(c.headDim), -0.5f), mask);
  out = tensor::reshape(tensor::transpose(out, {0, 2, 1, 3}), {B, L, c.attentionHeads * c.headDim});
  return o_proj(out);
}

NemotronHMLP::NemotronHMLP(const NemotronHConfiguration& c, int intermediate)
    : up_proj(c.hiddenSize, intermediate, bias(c.mlpBias)),
      down_proj(intermediate, c.hiddenSize, bias(c.mlpBias)) {
  register_module("up_proj", up_proj);
  register_module("down_proj", down_proj);
}

Array NemotronHMLP::operator()(const Array& x) {
  Array r = nn::relu(up_proj(x));
  return down_proj(r * r);
}

NemotronHRouter::NemotronHRouter(const NemotronHConfiguration& c)
    : configuration(c),
      weight(tensor::zeros({c.experts, c.hiddenSize})),
      e_score_correction_bias(tensor::zeros({c.experts})) {
  register_parameter("weight", weight);
  register_parameter("e_score_correction_bias", e_score_correction_bias);
}

std::pair<Array, Array> NemotronHRouter::operator()(const Array& x) {
  const auto& c = configuration;
  const int k = c.selectedExperts;
  Array scores = tensor::sigmoid(tensor::matmul(tensor::astype(x, tensor::float32),
                                                tensor::transpose(tensor::astype(weight, tensor::float32))));
  Array s = scores + e_score_correction_bias;
  if (c.expertGroups > 1 && c.selectedGroups < c.expertGroups) {
    const tensor::Shape shape = s.shape();
    Array grouped = tensor::unflatten(s, -1, {c.expertGroups, c.experts / c.expertGroups});
    Array groupScores = tensor::sum(tensor::topk(grouped, 2, -1), -1, true);  // [..., G, 1]
    const int drop = c.expertGroups - c.selectedGroups;
    // The `drop` groups with the lowest scores get 0 (not -inf) for every expert.
    Array dropped = tensor::argpartition(groupScores, drop - 1, -2);
    tensor::Shape lo(static_cast<std::size_t>(dropped.ndim()), 0), hi = dropped.shape();
    hi[hi.size() - 2] = drop;
    dropped = tensor::slice(dropped, lo, hi);
    tensor::Shape target = dropped.shape();
    target.back() = grouped.shape(-1);
    grouped = tensor::put_along_axis(grouped, tensor::broadcast_to(dropped, target), Array(0.0f), -2);
    s = tensor::reshape(grouped, shape);
  }
  Array indices = tensor::argpartition(-s, k - 1, -1);
  {
    tensor::Shape lo(static_cast<std::size_t>(indices.ndim()), 0), hi = indices.shape();
    hi.back() = k;
    indices = tensor::slice(indices, lo, hi);
  }
  Array weights = tensor::take_along_axis(scores, indices, -1);
  if (k > 1 && c.normalizeExpertWeights)
    weights = weights / (tensor::sum(weights, -1, true) + Array(1e-20f));
  weights = weights * Array(c.routedScale);
  return {indices, weights};
}

NemotronHExperts::NemotronHExperts(const NemotronHConfiguration& c, int latent)
    : fc1(nn::make<ExpertLinear>(latent, c.expertIntermediateSize, c.experts)),
      fc2(nn::make<ExpertLinear>(c.expertIntermediateSize, latent, c.experts)) {
  register_module("fc1", fc1);
  register_module("fc2", fc2);
}

Array NemotronHExperts::operator()(const Array& x, const Array& indices) {
  const int d = x.shape(-1);
  Array xe = tensor::expand_dims(x, {-2, -3});  // [..., 1, 1, d]
  Array idx = indices;
  const bool sorted = indices.size() >= 64;
  Array inverse;
  if (sorted) {
    const int k = indices.shape(-1);
    Array flat = tensor::flatten(indices);
    Array order = tensor::argsort(flat);
    inverse = tensor::argsort(order);
    xe = tensor::take(tensor::reshape(xe, {-1, 1, d}),
                      tensor::floor_divide(order, Array(static_cast<std::uint32_t>(k))), 0);
    idx = tensor::take(flat, order);
  }
  Array r = nn::relu((*fc1)(xe, idx, sorted));
  Array y = (*fc2)(r * r, idx, sorted);
  if (sorted) {
    y = tensor::take(y, inverse, 0);
    tensor::Shape shape = indices.shape();
    shape.push_back(1);
    shape.push_back(y.shape(-1));
    y = tensor::reshape(y, shape);
  }
  return tensor::squeeze(y, -2);
}

NemotronHMoE::NemotronHMoE(const NemotronHConfiguration& c) {
  const int latent = c.latentSize.value_or(c.hiddenSize);
  switch_mlp = nn::make<NemotronHExperts>(c, latent);
  gate = nn::make<NemotronHRouter>(c);
  if (c.sharedExperts >= 1) shared_experts = nn::make<NemotronHMLP>(c, c.sharedIntermediateSize);
  if (c.latentSize) {
    fc1_latent_proj = nn::make<nn::Linear>(c.hiddenSize, *c.latentSize, bias(c.mlpBias));
    fc2_latent_proj = nn::make<nn::Linear>(*c.latentSize, c.hiddenSize, bias(c.mlpBias));
  }
  register_module("switch_mlp", switch_mlp);
  register_module("gate", gate);
  register_module("shared_experts", shared_experts);
  register_module("fc1_latent_proj", fc1_latent_proj);
  register_module("fc2_latent_proj", fc2_latent_proj);
}

Array NemotronHMoE::operator()(const Array& x) {
  auto [indices, weights] = (*gate)(x);
  Array h = fc1_latent_proj ? fc1_latent_proj(x) : x;
  Array experts = (*switch_mlp)(h, indices);
  Array y = tensor::astype(tensor::sum(experts * tensor::expand_dims(weights, -1), -2), experts.dtype());
  if (fc2_latent_proj) y = fc2_latent_proj(y);
  if (shared_experts) y = y + shared_experts(x);
  return y;
}

NemotronHBlock::NemotronHBlock(const NemotronHConfiguration& c, const std::string& t)
    : type(t), norm(c.hiddenSize, c.epsilon) {
  if (t == "M")
    mixer = nn::make<NemotronHMambaMixer>(c);
  else if (t == "*")
    mixer = nn::make<NemotronHAttention>(c);
  else if (t == "E")
    mixer = nn::make<NemotronHMoE>(c);
  else
    mixer = nn::make<NemotronHMLP>(c, c.intermediateSize);
  register_module("norm", norm);
  register_module("mixer", mixer);
}

Array NemotronHBlock::operator()(const Array& x, NemotronHCache* cache, std::size_t layer) {
  Array n = norm(x);
  nn::Module* m = mixer.get();
  if (auto* mamba = dynamic_cast<NemotronHMambaMixer*>(m)) return x + (*mamba)(n, cache, layer);
  if (auto* attention = dynamic_cast<NemotronHAttention*>(m))
    return x + (*attention)(n, cache ? cache->attention.at(layer).get() : nullptr);
  return x + (*static_cast<nn::UnaryLayer*>(m))(n);
}

NemotronHBackbone::NemotronHBackbone(const NemotronHConfiguration& c)
    : embeddings(c.vocabularySize, c.hiddenSize), norm_f(c.hiddenSize, c.epsilon) {
  for (const auto& type : c.blockTypes) layers.emplace_back(c, type);
  register_module("embeddings", embeddings);
  register_module("layers", layers);
  register_module("norm_f", norm_f);
}

Array NemotronHBackbone::operator()(const std::optional<Array>& tokens,
                                    const std::optional<Array>& inputEmbeddings,
                                    NemotronHCache* cache) {
  if (!tokens && !inputEmbeddings)
    throw std::logic_error("Nemotron-H needs token ids or input embeddings");
  Array h = inputEmbeddings ? *inputEmbeddings : (*embeddings)(*tokens);
  for (std::size_t i = 0; i < layers.size(); ++i) h = layers[i](h, cache, i);
  return norm_f(h);
}

NemotronHLanguageModel::NemotronHLanguageModel(const NemotronHConfiguration& c)
    : configuration(c),
      backbone(c),
      lm_head(c.hiddenSize, c.vocabularySize, nn::Linear::Bias::No) {
  register_module("backbone", backbone);
  register_module("lm_head", lm_head);
}

Array NemotronHLanguageModel::operator()(const std::optional<Array>& tokens,
                                         const std::optional<Array>& embeddings,
                                         NemotronHCache* cache) {
  return lm_head((*backbone)(tokens, embeddings, cache));
}

}  // namespace corvane
