#include "CorvaneSTT/MingASR/MingASRConfig.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <set>

#include "CorvaneCore/Configuration/Decoding.h"
#include "CorvaneSTT/Registry/STTGeneration.h"

namespace corvane {

namespace {

using decoding::childPath;

// Far above any released checkpoint, low enough that no product of two sizes overflows and no
// table built from them exceeds memory.
constexpr int64_t kMaxWidth = 16384;
constexpr int64_t kMaxHeadWidth = 1024;
constexpr int64_t kMaxLayers = 512;
constexpr int64_t kMaxIntermediate = 65536;
constexpr int64_t kMaxVocabulary = 1 << 20;
constexpr int64_t kMaxExperts = 1024;
constexpr int64_t kMaxKernel = 64;
constexpr int64_t kMaxPositions = 1 << 20;
constexpr int64_t kMaxAudioPositions = 1 << 16;

template <class T>
void read(const nlohmann::json& o, const char* key, const std::string& path, T& out) {
  if (const auto v = decoding::optional<T>(o, key, path)) out = *v;
}

std::vector<int64_t> integers(const nlohmann::json& value, const std::string& path) {
  if (!value.is_array())
    throw DecodingError(DecodingError::Kind::typeMismatch, path,
                        std::string("expected an array, found ") + value.type_name());
  std::vector<int64_t> out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    int64_t v = 0;
    decoding::decode(value[i], childPath(path, i), v);
    out.push_back(v);
  }
  return out;
}

std::optional<std::vector<int64_t>> optionalIntegers(const nlohmann::json& o, const char* key,
                                                     const std::string& path) {
  const auto* v = decoding::member(o, key, path);
  if (!v) return std::nullopt;
  return integers(*v, childPath(path, key));
}

std::optional<std::vector<float>> optionalFloats(const nlohmann::json& o, const char* key, const std::string& path) {
  const auto* v = decoding::member(o, key, path);
  if (!v) return std::nullopt;
  std::vector<float> out;
  decoding::decode(*v, childPath(path, key), out);
  return out;
}

bool within(int64_t v, int64_t lo, int64_t hi) {
  return v >= lo && v <= hi;
}

}  // namespace

// ---------------------------------------------------------------- text

MingTextConfig MingTextConfig::decode(const nlohmann::json& o, const std::string& path) {
  decoding::expectObject(o, path);
  MingTextConfig c;
  read(o, "hidden_size", path, c.hiddenSize);
  read(o, "intermediate_size", path, c.intermediateSize);
  read(o, "num_hidden_layers", path, c.numHiddenLayers);
  read(o, "vocab_size", path, c.vocabSize);
  read(o, "num_attention_heads", path, c.numAttentionHeads);
  read(o, "head_dim", path, c.headDim);
  read(o, "layer_group_size", path, c.layerGroupSize);
  read(o, "rms_norm_eps", path, c.rmsNormEps);
  read(o, "rope_theta", path, c.ropeTheta);
  read(o, "rope_interleave", path, c.ropeInterleave);
  // Present with null means "none"; only a missing key keeps the default.
  if (o.contains("q_lora_rank")) c.qLoraRank = decoding::optional<int64_t>(o, "q_lora_rank", path);
  read(o, "kv_lora_rank", path, c.kvLoraRank);
  read(o, "qk_nope_head_dim", path, c.qkNopeHeadDim);
  read(o, "qk_rope_head_dim", path, c.qkRopeHeadDim);
  read(o, "v_head_dim", path, c.vHeadDim);
  read(o, "short_conv_kernel_size", path, c.shortConvKernelSize);
  read(o, "no_kda_lora", path, c.noKdaLora);
  read(o, "kda_safe_gate", path, c.kdaSafeGate);
  read(o, "kda_lower_bound", path, c.kdaLowerBound);
  read(o, "num_experts", path, c.numExperts);
  read(o, "num_shared_experts", path, c.numSharedExperts);
  read(o, "num_experts_per_tok", path, c.numExpertsPerToken);
  read(o, "moe_intermediate_size", path, c.moeIntermediateSize);
  read(o, "moe_shared_expert_intermediate_size", path, c.moeSharedExpertIntermediateSize);
  read(o, "first_k_dense_replace", path, c.firstKDenseReplace);
  read(o, "n_group", path, c.nGroup);
  read(o, "topk_group", path, c.topKGroup);
  read(o, "routed_scaling_factor", path, c.routedScalingFactor);
  if (o.contains("gated_attention_proj_granularity_type"))
    c.attentionGate = decoding::optional<std::string>(o, "gated_attention_proj_granularity_type", path);
  c.expertSwiGLULimits = optionalFloats(o, "expert_swiglu_limit_list", path);
  c.sharedExpertSwiGLULimits = optionalFloats(o, "share_expert_swiglu_limit_list", path);
  read(o, "max_position_embeddings", path, c.maxPositionEmbeddings);
  read(o, "tie_word_embeddings", path, c.tieWordEmbeddings);
  // A list first, then one number; anything else fails.
  if (const auto* eos = decoding::member(o, "eos_token_id", path)) {
    if (eos->is_array()) {
      c.eosTokenIds = integers(*eos, childPath(path, "eos_token_id"));
    } else {
      int64_t one = 0;
      decoding::decode(*eos, childPath(path, "eos_token_id"), one);
      c.eosTokenIds = {one};
    }
  }
  return c;
}

