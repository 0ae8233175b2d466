#include "CorvaneTTS/Misaki/EnglishFallbackNetwork.h"

#include <cmath>
#include <fstream>
#include <sstream>

#include "CorvaneG2P/T5.h"
#include "CorvaneTTS/Misaki/TextChars.h"
#include "Platform/Foundation/Text.h"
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

int positive(const json::Value& v, const char* key, int hi) {
  const int x = json::required<int>(v, key);
  if (x < 1 || x > hi) throw json::DecodeError(key, "expected a value from 1 to " + std::to_string(hi), false);
  return x;
}

int tokenId(const json::Value& v, const char* key) {
  const int x = json::required<int>(v, key);
  if (x < 0 || x > (1 << 20)) throw json::DecodeError(key, "expected a token id", false);
  return x;
}

std::string errorText(BARTLoadError::Kind kind, const std::string& subject) {
  switch (kind) {
    case BARTLoadError::Kind::configNotFound: return "BART G2P config not found at " + subject;
    case BARTLoadError::Kind::weightsNotFound: return "BART G2P weights not found at " + subject;
    case BARTLoadError::Kind::invalidWeight: return "BART G2P weight missing or malformed: " + subject;
  }
  return subject;
}

[[noreturn]] void invalid(const std::string& name) {
  throw BARTLoadError(BARTLoadError::Kind::invalidWeight, name);
}

Array required(const BARTWeights& w, const std::string& name, const tensor::Shape& shape) {
  auto it = w.find(name);
  if (it == w.end() || it->second.shape() != shape) invalid(name);
  return it->second;
}

std::optional<Array> optional(const BARTWeights& w, const std::string& name, const tensor::Shape& shape) {
  auto it = w.find(name);
  if (it == w.end()) return std::nullopt;
  if (it->second.shape() != shape) invalid(name);
  return it->second;
}

std::shared_ptr<nn::Linear> linear(const BARTWeights& w, const std::string& prefix, int out, int in) {
  return nn::make<nn::Linear>(required(w, prefix + ".weight", {out, in}), optional(w, prefix + ".bias", {out}));
}

Array positions(int length) {
  return tensor::reshape(tensor::arange(2, length + 2), {1, length});
}


}  // namespace

BARTLoadError::BARTLoadError(Kind kind, std::string subject)
    : std::runtime_error(errorText(kind, subject)), kind_(kind), subject_(std::move(subject)) {}

// MARK: configuration

