#include "CorvaneG2P/T5.h"

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>

#include "Tensor/Linalg.h"
#include "Tensor/NN/Activations.h"
#include "Tensor/NN/Attention.h"
#include "Tensor/OpsCreation.h"
#include "Tensor/OpsElementwise.h"
#include "Tensor/OpsReduce.h"
#include "Tensor/OpsShape.h"
#include "Tensor/Safetensors.h"

namespace corvane {

namespace json = kestro::json;
namespace nn = tensor::nn;
using tensor::Dtype;

namespace {

int boundedInt(const json::Value& v, const char* key, int lo, int hi) {
  const int x = json::required<int>(v, key);
  if (x < lo || x > hi) {
    throw json::DecodeError(key, "expected a value from " + std::to_string(lo) + " to " +
                                     std::to_string(hi),
                            false);
  }
  return x;
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("Cannot read " + path.string());
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) throw std::runtime_error("Cannot read " + path.string());
  return s.str();
}

Array splitHeads(const Array& x, int heads, int dim) {
  return tensor::transpose(tensor::reshape(x, {x.shape(0), -1, heads, dim}), {0, 2, 1, 3});
}

Array mergeHeads(const Array& x) {
  const Array t = tensor::transpose(x, {0, 2, 1, 3});
  return tensor::reshape(t, {t.shape(0), -1, t.shape(2) * t.shape(3)});
}

}  // namespace

// MARK: configuration

T5Config T5Config::decode(const json::Value& v) {
  if (!v.is_object()) throw json::DecodeError("", "expected object", false);
  T5Config c;
  c.vocabSize = boundedInt(v, "vocab_size", 259, 1 << 20);
  c.dModel = boundedInt(v, "d_model", 1, 1 << 14);
  c.dFf = boundedInt(v, "d_ff", 1, 1 << 16);
  c.dKv = boundedInt(v, "d_kv", 1, 1 << 12);
  c.numHeads = boundedInt(v, "num_heads", 1, 256);
  c.numLayers = boundedInt(v, "num_layers", 1, 128);
  c.numDecoderLayers = boundedInt(v, "num_decoder_layers", 1, 128);
  // At least 4 buckets and a distance above half of them keep the logarithmic buckets defined.
  c.relativeAttentionNumBuckets = boundedInt(v, "relative_attention_num_buckets", 4, 4096);
  c.relativeAttentionMaxDistance = boundedInt(v, "relative_attention_max_distance",
                                              c.relativeAttentionNumBuckets / 2 + 1, 1 << 20);
  c.layerNormEpsilon = json::required<float>(v, "layer_norm_epsilon");
  if (!std::isfinite(c.layerNormEpsilon) || c.layerNormEpsilon < 0)
    throw json::DecodeError("layer_norm_epsilon", "expected a finite value >= 0", false);
  c.feedForwardProj = json::required<std::string>(v, "feed_forward_proj");
  c.tieWordEmbeddings = json::required<bool>(v, "tie_word_embeddings");
  c.decoderStartTokenId = boundedInt(v, "decoder_start_token_id", 0, c.vocabSize - 1);
  c.eosTokenId = boundedInt(v, "eos_token_id", 0, c.vocabSize - 1);
  c.padTokenId = boundedInt(v, "pad_token_id", 0, c.vocabSize - 1);
  if (static_cast<long long>(c.dKv) * c.numHeads > (1 << 16))
    throw json::DecodeError("d_kv", "heads times d_kv exceeds 65536", false);
  return c;
}

