#pragma once

// Pretrained text tokenizers read from a local model folder: a reader of the folder's
// "tokenizer_config.json" and "tokenizer.json", and a factory that picks the tokenizer kind by
// the configuration's "tokenizer_class".

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kestro {

class TokenizerError : public std::runtime_error {
 public:
  // unsupportedTokenizer: a class, model or pre-tokenizer we do not build, named in the message;
  // invalidData: tokenizer files we cannot read as their format says.
  enum class Kind { missingConfig, unsupportedTokenizer, invalidData };
  TokenizerError(Kind kind, const std::string& message)
      : std::runtime_error(message), kind_(kind) {}
  static TokenizerError missingConfig() {
    return {Kind::missingConfig, "Tokenizer configuration is missing"};
  }
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

enum class SpecialTokens { keep, skip };
enum class AddSpecialTokens { no, yes };
enum class GenerationPrompt { omit, add };

class PretrainedTokenizer {
 public:
  virtual ~PretrainedTokenizer() = default;
  // The ids of the text, with no special tokens added around it.
  virtual std::vector<int> encode(const std::string& text) const = 0;
  // As encode(text), framed by the special tokens the tokenizer's post-processor adds when `add`
  // is yes. A tokenizer without a post-processor adds none.
  virtual std::vector<int> encode(const std::string& text, AddSpecialTokens add) const {
    return encode(text);
  }
  // The text of the ids, special tokens included.
  virtual std::string decode(const std::vector<int>& ids) const = 0;
  // As decode(ids), leaving out the special tokens when `special` is skip. Ids the vocabulary
  // does not hold give no text.
  virtual std::string decode(const std::vector<int>& ids, SpecialTokens special) const = 0;
  // The id of one token's text (an added token's content or a vocabulary entry), if any.
  virtual std::optional<int> tokenToId(const std::string& token) const = 0;
  // The end-of-sequence id named by the configuration, if any.
  virtual std::optional<int> eosTokenId() const = 0;
  // The beginning-of-sequence id named by the configuration, if any.
  virtual std::optional<int> bosTokenId() const { return std::nullopt; }
  // The configuration's chat template rendered over `messages` (a JSON array of objects with
  // "role" and "content"), then encoded. Throws when there is no template or it cannot be
  // rendered (ChatTemplateError).
  virtual std::vector<int> applyChatTemplate(const nlohmann::json& messages,
                                             GenerationPrompt generationPrompt) const = 0;
};

// The two tokenizer files of a local folder as JSON; nothing is downloaded.
class TokenizerFolderReader {
 public:
  explicit TokenizerFolderReader(std::filesystem::path folder) : folder_(std::move(folder)) {}
  // Absent when the folder has no "tokenizer_config.json"; a malformed file throws. A
  // configuration without a "chat_template" takes the folder's "chat_template.jinja" when there
  // is one.
  std::optional<nlohmann::json> tokenizerConfig() const;
  // "tokenizer.json"; a missing or malformed file throws.
  nlohmann::json tokenizerData() const;

 private:
  std::filesystem::path folder_;
};

// Builds a tokenizer from its configuration and data by "tokenizer_class". A class nobody has
// registered throws TokenizerError::unsupportedTokenizer naming it. The byte-level BPE tokenizer
// is registered for "GPT2Tokenizer" before the first call of either function; `strict` asks the
// builder to refuse parts of the data it does not know instead of skipping them.
class PretrainedTokenizerFactory {
 public:
  using Builder = std::function<std::unique_ptr<PretrainedTokenizer>(
      const nlohmann::json& config, const nlohmann::json& data, bool strict)>;
  static std::unique_ptr<PretrainedTokenizer> fromPretrained(const nlohmann::json& config,
                                                             const nlohmann::json& data,
                                                             bool strict);
  static void registerClass(const std::string& tokenizerClass, Builder builder);
};

}  // namespace kestro
