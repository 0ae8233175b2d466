#include "CorvaneTTS/VoxtralTTSText/VoxtralTTSTextProcessor.h"

#include <array>
#include <charconv>
#include <functional>
#include <stdexcept>

#include "CorvaneCore/Generation/AudioGeneration.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/Json.h"
#include "Platform/Foundation/Text.h"

namespace corvane {

namespace {

constexpr const char* kVoxtralMissingMetadata = "Voxtral tekken.json is missing speech metadata";
// Voice rows past this are no prompt the backbone could read; refusing them at load keeps a
// downloaded file from sizing the prompt.
constexpr std::int64_t kVoxtralMaxVoiceLength = 1 << 20;

constexpr std::array<const char*, 10> kVoxtralDigitWords{
    "zero", "one", "two", "three", "four", "five", "six", "seven", "eight", "nine"};
constexpr std::array<const char*, 10> kVoxtralTeenWords{
    "ten",     "eleven",  "twelve",    "thirteen", "fourteen",
    "fifteen", "sixteen", "seventeen", "eighteen", "nineteen"};
constexpr std::array<const char*, 8> kVoxtralTensWords{"twenty", "thirty",  "forty",  "fifty",
                                                       "sixty",  "seventy", "eighty", "ninety"};
constexpr std::array<const char*, 6> kVoxtralScaleWords{"",        "thousand", "million",
                                                        "billion", "trillion", "quadrillion"};

struct VoxtralCurrency {
  std::string_view symbol;
  const char *unit, *units, *minor, *minors;
};
constexpr std::array<VoxtralCurrency, 6> kVoxtralCurrencies{{
    {"$", "dollar", "dollars", "cent", "cents"},
    {"\xc2\xa3", "pound", "pounds", "penny", "pence"},
    {"\xe2\x82\xac", "euro", "euros", "cent", "cents"},
    {"\xc2\xa5", "yen", "yen", nullptr, nullptr},
    {"\xe2\x82\xb9", "rupee", "rupees", "paise", "paise"},
    {"\xc2\xa2", "cent", "cents", nullptr, nullptr},
}};

const VoxtralCurrency* voxtralCurrencyOf(std::string_view text) {
  for (const auto& c : kVoxtralCurrencies)
    if (text.starts_with(c.symbol)) return &c;
  return nullptr;
}

// Byte length of the UTF-8 sequence starting at s[i] (1 for a stray byte).
std::size_t voxtralCharLength(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  const std::size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
  return i + n <= s.size() ? n : 1;
}

std::string voxtralUTF8(char32_t c) {
  std::string out;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

// Without White_Space characters (which include the line breaks) at both ends.
std::string voxtralTrim(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    const std::size_t n = voxtralCharLength(s, begin);
    if (!kestro::isWhiteSpace(s.substr(begin, n))) break;
    begin += n;
  }
  std::size_t end = begin;
  for (std::size_t i = begin; i < s.size();) {
    const std::size_t n = voxtralCharLength(s, i);
    if (!kestro::isWhiteSpace(s.substr(i, n))) end = i + n;
    i += n;
  }
  return std::string(s.substr(begin, end - begin));
}

std::string voxtralLastChar(std::string_view s) {
  std::size_t i = s.size();
  while (i > 0 && (static_cast<unsigned char>(s[i - 1]) & 0xC0) == 0x80) --i;
  if (i > 0) --i;
  return std::string(s.substr(i));
}

std::string voxtralFirstChar(std::string_view s) {
  return s.empty() ? std::string() : std::string(s.substr(0, voxtralCharLength(s, 0)));
}

const kestro::Regex* voxtralPattern(const std::string& pattern) {
  static std::mutex lock;
  static std::map<std::string, std::optional<kestro::Regex>> compiled;
  std::lock_guard guard(lock);
  auto it = compiled.find(pattern);
  if (it == compiled.end()) {
    auto made = kestro::Regex::create(pattern);
    it = compiled.emplace(pattern, made ? std::optional<kestro::Regex>(std::move(made).value())
                                        : std::nullopt)
             .first;
  }
  return it->second ? &*it->second : nullptr;
}

// Every match replaced at once through the engine's template; a pattern that does not compile
// leaves the text.
std::string voxtralRewrite(const std::string& text, const std::string& pattern,
                           std::string_view replacement) {
  const kestro::Regex* re = voxtralPattern(pattern);
  if (!re) return text;
  auto out = re->replaceAll(text, replacement);
  return out ? std::move(out).value() : text;
}

// Matches visited last to first and spliced by their byte ranges; nothing keeps the match.
std::string voxtralRewriteEach(
    const std::string& text, const kestro::Regex& re,
    const std::function<std::optional<std::string>(const kestro::Regex::Match&,
                                                   std::size_t index,
                                                   const std::vector<kestro::Regex::Match>&)>& f) {
  const auto matches = re.allMatches(text);
  std::string out = text;
  for (std::size_t i = matches.size(); i-- > 0;) {
    const auto& range = matches[i].groups[0].bytes;
    if (auto replacement = f(matches[i], i, matches))
      out.replace(range.begin, range.size(), *replacement);
  }
  return out;
}

std::string voxtralRewriteEach(
    const std::string& text, const std::string& pattern,
    const std::function<std::optional<std::string>(const kestro::Regex::Match&)>& f) {
  const kestro::Regex* re = voxtralPattern(pattern);
  if (!re) return text;
  return voxtralRewriteEach(text, *re,
                            [&](const kestro::Regex::Match& m, std::size_t,
                                const std::vector<kestro::Regex::Match>&) { return f(m); });
}

std::string voxtralRemoveAll(std::string s, char c) {
  std::erase(s, c);
  return s;
}

std::vector<std::string> voxtralSplitDots(const std::string& s) {
  std::vector<std::string> parts;
  for (std::size_t start = 0;;) {
    const std::size_t dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) return parts;
    start = dot + 1;
  }
}

// A decimal integer of ASCII digits from 0 to 10^18 − 1.
std::optional<std::uint64_t> voxtralReadAmount(const std::string& s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v > 999'999'999'999'999'999ULL)
    return std::nullopt;
  return v;
}

std::string voxtralDigitWords(const std::string& digits) {
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i)
    out += (i ? "-" : "") + std::string(kVoxtralDigitWords[digits[i] - '0']);
  return out;
}

