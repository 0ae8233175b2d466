#include "CorvaneSTT/CohereTranscribe/CohereTranscribeTokenizer.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "CorvaneCore/Configuration/Decoding.h"
#include "CorvaneSTT/Registry/STTGeneration.h"

namespace corvane {

namespace fs = std::filesystem;

namespace {

std::optional<int64_t> signedDecimal(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Accumulated as a negative number, so that the most negative value fits too.
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    if (value < (INT64_MIN + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (!negative) {
    if (value == INT64_MIN) return std::nullopt;
    value = -value;
  }
  return value;
}

const char* const kLanguages[][2] = {
    {"english", "en"},    {"french", "fr"},     {"german", "de"},   {"spanish", "es"},
    {"italian", "it"},    {"portuguese", "pt"}, {"dutch", "nl"},    {"polish", "pl"},
    {"greek", "el"},      {"arabic", "ar"},     {"japanese", "ja"}, {"chinese", "zh"},
    {"vietnamese", "vi"}, {"korean", "ko"},
};

std::vector<std::string> promptStrings(const std::string& language, bool punctuation,
                                       bool timestamps) {
  const std::string token = CohereTranscribeTokenizer::languageToken(language);
  return {"<|startofcontext|>",
          "<|startoftranscript|>",
          "<|emo:undefined|>",
          token,
          token,
          punctuation ? "<|pnc|>" : "<|nopnc|>",
          "<|noitn|>",
          timestamps ? "<|timestamp|>" : "<|notimestamp|>",
          "<|nodiarize|>"};
}

}  // namespace

CohereTokenizerConfig CohereTokenizerConfig::decode(const nlohmann::json& o) {
  decoding::expectObject(o, "");
  const nlohmann::json* added = decoding::member(o, "added_tokens_decoder", "");
  if (!added) decoding::required<bool>(o, "added_tokens_decoder", "");
  decoding::expectObject(*added, "added_tokens_decoder");
  CohereTokenizerConfig c;
  for (const auto& [key, entry] : added->items()) {
    const std::string path = decoding::childPath("added_tokens_decoder", key);
    decoding::expectObject(entry, path);
    c.addedTokensDecoder[key] = AddedToken{decoding::required<std::string>(entry, "content", path)};
  }
  return c;
}

std::map<std::string, int64_t> CohereTokenizerConfig::specialTokens() const {
  std::map<std::string, int64_t> table;
  for (const auto& [key, token] : addedTokensDecoder) {
    const auto id = signedDecimal(key);
    if (!id) continue;
    auto [it, inserted] = table.emplace(token.content, *id);
    if (!inserted) it->second = std::max(it->second, *id);
  }
  return table;
}

CohereTranscribeTokenizer::CohereTranscribeTokenizer(const fs::path& modelDir,
                                                     const CohereTranscribeConfig&)
    : tokenizer(SentencePieceTokenizer::fromSentencePieceModelURL(modelDir / "tokenizer.model")) {
  const fs::path file = modelDir / "tokenizer_config.json";
  std::ifstream in(file, std::ios::binary);
  if (!in)
    throw fs::filesystem_error("Cannot read", file,
                               std::make_error_code(std::errc::no_such_file_or_directory));
  std::ostringstream text;
  text << in.rdbuf();
  specialTokenToID =
      CohereTokenizerConfig::decode(nlohmann::json::parse(text.str())).specialTokens();
  for (const auto& [content, id] : specialTokenToID) specialIDs.insert(id);
}

std::string CohereTranscribeTokenizer::languageToken(const std::string& language) {
  std::string lower = language;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  for (const auto& [name, code] : kLanguages)
    if (lower == name || lower == code) return std::string("<|") + code + "|>";
  return "<|en|>";
}

std::vector<int64_t> CohereTranscribeTokenizer::encode(const std::string& text) {
  if (auto it = specialTokenToID.find(text); it != specialTokenToID.end()) return {it->second};
  const std::vector<int> pieces = tokenizer.encodeWithByteFallback(text);
  return {pieces.begin(), pieces.end()};
}

std::string CohereTranscribeTokenizer::decode(const std::vector<int64_t>& tokens) const {
  std::vector<int> kept;
  for (int64_t id : tokens)
    if (!specialIDs.count(id) && id >= 0 && id <= INT32_MAX) kept.push_back(static_cast<int>(id));
  return tokenizer.decode(kept);
}

std::vector<int64_t> CohereTranscribeTokenizer::buildPromptTokens(const std::string& language,
                                                                  bool usePunctuation,
                                                                  bool useTimestamps) const {
  std::vector<int64_t> ids;
  for (const auto& token : promptStrings(language, usePunctuation, useTimestamps))
    if (auto it = specialTokenToID.find(token); it != specialTokenToID.end())
      ids.push_back(it->second);
  return ids;
}

void CohereTranscribeTokenizer::checkPromptIds(int64_t vocabSize) const {
  std::vector<std::string> tokens = {"<|endoftext|>", "<|pnc|>", "<|timestamp|>"};
  for (const auto& [name, code] : kLanguages) tokens.push_back(std::string("<|") + code + "|>");
  for (const auto& t : promptStrings("en", false, false)) tokens.push_back(t);
  for (const auto& token : tokens)
    if (auto it = specialTokenToID.find(token);
        it != specialTokenToID.end() && (it->second < 0 || it->second >= vocabSize))
      throw STTError::invalidInput("Token " + token + " of tokenizer_config.json has id " +
                                   std::to_string(it->second) + ", outside the vocabulary of " +
                                   std::to_string(vocabSize) + " entries");
}

}  // namespace corvane