json::Value T5Config::encode() const {
  return json::Value{{"vocab_size", vocabSize},
                     {"d_model", dModel},
                     {"d_ff", dFf},
                     {"d_kv", dKv},
                     {"num_heads", numHeads},
                     {"num_layers", numLayers},
                     {"num_decoder_layers", numDecoderLayers},
                     {"relative_attention_num_buckets", relativeAttentionNumBuckets},
                     {"relative_attention_max_distance", relativeAttentionMaxDistance},
                     {"layer_norm_epsilon", layerNormEpsilon},
                     {"feed_forward_proj", feedForwardProj},
                     {"tie_word_embeddings", tieWordEmbeddings},
                     {"decoder_start_token_id", decoderStartTokenId},
                     {"eos_token_id", eosTokenId},
                     {"pad_token_id", padTokenId}};
}

T5Config T5Config::load(const std::filesystem::path& folder) {
  const std::filesystem::path path = folder / "config.json";
  auto parsed = json::parse(readFile(path));
  if (!parsed) throw std::runtime_error(path.string() + ": " + parsed.error().message());
  return decode(*parsed);
}

// MARK: layers

T5Attention::T5Attention(const T5Config& c)
    : numHeads(c.numHeads),
      dKv(c.dKv),
      queryProj(c.dModel, c.innerDim(), nn::Linear::Bias::No),
      keyProj(c.dModel, c.innerDim(), nn::Linear::Bias::No),
      valueProj(c.dModel, c.innerDim(), nn::Linear::Bias::No),
      outProj(c.innerDim(), c.dModel, nn::Linear::Bias::No) {
  register_module("query_proj", queryProj);
  register_module("key_proj", keyProj);
  register_module("value_proj", valueProj);
  register_module("out_proj", outProj);
}

std::pair<Array, T5CacheEntry> T5Attention::operator()(const Array& queries, const Array& keys,
                                                      const Array& values,
                                                      const std::optional<Array>& mask,
                                                      const std::optional<T5CacheEntry>& cache) {
  const Array q = splitHeads(queryProj(queries), numHeads, dKv);
  Array k = splitHeads(keyProj(keys), numHeads, dKv);
  Array v = splitHeads(valueProj(values), numHeads, dKv);
  if (cache) {
    k = tensor::concatenate({cache->first, k}, 2);
    v = tensor::concatenate({cache->second, v}, 2);
  }
  // T5 does not scale its scores by 1/sqrt(dKv).
  Array scores = tensor::matmul(q, tensor::swapaxes(k, -1, -2));
  if (mask) scores = scores + *mask;
  const Array weights = tensor::softmax(scores, -1);
  return {outProj(mergeHeads(tensor::matmul(weights, v))), {k, v}};
}

T5DenseActivation::T5DenseActivation(const T5Config& c)
    : wi0(c.dModel, c.dFf, nn::Linear::Bias::No),
      wi1(c.dModel, c.dFf, nn::Linear::Bias::No),
      wo(c.dFf, c.dModel, nn::Linear::Bias::No) {
  register_module("wi_0", wi0);
  register_module("wi_1", wi1);
  register_module("wo", wo);
}

Array T5DenseActivation::operator()(const Array& x) { return wo(nn::gelu(wi0(x)) * wi1(x)); }

T5EncoderLayer::T5EncoderLayer(const T5Config& c)
    : attention(c), dense(c), ln1(c.dModel, c.layerNormEpsilon), ln2(c.dModel, c.layerNormEpsilon) {
  register_module("attention", attention);
  register_module("dense", dense);
  register_module("ln1", ln1);
  register_module("ln2", ln2);
}

Array T5EncoderLayer::operator()(const Array& x, const Array& mask) {
  const Array y = ln1(x);
  const Array h = x + attention(y, y, y, mask).first;
  return h + dense(ln2(h));
}

T5DecoderLayer::T5DecoderLayer(const T5Config& c)
    : selfAttention(c),
      crossAttention(c),
      dense(c),
      ln1(c.dModel, c.layerNormEpsilon),
      ln2(c.dModel, c.layerNormEpsilon),
      ln3(c.dModel, c.layerNormEpsilon) {
  register_module("self_attention", selfAttention);
  register_module("cross_attention", crossAttention);
  register_module("dense", dense);
  register_module("ln1", ln1);
  register_module("ln2", ln2);
  register_module("ln3", ln3);
}

