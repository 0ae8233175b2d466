#include "CorvaneSTT/Canary/CanaryTokenizer.h"

#include <charconv>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "CorvaneCore/Tokenizers/Utf8.h"
#include "Platform/Foundation/Base64.h"

namespace corvane {

namespace fs = std::filesystem;

namespace {

const char* const kFixedSpecials[] = {"<|startofcontext|>",
                                      "<|startoftranscript|>",
                                      "<|emo:undefined|>",
                                      "<|endoftext|>",
                                      "<|pnc|>",
                                      "<|nopnc|>",
                                      "<|noitn|>",
                                      "<|notimestamp|>",
                                      "<|nodiarize|>"};

bool isLineBreak(char32_t c) {
  return c == 0x0A || c == 0x0B || c == 0x0C || c == 0x0D || c == 0x85 || c == 0x2028 ||
         c == 0x2029;
}

bool isWhitespace(char32_t c) {
  return isLineBreak(c) || utf8::isHorizontalWhitespace(c) || c == 0x20;
}

std::optional<int64_t> parseInteger(const std::u32string& piece) {
  std::string text;
  for (char32_t c : piece) {
    if (c > 0x7F) return std::nullopt;
    text.push_back(static_cast<char>(c));
  }
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  int64_t value = 0;
  const std::string signedText = negative ? "-" + std::string(digits) : std::string(digits);
  const auto [end, error] =
      std::from_chars(signedText.data(), signedText.data() + signedText.size(), value);
  if (error != std::errc() || end != signedText.data() + signedText.size()) return std::nullopt;
  return value;
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    throw fs::filesystem_error("Cannot read", path, std::make_error_code(std::errc::io_error));
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad())
    throw fs::filesystem_error("Cannot read", path, std::make_error_code(std::errc::io_error));
  return s.str();
}

}  // namespace

std::vector<std::pair<std::string, int64_t>> CanaryTokenizer::parseTokenList(
    std::string_view text) {
  if (!utf8::isValid(text)) throw std::invalid_argument("tokens.txt is not valid UTF-8");
  const std::vector<char32_t> scalars = utf8::decode(text);
  std::vector<std::pair<std::string, int64_t>> entries;
  std::vector<std::u32string> lines(1);
  for (size_t i = 0; i < scalars.size(); ++i) {
    if (isLineBreak(scalars[i])) {
      if (scalars[i] == 0x0D && i + 1 < scalars.size() && scalars[i + 1] == 0x0A) ++i;
      lines.emplace_back();
    } else {
      lines.back().push_back(scalars[i]);
    }
  }
  for (const auto& line : lines) {
    size_t begin = 0, end = line.size();
    while (begin < end && utf8::isHorizontalWhitespace(line[begin])) ++begin;
    while (end > begin && utf8::isHorizontalWhitespace(line[end - 1])) --end;
    if (begin == end) continue;
    std::vector<std::u32string> pieces;
    std::u32string current;
    for (size_t i = begin; i < end; ++i) {
      if (isWhitespace(line[i])) {
        if (!current.empty()) pieces.push_back(std::move(current));
        current.clear();
      } else {
        current.push_back(line[i]);
      }
    }
    if (!current.empty()) pieces.push_back(std::move(current));
    if (pieces.size() == 2) {
      const auto id = parseInteger(pieces[1]);
      if (!id) continue;
      std::string token = line[0] == U' ' ? " " : "";
      token += utf8::encode(pieces[0].data(), pieces[0].data() + pieces[0].size());
      entries.emplace_back(std::move(token), *id);
    } else if (pieces.size() == 1) {
      if (const auto id = parseInteger(pieces[0])) entries.emplace_back(" ", *id);
    }
  }
  return entries;
}

std::vector<std::string> CanaryTokenizer::specialTokens(const CanaryConfig& config) {
  std::vector<std::string> tokens(std::begin(kFixedSpecials), std::end(kFixedSpecials));
  for (const auto& code : config.supportedLanguages) tokens.push_back("<|" + code + "|>");
  return tokens;
}