nlohmann::ordered_json MingTextConfig::encode() const {
  nlohmann::ordered_json j;
  j["hidden_size"] = hiddenSize;
  j["intermediate_size"] = intermediateSize;
  j["num_hidden_layers"] = numHiddenLayers;
  j["vocab_size"] = vocabSize;
  j["num_attention_heads"] = numAttentionHeads;
  j["head_dim"] = headDim;
  j["layer_group_size"] = layerGroupSize;
  j["rms_norm_eps"] = rmsNormEps;
  j["rope_theta"] = ropeTheta;
  j["rope_interleave"] = ropeInterleave;
  if (qLoraRank) j["q_lora_rank"] = *qLoraRank;
  j["kv_lora_rank"] = kvLoraRank;
  j["qk_nope_head_dim"] = qkNopeHeadDim;
  j["qk_rope_head_dim"] = qkRopeHeadDim;
  j["v_head_dim"] = vHeadDim;
  j["short_conv_kernel_size"] = shortConvKernelSize;
  j["no_kda_lora"] = noKdaLora;
  j["kda_safe_gate"] = kdaSafeGate;
  j["kda_lower_bound"] = kdaLowerBound;
  j["num_experts"] = numExperts;
  j["num_shared_experts"] = numSharedExperts;
  j["num_experts_per_tok"] = numExpertsPerToken;
  j["moe_intermediate_size"] = moeIntermediateSize;
  j["moe_shared_expert_intermediate_size"] = moeSharedExpertIntermediateSize;
  j["first_k_dense_replace"] = firstKDenseReplace;
  j["n_group"] = nGroup;
  j["topk_group"] = topKGroup;
  j["routed_scaling_factor"] = routedScalingFactor;
  if (attentionGate) j["gated_attention_proj_granularity_type"] = *attentionGate;
  if (expertSwiGLULimits) j["expert_swiglu_limit_list"] = *expertSwiGLULimits;
  if (sharedExpertSwiGLULimits) j["share_expert_swiglu_limit_list"] = *sharedExpertSwiGLULimits;
  j["max_position_embeddings"] = maxPositionEmbeddings;
  j["tie_word_embeddings"] = tieWordEmbeddings;
  j["eos_token_id"] = eosTokenIds;
  return j;
}

bool MingTextConfig::isFullAttentionLayer(int64_t layer) const {
  const int64_t g = layerGroupSize;
  return (layer + 1) % g == 0 || layer >= g * (numHiddenLayers / g);
}

// ---------------------------------------------------------------- audio

