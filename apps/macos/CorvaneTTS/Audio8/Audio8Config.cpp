#include "CorvaneTTS/Audio8/Audio8Config.h"

#include <cmath>
#include <initializer_list>
#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "CorvaneCore/Configuration/Decoding.h"
#include "CorvaneCore/Generation/AudioGeneration.h"

namespace corvane {

using nlohmann::json;
using nlohmann::ordered_json;

// Every key but "quantization", in table order; decoding, encoding and the key list share it.
#define AUDIO8_CONFIG_FIELDS(X)                                  \
  X("model_type", modelType)                                     \
  X("slow_backbone", slowBackbone)                               \
  X("vocab_size", vocabSize)                                     \
  X("dim", dim)                                                  \
  X("n_layer", nLayer)                                           \
  X("n_head", nHead)                                             \
  X("n_local_heads", nLocalHeads)                                \
  X("head_dim", headDim)                                         \
  X("intermediate_size", intermediateSize)                       \
  X("max_seq_len", maxSeqLen)                                    \
  X("rope_base", ropeBase)                                       \
  X("norm_eps", normEps)                                         \
  X("attention_qkv_bias", attentionQKVBias)                      \
  X("attention_qk_norm", attentionQKNorm)                        \
  X("attention_o_bias", attentionOBias)                          \
  X("tie_word_embeddings", tieWordEmbeddings)                    \
  X("codebook_size", codebookSize)                               \
  X("num_codebooks", numCodebooks)                               \
  X("semantic_begin_id", semanticBeginID)                        \
  X("semantic_end_id", semanticEndID)                            \
  X("n_fast_layer", nFastLayer)                                  \
  X("fast_dim", fastDim)                                         \
  X("fast_n_head", fastNHead)                                    \
  X("fast_n_local_heads", fastNLocalHeads)                       \
  X("fast_head_dim", fastHeadDim)                                \
  X("fast_intermediate_size", fastIntermediateSize)              \
  X("fast_attention_qkv_bias", fastAttentionQKVBias)             \
  X("fast_attention_qk_norm", fastAttentionQKNorm)               \
  X("fast_attention_o_bias", fastAttentionOBias)                 \
  X("norm_fastlayer_input", normFastlayerInput)                  \
  X("codec_filename", codecFilename)                             \
  X("codec_sample_rate", codecSampleRate)                        \
  X("codec_frame_size", codecFrameSize)                          \
  X("codec_post_n_layer", codecPostNLayer)                       \
  X("codec_post_n_head", codecPostNHead)                         \
  X("codec_post_n_local_heads", codecPostNLocalHeads)            \
  X("codec_post_intermediate_size", codecPostIntermediateSize)   \
  X("ras_window_size", rasWindowSize)                            \
  X("ras_temperature", rasTemperature)                           \
  X("ras_top_p", rasTopP)                                        \
  X("eos_token_id", eosTokenID)                                  \
  X("pad_token_id", padTokenID)                                  \
  X("hidden_act", hiddenAct)                                     \
  X("attention_bias", attentionBias)                             \
  X("attention_in_multiplier", attentionInMultiplier)            \
  X("attention_out_multiplier", attentionOutMultiplier)          \
  X("key_multiplier", keyMultiplier)                             \
  X("embedding_multiplier", embeddingMultiplier)                 \
  X("lm_head_multiplier", lmHeadMultiplier)                      \
  X("mlp_bias", mlpBias)                                         \
  X("mlp_multipliers", mlpMultipliers)                           \
  X("projectors_bias", projectorsBias)                           \
  X("ssm_in_multiplier", ssmInMultiplier)                        \
  X("ssm_multipliers", ssmMultipliers)                           \
  X("ssm_out_multiplier", ssmOutMultiplier)                      \
  X("mamba_chunk_size", mambaChunkSize)                          \
  X("mamba_conv_bias", mambaConvBias)                            \
  X("mamba_d_conv", mambaDConv)                                  \
  X("mamba_d_head", mambaDHead)                                  \
  X("mamba_d_ssm", mambaDSSM)                                    \
  X("mamba_d_state", mambaDState)                                \
  X("mamba_expand", mambaExpand)                                 \
  X("mamba_n_groups", mambaNGroups)                              \
  X("mamba_n_heads", mambaNHeads)                                \
  X("mamba_norm_before_gate", mambaNormBeforeGate)               \
  X("mamba_proj_bias", mambaProjBias)                            \
  X("mamba_rms_norm", mambaRMSNorm)                              \
  X("mamba_use_mlp", mambaUseMLP)

Audio8Config Audio8Config::decode(const json& object) {
  const std::string path;
  decoding::expectObject(object, path);
  Audio8Config c;
#define AUDIO8_DECODE(key, field) \
  if (const json* v = decoding::member(object, key, path)) decoding::decode(*v, key, c.field);
  AUDIO8_CONFIG_FIELDS(AUDIO8_DECODE)
#undef AUDIO8_DECODE
  if (const json* v = decoding::member(object, "quantization", path)) {
    decoding::expectObject(*v, "quantization");
    c.quantization = BaseConfiguration::Quantization::decode(*v, "quantization");
  }
  return c;
}

Audio8Config Audio8Config::decode(std::string_view jsonText) {
  const json object = json::parse(jsonText, nullptr, /*allow_exceptions=*/false);
  if (object.is_discarded())
    throw DecodingError(DecodingError::Kind::dataCorrupted, "", "the text is not valid JSON");
  return decode(object);
}

ordered_json Audio8Config::encode() const {
  ordered_json o = ordered_json::object();
#define AUDIO8_ENCODE(key, member) o[key] = member;
  AUDIO8_CONFIG_FIELDS(AUDIO8_ENCODE)
#undef AUDIO8_ENCODE
  if (quantization) {
    ordered_json q;
    quantization->encodeInto(q);
    o["quantization"] = q;
  }
  return o;
}

const std::vector<std::string_view>& Audio8Config::codingKeys() {
#define AUDIO8_KEY(key, member) key,
  static const std::vector<std::string_view> keys{AUDIO8_CONFIG_FIELDS(AUDIO8_KEY) "quantization"};
#undef AUDIO8_KEY
  return keys;
}

namespace {

bool audio8AllOnes(const std::vector<float>& values, std::size_t count) {
  if (values.size() != count) return false;
  for (float v : values)
    if (v != 1.0f) return false;
  return true;
}

bool audio8PositiveFinite(float v) { return std::isfinite(v) && v > 0.0f; }

// The array framework's dimensions are int; a product of sizes past that would wrap when a
// layer is built, so it is refused while it is still a number in the configuration.
void audio8CheckProduct(std::string_view key, std::initializer_list<std::int64_t> factors) {
  constexpr std::int64_t limit = std::numeric_limits<std::int32_t>::max();
  std::int64_t product = 1;
  for (std::int64_t f : factors) {
    if (f > 0 && product > limit / f) {
      throw AudioGenerationError::invalidInput("Audio8 configuration value too large: " +
                                               std::string(key));
    }
    product *= f;
  }
}

}  // namespace

void Audio8Config::validate() const {
  if (slowBackbone != "arktts" && slowBackbone != "falcon_h1")
    throw AudioGenerationError::invalidInput("Unsupported Audio8 slow_backbone: " + slowBackbone);

  if (usesFalconSlow()) {
    const bool ok = hiddenAct == "silu" && mambaDConv >= 1 && mambaDHead >= 1 &&
                    mambaDState >= 1 && mambaNHeads >= 1 && mambaNGroups >= 1 &&
                    mambaNHeads % mambaNGroups == 0 &&
                    static_cast<__int128>(mambaDHead) * mambaNHeads == mambaDSSM &&
                    audio8PositiveFinite(embeddingMultiplier) && attentionInMultiplier == 1.0f &&
                    attentionOutMultiplier == 1.0f && keyMultiplier == 1.0f &&
                    ssmInMultiplier == 1.0f && ssmOutMultiplier == 1.0f &&
                    audio8AllOnes(mlpMultipliers, 2) && audio8AllOnes(ssmMultipliers, 5);
    if (!ok)
      throw AudioGenerationError::invalidInput(
          "Invalid Audio8 Falcon-H1 dimensions or unsupported internal muP multipliers");
  }

  const bool ok =
      modelType == "arktts" && (usesFalconSlow() || tieWordEmbeddings) && dim >= 1 &&
      fastDim >= 1 && nLayer >= 1 && nFastLayer >= 1 && nHead >= 1 && fastNHead >= 1 &&
      nLocalHeads >= 1 && fastNLocalHeads >= 1 && nHead % nLocalHeads == 0 &&
      fastNHead % fastNLocalHeads == 0 && headDim >= 1 && headDim % 2 == 0 && fastHeadDim >= 1 &&
      fastHeadDim % 2 == 0 && maxSeqLen >= 2 && intermediateSize >= 1 &&
      fastIntermediateSize >= 1 && audio8PositiveFinite(normEps) && codecPostNLayer >= 1 &&
      codecPostNHead >= 1 && codecPostNLocalHeads >= 1 && codecPostIntermediateSize >= 1 &&
      codecPostNHead % codecPostNLocalHeads == 0 && codebookSize == 4096 && numCodebooks == 10 &&
      semanticBeginID >= 0 &&
      static_cast<__int128>(semanticEndID) - semanticBeginID + 1 == 4096 &&
      semanticEndID < vocabSize && eosTokenID >= 0 && eosTokenID < vocabSize &&
      codecSampleRate == 44100 && codecFrameSize == 2048 && rasWindowSize >= 1;
  if (!ok)
    throw AudioGenerationError::invalidInput(
        "Invalid or unsupported Audio8 backbone/codec configuration");

  // Layer counts build modules one by one, so they get a plain ceiling; every other size is
  // first held to int so the sums below cannot wrap.
  constexpr std::int64_t maxLayers = 4096;
  const auto tooLarge = [](std::string_view key) {
    return AudioGenerationError::invalidInput("Audio8 configuration value too large: " +
                                              std::string(key));
  };
  if (nLayer > maxLayers) throw tooLarge("n_layer");
  if (nFastLayer > maxLayers) throw tooLarge("n_fast_layer");
  if (codecPostNLayer > maxLayers) throw tooLarge("codec_post_n_layer");
  const std::pair<std::string_view, std::int64_t> sizes[] = {
      {"vocab_size", vocabSize}, {"dim", dim}, {"n_head", nHead}, {"n_local_heads", nLocalHeads},
      {"head_dim", headDim}, {"max_seq_len", maxSeqLen}, {"fast_dim", fastDim},
      {"fast_n_head", fastNHead}, {"fast_n_local_heads", fastNLocalHeads},
      {"fast_head_dim", fastHeadDim}};
  for (const auto& [key, value] : sizes)
    if (value > std::numeric_limits<std::int32_t>::max()) throw tooLarge(key);
  audio8CheckProduct("vocab_size", {vocabSize, dim});
  audio8CheckProduct("dim", {codebookSize, numCodebooks, dim});
  audio8CheckProduct("head_dim", {nHead + 2 * nLocalHeads, headDim, dim});
  audio8CheckProduct("n_head", {nHead, headDim, dim});
  audio8CheckProduct("max_seq_len", {maxSeqLen, headDim});
  audio8CheckProduct("intermediate_size", {intermediateSize, dim});
  audio8CheckProduct("fast_dim", {codebookSize, fastDim});
  audio8CheckProduct("fast_dim", {fastDim, dim});
  audio8CheckProduct("fast_head_dim", {fastNHead + 2 * fastNLocalHeads, fastHeadDim, fastDim});
  audio8CheckProduct("fast_n_head", {fastNHead, fastHeadDim, fastDim});
  audio8CheckProduct("fast_intermediate_size", {fastIntermediateSize, fastDim});
  audio8CheckProduct("codec_post_intermediate_size", {codecPostIntermediateSize, 1024});
  audio8CheckProduct("codec_post_n_head", {codecPostNHead, 1024});
  if (usesFalconSlow()) {
    const std::pair<std::string_view, std::int64_t> mambaSizes[] = {
        {"mamba_d_ssm", mambaDSSM},     {"mamba_d_state", mambaDState},
        {"mamba_n_groups", mambaNGroups}, {"mamba_n_heads", mambaNHeads},
        {"mamba_d_head", mambaDHead},   {"mamba_d_conv", mambaDConv}};
    for (const auto& [key, value] : mambaSizes)
      if (value > std::numeric_limits<std::int32_t>::max()) throw tooLarge(key);
    audio8CheckProduct("mamba_d_ssm", {mambaDSSM, dim, 4});
    audio8CheckProduct("mamba_d_state", {mambaNGroups, mambaDState, dim, 4});
    audio8CheckProduct("mamba_n_heads", {mambaNHeads, mambaDHead, mambaDState});
    audio8CheckProduct("mamba_d_conv", {mambaDConv, mambaDSSM + 2 * mambaNGroups * mambaDState});
  }
}

}  // namespace corvane
