#include "CorvaneTTS/MossTTS/MossTTSConfig.h"

#include <cstdint>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>

#include "CorvaneCore/Configuration/Decoding.h"
#include "CorvaneCore/Generation/AudioGeneration.h"

namespace corvane {

namespace {

[[noreturn]] void mossConfigCorrupted(const std::string& key, const std::string& description) {
  throw DecodingError(DecodingError::Kind::dataCorrupted, key, description);
}

void mossConfigCheckSize(std::optional<int> value, const std::string& key) {
  if (value && *value <= 0) mossConfigCorrupted(key, key + " must be positive");
}

void mossConfigCheckProduct(std::int64_t a, std::int64_t b, const std::string& key) {
  if (a * b > std::numeric_limits<int>::max())
    mossConfigCorrupted(key, key + " gives a weight too large to build");
}

}  // namespace

MossTTSConfig MossTTSConfig::decode(const nlohmann::json& json) {
  using decoding::optional;
  decoding::expectObject(json, "");
  MossTTSConfig c;
  c.modelType = optional<std::string>(json, "model_type", "").value_or(c.modelType);
  c.modelPath = optional<std::string>(json, "model_path", "");
  if (const auto* language = decoding::member(json, "language_config", ""))
    c.languageConfig = MossQwen3Config::decode(*language, "language_config");
  c.initializerRange = optional<float>(json, "initializer_range", "").value_or(c.initializerRange);
  c.nVQ = optional<int>(json, "n_vq", "").value_or(c.nVQ);
  c.audioVocabSize = optional<int>(json, "audio_vocab_size", "").value_or(c.audioVocabSize);
  c.audioUserSlotTokenID =
      optional<int>(json, "audio_user_slot_token_id", "").value_or(c.audioUserSlotTokenID);
  c.audioAssistantGenSlotTokenID = optional<int>(json, "audio_assistant_gen_slot_token_id", "")
                                       .value_or(c.audioAssistantGenSlotTokenID);
  c.audioAssistantDelaySlotTokenID = optional<int>(json, "audio_assistant_delay_slot_token_id", "")
                                         .value_or(c.audioAssistantDelaySlotTokenID);
  c.audioStartTokenID = optional<int>(json, "audio_start_token_id", "").value_or(c.audioStartTokenID);
  c.audioEndTokenID = optional<int>(json, "audio_end_token_id", "").value_or(c.audioEndTokenID);
  c.audioPadCode = optional<int>(json, "audio_pad_code", "").value_or(c.audioPadCode);
  c.padTokenID = optional<int>(json, "pad_token_id", "").value_or(c.padTokenID);
  c.imStartTokenID = optional<int>(json, "im_start_token_id", "").value_or(c.imStartTokenID);
  c.imEndTokenID = optional<int>(json, "im_end_token_id", "").value_or(c.imEndTokenID);
  if (const auto rate = optional<int>(json, "sampling_rate", ""))
    c.samplingRate = *rate;
  else
    c.samplingRate = optional<int>(json, "sample_rate", "").value_or(c.samplingRate);
  c.audioTokenizerPretrainedNameOrPath =
      optional<std::string>(json, "audio_tokenizer_pretrained_name_or_path", "");
  c.additionalMLPFFNHiddenSize = optional<int>(json, "additional_mlp_ffn_hidden_size", "");
  c.localFFNHiddenSize = optional<int>(json, "local_ffn_hidden_size", "");
  c.localHiddenSize = optional<int>(json, "local_hidden_size", "");
  c.localNumLayers = optional<int>(json, "local_num_layers", "");
  return c;
}

MossQwen3Config MossTTSConfig::localTransformerConfig() const {
  if (!localHiddenSize || !localFFNHiddenSize || !localNumLayers)
    throw AudioGenerationError::invalidInput("local transformer configuration is not initialized");
  MossQwen3Config c = languageConfig;
  c.hiddenSize = *localHiddenSize;
  c.numHiddenLayers = *localNumLayers;
  c.intermediateSize = *localFFNHiddenSize;
  return c;
}

void MossTTSConfig::validate() const {
  languageConfig.validate("language_config");
  if (nVQ < 1) mossConfigCorrupted("n_vq", "n_vq must be at least 1");
  if (audioVocabSize < 1) mossConfigCorrupted("audio_vocab_size", "audio_vocab_size must be at least 1");
  // The audio tables carry one extra row for the pad code.
  mossConfigCheckProduct(static_cast<std::int64_t>(audioVocabSize) + 1, hiddenSize(),
                         "audio_vocab_size");
  mossConfigCheckProduct(static_cast<std::int64_t>(nVQ) + 1, hiddenSize(), "n_vq");
  if (audioPadCode < 0 || audioPadCode > audioVocabSize)
    mossConfigCorrupted("audio_pad_code", "audio_pad_code must lie in [0, audio_vocab_size]");
  const std::pair<const char*, int> ids[] = {
      {"audio_user_slot_token_id", audioUserSlotTokenID},
      {"audio_assistant_gen_slot_token_id", audioAssistantGenSlotTokenID},
      {"audio_assistant_delay_slot_token_id", audioAssistantDelaySlotTokenID},
      {"audio_start_token_id", audioStartTokenID},
      {"audio_end_token_id", audioEndTokenID},
      {"pad_token_id", padTokenID},
      {"im_start_token_id", imStartTokenID},
      {"im_end_token_id", imEndTokenID}};
  for (const auto& [key, id] : ids)
    if (id < 0 || id >= vocabSize())
      mossConfigCorrupted(key, std::string(key) + " must lie in [0, vocab_size)");
  mossConfigCheckSize(additionalMLPFFNHiddenSize, "additional_mlp_ffn_hidden_size");
  mossConfigCheckSize(localFFNHiddenSize, "local_ffn_hidden_size");
  mossConfigCheckSize(localHiddenSize, "local_hidden_size");
  mossConfigCheckSize(localNumLayers, "local_num_layers");
  if (isLocalTransformer()) {
    MossQwen3Config local = localTransformerConfig();
    mossConfigCheckProduct(*additionalMLPFFNHiddenSize, hiddenSize(),
                           "additional_mlp_ffn_hidden_size");
    mossConfigCheckProduct(*additionalMLPFFNHiddenSize, *localHiddenSize,
                           "additional_mlp_ffn_hidden_size");
    try {
      local.validate();
    } catch (const DecodingError& e) {
      // The local sizes come from the top-level keys; the others from the language settings.
      const std::string& key = e.codingPath();
      const std::string named = key == "hidden_size"         ? "local_hidden_size"
                                : key == "num_hidden_layers" ? "local_num_layers"
                                : key == "intermediate_size" ? "local_ffn_hidden_size"
                                                             : "language_config." + key;
      mossConfigCorrupted(named, e.description());
    }
  }
}

MossTTSGenerationConfig MossTTSGenerationConfig::decode(const nlohmann::json& json) {
  using decoding::optional;
  decoding::expectObject(json, "");
  MossTTSGenerationConfig g;
  g.maxNewTokens = optional<int>(json, "max_new_tokens", "");
  g.temperature = optional<float>(json, "temperature", "");
  g.topP = optional<float>(json, "top_p", "");
  g.topK = optional<int>(json, "top_k", "");
  g.repetitionPenalty = optional<float>(json, "repetition_penalty", "");
  return g;
}

MossTTSGenerationConfig MossTTSGenerationConfig::fromFileIfPresent(const std::filesystem::path& file) {
  try {
    std::ifstream in(file, std::ios::binary);
    if (!in) return {};
    std::stringstream text;
    text << in.rdbuf();
    return decode(nlohmann::json::parse(text.str()));
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace corvane
