#include "CorvaneCore/Tokenizers/MetaspaceTokenizer.h"

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "CorvaneCore/Tokenizers/SentencePieceTokenizer.h"
#include "Platform/Foundation/BPETokenizer.h"

namespace corvane {
namespace {

using nlohmann::json;

constexpr const char* kMarker = "\u2581";

[[noreturn]] void unsupported(const std::string& what) {
  throw kestro::TokenizerError(kestro::TokenizerError::Kind::unsupportedTokenizer,
                               "Unsupported tokenizer step: " + what);
}

std::optional<std::string> tokenText(const json& config, const char* key) {
  const auto it = config.find(key);
  if (it == config.end()) return std::nullopt;
  if (it->is_string()) return it->get<std::string>();
  if (it->is_object() && it->contains("content") && (*it)["content"].is_string())
    return (*it)["content"].get<std::string>();
  return std::nullopt;
}

class MetaspaceTokenizer : public kestro::PretrainedTokenizer {
 public:
  MetaspaceTokenizer(const json& config, const json& data, bool strict)
      : pieces_(SentencePieceTokenizer::fromTokenizerJSON(data)),
        steps_(kestro::TokenizerTextSteps::read(
            data, strict ? kestro::Strictness::strict : kestro::Strictness::lenient)) {
    // The segmentation always starts a text with a word marker, so steps that put none there,
    // or map bytes to stand-in characters, would not read this vocabulary.
    if (strict && steps_.byteLevel()) unsupported("pre_tokenizer ByteLevel");
    if (strict && !steps_.empty() && steps_.prefix() != kMarker)
      unsupported("a text without a word-marker prefix");
    if (const auto it = data.find("added_tokens"); it != data.end() && it->is_array())
      for (const auto& t : *it)
        if (t.is_object() && t.contains("content") && t["content"].is_string() &&
            t.contains("id") && t["id"].is_number_integer())
          added_[t["content"].get<std::string>()] = t["id"].get<int>();
    if (config.is_object()) {
      if (const auto bos = tokenText(config, "bos_token")) bos_ = tokenToId(*bos);
      if (const auto eos = tokenText(config, "eos_token")) eos_ = tokenToId(*eos);
      addBos_ = config.value("add_bos_token", false) == true;
      addEos_ = config.value("add_eos_token", false) == true;
    }
  }

  std::vector<int> encode(const std::string& text) const override {
    std::string s;
    for (const auto& piece : steps_.apply(text, true)) s += piece;
    // The segmentation puts the leading marker back itself.
    if (s.starts_with(kMarker)) s.erase(0, std::string_view(kMarker).size());
    std::lock_guard lock(mutex_);
    return pieces_.encodeWithByteFallback(s);
  }
  std::vector<int> encode(const std::string& text, kestro::AddSpecialTokens add) const override {
    std::vector<int> ids = encode(text);
    if (add == kestro::AddSpecialTokens::yes) {
      if (addBos_ && bos_) ids.insert(ids.begin(), *bos_);
      if (addEos_ && eos_) ids.push_back(*eos_);
    }
    return ids;
  }
  std::string decode(const std::vector<int>& ids) const override { return pieces_.decode(ids); }
  std::string decode(const std::vector<int>& ids, kestro::SpecialTokens) const override {
    return pieces_.decode(ids);
  }
  std::optional<int> tokenToId(const std::string& token) const override {
    if (const auto it = added_.find(token); it != added_.end()) return it->second;
    return pieces_.tokenID(token);
  }
  std::optional<int> eosTokenId() const override { return eos_; }
  std::optional<int> bosTokenId() const override { return bos_; }
  std::vector<int> applyChatTemplate(const json&, kestro::GenerationPrompt) const override {
    throw kestro::TokenizerError(kestro::TokenizerError::Kind::unsupportedTokenizer,
                                 "This tokenizer has no chat template");
  }