std::pair<Array, T5CacheEntry> T5DecoderLayer::operator()(
    const Array& x, const Array& memory, const Array& selfAttnMask,
    const std::optional<T5CacheEntry>& cache) {
  const Array y = ln1(x);
  auto [attended, entry] = selfAttention(y, y, y, selfAttnMask, cache);
  Array h = x + attended;
  h = h + crossAttention(ln2(h), memory, memory).first;
  return {h + dense(ln3(h)), std::move(entry)};
}

RelativePositionBias::RelativePositionBias(int numHeads, int numBuckets, int maxDistance,
                                           bool bidirectional)
    : bidirectional(bidirectional),
      numBuckets(numBuckets),
      maxDistance(maxDistance),
      embeddings(numBuckets, numHeads) {
  register_module("embeddings", embeddings);
}

int RelativePositionBias::bucket(int relative) const {
  int base = 0, n = numBuckets;
  long long distance;
  if (bidirectional) {
    n = numBuckets / 2;
    if (relative > 0) base = n;
    distance = std::llabs(static_cast<long long>(relative));
  } else {
    distance = -std::min(static_cast<long long>(relative), 0LL);
  }
  const int exact = n / 2;
  if (distance < exact) return base + static_cast<int>(distance);
  float v = static_cast<float>(exact) +
            std::log(static_cast<float>(distance) / static_cast<float>(exact)) /
                std::log(static_cast<float>(maxDistance) / static_cast<float>(exact)) *
                static_cast<float>(n - exact);
  v = std::min(v, static_cast<float>(n - 1));
  return base + static_cast<int>(v);
}

Array RelativePositionBias::operator()(int queryLength, int keyLength, int offset) {
  std::vector<std::int32_t> buckets(static_cast<std::size_t>(queryLength) * keyLength);
  for (int i = 0; i < queryLength; ++i)
    for (int j = 0; j < keyLength; ++j)
      buckets[static_cast<std::size_t>(i) * keyLength + j] = bucket(j - (offset + i));
  const Array values = embeddings(Array(buckets, {queryLength, keyLength}));
  return tensor::transpose(values, {2, 0, 1});
}

T5Encoder::T5Encoder(const T5Config& c)
    : ln(c.dModel, c.layerNormEpsilon),
      positionBias(c.numHeads, c.relativeAttentionNumBuckets, c.relativeAttentionMaxDistance,
                   true) {
  for (int i = 0; i < c.numLayers; ++i) layers.emplace_back(c);
  register_module("layers", layers);
  register_module("ln", ln);
  register_module("relative_attention_bias", positionBias);
}

Array T5Encoder::operator()(const Array& input) {
  const int length = input.shape(1);
  const Array bias = positionBias(length, length, 0);
  Array x = input;
  for (const auto& layer : layers) x = (*layer)(x, bias);
  return ln(x);
}

T5Decoder::T5Decoder(const T5Config& c)
    : ln(c.dModel, c.layerNormEpsilon),
      positionBias(c.numHeads, c.relativeAttentionNumBuckets, c.relativeAttentionMaxDistance,
                   false) {
  for (int i = 0; i < c.numDecoderLayers; ++i) layers.emplace_back(c);
  register_module("layers", layers);
  register_module("ln", ln);
  register_module("relative_attention_bias", positionBias);
}