BARTConfig BARTConfig::decode(const json::Value& v) {
  if (!v.is_object()) throw json::DecodeError("", "expected object", false);
  BARTConfig c;
  c.activationDropout = json::required<double>(v, "activation_dropout");
  c.activationFunction = json::required<std::string>(v, "activation_function");
  c.architectures = json::required<std::vector<std::string>>(v, "architectures");
  c.attentionDropout = json::required<double>(v, "attention_dropout");
  c.bosTokenId = tokenId(v, "bos_token_id");
  c.classifierDropout = json::required<double>(v, "classifier_dropout");
  c.dModel = positive(v, "d_model", 1 << 14);
  c.decoderAttentionHeads = positive(v, "decoder_attention_heads", 256);
  c.decoderFFNDim = json::required<int>(v, "decoder_ffn_dim");
  c.decoderLayerDrop = json::required<double>(v, "decoder_layerdrop");
  c.decoderLayers = positive(v, "decoder_layers", 64);
  c.decoderStartTokenId = json::required<int>(v, "decoder_start_token_id");
  c.dropout = json::required<double>(v, "dropout");
  c.encoderAttentionHeads = positive(v, "encoder_attention_heads", 256);
  c.encoderFFNDim = json::required<int>(v, "encoder_ffn_dim");
  c.encoderLayerDrop = json::required<double>(v, "encoder_layerdrop");
  c.encoderLayers = positive(v, "encoder_layers", 64);
  c.eosTokenId = tokenId(v, "eos_token_id");
  c.forcedEosTokenId = json::required<int>(v, "forced_eos_token_id");
  c.graphemeChars = json::required<std::string>(v, "grapheme_chars");
  const auto& id2 = json::required<json::Value>(v, "id2label");
  if (!id2.is_object()) throw json::DecodeError("id2label", "expected object", false);
  for (const auto& [k, value] : id2.items()) {
    try {
      c.id2label.emplace(k, json::detail::as<std::string>(value));
    } catch (const json::DecodeError& e) {
      throw e.within(k).within("id2label");
    }
  }
  c.initStd = json::required<double>(v, "init_std");
  c.isEncoderDecoder = json::required<bool>(v, "is_encoder_decoder");
  const auto& label2 = json::required<json::Value>(v, "label2id");
  if (!label2.is_object()) throw json::DecodeError("label2id", "expected object", false);
  for (const auto& [k, value] : label2.items()) {
    try {
      c.label2id.emplace(k, json::detail::as<int>(value));
    } catch (const json::DecodeError& e) {
      throw e.within(k).within("label2id");
    }
  }
  c.maxPositionEmbeddings = json::required<int>(v, "max_position_embeddings");
  c.modelType = json::required<std::string>(v, "model_type");
  c.numHiddenLayers = json::required<int>(v, "num_hidden_layers");
  c.padTokenId = json::required<int>(v, "pad_token_id");
  c.phonemeChars = json::required<std::string>(v, "phoneme_chars");
  c.scaleEmbedding = json::required<bool>(v, "scale_embedding");
  c.torchDType = json::required<std::string>(v, "torch_dtype");
  c.transformersVersion = json::required<std::string>(v, "transformers_version");
  c.useCache = json::required<bool>(v, "use_cache");
  c.vocabSize = json::required<int>(v, "vocab_size");
  if (c.dModel % c.encoderAttentionHeads != 0)
    throw json::DecodeError("encoder_attention_heads", "does not divide d_model", false);
  if (c.dModel % c.decoderAttentionHeads != 0)
    throw json::DecodeError("decoder_attention_heads", "does not divide d_model", false);
  return c;
}

json::Value BARTConfig::encode() const {
  return json::Value{{"activation_dropout", activationDropout},
                     {"activation_function", activationFunction},
                     {"architectures", architectures},
                     {"attention_dropout", attentionDropout},
                     {"bos_token_id", bosTokenId},
                     {"classifier_dropout", classifierDropout},
                     {"d_model", dModel},
                     {"decoder_attention_heads", decoderAttentionHeads},
                     {"decoder_ffn_dim", decoderFFNDim},
                     {"decoder_layerdrop", decoderLayerDrop},
                     {"decoder_layers", decoderLayers},
                     {"decoder_start_token_id", decoderStartTokenId},
                     {"dropout", dropout},
                     {"encoder_attention_heads", encoderAttentionHeads},
                     {"encoder_ffn_dim", encoderFFNDim},
                     {"encoder_layerdrop", encoderLayerDrop},
                     {"encoder_layers", encoderLayers},
                     {"eos_token_id", eosTokenId},
                     {"forced_eos_token_id", forcedEosTokenId},
                     {"grapheme_chars", graphemeChars},
                     {"id2label", id2label},
                     {"init_std", initStd},
                     {"is_encoder_decoder", isEncoderDecoder},
                     {"label2id", label2id},
                     {"max_position_embeddings", maxPositionEmbeddings},
                     {"model_type", modelType},
                     {"num_hidden_layers", numHiddenLayers},
                     {"pad_token_id", padTokenId},
                     {"phoneme_chars", phonemeChars},
                     {"scale_embedding", scaleEmbedding},
                     {"torch_dtype", torchDType},
                     {"transformers_version", transformersVersion},
                     {"use_cache", useCache},
                     {"vocab_size", vocabSize}};
}

// MARK: layers