 private:
  // Encoding fills lookup tables on first use.
  mutable std::mutex mutex_;
  mutable SentencePieceTokenizer pieces_;
  kestro::TokenizerTextSteps steps_;
  std::map<std::string, int> added_;
  std::optional<int> bos_, eos_;
  // The configuration's "add_bos_token" and "add_eos_token" frame encode(text, yes).
  bool addBos_ = false, addEos_ = false;
};

// The BPE form ("model" of type "BPE", merges and "<0xNN>" byte pieces): the byte-level BPE
// reader does the work, framed as the Unigram form is, by the configuration's flags (a
// checkpoint's template post-processor gives way to them, so "<s>" is never added twice).
class MetaspaceBPETokenizer : public kestro::PretrainedTokenizer {
 public:
  MetaspaceBPETokenizer(const json& config, const json& data, bool strict)
      : bpe_(kestro::BPETokenizer::create(
            config, data, strict ? kestro::Strictness::strict : kestro::Strictness::lenient)) {
    if (config.is_object()) {
      addBos_ = config.value("add_bos_token", false) == true;
      addEos_ = config.value("add_eos_token", false) == true;
    }
  }

  std::vector<int> encode(const std::string& text) const override { return bpe_->encode(text); }
  std::vector<int> encode(const std::string& text, kestro::AddSpecialTokens add) const override {
    std::vector<int> ids = bpe_->encode(text);
    if (add == kestro::AddSpecialTokens::yes) {
      if (const auto bos = bpe_->bosTokenId(); addBos_ && bos) ids.insert(ids.begin(), *bos);
      if (const auto eos = bpe_->eosTokenId(); addEos_ && eos) ids.push_back(*eos);
    }
    return ids;
  }
  std::string decode(const std::vector<int>& ids) const override { return bpe_->decode(ids); }
  std::string decode(const std::vector<int>& ids, kestro::SpecialTokens special) const override {
    return bpe_->decode(ids, special);
  }
  std::optional<int> tokenToId(const std::string& token) const override {
    return bpe_->tokenToId(token);
  }
  std::optional<int> eosTokenId() const override { return bpe_->eosTokenId(); }
  std::optional<int> bosTokenId() const override { return bpe_->bosTokenId(); }
  std::vector<int> applyChatTemplate(const json& messages,
                                     kestro::GenerationPrompt prompt) const override {
    return bpe_->applyChatTemplate(messages, prompt);
  }

 private:
  std::unique_ptr<kestro::BPETokenizer> bpe_;
  bool addBos_ = false, addEos_ = false;
};

// Merges over a vocabulary object; a SentencePiece "BPE" keeps the piece-and-score list.
bool isMergeBPE(const json& data) {
  if (!data.is_object()) return false;
  const auto model = data.find("model");
  return model != data.end() && model->is_object() && model->value("type", json()) == "BPE" &&
         model->contains("vocab") && (*model)["vocab"].is_object();
}

}  // namespace

std::unique_ptr<kestro::PretrainedTokenizer> makeMetaspaceTokenizer(const json& config,
                                                                    const json& data, bool strict) {
  if (isMergeBPE(data)) return std::make_unique<MetaspaceBPETokenizer>(config, data, strict);
  if (strict && data.is_object() && data.contains("model") && data["model"].is_object()) {
    const json& type = data["model"].value("type", json());
    if (type.is_string() && type != "Unigram" && type != "BPE")
      throw kestro::TokenizerError(kestro::TokenizerError::Kind::unsupportedTokenizer,
                                   "Unsupported model type: " + type.get<std::string>());
  }
  return std::make_unique<MetaspaceTokenizer>(config, data, strict);
}

void registerMetaspaceTokenizer() {
  static std::once_flag once;
  std::call_once(once, [] {
    kestro::PretrainedTokenizerFactory::registerClass("XLMRobertaTokenizer",
                                                      makeMetaspaceTokenizer);
    kestro::PretrainedTokenizerFactory::registerClass("LlamaTokenizer", makeMetaspaceTokenizer);
    // Gemma's vocabulary is the merges form with byte fallback (Breeze's text encoder).
    kestro::PretrainedTokenizerFactory::registerClass("GemmaTokenizer", makeMetaspaceTokenizer);
    kestro::PretrainedTokenizerFactory::registerClass("GemmaTokenizerFast",
                                                      makeMetaspaceTokenizer);
  });
}

}  // namespace corvane
