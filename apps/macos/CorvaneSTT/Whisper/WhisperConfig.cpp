#include "CorvaneSTT/Whisper/WhisperConfig.h"

#include <nlohmann/json.hpp>
#include <cstdint>
#include <optional>

#include "CorvaneCore/Configuration/Decoding.h"

namespace corvane {

namespace {

std::optional<int64_t> integer(const nlohmann::json& o, const char* key, const std::string& path) {
  return decoding::optional<int64_t>(o, key, path);
}

/// The primary key, else (only when it is absent) the short name, else the default.
int64_t either(const nlohmann::json& o, const char* primary, const char* alternative, int64_t fallback,
               const std::string& path) {
  if (const auto v = integer(o, primary, path)) return *v;
  if (alternative)
    if (const auto v = integer(o, alternative, path)) return *v;
  return fallback;
}

/// 4 × d, saturated: a width from a file may be any 64-bit integer.
int64_t fourTimes(int64_t d) {
  int64_t out = 0;
  if (__builtin_mul_overflow(d, 4, &out)) return d > 0 ? INT64_MAX : INT64_MIN;
  return out;
}

}  // namespace

WhisperConfig::WhisperConfig(std::string modelType_, int64_t vocabSize_, int64_t numMelBins_, int64_t dModel_,
                             int64_t encoderLayers_, int64_t encoderAttentionHeads_, int64_t encoderFfnDim_,
                             int64_t maxSourcePositions_, int64_t decoderLayers_, int64_t decoderAttentionHeads_,
                             int64_t decoderFfnDim_, int64_t maxTargetPositions_, int64_t bosTokenId_,
                             int64_t eosTokenId_, int64_t padTokenId_, int64_t decoderStartTokenId_,
                             bool scaleEmbedding_)
    : modelType(std::move(modelType_)),
      vocabSize(vocabSize_),
      numMelBins(numMelBins_),
      dModel(dModel_),
      encoderLayers(encoderLayers_),
      encoderAttentionHeads(encoderAttentionHeads_),
      encoderFfnDim(encoderFfnDim_),
      maxSourcePositions(maxSourcePositions_),
      decoderLayers(decoderLayers_),
      decoderAttentionHeads(decoderAttentionHeads_),
      decoderFfnDim(decoderFfnDim_),
      maxTargetPositions(maxTargetPositions_),
      bosTokenId(bosTokenId_),
      eosTokenId(eosTokenId_),
      padTokenId(padTokenId_),
      decoderStartTokenId(decoderStartTokenId_),
      scaleEmbedding(scaleEmbedding_) {}

WhisperConfig WhisperConfig::decode(const nlohmann::json& o, const std::string& path) {
  decoding::expectObject(o, path);
  const std::string modelType = decoding::optional<std::string>(o, "model_type", path).value_or("whisper");
  const int64_t vocab = either(o, "vocab_size", "n_vocab", 51865, path);
  const int64_t mels = either(o, "num_mel_bins", "n_mels", 80, path);
  // All three widths are read, so a mistyped short name fails even beside "d_model".
  const auto audioState = integer(o, "n_audio_state", path);
  const auto textState = integer(o, "n_text_state", path);
  const auto width = integer(o, "d_model", path);
  const int64_t d = width ? *width : audioState ? *audioState : textState ? *textState : 384;
  const int64_t encoderLayers = either(o, "encoder_layers", "n_audio_layer", 4, path);
  const int64_t encoderHeads = either(o, "encoder_attention_heads", "n_audio_head", 6, path);
  const int64_t encoderFfn = either(o, "encoder_ffn_dim", nullptr, fourTimes(d), path);
  const int64_t sourcePositions = either(o, "max_source_positions", "n_audio_ctx", 1500, path);
  const int64_t decoderLayers = either(o, "decoder_layers", "n_text_layer", 4, path);
  const int64_t decoderHeads = either(o, "decoder_attention_heads", "n_text_head", 6, path);
  const int64_t decoderFfn = either(o, "decoder_ffn_dim", nullptr, fourTimes(d), path);
  const int64_t targetPositions = either(o, "max_target_positions", "n_text_ctx", 448, path);
  const int64_t bos = either(o, "bos_token_id", nullptr, 50257, path);
  const int64_t eos = either(o, "eos_token_id", nullptr, 50257, path);
  const int64_t pad = either(o, "pad_token_id", nullptr, 50257, path);
  const int64_t start = either(o, "decoder_start_token_id", nullptr, 50258, path);
  const bool scale = decoding::optional<bool>(o, "scale_embedding", path).value_or(false);
  return WhisperConfig(modelType, vocab, mels, d, encoderLayers, encoderHeads, encoderFfn, sourcePositions,
                       decoderLayers, decoderHeads, decoderFfn, targetPositions, bos, eos, pad, start, scale);
}

nlohmann::ordered_json WhisperConfig::encode() const {
  nlohmann::ordered_json j;
  j["model_type"] = modelType;
  j["vocab_size"] = vocabSize;
  j["num_mel_bins"] = numMelBins;
  j["d_model"] = dModel;
  j["encoder_layers"] = encoderLayers;
  j["encoder_attention_heads"] = encoderAttentionHeads;
  j["encoder_ffn_dim"] = encoderFfnDim;
  j["max_source_positions"] = maxSourcePositions;
  j["decoder_layers"] = decoderLayers;
  j["decoder_attention_heads"] = decoderAttentionHeads;
  j["decoder_ffn_dim"] = decoderFfnDim;
  j["max_target_positions"] = maxTargetPositions;
  j["bos_token_id"] = bosTokenId;
  j["eos_token_id"] = eosTokenId;
  j["pad_token_id"] = padTokenId;
  j["decoder_start_token_id"] = decoderStartTokenId;
  j["scale_embedding"] = scaleEmbedding;
  return j;
}

}  // namespace corvane