BARTMultiHeadAttention::BARTMultiHeadAttention(const BARTWeights& w, const std::string& p, int heads, int d)
    : numHeads(heads),
      dModel(d),
      headDim(d / heads),
      qProj(linear(w, p + ".q_proj", d, d)),
      kProj(linear(w, p + ".k_proj", d, d)),
      vProj(linear(w, p + ".v_proj", d, d)),
      outProj(linear(w, p + ".out_proj", d, d)) {
  register_module("q_proj", qProj);
  register_module("k_proj", kProj);
  register_module("v_proj", vProj);
  register_module("out_proj", outProj);
}

Array BARTMultiHeadAttention::operator()(const Array& query, const std::optional<Array>& key,
                                         const std::optional<Array>& value,
                                         const std::optional<Array>& mask) {
  const int b = query.shape(0), l = query.shape(1);
  auto heads = [this](const Array& x) {
    return tensor::transpose(tensor::reshape(x, {x.shape(0), -1, numHeads, headDim}), {0, 2, 1, 3});
  };
  const Array q = heads(qProj(query));
  const Array k = heads(kProj(key ? *key : query));
  const Array v = heads(vProj(value ? *value : query));
  const Array scale(static_cast<float>(1.0 / std::sqrt(static_cast<double>(headDim))));
  Array scores = tensor::matmul(q, tensor::swapaxes(k, -1, -2)) * scale;
  if (mask) scores = scores + *mask;
  const Array out = tensor::matmul(tensor::softmax(scores, -1), v);
  return outProj(tensor::reshape(tensor::transpose(out, {0, 2, 1, 3}), {b, l, dModel}));
}

FeedForward::FeedForward(const BARTWeights& w, const std::string& p, int d) {
  auto it = w.find(p + ".fc1.weight");
  if (it == w.end() || it->second.ndim() != 2 || it->second.shape(1) != d) invalid(p + ".fc1.weight");
  const int inner = it->second.shape(0);
  linear1 = linear(w, p + ".fc1", inner, d);
  linear2 = linear(w, p + ".fc2", d, inner);
  register_module("linear1", linear1);
  register_module("linear2", linear2);
}

Array FeedForward::operator()(const Array& x) { return linear2(nn::gelu(linear1(x))); }

BARTLayerNorm::BARTLayerNorm(const BARTWeights& w, const std::string& p, int d) : nn::LayerNorm(d, 1e-5f) {
  weight = required(w, p + ".weight", {d});
  bias = required(w, p + ".bias", {d});
}

BARTEncoderLayer::BARTEncoderLayer(const BARTWeights& w, const std::string& p, int heads, int d)
    : selfAttn(w, p + ".self_attn", heads, d),
      selfAttnNorm(w, p + ".self_attn_layer_norm", d),
      ffn(w, p, d),
      ffnNorm(w, p + ".final_layer_norm", d) {
  register_module("self_attn", selfAttn);
  register_module("self_attn_layer_norm", selfAttnNorm);
  register_module("ffn", ffn);
  register_module("final_layer_norm", ffnNorm);
}

Array BARTEncoderLayer::operator()(const Array& x, const std::optional<Array>& mask) {
  const Array h = selfAttnNorm(x + selfAttn(x, std::nullopt, std::nullopt, mask));
  return ffnNorm(h + ffn(h));
}

BARTDecoderLayer::BARTDecoderLayer(const BARTWeights& w, const std::string& p, int heads, int d)
    : selfAttn(w, p + ".self_attn", heads, d),
      selfAttnNorm(w, p + ".self_attn_layer_norm", d),
      crossAttn(w, p + ".encoder_attn", heads, d),
      crossAttnNorm(w, p + ".encoder_attn_layer_norm", d),
      ffn(w, p, d),
      ffnNorm(w, p + ".final_layer_norm", d) {
  register_module("self_attn", selfAttn);
  register_module("self_attn_layer_norm", selfAttnNorm);
  register_module("encoder_attn", crossAttn);
  register_module("encoder_attn_layer_norm", crossAttnNorm);
  register_module("ffn", ffn);
  register_module("final_layer_norm", ffnNorm);
}