bool voxtralAllDigits(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

VoxtralTTSTextProcessor::VoxtralTTSTextProcessor(const std::filesystem::path& folder) {
  const std::filesystem::path file = folder / "tekken.json";
  const std::string text = kestro::readFileContents(file);
  const kestro::json::Value parsed = kestro::json::Value::parse(text);
  const kestro::json::Value top = parsed.is_object() ? parsed : kestro::json::Value::object();
  if (const auto it = top.find("special_tokens"); it != top.end() && it->is_array()) {
    for (const auto& entry : *it) {
      if (!entry.is_object()) continue;
      const auto token = entry.find("token_str");
      const auto rank = entry.find("rank");
      if (token == entry.end() || rank == entry.end() || !token->is_string() ||
          !rank->is_number_integer())
        continue;
      special.emplace(token->get<std::string>(), rank->get<std::int64_t>());
    }
  }
  if (const auto audio = top.find("audio"); audio != top.end() && audio->is_object()) {
    if (const auto lengths = audio->find("voice_num_audio_tokens");
        lengths != audio->end() && lengths->is_object()) {
      std::map<std::string, std::int64_t> read;
      bool typed = true;
      for (const auto& [name, value] : lengths->items()) {
        if (!value.is_number_integer()) {
          typed = false;
          break;
        }
        read[name] = value.get<std::int64_t>();
      }
      if (typed) voiceLengths = std::move(read);
    }
  }
  tokenizer_.emplace(TekkenTokenizer::fromTekkenURL(file));
  for (const char* required :
       {"<s>", "[BEGIN_AUDIO]", "[AUDIO]", "[NEXT_AUDIO_TEXT]", "[REPEAT_AUDIO_TEXT]"})
    if (!special.count(required)) throw AudioGenerationError::invalidInput(kVoxtralMissingMetadata);
  if (voiceLengths.empty()) throw AudioGenerationError::invalidInput(kVoxtralMissingMetadata);
  for (const auto& [name, length] : voiceLengths)
    if (length < 1 || length > kVoxtralMaxVoiceLength)
      throw AudioGenerationError::invalidInput(kVoxtralMissingMetadata);
}

std::vector<int> VoxtralTTSTextProcessor::encode(const std::string& input, const std::string& voice,
                                                 bool sanitizeText) {
  const auto found = voiceLengths.find(voice);
  if (found == voiceLengths.end())
    throw AudioGenerationError::invalidInput("Unknown Voxtral voice: " + voice);
  const std::string text = sanitizeText ? sanitize(input) : input;
  if (voxtralTrim(text).empty())
    throw AudioGenerationError::invalidInput("Voxtral speech input is empty");
  const auto id = [&](const char* token) { return static_cast<int>(special.at(token)); };
  std::vector<int> ids{id("<s>"), id("[BEGIN_AUDIO]")};
  ids.insert(ids.end(), static_cast<std::size_t>(found->second), id("[AUDIO]"));
  ids.push_back(id("[NEXT_AUDIO_TEXT]"));
  {
    std::lock_guard guard(tokenizerLock_);
    const std::vector<int> textIds = tokenizer_->encode(text);
    ids.insert(ids.end(), textIds.begin(), textIds.end());
  }
  ids.push_back(id("[REPEAT_AUDIO_TEXT]"));
  ids.push_back(id("[BEGIN_AUDIO]"));
  return ids;
}

std::string VoxtralTTSTextProcessor::sanitize(const std::string& input) {
  std::string t = voxtralRewrite(input, R"(```[\s\S]*?```|~~~[\s\S]*?~~~)", " Code example omitted. ");
  t = decodeCharacterReferences(t);
  t = voxtralRewrite(t, R"((?i)<br\s*/?>)", " ");
  t = voxtralRewriteEach(t, R"(!\[([^\]]*)\]\(([^)]*)\))", [&](const kestro::Regex::Match& m) {
    const std::string alt = voxtralTrim(m.text(t, 1));
    return std::optional<std::string>(alt.empty() ? "image" : alt);
  });
  static const std::pair<const char*, const char*> markup[] = {
      {R"(\[([^\]]+)\]\(([^)]*)\))", "$1"},
      {R"(<https?://[^>]+>)", "link"},
      {R"(https?://\S+)", "link"},
      {R"(`([^`]+)`)", "$1"},
      {R"((?m)^\s{0,3}#{1,6}\s*)", ""},
      {R"((?m)^\s*[-*+]\s+)", ""},
      {R"((?m)^\s*\d{1,4}[.)]\s+)", ""},
      {R"((?m)^\s{0,3}>\s?)", ""},
      {R"(</?[a-zA-Z][^>]*>)", " "},
      {R"([\x{200B}\x{200E}-\x{200F}\x{2028}-\x{2029}\x{2060}-\x{2064}\x{00AD}\x{180E}\x{FEFF}\x{FFF9}-\x{FFFB}])",
       ""},
      {R"((?:\r\n|\r|\n)+)", " "},
  };
  for (const auto& [pattern, replacement] : markup) t = voxtralRewrite(t, pattern, replacement);
  t = spellNumbers(t);
  t = voxtralRewriteEach(t, R"(\s*\(([^()]+)\)\s*)", [&](const kestro::Regex::Match& m)
                             -> std::optional<std::string> {
    std::string inner = voxtralTrim(m.text(t, 1));
    const kestro::Regex* amount =
        voxtralPattern("^\\s*[$\u20ac\u00a3\u00a5\u20b9\u00a2]?\\s*[+\\-\u2212\u2013]?\\d+(?:[.,]\\d+)?\\s*%?\\s*$");
    if (amount && amount->firstMatch(inner)) return std::nullopt;
    static const std::pair<const char*, const char*> aside[] = {
        {R"((?i)\bN\s*/\s*A\b)", "not available"},
        {"\\s*(?:\\+/-|\u00b1)\\s*", " plus or minus "},
        {R"(\s*>=\s*)", " greater than or equal to "},
        {R"(\s*<=\s*)", " less than or equal to "},
        {R"(\s*>\s*)", " greater than "},
        {R"(\s*<\s*)", " less than "},
        {R"(\s*~\s*)", " about "},
        {R"(#\s*(\d+)\b)", "number $1"},
        {R"((?i)(\d+(?:\.\d+)?)\s*ms\b)", "$1 milliseconds"},
        {R"((?i)(\d+(?:\.\d+)?)\s*h\b)", "$1 hours"},
        {R"((\d+(?:\.\d+)?)\s*%)", "$1 percent"},
        {R"(\s*\+\s*)", " plus "},
        {R"(\s*=\s*)", " equals "},
        {R"(\s+)", " "},
    };
    for (const auto& [pattern, replacement] : aside) inner = voxtralRewrite(inner, pattern, replacement);
    return "\u2014" + voxtralTrim(inner) + "\u2014";
  });
  t = voxtralRewrite(t, "[\u2010\u2011]", "-");
  t = voxtralRewrite(t, R"(\.{3,})", "...");
  t = voxtralRewrite(t, R"(([!?])\1+)", "$1");
  t = voxtralRewrite(t, "[\\-\u2013\u2212]{2,}", "\u2014");
  t = voxtralRewriteEach(t, "(?<=\\s)[\\-\u2013\u2212](?=\\s)", [&](const kestro::Regex::Match& m)
                             -> std::optional<std::string> {
    const std::string next = voxtralFirstChar(voxtralTrim(std::string_view(t).substr(m.groups[0].bytes.end)));
    if (next.empty() || kestro::numericValue(next) || voxtralCurrencyOf(next)) return std::nullopt;
    return std::string("\u2014");
  });
  t = voxtralRewrite(t, R"(\s+)", " ");
  t = voxtralTrim(t);
  if (t.empty())
    throw AudioGenerationError::invalidInput("Voxtral speech input is empty after sanitization");
  static const std::string_view endings[] = {".", "!", "?", "\u2026", "\u061f", "\u3002",
                                             "\uff01", "\uff1f"};
  const std::string last = voxtralLastChar(t);
  if (std::find(std::begin(endings), std::end(endings), last) == std::end(endings)) t += ".";
  return t;
}

std::string VoxtralTTSTextProcessor::decodeCharacterReferences(const std::string& text) {
  return voxtralRewriteEach(
      text, R"(&(#(?:[xX][0-9a-fA-F]+|[0-9]+);?|[a-zA-Z][a-zA-Z0-9]{0,31};?))",
      [&](const kestro::Regex::Match& m) -> std::optional<std::string> {
        const std::string body(m.text(text, 1));
        if (body.starts_with("#")) {
          std::string digits = body.substr(1);
          while (!digits.empty() && digits.front() == ';') digits.erase(0, 1);
          while (!digits.empty() && digits.back() == ';') digits.pop_back();
          int base = 10;
          if (!digits.empty() && (digits.front() == 'x' || digits.front() == 'X')) {
            digits.erase(0, 1);
            base = 16;
          }
          std::uint32_t code = 0;
          const auto [end, ec] =
              std::from_chars(digits.data(), digits.data() + digits.size(), code, base);
          if (ec != std::errc() || end != digits.data() + digits.size()) code = 0xFFFD;
          if (code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return voxtralUTF8(0xFFFD);
          static const std::map<std::uint32_t, char32_t> remap{
              {0x80, 0x20AC}, {0x82, 0x201A}, {0x83, 0x0192}, {0x84, 0x201E}, {0x85, 0x2026},
              {0x86, 0x2020}, {0x87, 0x2021}, {0x88, 0x02C6}, {0x89, 0x2030}, {0x8A, 0x0160},
              {0x8B, 0x2039}, {0x8C, 0x0152}, {0x8E, 0x017D}, {0x91, 0x2018}, {0x92, 0x2019},
              {0x93, 0x201C}, {0x94, 0x201D}, {0x95, 0x2022}, {0x96, 0x2013}, {0x97, 0x2014},
              {0x98, 0x02DC}, {0x99, 0x2122}, {0x9A, 0x0161}, {0x9B, 0x203A}, {0x9C, 0x0153},
              {0x9E, 0x017E}, {0x9F, 0x0178}, {0x0D, 0x000D}};
          if (const auto r = remap.find(code); r != remap.end()) return voxtralUTF8(r->second);
          if (code <= 0x08 || code == 0x0B || (code >= 0x0E && code <= 0x1F)) return std::string();
          if (code >= 0x7F && code <= 0x9F && code != 0x81 && code != 0x8D && code != 0x8F &&
              code != 0x90 && code != 0x9D)
            return std::string();
          if ((code >= 0xFDD0 && code <= 0xFDEF) || (code & 0xFFFE) == 0xFFFE) return std::string();
          return voxtralUTF8(code);
        }
        const auto& table = htmlNamedCharacterReferences();
        for (std::size_t k = body.size(); k >= 1; --k) {
          const auto hit = table.find(body.substr(0, k));
          if (hit != table.end()) return hit->second + body.substr(k);
        }
        return std::nullopt;
      });
}

std::string VoxtralTTSTextProcessor::spellNumbers(const std::string& text) {
  const kestro::Regex* re = voxtralPattern(
      "[$\u00a3\u20ac\u00a5\u20b9\u00a2]\\d[\\d,]*(?:\\.\\d+)?|(?<!\\w)-?\\d[\\d,]*(?:\\.\\d+)?\\b");
  if (!re) throw std::logic_error("Voxtral number pattern does not compile");
  const auto all = re->allMatches(text);
  std::size_t currencyCount = 0;
  bool allDollars = true;
  std::optional<std::size_t> firstCurrency;
  for (std::size_t i = 0; i < all.size(); ++i) {
    const std::string_view m = all[i].text(text);
    if (!voxtralCurrencyOf(m)) continue;
    ++currencyCount;
    if (!firstCurrency) firstCurrency = i;
    if (!m.starts_with("$")) allDollars = false;
  }
  const bool shortDollars = currencyCount >= 2 && allDollars;
  return voxtralRewriteEach(
      text, *re,
      [&](const kestro::Regex::Match& match, std::size_t index,
          const std::vector<kestro::Regex::Match>&) -> std::optional<std::string> {
        const std::string m(match.text(text));
        if (voxtralCurrencyOf(m)) return currencyWords(m, shortDollars && index != *firstCurrency);
        const std::string integer = m.substr(0, m.find('.'));
        if (integer.find(',') == std::string::npos) return std::nullopt;
        const std::string plain = voxtralRemoveAll(voxtralRemoveAll(asciiDigits(integer), ','), '-');
        const auto value = voxtralReadAmount(plain);
        if (!value || *value <= 999999) return std::nullopt;
        return numberWords(m, true);
      });
}

std::optional<std::string> VoxtralTTSTextProcessor::currencyWords(const std::string& text,
                                                                  bool shortForm) {
  const VoxtralCurrency* currency = voxtralCurrencyOf(text);
  if (!currency) return std::nullopt;
  const auto parts =
      voxtralSplitDots(voxtralRemoveAll(asciiDigits(text.substr(currency->symbol.size())), ','));
  const auto d = voxtralReadAmount(parts[0]);
  if (!d) return std::nullopt;
  const std::string unit = *d == 1 ? currency->unit : currency->units;
  std::uint64_t m = 0;
  if (parts.size() > 1) {
    const std::string& fraction = parts[1];
    if (!voxtralAllDigits(fraction)) return std::nullopt;
    const bool nonZero = fraction.find_first_not_of('0') != std::string::npos;
    if (fraction.size() > 2 || (!currency->minor && nonZero))
      return integerWords(*d, false) + " point " + voxtralDigitWords(fraction) + " " + unit;
    m = std::stoull((fraction + "00").substr(0, 2));
  }
  if (currency->minor && m > 0) {
    const std::string minor = m == 1 ? currency->minor : currency->minors;
    if (*d > 0 && shortForm)
      return integerWords(*d, false) +
             (m > 9 ? " " + integerWords(m, false) : " oh " + std::string(kVoxtralDigitWords[m]));
    if (*d > 0)
      return integerWords(*d, true) + " " + unit + " and " + integerWords(m, false) + " " + minor;
    return integerWords(m, false) + " " + minor;
  }
  return integerWords(*d, !shortForm) + " " + unit;
}

std::optional<std::string> VoxtralTTSTextProcessor::numberWords(const std::string& text,
                                                                bool withAnd) {
  const std::string plain = voxtralRemoveAll(asciiDigits(text), ',');
  if (plain.starts_with("-")) {
    const auto rest = numberWords(plain.substr(1), withAnd);
    if (!rest) return std::nullopt;
    return "negative " + *rest;
  }
  const auto parts = voxtralSplitDots(plain);
  const auto t = voxtralReadAmount(parts[0]);
  if (!t || parts.size() > 2) return std::nullopt;
  if (parts.size() == 1) return integerWords(*t, withAnd);
  if (!voxtralAllDigits(parts[1])) return std::nullopt;
  return integerWords(*t, withAnd) + " point " + voxtralDigitWords(parts[1]);
}

std::string VoxtralTTSTextProcessor::integerWords(std::uint64_t n, bool withAnd) {
  if (n == 0) return "zero";
  std::vector<int> groups;
  for (std::uint64_t v = n; v > 0; v /= 1000) groups.push_back(static_cast<int>(v % 1000));
  std::string out;
  for (std::size_t g = groups.size(); g-- > 0;) {
    if (groups[g] == 0) continue;
    std::string piece = wordsBelowThousand(groups[g], withAnd && g == 0 && groups.size() >= 2);
    if (g > 0) piece += " " + std::string(kVoxtralScaleWords.at(g));
    out += (out.empty() ? "" : " ") + piece;
  }
  return out;
}

std::string VoxtralTTSTextProcessor::wordsBelowThousand(int n, bool withAnd) {
  std::vector<std::string> pieces;
  if (n >= 100) {
    pieces.push_back(std::string(kVoxtralDigitWords[n / 100]) + " hundred");
    if (withAnd && n % 100 != 0) pieces.push_back("and");
  }
  const int r = n % 100;
  if (r == 0 && pieces.empty()) return "zero";
  if (r > 0) {
    if (r < 10)
      pieces.push_back(kVoxtralDigitWords[r]);
    else if (r < 20)
      pieces.push_back(kVoxtralTeenWords[r - 10]);
    else
      pieces.push_back(std::string(kVoxtralTensWords[r / 10 - 2]) +
                       (r % 10 ? "-" + std::string(kVoxtralDigitWords[r % 10]) : ""));
  }
  std::string out;
  for (std::size_t i = 0; i < pieces.size(); ++i) out += (i ? " " : "") + pieces[i];
  return out;
}

std::string VoxtralTTSTextProcessor::asciiDigits(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = voxtralCharLength(text, i);
    const std::string_view c = std::string_view(text).substr(i, n);
    if (n > 1 && kestro::generalCategory(c) == "Nd") {
      const auto v = kestro::numericValue(c);
      if (v && *v >= 0 && *v <= 9) {
        out += static_cast<char>('0' + static_cast<int>(*v));
        i += n;
        continue;
      }
    }
    out += c;
    i += n;
  }
  return out;
}

}  // namespace corvane
