#include <algorithm>
#include <set>

#include "CorvaneTTS/EnglishG2P/EnglishG2P.h"
#include "CorvaneTTS/Misaki/TextChars.h"
#include "Platform/Foundation/Text.h"

namespace corvane {

using misaki::characters;

namespace {

// The lazy runs of the subtoken pattern and the open brackets of the link pattern take
// quadratic time on long runs; a search stops at this bound.
constexpr int32_t kPatternTimeLimit = 200;

kestro::Regex compiled(std::string_view pattern) {
  auto r = kestro::Regex::create(pattern);
  if (!r) std::abort();  // the patterns are fixed
  kestro::Regex regex = std::move(*r);
  regex.setTimeLimit(kPatternTimeLimit);
  return regex;
}

const kestro::Regex& linkPattern() {
  static const kestro::Regex r = compiled(R"(\[([^\]]+)\]\(([^\)]*)\))");
  return r;
}
const kestro::Regex& subtokenPattern() {
  static const kestro::Regex r = compiled(
      R"(^[''']+|\p{Lu}(?=\p{Lu}\p{Ll})|(?:^-)?(?:\d?[,.]?\d)+|[-_]+|[''']{2,}|\p{L}*?(?:[''']\p{L})*?\p{Ll}(?=\p{Lu})|\p{L}+(?:[''']\p{L})*|[^-_\p{L}'''\d]|[''']+$)");
  return r;
}
const kestro::Regex& decimalPattern() {
  static const kestro::Regex r = compiled(R"(^\d[\d,]*\.\d+$)");
  return r;
}

bool isPunctuationMark(std::string_view c) {
  static const std::set<std::string_view> marks{";", ":", ",", ".", "!", "?", "—", "…", "\"", "“", "”"};
  return marks.count(c) > 0;
}

bool isPunctuationTag(const std::optional<NLTag>& tag) {
  if (!tag) return false;
  for (std::string_view t : {NLTagOpenQuote, NLTagCloseQuote, NLTagOpenParenthesis, NLTagCloseParenthesis,
                             NLTagPunctuation, NLTagSentenceTerminator, NLTagOtherPunctuation})
    if (*tag == t) return true;
  return false;
}

std::optional<std::string> quotePhonemes(std::string_view text) {
  if (text == "``") return "“";
  if (text == "\"\"" || text == "''") return "”";
  return std::nullopt;
}

bool isTrimmedSpace(std::string_view c) {
  static constexpr std::string_view kSpaces[] = {" ", "\t", "\n", "\r", "\v", "\f", "\r\n", "\u0085", "\u00A0",
                                                 "\u1680", "\u2028", "\u2029", "\u202F", "\u205F", "\u3000"};
  for (std::string_view s : kSpaces)
    if (c == s) return true;
  return c.size() == 3 && c[0] == '\xE2' && c[1] == '\x80' && static_cast<unsigned char>(c[2]) <= 0x8A;
}

std::string_view trimmed(std::string_view s) {
  const auto chars = characters(s);
  std::size_t b = 0, e = chars.size();
  while (b < e && isTrimmedSpace(chars[b])) ++b;
  while (e > b && isTrimmedSpace(chars[e - 1])) --e;
  if (b == e) return {};
  const std::size_t begin = static_cast<std::size_t>(chars[b].data() - s.data());
  const std::size_t end = static_cast<std::size_t>(chars[e - 1].data() - s.data()) + chars[e - 1].size();
  return s.substr(begin, end - begin);
}

bool isSingleCodePoint(std::string_view s) {
  if (s.empty()) return false;
  const auto b = static_cast<unsigned char>(s[0]);
  const std::size_t n = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
  if (n != s.size()) return false;
  for (std::size_t i = 1; i < n; ++i)
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) return false;
  return true;
}

std::optional<EnglishG2P::PreprocessFeature::Value> featureValue(std::string_view target) {
  if (auto n = parseInteger(target)) {
    // A leading "+" or "-" then digits only.
    if (!target.empty() && target.find_first_not_of("+-0123456789") == std::string_view::npos) return *n;
  }
  if (target == "0.5" || target == "+0.5") return 0.5;
  if (target == "-0.5") return -0.5;
  for (char mark : {'/', '#'}) {
    if (target.size() > 1 && target.front() == mark && target.back() == mark)
      return std::string(target.substr(0, target.size() - 1));
  }
  return std::nullopt;
}

}  // namespace

std::pair<std::string, std::vector<EnglishG2P::PreprocessFeature>> EnglishG2P::preprocess(std::string_view input) {
  const std::string_view text = trimmed(input);
  std::string result;
  std::vector<PreprocessFeature> features;
  std::size_t read = 0;
  // A search stopped by the time limit leaves the rest of the text without links.
  for (const auto& m : linkPattern().scan(text).matches) {
    result.append(text.substr(read, m.groups[0].bytes.begin - read));
    const std::string_view target = m.text(text, 2);
    const std::size_t start = result.size();
    result.append(m.text(text, 1));
    if (auto value = featureValue(target)) features.push_back({*value, {start, result.size()}});
    read = m.groups[0].bytes.end;
  }
  result.append(text.substr(read));
  return {result, features};
}

std::vector<MTokenRef> EnglishG2P::tokenize(std::string_view text, const std::vector<PreprocessFeature>& features) {
  std::lock_guard lock(mutex_);
  return tokenizeLocked(text, features);
}