Array BARTDecoderLayer::operator()(const Array& x, const Array& memory, const std::optional<Array>& selfMask,
                                   const std::optional<Array>& crossMask) {
  Array h = selfAttnNorm(x + selfAttn(x, std::nullopt, std::nullopt, selfMask));
  h = crossAttnNorm(h + crossAttn(h, memory, memory, crossMask));
  return ffnNorm(h + ffn(h));
}

BARTModel::BARTModel(const BARTConfig& c, const BARTWeights& w) : config(c) {
  const int d = c.dModel;
  auto table = [&w, d](const std::string& name) {
    auto it = w.find(name);
    if (it == w.end() || it->second.ndim() != 2 || it->second.shape(1) != d || it->second.shape(0) < 1)
      invalid(name);
    return it->second;
  };
  const Array shared = table("model.shared.weight");
  const int vocab = shared.shape(0);
  // Special ids, the alphabet and the unknown token 3 must all be rows of the embedding.
  const int highest = std::max({c.bosTokenId, c.eosTokenId, 3,
                                static_cast<int>(misaki::characterCount(c.graphemeChars)) - 1});
  if (highest >= vocab) invalid("model.shared.weight");
  sharedEmbedding = nn::make<nn::Embedding>(shared);
  encoderPositionalEmbedding = nn::make<nn::Embedding>(table("model.encoder.embed_positions.weight"));
  const Array decoderPositions = table("model.decoder.embed_positions.weight");
  // Generation feeds up to the limit's tokens, offset by 2.
  if (decoderPositions.shape(0) < EnglishFallbackNetwork::kMaxLength + 2)
    invalid("model.decoder.embed_positions.weight");
  decoderPositionalEmbedding = nn::make<nn::Embedding>(decoderPositions);
  for (int i = 0; i < c.encoderLayers; ++i)
    encoderLayers.push_back(nn::make<BARTEncoderLayer>(w, "model.encoder.layers." + std::to_string(i),
                                                       c.encoderAttentionHeads, d));
  for (int i = 0; i < c.decoderLayers; ++i)
    decoderLayers.push_back(nn::make<BARTDecoderLayer>(w, "model.decoder.layers." + std::to_string(i),
                                                       c.decoderAttentionHeads, d));
  encoderNorm = nn::make<BARTLayerNorm>(w, "model.encoder.layernorm_embedding", d);
  decoderNorm = nn::make<BARTLayerNorm>(w, "model.decoder.layernorm_embedding", d);
  lmHead = nn::make<nn::Linear>(shared);
  auto bias = w.find("final_logits_bias");
  if (bias == w.end() || bias->second.size() != static_cast<std::int64_t>(vocab)) invalid("final_logits_bias");
  logitBias = tensor::reshape(bias->second, {vocab});
  register_module("shared", sharedEmbedding);
  register_module("encoder_positions", encoderPositionalEmbedding);
  register_module("decoder_positions", decoderPositionalEmbedding);
  register_module("encoder_layers", encoderLayers);
  register_module("decoder_layers", decoderLayers);
  register_module("encoder_norm", encoderNorm);
  register_module("decoder_norm", decoderNorm);
  register_parameter("final_logits_bias", logitBias);
  freeze();
  eval();
}

Array BARTModel::encode(const Array& inputs, const std::optional<Array>& mask) {
  Array h = sharedEmbedding(inputs) + encoderPositionalEmbedding(positions(inputs.shape(1)));
  h = encoderNorm(h);
  for (const auto& layer : encoderLayers) h = (*layer)(h, mask);
  return h;
}

Array BARTModel::decode(const Array& inputs, const Array& encoderOutput, const std::optional<Array>& selfMask,
                        const std::optional<Array>& crossMask) {
  Array h = sharedEmbedding(inputs) + decoderPositionalEmbedding(positions(inputs.shape(1)));
  h = decoderNorm(h);
  for (const auto& layer : decoderLayers) h = (*layer)(h, encoderOutput, selfMask, crossMask);
  return lmHead(h) + logitBias;
}

