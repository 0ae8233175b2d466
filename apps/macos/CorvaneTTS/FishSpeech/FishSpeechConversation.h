#pragma once

// The text side of the Fish Speech voice: the chat-style conversation of text and code parts,
// its encoding into the token-and-code grid, the reference system message, the splitting of
// long texts into chunks, and the tokenizer wrapper that knows the 4096 semantic tokens.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "Platform/Foundation/PretrainedTokenizer.h"
#include "Tensor/Array.h"

namespace corvane {

enum class FishSpeechRole { system, user, assistant };
enum class FishSpeechModality { text, voice, interleave };

std::string rawValue(FishSpeechRole role);
std::string rawValue(FishSpeechModality modality);
/// "<|text|>", "<|voice|>" or "<|interleave|>".
const std::string& fishModalityToken(FishSpeechModality modality);

struct FishSpeechTextPart {
  std::string text;
};

struct FishSpeechVQPart {
  tensor::Array codes;  // [codebooks, frames], codebook 0 first
};

using FishSpeechPart = std::variant<FishSpeechTextPart, FishSpeechVQPart>;

struct FishSpeechMessage {
  FishSpeechRole role = FishSpeechRole::user;
  std::vector<FishSpeechPart> parts;
  bool addIMStart = true;
  bool addIMEnd = true;
  std::optional<FishSpeechModality> modality;
};

struct FishSpeechGeneratedSegment {
  tensor::Array audio;
  int promptTokenCount = 0;
  int generationTokenCount = 0;
  double elapsed = 0;
  double peakMemoryUsage = 0;
};

/// What the model reads of its tokenizer.
class FishSpeechTokenizing {
 public:
  virtual ~FishSpeechTokenizing() = default;
  virtual int vocabSize() const = 0;
  virtual int semanticBeginID() const = 0;
  virtual int semanticEndID() const = 0;
  virtual int eosTokenID() const = 0;
  virtual int padTokenID() const = 0;
  /// Ids of the text, no special tokens added.
  virtual std::vector<int> encode(const std::string& text) const = 0;
  virtual std::optional<int> tokenToId(const std::string& token) const = 0;
  virtual std::string decode(const std::vector<int>& ids) const = 0;
};

class FishSpeechTokenizer : public FishSpeechTokenizing {
 public:
  /// Throws AudioGenerationError::invalidInput when any "<|semantic:i|>" (i < 4096) is missing.
  FishSpeechTokenizer(std::shared_ptr<kestro::PretrainedTokenizer> tokenizer,
                      std::optional<int> vocabSize);

  /// Prepares the folder (a missing "tokenizer.json" written from "vocab.json" and
  /// "merges.txt", a missing "tokenizer_config.json"), loads the tokenizer and sizes it with
  /// the folder's vocabulary hint.
  static std::shared_ptr<FishSpeechTokenizer> load(const std::filesystem::path& folder,
                                                   std::optional<int> vocabSize);

  int vocabSize() const override { return vocabSize_; }
  int semanticBeginID() const override { return semanticBeginID_; }
  int semanticEndID() const override { return semanticEndID_; }
  int eosTokenID() const override;
  int padTokenID() const override;
  std::vector<int> encode(const std::string& text) const override;
  std::optional<int> tokenToId(const std::string& token) const override;
  std::string decode(const std::vector<int>& ids) const override;

  const std::shared_ptr<kestro::PretrainedTokenizer>& tokenizer() const { return tokenizer_; }

 private:
  std::shared_ptr<kestro::PretrainedTokenizer> tokenizer_;
  int vocabSize_ = 0;
  int semanticBeginID_ = 0;
  int semanticEndID_ = 0;
};

/// Writes "tokenizer.json" when needed, then a missing "tokenizer_config.json".
void prepareFishTokenizerFiles(const std::filesystem::path& folder);
/// Writes "tokenizer.json" from "vocab.json" and "merges.txt" unless it exists or either is
/// missing. A "vocab.json" that is not UTF-8 JSON holding an object is refused before anything
/// is written.
void synthesizeFishTokenizerJSON(const std::filesystem::path& folder);
/// One more than the largest id of the folder's vocabulary, if it has one.
std::optional<int> fishVocabularySizeHint(const std::filesystem::path& folder);

/// Int32 [K + 1, L]: token ids in row 0, codebook codes of code parts in rows 1 ... K.
tensor::Array encodeConversation(const FishSpeechTokenizing& tokenizer, int numCodebooks,
                                 const std::vector<FishSpeechMessage>& messages);
/// The system message, with the reference texts and codes when both lists are non-empty.
std::vector<FishSpeechMessage> makeReferenceSystemMessage(
    const std::vector<std::string>& referenceTexts,
    const std::vector<tensor::Array>& referenceCodes);

std::vector<std::string> splitBySpeakerTags(const std::string& text);
std::vector<std::string> chunkSpeakerSegment(const std::string& segment, int limit);
std::vector<std::string> chunkTextByUTF8Bytes(const std::string& text, int limit);
std::vector<std::string> groupTextChunks(const std::vector<std::string>& chunks, int groupSize,
                                         int limit);
/// Chunks of at most `limit` UTF-8 bytes (speaker-tagged segments grouped), trimmed, none empty.
std::vector<std::string> splitFishText(const std::string& text, int limit);

}  // namespace corvane
