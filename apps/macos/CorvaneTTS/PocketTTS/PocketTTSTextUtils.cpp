#include "CorvaneTTS/PocketTTS/PocketTTSTextUtils.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <memory>
#include <set>

#include "CorvaneTTS/PocketTTS/PocketTTSConditioners.h"
#include "CorvaneTTS/PocketTTS/PocketTTSError.h"

namespace corvane::PocketTTSTextUtils {
namespace {

std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  std::string out;
  std::size_t at = 0;
  while (true) {
    const std::size_t hit = s.find(from, at);
    if (hit == std::string::npos) break;
    out.append(s, at, hit - at);
    out += to;
    at = hit + from.size();
  }
  out.append(s, at, std::string::npos);
  return out;
}

std::size_t countWords(const std::string& s) {
  std::size_t words = 0;
  bool inWord = false;
  for (char c : s) {
    if (c == ' ') {
      inWord = false;
    } else if (!inWord) {
      inWord = true;
      ++words;
    }
  }
  return words;
}

std::string trimSpacesAndTabs(const std::string& s) {
  const auto first = s.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  const auto last = s.find_last_not_of(" \t");
  return s.substr(first, last - first + 1);
}

std::string toUtf8(const icu::UnicodeString& u) {
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace

std::pair<std::string, int> prepareTextPrompt(const std::string& text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(text);
  int32_t start = 0, end = u.length();
  while (start < end && u_isUWhiteSpace(u.char32At(start))) start = u.moveIndex32(start, 1);
  while (end > start) {
    const int32_t prev = u.moveIndex32(end, -1);
    if (!u_isUWhiteSpace(u.char32At(prev))) break;
    end = prev;
  }
  if (start == end) throw PocketTTSError("PocketTTSTextUtils", 1, "Text prompt cannot be empty");
  std::string s = toUtf8(u.tempSubStringBetween(start, end));
  s = replaceAll(s, "\n", " ");
  s = replaceAll(s, "\r", " ");
  s = replaceAll(s, "  ", " ");
  const std::size_t words = countWords(s);

  icu::UnicodeString v = icu::UnicodeString::fromUTF8(s);
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> chars(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_SUCCESS(status) && v.length() > 0) {
    chars->setText(v);
    const int32_t firstEnd = chars->next();
    if (!u_isUUppercase(v.char32At(0))) {
      icu::UnicodeString head(v, 0, firstEnd);
      head.toUpper(icu::Locale::getRoot());
      v.replace(0, firstEnd, head);
    }
    chars->setText(v);
    const int32_t lastStart = chars->preceding(v.length());
    const UChar32 last = v.char32At(std::max(lastStart, 0));
    if (U_GET_GC_MASK(last) & (U_GC_L_MASK | U_GC_N_MASK)) v.append(UChar(u'.'));
  }
  std::string out = toUtf8(v);
  if (words < 5) out = std::string(8, ' ') + out;
  return {out, words < 5 ? 3 : 1};
}

std::vector<std::string> splitIntoBestSentences(PocketTTSSentencePieceTokenizer& tokenizer,
                                                const std::string& text) {
  const std::string t = trimSpacesAndTabs(prepareTextPrompt(text).first);
  const std::vector<int> tokens = tokenizer.tokenizer.encodeWithByteFallback(t);
  if (tokens.empty()) return {t};
  const std::vector<int> endList = tokenizer.tokenizer.encodeWithByteFallback(".!...?");
  const std::set<int> ends(endList.begin(), endList.end());

  std::vector<std::size_t> bounds{0};
  bool previousEnd = false;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const bool isEnd = ends.count(tokens[i]) > 0;
    if (!isEnd && previousEnd) bounds.push_back(i);
    previousEnd = isEnd;
  }
  bounds.push_back(tokens.size());

  std::vector<std::string> groups;
  std::string current;
  std::size_t count = 0;
  for (std::size_t b = 0; b + 1 < bounds.size(); ++b) {
    const std::size_t n = bounds[b + 1] - bounds[b];
    const std::string sentence = tokenizer.tokenizer.decode(
        std::span<const int>(tokens.data() + bounds[b], n));
    if (current.empty()) {
      current = sentence;
      count = n;
    } else if (count + n <= 50) {
      current += " " + sentence;
      count += n;
    } else {
      groups.push_back(trimSpacesAndTabs(current));
      current = sentence;
      count = n;
    }
  }
  if (!current.empty()) groups.push_back(trimSpacesAndTabs(current));
  return groups;
}

}  // namespace corvane::PocketTTSTextUtils
