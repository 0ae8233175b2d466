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

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  if (from.empty()) return text;
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
    text.replace(at, from.size(), to);
  return text;
}

[[noreturn]] void unsupported(const std::string& what) {
  throw kestro::TokenizerError(kestro::TokenizerError::Kind::unsupportedTokenizer,
                               "Unsupported tokenizer step: " + what);
}

using Step = std::function<std::string(std::string, bool first)>;

struct Steps {
  std::vector<Step> list;
  bool prepends = false;
};

// One normaliser or pre-tokenizer object to the text transformations it stands for.
void steps(const json& node, const char* part, bool strict, Steps& all) {
  auto& out = all.list;
  if (node.is_null()) return;
  const std::string type = node.is_object() && node.contains("type") && node["type"].is_string()
                               ? node["type"].get<std::string>()
                               : "";
  if (type == "Sequence") {
    const char* list = node.contains("normalizers") ? "normalizers" : "pretokenizers";
    if (node.contains(list) && node[list].is_array())
      for (const auto& child : node[list]) steps(child, part, strict, all);
    return;
  }
  if (type == "Replace") {
    const json& pattern = node.value("pattern", json::object());
    if (!pattern.is_object() || !pattern.contains("String") || !pattern["String"].is_string()) {
      if (strict) unsupported(std::string(part) + " Replace with a regular expression");
      return;
    }
    const std::string from = pattern["String"], to = node.value("content", std::string());
    out.push_back([from, to](std::string s, bool) { return replaceAll(std::move(s), from, to); });
    return;
  }
  if (type == "Prepend") {
    const std::string prefix = node.value("prepend", std::string(kMarker));
    if (prefix != kMarker) {
      if (strict) unsupported(std::string(part) + " Prepend of " + prefix);
      return;
    }
    all.prepends = true;
    out.push_back([prefix](std::string s, bool) { return s.empty() ? s : prefix + s; });
    return;
  }
  if (type == "Metaspace") {
    const std::string marker = node.value("replacement", std::string(kMarker));
    std::string scheme = node.value("prepend_scheme", std::string());
    if (scheme.empty()) scheme = node.value("add_prefix_space", true) ? "always" : "never";
    // The vocabulary's segmentation always starts a text with a word marker.
    if (scheme != "always" && scheme != "first") {
      if (strict) unsupported(std::string(part) + " Metaspace without a prefix");
      return;
    }
    if (marker != kMarker) {
      if (strict) unsupported(std::string(part) + " Metaspace replacement " + marker);
      return;
    }
    all.prepends = true;
    out.push_back([marker, scheme](std::string s, bool first) {
      s = replaceAll(std::move(s), " ", marker);
      const bool prepend = scheme == "always" || (scheme == "first" && first);
      if (prepend && !s.starts_with(marker)) s = marker + s;
      return s;
    });
    return;
  }
  if (strict) unsupported(std::string(part) + " " + (type.empty() ? node.dump() : type));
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
      : pieces_(SentencePieceTokenizer::fromTokenizerJSON(data)) {
    if (const auto it = data.find("normalizer"); it != data.end())
      steps(*it, "normalizer", strict, steps_);
    if (const auto it = data.find("pre_tokenizer"); it != data.end())
      steps(*it, "pre_tokenizer", strict, steps_);
    if (strict && !steps_.list.empty() && !steps_.prepends)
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
    std::string s = text;
    for (const auto& step : steps_.list) s = step(std::move(s), true);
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
  Steps steps_;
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
  });
}

}  // namespace corvane
