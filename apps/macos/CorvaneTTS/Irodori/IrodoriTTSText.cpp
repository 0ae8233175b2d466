#include "CorvaneTTS/Irodori/IrodoriTTSText.h"

#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "CorvaneCore/Tokenizers/Utf8.h"
#include "CorvaneTTS/Irodori/IrodoriTTSError.h"
#include "Platform/Foundation/PretrainedTokenizer.h"
#include "Platform/Foundation/Text.h"
#include "Tensor/Tensor.h"

namespace corvane {
namespace {

// MARK: - Scalars

std::u32string scalars(std::string_view s) {
  const auto decoded = utf8::decode(s);
  return std::u32string(decoded.begin(), decoded.end());
}

std::string toUtf8(std::u32string_view s) {
  std::string out;
  for (char32_t c : s) utf8::append(out, c);
  return out;
}

std::string toUtf8(char32_t c) {
  std::string out;
  utf8::append(out, c);
  return out;
}

// MARK: - Tables

struct Replacement {
  const char* pattern;
  const char* replacement;
};

// The patterns of the own-encoder normaliser, in order.
constexpr Replacement kTextRegexReplacements[] = {
    {"\t", ""},
    {"\\[n\\]", ""},
    {"\u202F", ""},
    {"\u3000", ""},
    {"[;▼♀♂《》≪≫①②③④⑤⑥]", ""},
    {"[˗‐-―⁃−⎯⏤─━⸺⸻]", ""},
    {"[～〜]", "ー"},
    {"？", "?"},
    {"！", "!"},
    {"[●◯〇]", "○"},
    {"♥", "♡"},
};

constexpr Replacement kPretrainedLiteralReplacements[] = {
    {"\t", ""},  {"[n]", ""}, {"\\[n\\]", ""}, {"\u3000", ""}, {"？", "?"},
    {"！", "!"}, {"♥", "♡"},  {"●", "○"},      {"◯", "○"},     {"〇", "○"},
};

constexpr Replacement kPretrainedRegexReplacements[] = {
    {"[;▼♀♂《》≪≫①②③④⑤⑥]", ""},
    {"[˗‐-―⁃−⎯⏤─━⸺⸻]", ""},
    {"[～〜]", "ー"},
    {"…{3,}", "……"},
};

constexpr std::array<std::pair<char32_t, char32_t>, 5> kBracketPairs = {{
    {0x300C, 0x300D},
    {0x300E, 0x300F},
    {0xFF08, 0xFF09},
    {0x3010, 0x3011},
    {0x0028, 0x0029},
}};

constexpr const char32_t* kHalfwidthKatakana =
    U"ｦｧｨｩｪｫｬｭｮｯｰｱｲｳｴｵｶｷｸｹｺｻｼｽｾｿﾀﾁﾂﾃﾄﾅﾆﾇﾈﾉﾊﾋﾌﾍﾎﾏﾐﾑﾒﾓﾔﾕﾖﾗﾘﾙﾚﾛﾜﾝ";
constexpr const char32_t* kFullwidthKatakana =
    U"ヲァィゥェォャュョッーアイウエオカキクケコサシスセソタチツテトナニヌネノハヒフヘホマミムメモ"
    U"ヤユヨラリルレロワン";

bool isWhitespaceScalar(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

const std::map<std::string, std::string>& katakanaWidthMap() {
  static const auto* map = [] {
    auto* m = new std::map<std::string, std::string>;
    const std::u32string_view half(kHalfwidthKatakana), full(kFullwidthKatakana);
    for (std::size_t i = 0; i < half.size(); ++i) (*m)[toUtf8(half[i])] = toUtf8(full[i]);
    return m;
  }();
  return *map;
}

// Compiled once, at first use, for every caller.
const std::vector<std::pair<kestro::Regex, std::string>>& pretrainedRegexes() {
  static const auto* compiled = [] {
    auto* list = new std::vector<std::pair<kestro::Regex, std::string>>;
    for (const auto& r : kPretrainedRegexReplacements)
      if (auto created = kestro::Regex::create(r.pattern))
        list->emplace_back(std::move(created).value(), r.replacement);
    return list;
  }();
  return *compiled;
}

std::string replaceWith(const kestro::Regex& regex, const std::string& text,
                        std::string_view replacement) {
  auto replaced = regex.replaceAll(text, replacement);
  return replaced.ok() ? std::move(replaced).value() : text;
}

std::string replaceLiteral(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
    text.replace(at, from.size(), to);
  return text;
}

bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace

std::string irodoriFoldFullwidthAlphanumerics(std::string_view text) {
  std::u32string s = scalars(text);
  for (char32_t& c : s)
    if ((c >= 0xFF21 && c <= 0xFF3A) || (c >= 0xFF41 && c <= 0xFF5A) ||
        (c >= 0xFF10 && c <= 0xFF19))
      c -= 0xFEE0;
  return toUtf8(s);
}

std::string irodoriStripWhitespace(std::string_view text) {
  const std::u32string s = scalars(text);
  std::size_t begin = 0, end = s.size();
  while (begin < end && isWhitespaceScalar(s[begin])) ++begin;
  while (end > begin && isWhitespaceScalar(s[end - 1])) --end;
  return toUtf8(std::u32string_view(s).substr(begin, end - begin));
}

std::string irodoriStripEnclosingBrackets(std::string_view text) {
  std::u32string s = scalars(text);
  while (s.size() > 1) {
    const auto pair = std::find_if(kBracketPairs.begin(), kBracketPairs.end(),
                                   [&](const auto& p) { return p.first == s.front(); });
    if (pair == kBracketPairs.end() || s.back() != pair->second) break;
    int depth = 0;
    bool closesEarly = false;
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (s[i] == pair->first) ++depth;
      if (s[i] == pair->second) --depth;
      if (depth == 0 && i + 1 < s.size()) {
        closesEarly = true;
        break;
      }
    }
    if (closesEarly || depth != 0) break;
    s = s.substr(1, s.size() - 2);
  }
  return toUtf8(s);
}

std::string irodoriNormalizeText(std::string_view input) {
  std::string text(input);
  // Compiled on every call, as the table is meant to be read afresh.
  for (const auto& r : kTextRegexReplacements)
    if (auto regex = kestro::Regex::create(r.pattern))
      text = replaceWith(*regex, text, r.replacement);
  text = irodoriFoldFullwidthAlphanumerics(text);

  // A halfwidth kana with its voicing mark is one character the map does not hold.
  const auto& widths = katakanaWidthMap();
  std::string folded;
  for (const auto& range : kestro::graphemeClusterRanges(text)) {
    const std::string cluster = text.substr(range.begin, range.size());
    const auto it = widths.find(cluster);
    folded += it == widths.end() ? cluster : it->second;
  }
  text = std::move(folded);
  if (auto ellipses = kestro::Regex::create("…{3,}")) text = replaceWith(*ellipses, text, "……");

  for (const auto& [open, close] : kBracketPairs) {
    const std::string o = toUtf8(open), c = toUtf8(close);
    if (text.starts_with(o) && endsWith(text, c) &&
        kestro::graphemeClusterRanges(text).size() > 1) {
      const auto clusters = kestro::graphemeClusterRanges(text);
      text = text.substr(clusters.front().end, clusters.back().begin - clusters.front().end);
    }
  }
  while (endsWith(text, "。") || endsWith(text, "、")) {
    const auto last = kestro::lastGraphemeCluster(text);
    // A mark followed by a combining scalar is not the bare mark.
    if (last.size() != 3) break;
    text.erase(last.begin);
  }
  return text;
}

std::string irodoriNormalizePretrainedText(std::string_view input) {
  std::string text(input);
  for (const auto& r : kPretrainedLiteralReplacements)
    text = replaceLiteral(std::move(text), r.pattern, r.replacement);
  for (const auto& [regex, replacement] : pretrainedRegexes())
    text = replaceWith(regex, text, replacement);
  text = irodoriStripEnclosingBrackets(text);
  text = kestro::normalized(text, kestro::NormalizationForm::NFKC);
  text = replaceLiteral(std::move(text), "...", "…");
  return replaceLiteral(std::move(text), "..", "…");
}

std::pair<tensor::Array, tensor::Array> irodoriTokenize(
    std::string_view text, const kestro::PretrainedTokenizer& tokenizer, int maxLength,
    bool addBos) {
  std::vector<int> ids = tokenizer.encode(std::string(text));
  if (addBos) {
    auto bos = tokenizer.bosTokenId();
    if (!bos) bos = tokenizer.tokenToId("<s>");
    if (!bos) throw IrodoriTTSError::tokenizer("Tokenizer has no bos_token_id but add_bos=true");
    ids.insert(ids.begin(), *bos);
  }
  const std::size_t length = maxLength > 0 ? static_cast<std::size_t>(maxLength) : 0;
  if (ids.size() > length) ids.resize(length);
  const int n = static_cast<int>(ids.size());
  auto pad = tokenizer.eosTokenId();
  if (!pad) pad = tokenizer.tokenToId("</s>");
  ids.resize(length, pad.value_or(0));
  std::vector<std::int32_t> values(ids.begin(), ids.end());
  std::vector<bool> valid(length, false);
  for (int i = 0; i < n; ++i) valid[i] = true;
  const tensor::Shape shape{1, static_cast<int>(length)};
  return {tensor::Array(values, shape), tensor::Array(valid, shape)};
}

}  // namespace corvane