MingAudioConfig MingAudioConfig::decode(const nlohmann::json& o, const std::string& path) {
  decoding::expectObject(o, path);
  MingAudioConfig c;
  read(o, "n_mels", path, c.numMelBins);
  read(o, "n_audio_ctx", path, c.maxSourcePositions);
  read(o, "n_audio_state", path, c.hiddenSize);
  read(o, "n_audio_head", path, c.numAttentionHeads);
  read(o, "n_audio_layer", path, c.numHiddenLayers);
  if (auto v = optionalIntegers(o, "downsampler_kernel_size_list", path)) c.downsampleKernels = std::move(*v);
  if (auto v = optionalIntegers(o, "downsampler_stride_list", path)) c.downsampleStrides = std::move(*v);
  c.downsamplePaddings = optionalIntegers(o, "downsampler_padding_list", path);
  read(o, "whisper_chunk_size", path, c.chunkFrames);
  return c;
}

nlohmann::ordered_json MingAudioConfig::encode() const {
  nlohmann::ordered_json j;
  j["n_mels"] = numMelBins;
  j["n_audio_ctx"] = maxSourcePositions;
  j["n_audio_state"] = hiddenSize;
  j["n_audio_head"] = numAttentionHeads;
  j["n_audio_layer"] = numHiddenLayers;
  j["downsampler_kernel_size_list"] = downsampleKernels;
  j["downsampler_stride_list"] = downsampleStrides;
  if (downsamplePaddings) j["downsampler_padding_list"] = *downsamplePaddings;
  j["whisper_chunk_size"] = chunkFrames;
  return j;
}

std::vector<int64_t> MingAudioConfig::resolvedDownsamplePaddings() const {
  if (downsamplePaddings) return *downsamplePaddings;
  std::vector<int64_t> out;
  for (int64_t k : downsampleKernels) out.push_back(k / 2);
  return out;
}

WhisperConfig MingAudioConfig::whisperConfig() const {
  int64_t ffn = 0;
  if (__builtin_mul_overflow(hiddenSize, 4, &ffn)) ffn = INT64_MAX;
  return WhisperConfig("whisper", 51865, numMelBins, hiddenSize, numHiddenLayers, numAttentionHeads, ffn,
                       maxSourcePositions, 4, 6, 1536, 448, 50257, 50257, 50257, 50258, false);
}

// ---------------------------------------------------------------- root

MingASRConfig MingASRConfig::decode(const nlohmann::json& o) {
  decoding::expectObject(o, "");
  MingASRConfig c;
  read(o, "model_type", "", c.modelType);
  if (const auto* t = decoding::member(o, "text_config", "")) c.textConfig = MingTextConfig::decode(*t);
  if (const auto* a = decoding::member(o, "audio_config", "")) c.audioConfig = MingAudioConfig::decode(*a);
  read(o, "audio_token_id", "", c.audioTokenId);
  read(o, "norm_query_embeds", "", c.normalizeAudioEmbeddings);
  try {
    c.perLayerQuantization = BaseConfiguration::decode(o).perLayerQuantization();
  } catch (const std::exception&) {
    c.perLayerQuantization = std::nullopt;
  }
  return c;
}

nlohmann::ordered_json MingASRConfig::encode() const {
  nlohmann::ordered_json j;
  j["model_type"] = modelType;
  j["text_config"] = textConfig.encode();
  j["audio_config"] = audioConfig.encode();
  j["audio_token_id"] = audioTokenId;
  j["norm_query_embeds"] = normalizeAudioEmbeddings;
  return j;
}