std::vector<MTokenRef> EnglishG2P::tokenizeLocked(std::string_view text,
                                                  const std::vector<PreprocessFeature>& features) {
  std::vector<MTokenRef> tokens;
  for (const TaggedUnit& unit : tagger_->tag(text)) {
    if (!unit.tag) continue;
    const std::string unitText(text.substr(unit.range.begin, unit.range.size()));
    // A paragraph break is whitespace too: it belongs behind the token before it.
    const bool space = *unit.tag == NLTagWhitespace || *unit.tag == NLTagParagraphBreak;
    if (space && !tokens.empty()) {
      tokens.back()->whitespace = unitText;
    } else {
      tokens.push_back(std::make_shared<MToken>(unitText, unit.range, unit.tag));
    }
  }
  for (const PreprocessFeature& f : features) {
    for (const auto& t : tokens) {
      const auto& r = t->tokenRange;
      const bool covers = r.begin <= f.tokenRange.begin && f.tokenRange.end <= r.end;
      const bool within = f.tokenRange.begin <= r.begin && r.end <= f.tokenRange.end;
      if (!covers && !within) continue;
      if (const auto* n = std::get_if<std::int64_t>(&f.value)) {
        t->_.stress = static_cast<double>(*n);
      } else if (const auto* d = std::get_if<double>(&f.value)) {
        t->_.stress = *d;
      } else {
        const std::string& s = std::get<std::string>(f.value);
        if (s.starts_with("/")) {
          t->phonemes = s.substr(1);
          t->_.rating = 5;
        } else if (s.starts_with("#")) {
          t->_.num_flags = s.substr(1);
        }
      }
    }
  }
  return tokens;
}

std::vector<EnglishG2P::Word> EnglishG2P::retokenize(const std::vector<MTokenRef>& tokens) {
  std::vector<Word> words;
  std::optional<std::string> currency;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const MToken& t = *tokens[i];
    std::vector<MTokenRef> subtokens;
    if (!t._.alias && !t.phonemes) {
      auto sub = [&t](std::string piece) {
        auto s = std::make_shared<MToken>(std::move(piece), t.tokenRange, t.tag);
        s->start_ts = t.start_ts;
        s->end_ts = t.end_ts;
        s->_ = t._;
        s->_.is_head = true;
        s->_.prespace = false;
        return s;
      };
      if (isSingleCodePoint(t.text)) {
        // Every alternative of the pattern matches one code point whole; skip the matcher.
        subtokens.push_back(sub(t.text));
      } else {
        const auto scan = subtokenPattern().scan(t.text);
        std::size_t end = 0;
        for (const auto& m : scan.matches) {
          subtokens.push_back(sub(std::string(m.text(t.text))));
          end = m.groups[0].bytes.end;
        }
        // At the time limit the rest of the unit is one subtoken.
        if (scan.timedOut && end < t.text.size()) subtokens.push_back(sub(t.text.substr(end)));
      }
    } else {
      subtokens.push_back(tokens[i]);
    }
    if (subtokens.empty()) continue;
    subtokens.back()->whitespace = t.whitespace;

    const std::size_t n = subtokens.size();
    for (std::size_t j = 0; j < n; ++j) {
      MToken& s = *subtokens[j];
      const bool tagged = s.tag.has_value();
      if (s._.alias || s.phonemes) {
      } else if (tagged && *s.tag == NLTagOtherWord && Lexicon::currencyUnits(s.text)) {
        currency = s.text;
        s.phonemes = "";
        s._.rating = 4;
      } else if (tagged && *s.tag == NLTagDash) {
        s.phonemes = "—";
        s._.rating = 3;
      } else if (tagged && *s.tag == NLTagPunctuation && s.text == "\u2013") {
        s.phonemes = "—";
        s._.rating = 3;
      } else if (isPunctuationTag(s.tag) && !Lexicon::symbolWord(s.text) &&
                 kestro::lowercased(s.text).find_first_not_of("abcdefghijklmnopqrstuvwxyz") != std::string::npos) {
        if (auto q = quotePhonemes(s.text)) {
          s.phonemes = *q;
        } else {
          std::string ps;
          for (std::string_view c : characters(s.text))
            if (isPunctuationMark(c)) ps.append(c);
          s.phonemes = ps;
        }
        s._.rating = 4;
      } else if (currency) {
        if ((tagged && *s.tag == NLTagNumber) || decimalPattern().matches(s.text)) {
          const bool nextIsNumber = i + 1 < tokens.size() && tokens[i + 1]->tag && *tokens[i + 1]->tag == NLTagNumber;
          if (j == n - 1 && !nextIsNumber) s._.currency = currency;
        } else {
          currency.reset();
        }
      } else if (j > 0 && j + 1 < n && s.text == "2") {
        const std::string& before = subtokens[j - 1]->text;
        const auto chars = characters(before);
        const bool afterLetter = !chars.empty() && kestro::isLetter(chars.back());
        if (afterLetter || (before == "-" && subtokens[j + 1]->text == "-")) s._.alias = "to";
      }

      if (s._.alias || s.phonemes) {
        words.emplace_back(subtokens[j]);
      } else if (auto* list = words.empty() ? nullptr : std::get_if<std::vector<MTokenRef>>(&words.back());
                 list && list->back()->whitespace.empty()) {
        s._.is_head = false;
        list->push_back(subtokens[j]);
      } else if (s.whitespace.empty()) {
        words.emplace_back(std::vector<MTokenRef>{subtokens[j]});
      } else {
        words.emplace_back(subtokens[j]);
      }
    }
  }
  for (auto& w : words) {
    if (auto* list = std::get_if<std::vector<MTokenRef>>(&w); list && list->size() == 1) {
      MTokenRef only = list->front();
      w = only;
    }
  }
  return words;
}

}  // namespace corvane
