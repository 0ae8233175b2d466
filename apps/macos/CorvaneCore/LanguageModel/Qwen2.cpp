#include "CorvaneCore/LanguageModel/Qwen2.h"

#include <cmath>
#include <nlohmann/json.hpp>
#include <sstream>

#include "CorvaneCore/Configuration/Decoding.h"
#include "CorvaneCore/KVCache/AttentionMask.h"
#include "CorvaneCore/KVCache/CachedAttention.h"
#include "Tensor/NN/Activations.h"
#include "Tensor/Tensor.h"

namespace corvane {

using tensor::Array;
namespace nn = tensor::nn;

Qwen2Configuration Qwen2Configuration::decode(const nlohmann::json& json, const std::string& path) {
  using decoding::optional;
  using decoding::required;
  decoding::expectObject(json, path);
  Qwen2Configuration c;
  c.hiddenSize = required<int>(json, "hidden_size", path);
  c.hiddenLayers = required<int>(json, "num_hidden_layers", path);
  c.intermediateSize = required<int>(json, "intermediate_size", path);
  c.attentionHeads = required<int>(json, "num_attention_heads", path);
  c.rmsNormEps = required<float>(json, "rms_norm_eps", path);
  c.vocabularySize = required<int>(json, "vocab_size", path);
  c.kvHeads = required<int>(json, "num_key_value_heads", path);
  c.ropeTheta = optional<float>(json, "rope_theta", path).value_or(1000000.0f);
  c.ropeTraditional = optional<bool>(json, "rope_traditional", path).value_or(false);
  c.ropeScaling = decodeRopeScaling(json, path);
  c.tieWordEmbeddings = optional<bool>(json, "tie_word_embeddings", path).value_or(false);
  return c;
}

nlohmann::json Qwen2Configuration::encode() const {
  nlohmann::ordered_json j;
  j["hidden_size"] = hiddenSize;
  j["num_hidden_layers"] = hiddenLayers;
  j["intermediate_size"] = intermediateSize;
  j["num_attention_heads"] = attentionHeads;
  j["rms_norm_eps"] = rmsNormEps;
  j["vocab_size"] = vocabularySize;
  j["num_key_value_heads"] = kvHeads;
  j["rope_theta"] = ropeTheta;
  j["rope_traditional"] = ropeTraditional;
  if (ropeScaling) j["rope_scaling"] = encodeRopeScaling(*ropeScaling);
  j["tie_word_embeddings"] = tieWordEmbeddings;
  return nlohmann::json::parse(j.dump());
}

float Qwen2Configuration::ropeScale() const {
  return linearRopeScale(ropeScaling);
}

namespace {
int checkedHeadDim(const Qwen2Configuration& args) {
  if (args.attentionHeads <= 0)
    throw std::invalid_argument("Qwen2 needs a positive number of attention heads");
  return args.hiddenSize / args.attentionHeads;
}
}  // namespace

Qwen2Attention::Qwen2Attention(const Qwen2Configuration& a)
    : args(a),
      scale(std::pow(static_cast<float>(checkedHeadDim(a)), -0.5f)),
      q_proj(a.hiddenSize, a.attentionHeads * checkedHeadDim(a), nn::Linear::Bias::Yes),
      k_proj(a.hiddenSize, a.kvHeads * checkedHeadDim(a), nn::Linear::Bias::Yes),
      v_proj(a.hiddenSize, a.kvHeads * checkedHeadDim(a), nn::Linear::Bias::Yes),
      o_proj(a.attentionHeads * checkedHeadDim(a), a.hiddenSize, nn::Linear::Bias::No),
      rope(checkedHeadDim(a), a.ropeTraditional, a.ropeTheta, a.ropeScale()),
      headDim_(checkedHeadDim(a)) {
  register_module("q_proj", q_proj);
  register_module("k_proj", k_proj);
  register_module("v_proj", v_proj);
  register_module("o_proj", o_proj);
}

Array Qwen2Attention::operator()(const Array& x, const AttentionMaskMode& mask, KVCache* cache) {
  const int B = x.shape(0), L = x.shape(1);
  auto heads = [&](const Array& a, int n) {
    return tensor::transpose(tensor::reshape(a, {B, L, n, headDim_}), {0, 2, 1, 3});
  };
  Array queries = heads(q_proj(x), args.attentionHeads);
  Array keys = heads(k_proj(x), args.kvHeads);
  Array values = heads(v_proj(x), args.kvHeads);
  if (cache) {
    RoPEOffset offset = cache->ropeOffset();
    if (offset.kind == RoPEOffset::Kind::batch) {
      queries = rope(queries, *offset.batch);
      keys = rope(keys, *offset.batch);
    } else {
      queries = rope(queries, static_cast<int>(offset.scalar));
      keys = rope(keys, static_cast<int>(offset.scalar));
    }
  } else {
    queries = rope(queries, 0);
    keys = rope(keys, 0);
  }
  Array out = attentionWithCacheUpdate(queries, keys, values, cache, scale, mask);
  out =
      tensor::reshape(tensor::transpose(out, {0, 2, 1, 3}), {B, L, args.attentionHeads * headDim_});
  return o_proj(out);
}

Qwen2MLP::Qwen2MLP(int dimensions, int hidden)
    : gate_proj(dimensions, hidden, nn::Linear::Bias::No),
      down_proj(hidden, dimensions, nn::Linear::Bias::No),
      up_proj(dimensions, hidden, nn::Linear::Bias::No) {
  register_module("gate_proj", gate_proj);
  register_module("down_proj", down_proj);
  register_module("up_proj", up_proj);
}

Array Qwen2MLP::operator()(const Array& x) {
  return down_proj(nn::silu(gate_proj(x)) * up_proj(x));
}

Qwen2TransformerBlock::Qwen2TransformerBlock(const Qwen2Configuration& args)
    : self_attn(args),
      mlp(args.hiddenSize, args.intermediateSize),
      input_layernorm(args.hiddenSize, args.rmsNormEps),
      post_attention_layernorm(args.hiddenSize, args.rmsNormEps) {
  register_module("self_attn", self_attn);
  register_module("mlp", mlp);
  register_module("input_layernorm", input_layernorm);
  register_module("post_attention_layernorm", post_attention_layernorm);
}

Array Qwen2TransformerBlock::operator()(const Array& x, const AttentionMaskMode& mask,
                                        KVCache* cache) {
  Array h = x + self_attn(input_layernorm(x), mask, cache);
  return h + mlp(post_attention_layernorm(h));
}

Qwen2ModelInner::Qwen2ModelInner(const Qwen2Configuration& args, Embedding embedding, Norm withNorm,
                                 std::optional<int> window, int start)
    : slidingWindow(window), slidingLayerStart(start) {
  if (args.attentionHeads <= 0 || args.hiddenLayers < 0 || args.vocabularySize <= 0)
    throw std::invalid_argument(
        "Qwen2 needs positive attention heads and vocabulary size and a non-negative layer count");
  if (embedding == Embedding::include)
    embed_tokens = nn::make<nn::Embedding>(args.vocabularySize, args.hiddenSize);
  for (int i = 0; i < args.hiddenLayers; ++i) layers.emplace_back(args);
  if (withNorm == Norm::include) norm = nn::make<nn::RMSNorm>(args.hiddenSize, args.rmsNormEps);
  register_module("embed_tokens", embed_tokens);
  register_module("layers", layers);
  register_module("norm", norm);
}

Array Qwen2ModelInner::operator()(const Array& tokens, KVCacheList* cache) {
  return forwardEmbeddings(embed(tokens), cache);
}

Array Qwen2ModelInner::embed(const Array& tokens) {
  return embed_tokens(tokens);
}

Array Qwen2ModelInner::projectToVocabulary(const Array& hidden) {
  return embed_tokens->as_linear(hidden);
}

Array Qwen2ModelInner::forwardEmbeddings(const Array& embeddings, KVCacheList* cache) {
  const int L = embeddings.shape(1);
  AttentionMaskMode mask;
  if (cache && !cache->empty())
    mask = cache->front()->makeMask(L, std::nullopt, false);
  else
    mask = L == 1 ? AttentionMaskMode::none() : AttentionMaskMode::causal();
  return forwardEmbeddings(embeddings, cache, mask);
}

Array Qwen2ModelInner::forwardEmbeddings(const Array& embeddings, KVCacheList* cache,
                                         const AttentionMaskMode& mask) {
  Array h = embeddings;
  const int L = embeddings.shape(1);
  for (std::size_t i = 0; i < layers.size(); ++i) {
    KVCache* layerCache = cache ? cache->at(i).get() : nullptr;
    if (slidingWindow && static_cast<int>(i) >= slidingLayerStart) {
      // The band kind: the attention skips the keys outside the window instead of reading an
      // [L, offset + L] mask. A window below 1 sees nothing; only an explicit mask says so.
      if (*slidingWindow >= 1) {
        h = layers[i](h, AttentionMaskMode::slidingWindow(*slidingWindow), layerCache);
      } else {
        const std::int64_t offset = layerCache ? layerCache->offset() : 0;
        h = layers[i](
            h, AttentionMaskMode::ofArray(createCausalMask(L, offset, slidingWindow, std::nullopt)),
            layerCache);
      }
    } else {
      h = layers[i](h, mask, layerCache);
    }
  }
  return norm ? norm(h) : h;
}

Qwen2Model::Qwen2Model(const Qwen2Configuration& c)
    : vocabularySize(c.vocabularySize),
      configuration(c),
      model(c),
      kvHeads_(static_cast<std::size_t>(std::max(c.hiddenLayers, 0)), c.kvHeads) {
  if (!c.tieWordEmbeddings)
    lm_head = nn::make<nn::Linear>(c.hiddenSize, c.vocabularySize, nn::Linear::Bias::No);
  register_module("model", model);
  register_module("lm_head", lm_head);
}

Array Qwen2Model::project(const Array& hidden) {
  return lm_head ? lm_head(hidden) : model->projectToVocabulary(hidden);
}

Array Qwen2Model::operator()(const Array& tokens, KVCacheList* cache) {
  return project((*model)(tokens, cache));
}

Array Qwen2Model::forwardEmbeddings(const Array& embeddings, KVCacheList* cache) {
  return project(model->forwardEmbeddings(embeddings, cache));
}

WeightMap Qwen2Model::sanitize(WeightMap weights) {
  if (configuration.tieWordEmbeddings) {
    for (auto it = weights.begin(); it != weights.end();) {
      std::stringstream parts(it->first);
      std::string part;
      bool head = false;
      while (std::getline(parts, part, '.')) head = head || part == "lm_head";
      it = head ? weights.erase(it) : std::next(it);
    }
  }
  return dropRotaryInverseFrequencies(std::move(weights));
}

std::vector<nn::Module*> Qwen2Model::loraLayers() {
  std::vector<nn::Module*> out;
  for (const auto& layer : model->layers) out.push_back(layer.get());
  return out;
}

}  // namespace corvane