std::pair<Array, T5Cache> T5Decoder::operator()(const Array& input, const Array& memory,
                                                const std::optional<T5Cache>& cache) {
  const int length = input.shape(1);
  int offset = 0;
  if (cache && !cache->empty() && (*cache)[0]) offset = (*cache)[0]->first.shape(2);
  Array bias = positionBias(length, length + offset, offset);
  // The mask covers the cached positions too, so several new positions may follow a cache.
  if (length > 1) bias = bias + tensor::nn::create_additive_causal_mask(length, offset);
  Array x = input;
  T5Cache next;
  next.reserve(layers.size());
  for (std::size_t i = 0; i < layers.size(); ++i) {
    std::optional<T5CacheEntry> entry;
    if (cache && i < cache->size()) entry = (*cache)[i];
    auto [h, kv] = layers[i](x, memory, bias, entry);
    x = std::move(h);
    next.emplace_back(std::move(kv));
  }
  return {ln(x), std::move(next)};
}

OutputHead::OutputHead(const T5Config& c) : linear(c.dModel, c.vocabSize, nn::Linear::Bias::No) {
  register_module("linear", linear);
}

T5ForConditionalGeneration::T5ForConditionalGeneration(const T5Config& c)
    : config(c), wte(c.vocabSize, c.dModel), encoder(c), decoder(c) {
  if (!c.tieWordEmbeddings) lmHead = nn::make<OutputHead>(c);
  register_module("wte", wte);
  register_module("encoder", encoder);
  register_module("decoder", decoder);
  register_module("lm_head", lmHead);
}

Array T5ForConditionalGeneration::encode(const Array& inputs) { return encoder(wte(inputs)); }

std::pair<Array, T5Cache> T5ForConditionalGeneration::decode(const Array& inputs,
                                                             const Array& encoderOutput,
                                                             const std::optional<T5Cache>& cache) {
  auto [h, next] = decoder(wte(inputs), encoderOutput, cache);
  if (config.tieWordEmbeddings) {
    const Array scale(1.0f / std::sqrt(static_cast<float>(config.dModel)));
    return {wte->as_linear(h * scale), std::move(next)};
  }
  return {(*lmHead)(h), std::move(next)};
}

// MARK: tokenizer

std::string ByT5Tokenizer::formatInput(std::string_view word, std::string_view language) {
  std::string out = "<";
  out.append(language).append(">: ").append(word);
  return out;
}

std::vector<std::int32_t> ByT5Tokenizer::encode(std::string_view text) {
  std::vector<std::int32_t> out;
  out.reserve(text.size() + 1);
  for (unsigned char b : text) out.push_back(static_cast<std::int32_t>(b) + 3);
  out.push_back(eosTokenId);
  return out;
}

