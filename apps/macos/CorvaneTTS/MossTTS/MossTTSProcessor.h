#pragma once

// Conversations of text and audio-code grids to the MOSS-TTS prompt grid: one text-channel id and
// n_vq audio-code columns per row, laid out in the delay pattern or row-aligned, left-padded into
// a batch.

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CorvaneTTS/MossTTS/MossTTSConfig.h"
#include "Tensor/Array.h"

namespace kestro {
class PretrainedTokenizer;
}

namespace corvane {

inline constexpr const char* mossTTSAudioPlaceholder = "<|audio|>";

struct MossTTSConversationMessage {
  std::string role;
  std::string content;
  std::vector<tensor::Array> audioCodesList;
};

struct MossTTSProcessorBatch {
  tensor::Array inputIDs;       // [B, T, 1 + n_vq] int32
  tensor::Array attentionMask;  // [B, T] bool
};

class MossTTSTextTokenizing {
 public:
  virtual ~MossTTSTextTokenizing() = default;
  virtual std::vector<int> encode(const std::string& text) const = 0;
  virtual std::string decode(const std::vector<int>& ids) const = 0;
  virtual std::optional<std::string> tokenString(int id) const = 0;
};

/// The pretrained tokenizer without added special tokens on encoding and without skipping them
/// on decoding, and the special-token texts by id.
class MossTTSTokenizerAdapter : public MossTTSTextTokenizing {
 public:
  MossTTSTokenizerAdapter(std::shared_ptr<kestro::PretrainedTokenizer> tokenizer,
                          std::map<int, std::string> tokenStringsByID);
  std::vector<int> encode(const std::string& text) const override;
  std::string decode(const std::vector<int>& ids) const override;
  std::optional<std::string> tokenString(int id) const override;

  static std::shared_ptr<MossTTSTokenizerAdapter> fromModelDirectory(const std::filesystem::path& folder);
  /// "added_tokens_decoder" of "tokenizer_config.json", else the inverted "added_tokens.json"
  /// (of two texts with one id the first in byte order kept), else nothing; never throws.
  static std::map<int, std::string> loadAddedTokenStrings(const std::filesystem::path& folder);

  std::shared_ptr<kestro::PretrainedTokenizer> tokenizer;
  std::map<int, std::string> tokenStringsByID;
};

class MossTTSDelayProcessor {
 public:
  /// Resolves the five slot texts; AudioGenerationError.invalidInput for an id the tokenizer
  /// cannot spell.
  MossTTSDelayProcessor(std::shared_ptr<const MossTTSTextTokenizing> tokenizer, MossTTSConfig config,
                        bool useDelayPattern, bool appendAudioStartForGeneration);
  virtual ~MossTTSDelayProcessor() = default;

  /// Every argument optional; `reference` entries without a grid are written "None".
  virtual MossTTSConversationMessage buildUserMessage(
      const std::optional<std::string>& text = std::nullopt,
      const std::optional<std::vector<std::optional<tensor::Array>>>& reference = std::nullopt,
      const std::optional<std::string>& instruction = std::nullopt,
      std::optional<int> tokens = std::nullopt, const std::optional<std::string>& quality = std::nullopt,
      const std::optional<std::string>& soundEvent = std::nullopt,
      const std::optional<std::string>& ambientSound = std::nullopt,
      const std::optional<std::string>& language = std::nullopt,
      const std::optional<std::string>& scene = std::nullopt) const;
  virtual MossTTSConversationMessage buildAssistantMessage(std::vector<tensor::Array> audioCodesList,
                                                           const std::string& content = mossTTSAudioPlaceholder) const;
  static std::string applyChatTemplate(const std::string& role, const std::string& content,
                                       bool addGenerationPrompt);
  /// One message's grid [rows, 1 + n_vq] (int32).
  virtual tensor::Array makeUnifiedCodes(const std::string& role, const std::string& content,
                                         const std::vector<tensor::Array>& audioCodesList,
                                         bool truncation) const;
  virtual MossTTSProcessorBatch operator()(
      const std::vector<std::vector<MossTTSConversationMessage>>& conversations,
      const std::string& mode, bool applyChatTemplate) const;
  /// Left-pads to the longest grid; an empty list is refused (invalidInput).
  virtual MossTTSProcessorBatch padBatch(const std::vector<tensor::Array>& grids) const;

  std::shared_ptr<const MossTTSTextTokenizing> tokenizer;
  MossTTSConfig config;
  bool useDelayPattern;
  bool appendAudioStartForGeneration;
  std::string audioUserSlotToken;
  std::string audioAssistantGenSlotToken;
  std::string audioAssistantDelaySlotToken;
  std::string audioStartToken;
  std::string audioEndToken;
};

class MossTTSLocalProcessor : public MossTTSDelayProcessor {
 public:
  MossTTSLocalProcessor(std::shared_ptr<const MossTTSTextTokenizing> tokenizer, MossTTSConfig config)
      : MossTTSDelayProcessor(std::move(tokenizer), std::move(config), false, true) {}
};

}  // namespace corvane