void MingASRConfig::validate() const {
  const auto refuse = [] { throw STTError::modelNotInitialized("Inconsistent Ming ASR configuration"); };
  const MingTextConfig& t = textConfig;
  const MingAudioConfig& a = audioConfig;
  if (!within(t.hiddenSize, 1, kMaxWidth) || !within(t.intermediateSize, 1, kMaxIntermediate) ||
      !within(t.numHiddenLayers, 1, kMaxLayers) || !within(t.vocabSize, 1, kMaxVocabulary) ||
      !within(t.numAttentionHeads, 1, kMaxHeadWidth) || !within(t.headDim, 1, kMaxHeadWidth) ||
      !within(t.layerGroupSize, 1, kMaxLayers) || !within(t.kvLoraRank, 1, kMaxWidth))
    refuse();
  if (t.qLoraRank && !within(*t.qLoraRank, 1, kMaxWidth)) refuse();
  if (!within(t.qkNopeHeadDim, 1, kMaxHeadWidth) || !within(t.qkRopeHeadDim, 1, kMaxHeadWidth) ||
      t.qkRopeHeadDim % 2 != 0 || !within(t.vHeadDim, 1, kMaxHeadWidth) ||
      !within(t.shortConvKernelSize, 1, kMaxKernel))
    refuse();
  // Every head's projections together stay within a width a layer can hold.
  if (t.numAttentionHeads * std::max({t.headDim, t.qkNopeHeadDim + t.qkRopeHeadDim, t.vHeadDim}) > kMaxIntermediate)
    refuse();
  if (!(t.rmsNormEps > 0) || !std::isfinite(t.rmsNormEps)) refuse();
  if (!within(t.numExperts, 1, kMaxExperts) || !within(t.nGroup, 1, kMaxExperts) || t.numExperts % t.nGroup != 0 ||
      !within(t.topKGroup, 1, t.nGroup) || !within(t.numExpertsPerToken, 1, t.numExperts) ||
      t.topKGroup * (t.numExperts / t.nGroup) < t.numExpertsPerToken)
    refuse();
  if (!within(t.numSharedExperts, 0, kMaxExperts) || !within(t.moeIntermediateSize, 1, kMaxIntermediate) ||
      !within(t.moeSharedExpertIntermediateSize, 1, kMaxIntermediate) ||
      !within(t.maxPositionEmbeddings, 1, kMaxPositions))
    refuse();
  // The stacked experts of one projection: E × width × D elements.
  if (t.numExperts * t.moeIntermediateSize > (int64_t{1} << 22)) refuse();
  if (t.attentionGate && *t.attentionGate != "head_wise" && *t.attentionGate != "element_wise") refuse();
  if (!within(audioTokenId, 0, t.vocabSize - 1)) refuse();
  // With the safe gate the decay is exp(bound · sigmoid(·)): a positive bound makes the recurrent
  // state grow without limit over a prompt.
  if (t.kdaSafeGate && (!std::isfinite(t.kdaLowerBound) || t.kdaLowerBound > 0)) refuse();
  if (!std::isfinite(t.ropeTheta) || !(t.ropeTheta > 0)) refuse();
  if (!within(a.hiddenSize, 1, kMaxWidth) || !within(a.numHiddenLayers, 1, kMaxLayers) ||
      !within(a.numAttentionHeads, 1, kMaxHeadWidth) || a.hiddenSize % a.numAttentionHeads != 0 ||
      !within(a.numMelBins, 1, 1024) || !within(a.maxSourcePositions, 1, kMaxAudioPositions) ||
      !within(a.chunkFrames, 1, 2 * a.maxSourcePositions))
    refuse();
  const auto paddings = a.resolvedDownsamplePaddings();
  if (a.downsampleKernels.empty() || a.downsampleKernels.size() > 16 ||
      a.downsampleStrides.size() != a.downsampleKernels.size() || paddings.size() != a.downsampleKernels.size())
    refuse();
  for (std::size_t i = 0; i < a.downsampleKernels.size(); ++i)
    if (!within(a.downsampleKernels[i], 1, kMaxKernel) || !within(a.downsampleStrides[i], 1, kMaxKernel) ||
        !within(paddings[i], 0, kMaxKernel))
      refuse();
}

std::vector<std::string> mingIndexShards(const std::string& text) {
  const nlohmann::json index = nlohmann::json::parse(text);
  const nlohmann::json& map = decoding::requiredObject(index, "weight_map", "");
  std::set<std::string> names;
  for (const auto& [tensor, shard] : map.items()) {
    if (!shard.is_string())
      throw DecodingError(DecodingError::Kind::typeMismatch, decoding::childPath("weight_map", tensor),
                          std::string("expected a string, found ") + shard.type_name());
    names.insert(shard.get<std::string>());
  }
  for (const auto& name : names)
    if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos ||
        name.size() < 12 || name.compare(name.size() - 12, 12, ".safetensors") != 0)
      throw STTError::modelNotInitialized("Invalid Ming weight index");
  return {names.begin(), names.end()};
}

}  // namespace corvane