std::shared_ptr<CanaryTokenizer> CanaryTokenizer::fromModelDirectory(const fs::path& folder,
                                                                     const CanaryConfig& config) {
  auto t = std::make_shared<CanaryTokenizer>();
  const fs::path list = folder / "tokens.txt";
  if (fs::exists(list)) {
    // A later line replaces an earlier entry of its token, and one of its id.
    for (const auto& [token, id] : parseTokenList(readFile(list))) {
      t->tokenToId[token] = id;
      t->idToToken[id] = token;
    }
  }
  t->listed = t->tokenToId;

  if (fs::exists(folder / "tokenizer.model")) {
    t->tokenizer = SentencePieceTokenizer::fromSentencePieceModelURL(folder / "tokenizer.model");
    t->modelSource = "tokenizer.model";
  } else if (fs::exists(folder / "tokenizer.json")) {
    t->tokenizer = SentencePieceTokenizer::fromTokenizerJSONURL(folder / "tokenizer.json");
    t->modelSource = "tokenizer.json";
  } else if (config.tokenizerModelBase64) {
    if (const auto bytes = kestro::decodeBase64Strict(*config.tokenizerModelBase64)) {
      const auto* data = reinterpret_cast<const std::uint8_t*>(bytes->data());
      t->tokenizer = SentencePieceTokenizer::fromSentencePieceModelData({data, bytes->size()});
      t->modelSource = "config.json";
    }
  }
  if (!t->tokenizer) return t->tokenToId.empty() ? nullptr : t;

  for (const auto& token : specialTokens(config)) {
    if (t->tokenToId.count(token)) continue;
    if (const auto id = t->tokenizer->tokenID(token)) {
      t->tokenToId[token] = *id;
      t->idToToken[*id] = token;
    }
  }
  return t;
}

std::optional<int64_t> CanaryTokenizer::tokenId(const std::string& token) const {
  if (auto it = tokenToId.find(token); it != tokenToId.end()) return it->second;
  if (tokenizer)
    if (const auto id = tokenizer->tokenID(token)) return *id;
  return std::nullopt;
}

std::string CanaryTokenizer::sourceOf(const std::string& token) const {
  if (auto it = listed.find(token);
      it != listed.end() && tokenToId.count(token) && tokenToId.at(token) == it->second)
    return "tokens.txt";
  return modelSource;
}

std::vector<int64_t> CanaryTokenizer::defaultPromptTokens(const CanaryConfig& c) {
  return {c.startOfContextId, c.startOfTranscriptId, c.emotionUndefinedId};
}

std::vector<int64_t> CanaryTokenizer::buildPromptTokens(const CanaryConfig& c,
                                                        const std::string& source,
                                                        const std::string& target, bool pnc) const {
  std::vector<int64_t> ids = {tokenId("<|startofcontext|>").value_or(c.startOfContextId),
                              tokenId("<|startoftranscript|>").value_or(c.startOfTranscriptId),
                              tokenId("<|emo:undefined|>").value_or(c.emotionUndefinedId)};
  for (const std::string& token :
       {"<|" + source + "|>", "<|" + target + "|>", std::string(pnc ? "<|pnc|>" : "<|nopnc|>"),
        std::string("<|noitn|>"), std::string("<|notimestamp|>"), std::string("<|nodiarize|>")})
    if (const auto id = tokenId(token)) ids.push_back(*id);
  return ids;
}

int64_t CanaryTokenizer::eosTokenId(const CanaryConfig& c) const {
  return tokenId("<|endoftext|>").value_or(c.endOfTextId);
}

std::string CanaryTokenizer::decode(const std::vector<int64_t>& ids) const {
  if (tokenizer) {
    std::vector<int> narrow;
    narrow.reserve(ids.size());
    for (int64_t id : ids)
      if (id >= 0 && id <= INT32_MAX) narrow.push_back(static_cast<int>(id));
    return tokenizer->decode(narrow);
  }
  std::string text;
  for (int64_t id : ids) {
    auto it = idToToken.find(id);
    if (it == idToToken.end()) continue;
    const std::string& piece = it->second;
    if (piece.size() >= 3 && piece.rfind("<|", 0) == 0 &&
        piece.compare(piece.size() - 2, 2, "|>") == 0)
      continue;
    text += piece;
  }
  std::string out;
  for (size_t i = 0; i < text.size();) {
    if (text.compare(i, 3, "\xE2\x96\x81") == 0) {
      out.push_back(' ');
      i += 3;
    } else {
      out.push_back(text[i++]);
    }
  }
  // Trim white space and line breaks at both ends.
  const std::vector<char32_t> s = utf8::decode(out);
  size_t b = 0, e = s.size();
  while (b < e && isWhitespace(s[b])) ++b;
  while (e > b && isWhitespace(s[e - 1])) --e;
  return utf8::encode(s.data() + b, s.data() + e);
}

}  // namespace corvane