Array BARTModel::generate(const Array& inputs, int maxLength) {
  std::vector<std::int32_t> out;
  if (maxLength <= 0) return Array(out, {0});
  const Array memory = encode(inputs);
  std::vector<std::int32_t> tokens{config.bosTokenId};
  for (int step = 0; step < maxLength - 1; ++step) {
    const int m = static_cast<int>(tokens.size());
    const Array logits = decode(Array(tokens, {1, m}), memory, tensor::nn::create_additive_causal_mask(m));
    const Array last = tensor::slice(logits, {0, m - 1, 0}, {1, m, logits.shape(2)});
    const auto t = tensor::astype(tensor::argmax(last, -1), Dtype::Int32).item<std::int32_t>();
    if (t == config.eosTokenId) return Array(out, {static_cast<int>(out.size())});
    out.push_back(t);
    tokens.push_back(t);
  }
  out.push_back(config.eosTokenId);
  return Array(out, {static_cast<int>(out.size())});
}

// MARK: network

EnglishFallbackNetwork::EnglishFallbackNetwork(bool british, const std::filesystem::path& directory)
    : british(british) {
  const std::string variant = british ? "gb" : "us";
  auto pick = [&](const std::string& suffix) {
    std::filesystem::path p = directory / (variant + suffix);
    std::error_code ec;
    if (british && !std::filesystem::exists(p, ec)) p = directory / ("us" + suffix);
    return p;
  };
  const auto text = misaki::readFileBytes(pick("_bart_config.json"));
  try {
    if (!text) throw std::runtime_error("unreadable");
    auto parsed = json::parse(*text);
    if (!parsed) throw std::runtime_error("not JSON");
    configuration = BARTConfig::decode(*parsed);
  } catch (const std::exception&) {
    throw LoadError(LoadError::Kind::configNotFound, directory.string());
  }
  try {
    modelWeights = tensor::load_safetensors(pick("_bart.safetensors").string()).arrays;
  } catch (const std::exception&) {
    throw LoadError(LoadError::Kind::weightsNotFound, directory.string());
  }
  model = std::make_unique<BARTModel>(configuration, modelWeights);
  int i = 0;
  for (std::string_view c : misaki::characters(configuration.graphemeChars))
    graphemeToToken.insert_or_assign(std::string(c), i++);
  i = 0;
  for (std::string_view c : misaki::characters(configuration.phonemeChars)) tokenToPhoneme.emplace(i++, std::string(c));
}

std::vector<int> EnglishFallbackNetwork::encodeGraphemes(std::string_view word) const {
  std::vector<int> tokens{configuration.bosTokenId};
  const std::string folded = kestro::foldingDiacritics(word);
  for (std::string_view c : misaki::characters(folded)) {
    auto it = graphemeToToken.find(std::string(c));
    tokens.push_back(it == graphemeToToken.end() ? 3 : it->second);
  }
  tokens.push_back(configuration.eosTokenId);
  return tokens;
}

std::string EnglishFallbackNetwork::decodePhonemes(const std::vector<std::int32_t>& tokens) const {
  std::string out;
  for (std::int32_t t : tokens) {
    if (t <= 3) continue;
    if (auto it = tokenToPhoneme.find(t); it != tokenToPhoneme.end()) out += it->second;
  }
  return out;
}

std::vector<std::int32_t> EnglishFallbackNetwork::generate(const std::vector<int>& tokens, int maxLength) {
  const Array out = model->generate(Array(tokens, {1, static_cast<int>(tokens.size())}), maxLength);
  return out.to_vector<std::int32_t>();
}

std::pair<std::string, int> EnglishFallbackNetwork::predict(const MToken& token) {
  const auto tokens = encodeGraphemes(token.text);
  // Positions beyond the table would be read out of bounds.
  if (static_cast<int>(tokens.size()) + 2 > model->encoderPositionalEmbedding->weight.shape(0)) return {"", 1};
  try {
    return {decodePhonemes(generate(tokens, kMaxLength)), 1};
  } catch (const std::exception&) {
    return {"", 1};
  }
}

}  // namespace corvane