namespace {

bool validUtf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  for (std::size_t i = 0; i < n;) {
    const unsigned c = p[i];
    std::size_t len;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4, cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

}  // namespace

std::string ByT5Tokenizer::decode(const std::vector<std::int32_t>& tokens) {
  std::string bytes;
  for (std::int32_t t : tokens) {
    if (t == eosTokenId) break;
    if (t >= 3 && t <= 258) bytes.push_back(static_cast<char>(t - 3));
  }
  return validUtf8(bytes) ? bytes : std::string();
}

// MARK: loading

std::map<std::string, Array> WeightLoader::sanitize(const std::map<std::string, Array>& weights) {
  static const std::pair<std::string_view, std::string_view> kCommon[] = {
      {".block.", ".layers."},
      {".k.", ".key_proj."},
      {".o.", ".out_proj."},
      {".q.", ".query_proj."},
      {".v.", ".value_proj."},
      {"shared.", "wte."},
      {"lm_head.", "lm_head.linear."},
      {".layer.0.layer_norm.", ".ln1."},
      {".layer.1.layer_norm.", ".ln2."},
      {".layer.2.layer_norm.", ".ln3."},
      {".final_layer_norm.", ".ln."},
      {"layers.0.layer.0.SelfAttention.relative_attention_bias.",
       "relative_attention_bias.embeddings."},
  };
  static const std::pair<std::string_view, std::string_view> kEncoder[] = {
      {".layer.0.SelfAttention.", ".attention."},
      {".layer.1.DenseReluDense.", ".dense."},
  };
  static const std::pair<std::string_view, std::string_view> kDecoder[] = {
      {".layer.0.SelfAttention.", ".self_attention."},
      {".layer.1.EncDecAttention.", ".cross_attention."},
      {".layer.2.DenseReluDense.", ".dense."},
  };
  auto replaceAll = [](std::string& s, std::string_view find, std::string_view with) {
    for (std::size_t at = s.find(find); at != std::string::npos; at = s.find(find, at + with.size()))
      s.replace(at, find.size(), with);
  };
  std::map<std::string, Array> out;
  for (const auto& [name, value] : weights) {
    std::string key = name;
    for (const auto& [f, r] : kCommon) replaceAll(key, f, r);
    if (key.starts_with("encoder.")) {
      for (const auto& [f, r] : kEncoder) replaceAll(key, f, r);
    } else if (key.starts_with("decoder.")) {
      for (const auto& [f, r] : kDecoder) replaceAll(key, f, r);
    }
    if (key.find(".cross_attention.relative_attention_bias.") != std::string::npos) continue;
    out.insert_or_assign(std::move(key), value);
  }
  return out;
}

std::unique_ptr<T5ForConditionalGeneration> WeightLoader::load(const std::filesystem::path& folder) {
  auto model = std::make_unique<T5ForConditionalGeneration>(T5Config::load(folder));
  auto contents = tensor::load_safetensors((folder / "model.safetensors").string());
  // A missing or misshapen weight would otherwise leave random numbers in place.
  model->update(sanitize(contents.arrays), nn::Verify::All);
  model->freeze();
  model->eval();
  return model;
}

// MARK: conversion

G2P::G2P(const std::filesystem::path& modelDirectory, int maxLength) : maxLength_(maxLength) {
  if (maxLength < 0) throw std::invalid_argument("[G2P] maxLength must not be negative");
  model_ = WeightLoader::load(modelDirectory);
}

G2P::G2P(std::unique_ptr<T5ForConditionalGeneration> model, int maxLength)
    : model_(std::move(model)), maxLength_(maxLength) {
  if (maxLength < 0) throw std::invalid_argument("[G2P] maxLength must not be negative");
  if (!model_) throw std::invalid_argument("[G2P] no model");
}

std::vector<std::int32_t> G2P::greedyDecode(const Array& encoderOutput) const {
  std::vector<std::int32_t> out;
  auto& model = *model_;
  Array input(std::vector<std::int32_t>{static_cast<std::int32_t>(model.config.decoderStartTokenId)},
              {1, 1});
  std::optional<T5Cache> cache;
  for (int step = 0; step < maxLength_; ++step) {
    auto [logits, next] = model.decode(input, encoderOutput, cache);
    const int last = logits.shape(1) - 1;
    const Array row = tensor::slice(logits, {0, last, 0}, {logits.shape(0), last + 1, logits.shape(2)});
    const auto token = tensor::astype(tensor::argmax(row, -1), Dtype::Int32).item<std::int32_t>();
    if (token == model.config.eosTokenId) break;
    out.push_back(token);
    input = Array(std::vector<std::int32_t>{token}, {1, 1});
    cache = std::move(next);
  }
  return out;
}

std::string G2P::convert(std::string_view word, std::string_view language) const {
  try {
    const auto tokens = tokenizer_.encode(tokenizer_.formatInput(word, language));
    if (tokens.size() > kMaxPromptTokens || maxLength_ == 0) return {};
    const Array ids(tokens, {1, static_cast<int>(tokens.size())});
    return tokenizer_.decode(greedyDecode(model_->encode(ids)));
  } catch (const std::exception&) {
    return {};
  }
}

std::vector<std::string> G2P::convert(const std::vector<std::string>& words,
                                      std::string_view language) const {
  std::vector<std::string> out;
  out.reserve(words.size());
  for (const auto& w : words) out.push_back(convert(w, language));
  return out;
}

}  // namespace corvane
