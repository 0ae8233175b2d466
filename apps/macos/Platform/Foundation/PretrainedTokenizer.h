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
  enum class Kind { missingConfig, unsupportedTokenizer };
  TokenizerError(Kind kind, const std::string& message)
      : std::runtime_error(message), kind_(kind) {}
  static TokenizerError missingConfig() {
    return {Kind::missingConfig, "Tokenizer configuration is missing"};
  }
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

class PretrainedTokenizer {
 public:
  virtual ~PretrainedTokenizer() = default;
  virtual std::vector<int> encode(const std::string& text) const = 0;
  virtual std::string decode(const std::vector<int>& ids) const = 0;
};

// The two tokenizer files of a local folder as JSON; nothing is downloaded.
class TokenizerFolderReader {
 public:
  explicit TokenizerFolderReader(std::filesystem::path folder) : folder_(std::move(folder)) {}
  // Absent when the folder has no "tokenizer_config.json"; a malformed file throws.
  std::optional<nlohmann::json> tokenizerConfig() const;
  // "tokenizer.json"; a missing or malformed file throws.
  nlohmann::json tokenizerData() const;

 private:
  std::filesystem::path folder_;
};

// Builds a tokenizer from its configuration and data by "tokenizer_class". A class nobody has
// registered throws TokenizerError::unsupportedTokenizer naming it.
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
