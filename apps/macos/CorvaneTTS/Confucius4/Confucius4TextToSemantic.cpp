#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <set>

#include "CorvaneCore/Generation/AudioGeneration.h"
#include "CorvaneTTS/Confucius4/Confucius4Networks.h"
#include "Platform/Foundation/Async.h"
#include "Tensor/NN/Activations.h"
#include "Tensor/Tensor.h"

namespace corvane {

using tensor::Array;

// Prefix ----------------------------------------------------------------------------------------

Array Confucius4Prefix::embedText(const Array& ids) const {
  const Array e = tensor::take(tensor("text_projector.embed.weight"), ids, 0);
  Array h = tensor::nn::silu(linear(e, "text_projector.text_projection_fc1", true));
  h = linear(h, "text_projector.text_projection_fc2", true);
  const Array& positions = tensor("text_position_embedding.embedding.weight");
  const int n = ids.shape(1);
  return h + tensor::expand_dims(tensor::slice(positions, {0, 0}, {n, positions.shape(1)}), 0);
}

std::pair<Array, Array> Confucius4Prefix::weightedStatistics(const Array& x, const Array& w) {
  const Array mu = tensor::sum(w * x, 1);
  const Array d = x - tensor::expand_dims(mu, 1);
  const Array sigma = tensor::sqrt(tensor::maximum(tensor::sum(w * d * d, 1), Array(1e-12f)));
  return {mu, sigma};
}

Array Confucius4Prefix::res2Net(const Array& x, const std::string& r, int dilation) const {
  const auto chunks = tensor::split(x, 8, -1);
  std::vector<Array> out{chunks[0]};
  Array y = tensor::maximum(conv1d(chunks[1], r + ".blocks.0.conv", dilation), Array(0.0f));
  out.push_back(y);
  for (int j = 1; j <= 6; ++j) {
    y = tensor::maximum(conv1d(chunks[j + 1] + y, r + ".blocks." + std::to_string(j) + ".conv",
                               dilation),
                        Array(0.0f));
    out.push_back(y);
  }
  return tensor::concatenate(out, -1);
}

Array Confucius4Prefix::seRes2Block(const Array& x, const std::string& q, int dilation) const {
  const Array zero(0.0f);
  Array h = tensor::maximum(conv1d(x, q + ".tdnn1.conv"), zero);
  h = res2Net(h, q + ".res2net_block", dilation);
  h = tensor::maximum(conv1d(h, q + ".tdnn2.conv"), zero);
  Array s = tensor::mean(h, 1, true);
  s = tensor::maximum(conv1d(s, q + ".se_block.conv1"), zero);
  s = tensor::sigmoid(conv1d(s, q + ".se_block.conv2"));
  return h * s + x;
}

Array Confucius4Prefix::speakerCondition(const Array& x) const {
  const Array zero(0.0f);
  Array h = tensor::maximum(conv1d(x, "speaker_encoder.blocks.0.conv"), zero);
  std::vector<Array> outputs;
  for (int b = 1; b <= 3; ++b) {
    h = seRes2Block(h, "speaker_encoder.blocks." + std::to_string(b), b + 1);
    outputs.push_back(h);
  }
  const Array m =
      tensor::maximum(conv1d(tensor::concatenate(outputs, -1), "speaker_encoder.mfa.conv"), zero);
  const int batch = m.shape(0), frames = m.shape(1);
  const Array uniform = tensor::ones({batch, frames, 1}) / static_cast<float>(frames);
  auto [mu, sigma] = weightedStatistics(m, uniform);
  const Array context = tensor::concatenate(
      {m, tensor::broadcast_to(tensor::expand_dims(mu, 1), m.shape()),
       tensor::broadcast_to(tensor::expand_dims(sigma, 1), m.shape())},
      -1);
  Array a = tensor::tanh(tensor::maximum(conv1d(context, "speaker_encoder.asp.tdnn.conv"), zero));
  a = tensor::softmax(conv1d(a, "speaker_encoder.asp.conv"), 1);
  auto [pooledMu, pooledSigma] = weightedStatistics(m, a);
  const Array pooled = tensor::expand_dims(tensor::concatenate({pooledMu, pooledSigma}, -1), 1);
  return conv1d(pooled, "speaker_encoder.fc");
}

// Generator -------------------------------------------------------------------------------------

uint64_t Confucius4SplitMix64::next() {
  uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// Text-to-semantic GPT --------------------------------------------------------------------------

Confucius4T2S::Confucius4T2S(std::map<std::string, Array> weights, int groupSize, int bits,
                             const Confucius4Dimensions& dims)
    : Confucius4Weights(std::move(weights), groupSize, bits),
      heads(dims.gptHeads),
      layers(dims.gptLayers),
      bos(dims.startCode()),
      eos(dims.stopCode()) {}

std::pair<Array, Confucius4Cache> Confucius4T2S::forward(const Array& input,
                                                         const Confucius4Cache* cache) const {
  const int b = input.shape(0), l = input.shape(1), width = input.shape(2);
  const int d = width / heads;
  std::optional<Array> mask;
  if (!cache && l >= 2) {
    mask = tensor::triu(tensor::full({l, l}, Array(-1e9f)), 1);
  }
  const float scale = static_cast<float>(1.0 / std::sqrt(static_cast<double>(d)));
  Confucius4Cache next;
  Array x = input;
  for (int i = 0; i < layers; ++i) {
    kestro::checkCancellation();
    const std::string p = "transformer.h." + std::to_string(i) + ".";
    const Array a = layerNorm(x, p + "ln_1");
    const auto qkv = tensor::split(linear(a, p + "attn.c_attn", true, true), 3, -1);
    const auto heads4 = [&](const Array& t) {
      return tensor::transpose(t.reshape({b, l, heads, d}), {0, 2, 1, 3});
    };
    const Array q = heads4(qkv[0]);
    Array k = heads4(qkv[1]), v = heads4(qkv[2]);
    if (cache) {
      k = tensor::concatenate({(*cache)[i].first, k}, 2);
      v = tensor::concatenate({(*cache)[i].second, v}, 2);
    }
    next.emplace_back(k, v);
    Array scores = tensor::matmul(q, tensor::transpose(k, {0, 1, 3, 2})) * scale;
    if (mask) scores = scores + *mask;
    Array o = tensor::matmul(tensor::softmax(scores, -1), v);
    o = tensor::transpose(o, {0, 2, 1, 3}).reshape({b, l, width});
    x = x + linear(o, p + "attn.c_proj", true, true);
    const Array m = layerNorm(x, p + "ln_2");
    Array h = linear(m, p + "mlp.c_fc", true, true);
    h = h * 0.5f * (tensor::tanh((h + h * h * h * 0.044715f) * 0.7978846f) + 1.0f);
    x = x + linear(h, p + "mlp.c_proj", true, true);
  }
  return {layerNorm(x, "transformer.ln_f"), std::move(next)};
}

Array Confucius4T2S::nextCodeLogits(const Array& h) const {
  const int l = h.shape(1);
  const Array last = tensor::slice(h, {0, l - 1, 0}, {1, l, h.shape(2)});
  const Array logits = linear(layerNorm(last, "final_norm"), "semantic_head", true);
  return logits.reshape({logits.shape(2)});
}

Array Confucius4T2S::embedCode(int code, int position) const {
  const Array& table = tensor("semantic_embedding.weight");
  const Array& positions = tensor("semantic_position_embedding.embedding.weight");
  return (tensor::take(table, code, 0) + tensor::take(positions, position, 0))
      .reshape({1, 1, table.shape(1)});
}

Array Confucius4T2S::embedCodes(const Array& codes) const {
  const Array& positions = tensor("semantic_position_embedding.embedding.weight");
  const int m = codes.shape(1);
  return tensor::take(tensor("semantic_embedding.weight"), codes, 0) +
         tensor::expand_dims(tensor::slice(positions, {0, 0}, {m, positions.shape(1)}), 0);
}

int Confucius4T2S::sampleCode(const std::vector<float>& logits, const std::vector<int>& history,
                              int topK, float temperature, float topP, float repetitionPenalty,
                              double uniform) {
  const int count = static_cast<int>(logits.size());
  if (count == 0) return 0;
  std::vector<double> value(logits.begin(), logits.end());
  const std::set<int> seen(history.begin(), history.end());
  const double penalty = repetitionPenalty;
  for (const int c : seen) {
    if (c < 0 || c >= count) continue;
    const double v = value[c];
    value[c] = v > 0 ? v / penalty : v * penalty;
  }
  // Largest first, index ascending among equals, NaN last: a total order.
  const auto before = [&](int a, int b) {
    const double va = value[a], vb = value[b];
    const bool na = std::isnan(va), nb = std::isnan(vb);
    if (na != nb) return nb;
    if (!na && va != vb) return va > vb;
    return a < b;
  };
  if (temperature <= 0) {
    int best = 0;
    for (int i = 1; i < count; ++i) {
      if (before(i, best)) best = i;
    }
    return best;
  }
  for (double& v : value) v /= static_cast<double>(temperature);
  std::vector<int> order(static_cast<size_t>(count));
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), before);
  constexpr double kMinus = -std::numeric_limits<double>::infinity();
  if (topK > 0 && topK < count) {
    const double threshold = value[order[topK - 1]];
    for (double& v : value) {
      if (v < threshold) v = kMinus;
    }
  }
  double m = kMinus;
  for (const double v : value) {
    if (v > m) m = v;
  }
  std::vector<double> p(static_cast<size_t>(count));
  double g = 0;
  for (int i = 0; i < count; ++i) {
    p[i] = std::exp(value[i] - m);
    g += p[i];
  }
  double cumulative = p[order[0]] / g;
  for (int r = 1; r < count; ++r) {
    const int o = order[r];
    cumulative += p[o] / g;
    if (static_cast<double>(topP) < cumulative) value[o] = kMinus;
  }
  double s = 0;
  for (int i = 0; i < count; ++i) {
    p[i] = std::exp(value[i] - m);
    s += p[i];
  }
  double u = std::isnan(uniform) ? 0.0 : std::clamp(uniform, 0.0, 0.9999999999999998);
  const double t = u * s;
  double running = 0;
  for (int i = 0; i < count; ++i) {
    running += p[i];
    if (running > t) return i;
  }
  return order[0];
}

