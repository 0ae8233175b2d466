#include "CorvaneSTT/MegaASR/MegaASRRouter.h"

#include <cmath>
#include <optional>
#include <set>
#include <vector>

#include "CorvaneCore/Audio/SpectralFeatures.h"
#include "CorvaneCore/Configuration/CheckpointFiles.h"
#include "CorvaneSTT/Registry/STTGeneration.h"
#include "Tensor/NN/Activations.h"
#include "Tensor/Tensor.h"

namespace corvane {

using tensor::Array;
using tensor::Dtype;
namespace nn = tensor::nn;

namespace {

// The reflect padding of the 400-point frames needs more than 200 samples.
constexpr int64_t kMinimumSamples = 201;

[[noreturn]] void malformed() {
  throw STTError::invalidInput("Malformed or unsupported Mega-ASR router sidecar");
}

std::string replacedAll(std::string s, const std::string& from, const std::string& to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

const Array* find(const std::map<std::string, Array>& w, const char* key) {
  const auto it = w.find(key);
  return it == w.end() ? nullptr : &it->second;
}

std::vector<std::string> pieces(const std::string& key) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at <= key.size()) {
    const std::size_t dot = key.find('.', at);
    const std::size_t end = dot == std::string::npos ? key.size() : dot;
    if (end > at) out.push_back(key.substr(at, end - at));
    if (dot == std::string::npos) break;
    at = dot + 1;
  }
  return out;
}

/// A plain decimal index that fits comfortably; anything else is no layer number.
std::optional<int64_t> decimal(const std::string& s) {
  if (s.empty() || s.size() > 9) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

// The table and the layers stay far below what a checkpoint of this kind holds, so a sidecar
// cannot make us allocate without bound.
constexpr int64_t kWidthLimit = 1 << 14;
constexpr int64_t kFrameLimit = 1 << 16;
constexpr int64_t kLayerLimit = 64;

}  // namespace

MegaRouterBatchNorm::MegaRouterBatchNorm(int n)
    : weight(tensor::ones({n})),
      bias(tensor::zeros({n})),
      mean(tensor::zeros({n})),
      variance(tensor::ones({n})) {
  register_parameter("weight", weight);
  register_parameter("bias", bias);
  register_parameter("running_mean", mean);
  register_parameter("running_var", variance);
}

Array MegaRouterBatchNorm::operator()(const Array& x) {
  return (x - mean) / tensor::sqrt(variance + Array(1e-5f)) * weight + bias;
}

MegaRouterFrontend::MegaRouterFrontend(int channels, int width)
    : conv1(80, channels, 3, 2, 1), bn1(channels), conv2(channels, width, 3, 2, 1), bn2(width) {
  register_module("conv1", conv1);
  register_module("bn1", bn1);
  register_module("conv2", conv2);
  register_module("bn2", bn2);
}

Array MegaRouterFrontend::operator()(const Array& x) {
  return nn::gelu(bn2(conv2(nn::gelu(bn1(conv1(x))))));
}

MegaRouterPositions::MegaRouterPositions(int maxFrames, int width)
    : pe(tensor::zeros({1, maxFrames, width})) {
  register_parameter("pe", pe);
}

Array MegaRouterPositions::operator()(const Array& x) {
  const int L = x.shape(1), D = pe.shape(2);
  return x + tensor::slice(pe, {0, 0, 0}, {1, L, D});
}

MegaRouterAttention::MegaRouterAttention(int width, int h)
    : heads(h),
      dimensions(width),
      q(width, width),
      k(width, width),
      v(width, width),
      out(width, width) {
  register_module("q_proj", q);
  register_module("k_proj", k);
  register_module("v_proj", v);
  register_module("out_proj", out);
}

Array MegaRouterAttention::operator()(const Array& x) {
  const int B = x.shape(0), L = x.shape(1), d = dimensions / heads;
  const auto split = [&](const Array& a) { return tensor::reshape(a, {B, L, heads, d}); };
  const Array qh = tensor::transpose(split(q(x)), {0, 2, 1, 3});
  const Array kh = tensor::transpose(split(k(x)), {0, 2, 3, 1});
  const Array vh = tensor::transpose(split(v(x)), {0, 2, 1, 3});
  const Array scores =
      tensor::softmax(tensor::matmul(qh * std::pow(static_cast<float>(d), -0.5f), kh), -1);
  const Array o = tensor::transpose(tensor::matmul(scores, vh), {0, 2, 1, 3});
  return out(tensor::reshape(o, {B, L, dimensions}));
}

MegaRouterTransformerLayer::MegaRouterTransformerLayer(int width, int feedForward, int heads)
    : norm1(width, 1e-5f),
      attention(width, heads),
      norm2(width, 1e-5f),
      linear1(width, feedForward),
      linear2(feedForward, width) {
  register_module("norm1", norm1);
  register_module("self_attn", attention);
  register_module("norm2", norm2);
  register_module("linear1", linear1);
  register_module("linear2", linear2);
}

Array MegaRouterTransformerLayer::operator()(const Array& x) {
  const Array h = x + attention(norm1(x));
  return h + linear2(nn::gelu(linear1(norm2(h))));
}

MegaRouterTransformer::MegaRouterTransformer(int n, int width, int feedForward, int heads)
    : norm(width, 1e-5f) {
  for (int i = 0; i < n; ++i) layers.emplace_back(width, feedForward, heads);
  register_module("layers", layers);
  register_module("norm", norm);
}

Array MegaRouterTransformer::operator()(const Array& x) {
  Array h = x;
  for (auto& layer : layers) h = (*layer)(h);
  return norm(h);
}

MegaRouterPooling::MegaRouterPooling(int width) : query(width, 1) {
  register_module("query", query);
}

Array MegaRouterPooling::operator()(const Array& h) {
  const Array s = tensor::squeeze(query(h), -1);
  const Array w = tensor::softmax(s, -1);
  return tensor::sum(tensor::expand_dims(w, -1) * h, 1);
}

MegaRouterClassifier::MegaRouterClassifier(int width, int hidden)
    : fc1(width, hidden), fc2(hidden, 2) {
  register_module("fc1", fc1);
  register_module("fc2", fc2);
}

Array MegaRouterClassifier::operator()(const Array& x) {
  return fc2(nn::gelu(fc1(x)));
}

Array MegaASRFrontend::features(const Array& samples) {
  const Array window = hanningWindow(400, true);
  const Array spectrum =
      stft(tensor::astype(samples, Dtype::Float32), window, 400, 160, PadMode::reflect);
  const Array power = tensor::square(tensor::abs(spectrum));
  const Array mel = tensor::matmul(
      power, melFilters(16000, 400, 80, 0, std::nullopt, "slaney", MelScale::slaney));
  return (tensor::log10(tensor::maximum(mel, Array(1e-10f))) + Array(4.0f)) / Array(4.0f);
}

std::map<std::string, Array> sanitizeRouterWeights(const std::map<std::string, Array>& weights) {
  static const std::pair<const char*, const char*> kReplacements[] = {
      {"frontend.conv.0.", "frontend.conv1."}, {"frontend.conv.1.", "frontend.bn1."},
      {"frontend.conv.4.", "frontend.conv2."}, {"frontend.conv.5.", "frontend.bn2."},
      {"classifier.0.", "classifier.fc1."},    {"classifier.3.", "classifier.fc2."}};
  std::map<std::string, Array> out;
  for (const auto& [key, value] : weights) {
    if (key.ends_with("num_batches_tracked")) continue;
    std::string name = key;
    for (const auto& [from, to] : kReplacements) name = replacedAll(name, from, to);
    const bool weight = name.ends_with(".self_attn.in_proj_weight");
    const bool bias = name.ends_with(".self_attn.in_proj_bias");
    if (!weight && !bias) {
      out.insert_or_assign(name, value);
      continue;
    }
    if (value.ndim() < 1 || value.shape(0) % 3 != 0)
      throw STTError::invalidInput("Malformed router QKV tensor: " + key);
    const std::string kind = bias ? "bias" : "weight";
    const std::string base =
        name.substr(0, name.size() - std::string(bias ? "in_proj_bias" : "in_proj_weight").size());
    const int n = value.shape(0) / 3;
    std::vector<int> lo(static_cast<std::size_t>(value.ndim()), 0);
    std::vector<int> hi(value.shape().begin(), value.shape().end());
    const char* parts[] = {"q_proj", "k_proj", "v_proj"};
    for (int i = 0; i < 3; ++i) {
      lo[0] = i * n;
      hi[0] = (i + 1) * n;
      out.insert_or_assign(base + parts[i] + "." + kind, tensor::slice(value, lo, hi));
    }
  }
  return out;
}

MegaASRAudioQualityRouter::MegaASRAudioQualityRouter(int channels, int width, int feedForward,
                                                     int hidden, int maxFrames, int layers,
                                                     int heads)
    : frontend(channels, width),
      positions(maxFrames, width),
      transformer(layers, width, feedForward, heads),
      pooling(width),
      classifier(width, hidden),
      maxFrames_(maxFrames) {
  register_module("frontend", frontend);
  register_module("pos_encoder", positions);
  register_module("transformer", transformer);
  register_module("pooling", pooling);
  register_module("classifier", classifier);
}

std::shared_ptr<MegaASRAudioQualityRouter> MegaASRAudioQualityRouter::fromWeights(
    const std::map<std::string, Array>& w, int64_t heads) {
  if (w.empty()) malformed();
  const Array* norm = find(w, "transformer.norm.weight");
  if (!norm || norm->ndim() != 1) malformed();
  const int64_t D = norm->shape(0);
  const Array* linear1 = find(w, "transformer.layers.0.linear1.weight");
  if (!linear1 || linear1->ndim() != 2) malformed();
  const int64_t F = linear1->shape(0);
  const Array* conv = find(w, "frontend.conv.0.weight");
  if (!conv || conv->ndim() != 3 || conv->shape(1) != 3 || conv->shape(2) != 80) malformed();
  const int64_t C = conv->shape(0);
  const Array* fc1 = find(w, "classifier.0.weight");
  if (!fc1 || fc1->ndim() != 2) malformed();
  const int64_t H = fc1->shape(0);
  const Array* pe = find(w, "pos_encoder.pe");
  if (!pe || pe->ndim() != 3 || pe->shape(0) != 1 || pe->shape(1) < 1 || pe->shape(2) != D)
    malformed();
  const int64_t P = pe->shape(1);
  if (heads < 1 || D < 1 || D % heads != 0) malformed();
  // Sizes the tensors themselves already hold, bounded so that a module of them stays small.
  if (D > kWidthLimit || F < 1 || F > kWidthLimit * 4 || C < 1 || C > kWidthLimit || H < 1 ||
      H > kWidthLimit || P > kFrameLimit)
    malformed();

  std::set<int64_t> indices;
  for (const auto& [key, value] : w) {
    const auto p = pieces(key);
    if (p.size() >= 3 && p[0] == "transformer" && p[1] == "layers")
      if (const auto i = decimal(p[2])) indices.insert(*i);
  }
  int64_t expected = 0;
  for (int64_t i : indices)
    if (i != expected++)
      throw STTError::invalidInput("Router Transformer layers must be contiguous");
  if (indices.empty()) throw STTError::invalidInput("Router Transformer layers must be contiguous");
  if (static_cast<int64_t>(indices.size()) > kLayerLimit) malformed();

  auto router = tensor::nn::make<MegaASRAudioQualityRouter>(
      static_cast<int>(C), static_cast<int>(D), static_cast<int>(F), static_cast<int>(H),
      static_cast<int>(P), static_cast<int>(indices.size()), static_cast<int>(heads));
  applyWeightsStrictly(*router, sanitizeRouterWeights(w));
  return router;
}

int64_t MegaASRAudioQualityRouter::maxSamples() const {
  // After the two stride-2 convolutions T = ceil(ceil((n / 160 + 1) / 2) / 2), which stays
  // within the table exactly while n < 640 * maxFrames.
  return int64_t{640} * maxFrames_ - 1;
}

Array MegaASRAudioQualityRouter::logits(const Array& audio) {
  if (audio.ndim() != 1 && audio.ndim() != 2)
    throw STTError::invalidInput("Audio must have 1 or 2 dimensions, found " +
                                 std::to_string(audio.ndim()));
  Array x = tensor::astype(audio.ndim() == 2 ? tensor::mean(audio, -1) : audio, Dtype::Float32);
  const int64_t n = x.shape(0);
  if (n < kMinimumSamples)
    throw STTError::invalidInput("The router needs more than 200 samples, found " +
                                 std::to_string(n));
  if (n > maxSamples()) x = tensor::slice(x, {0}, {static_cast<int>(maxSamples())});
  Array h = tensor::expand_dims(MegaASRFrontend::features(x), 0);
  h = (*transformer)(positions(frontend(h)));
  const Array z = classifier(pooling(h));
  return tensor::reshape(z, {2});
}

MegaASRRoute MegaASRAudioQualityRouter::route(const Array& audio) {
  const Array p = tensor::softmax(logits(audio), -1);
  return {tensor::astype(p, Dtype::Float32).to_vector<float>()[1]};
}

}  // namespace corvane
