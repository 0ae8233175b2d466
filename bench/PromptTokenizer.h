#pragma once

// A tokenizer for benchmarks whose random weights come without tokenizer files: each named
// marker ("<|im_end|>", "<asr_text>", ...) gets its id, a run of letters one id and any other
// byte one id (about the length real tokenizers give English prompts), and every id decodes as
// one letter.

#include <cctype>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "Platform/Foundation/PretrainedTokenizer.h"

namespace corvane::bench {

class PromptTokenizer : public kestro::PretrainedTokenizer {
 public:
  /// Markers run from "<" to the first ">"; ids below `plainIds` that are no marker read as
  /// plain text to `idToToken`, the others as absent.
  PromptTokenizer(std::map<std::string, int> markers, int eos, int plainIds = 151643)
      : markers_(std::move(markers)), eos_(eos), plainIds_(plainIds) {
    for (const auto& [token, id] : markers_) tokens_[id] = token;
  }

  std::vector<int> encode(const std::string& text) const override {
    std::vector<int> ids;
    std::size_t at = 0;
    while (at < text.size()) {
      if (text[at] == '<') {
        const std::size_t end = text.find('>', at);
        if (end != std::string::npos) {
          if (const auto it = markers_.find(text.substr(at, end + 1 - at)); it != markers_.end()) {
            ids.push_back(it->second);
            at = end + 1;
            continue;
          }
        }
      }
      const unsigned char c = static_cast<unsigned char>(text[at]);
      if (std::isalpha(c)) {
        ids.push_back(1000 + c);
        while (at < text.size() && std::isalpha(static_cast<unsigned char>(text[at]))) ++at;
      } else {
        ids.push_back(c);
        ++at;
      }
    }
    return ids;
  }
  std::string decode(const std::vector<int>& ids) const override {
    return std::string(ids.size(), 'a');
  }
  std::string decode(const std::vector<int>& ids, kestro::SpecialTokens) const override {
    return decode(ids);
  }
  std::optional<int> tokenToId(const std::string& token) const override {
    const auto it = markers_.find(token);
    return it == markers_.end() ? std::nullopt : std::optional<int>(it->second);
  }
  std::optional<std::string> idToToken(int id) const {
    if (const auto it = tokens_.find(id); it != tokens_.end()) return it->second;
    return id >= 0 && id < plainIds_ ? std::optional<std::string>("a") : std::nullopt;
  }
  std::optional<int> eosTokenId() const override { return eos_; }
  std::vector<int> applyChatTemplate(const nlohmann::json&,
                                     kestro::GenerationPrompt) const override {
    return {};
  }

 private:
  std::map<std::string, int> markers_;
  std::map<int, std::string> tokens_;
  int eos_;
  int plainIds_;
};

}  // namespace corvane::bench