std::pair<Array, Array> Confucius4T2S::generateSemanticCodes(
    const Array& condition, const Array& textEmbeddings,
    const GenerateParameters& parameters) const {
  const Array prefix = tensor::concatenate({condition, textEmbeddings}, 1);
  const int promptLength = prefix.shape(1);
  auto [h, cache] = forward(tensor::concatenate({prefix, embedCode(bos, 0)}, 1), nullptr);
  Array logits = nextCodeLogits(h);
  const int positionRows = tensor("semantic_position_embedding.embedding.weight").shape(0);
  const int maxFrames = std::min(positionRows - 1, parameters.maxTokens.value_or(512));
  if (maxFrames < 1) {
    throw AudioGenerationError::generationFailed("Confucius4 generated no semantic frames");
  }
  Confucius4SplitMix64 generator{parameters.seed.value_or(0)};
  const float penalty = parameters.repetitionPenalty.value_or(10.0f);
  std::vector<int> history;
  for (int step = 1;; ++step) {
    kestro::checkCancellation();
    tensor::eval(logits);
    const auto host = logits.astype(tensor::Dtype::Float32).to_vector<float>();
    const double u = generator.uniform();
    const int code = sampleCode(host, history, parameters.topK, parameters.temperature,
                                parameters.topP, penalty, u);
    history.push_back(code);
    if (code == eos) break;
    auto [nextH, nextCache] = forward(embedCode(code, step), &cache);
    logits = nextCodeLogits(nextH);
    cache = std::move(nextCache);
    if (step == maxFrames) break;
  }
  if (history.size() < 2) {
    throw AudioGenerationError::generationFailed("Confucius4 generated no semantic frames");
  }
  std::vector<int32_t> codes(history.begin(), history.end() - 1);
  for (const int c : codes) {
    if (c >= bos) {
      throw AudioGenerationError::generationFailed("Confucius4 emitted an invalid semantic code");
    }
  }
  std::vector<int32_t> full{bos};
  full.insert(full.end(), history.begin(), history.end());
  const int n = static_cast<int>(codes.size());
  const Array sequence = tensor::concatenate(
      {prefix, embedCodes(Array(full, {1, static_cast<int>(full.size())}))}, 1);
  const Array states = forward(sequence, nullptr).first;
  const Array hidden = tensor::slice(states, {0, promptLength, 0},
                                     {1, promptLength + n, states.shape(2)});
  return {Array(codes, {1, n}), hidden};
}

}  // namespace corvane
