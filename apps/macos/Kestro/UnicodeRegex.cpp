#include "Kestro/UnicodeRegex.h"

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cstdlib>

namespace kestro {

namespace {

// Text converted once, with the byte offset of every UTF-16 index.
struct Text {
  icu::UnicodeString utf16;
  std::vector<std::size_t> offsets;  // size utf16.length() + 1

  explicit Text(std::string_view s) {
    utf16 = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
    offsets.reserve(static_cast<std::size_t>(utf16.length()) + 1);
    std::size_t byte = 0;
    for (int32_t i = 0; i < utf16.length();) {
      UChar32 c = utf16.char32At(i);
      int32_t units = U16_LENGTH(c);
      std::size_t bytes = c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
      for (int32_t k = 0; k < units; ++k) offsets.push_back(byte);
      byte += bytes;
      i += units;
    }
    offsets.push_back(byte);
  }
};

}  // namespace

struct UnicodeRegex::Impl {
  std::unique_ptr<icu::RegexPattern> pattern;

  std::unique_ptr<icu::RegexMatcher> matcher(const icu::UnicodeString& input) const {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> m(pattern->matcher(input, status));
    if (U_FAILURE(status)) std::abort();
    return m;
  }

  static Match collect(icu::RegexMatcher& m, const Text& text, std::string_view source) {
    UErrorCode status = U_ZERO_ERROR;
    Match match;
    const int32_t count = m.groupCount();
    for (int32_t g = 0; g <= count; ++g) {
      Group group;
      int32_t start = m.start(g, status);
      int32_t end = m.end(g, status);
      if (start >= 0 && end >= 0 && U_SUCCESS(status)) {
        group.matched = true;
        // Clamped: invalid UTF-8 was read as replacement characters of another length.
        group.begin = std::min(text.offsets[static_cast<std::size_t>(start)], source.size());
        group.end = std::min(text.offsets[static_cast<std::size_t>(end)], source.size());
        group.text = std::string(source.substr(group.begin, group.end - group.begin));
      }
      match.groups.push_back(std::move(group));
    }
    match.begin = match.groups[0].begin;
    match.end = match.groups[0].end;
    return match;
  }
};

UnicodeRegex::UnicodeRegex(std::string_view pattern) : impl_(std::make_unique<Impl>()) {
  UErrorCode status = U_ZERO_ERROR;
  UParseError parseError;
  icu::UnicodeString p = icu::UnicodeString::fromUTF8(icu::StringPiece(pattern.data(), static_cast<int32_t>(pattern.size())));
  impl_->pattern.reset(icu::RegexPattern::compile(p, 0, parseError, status));
  if (U_FAILURE(status)) std::abort();
}

UnicodeRegex::~UnicodeRegex() = default;

std::optional<UnicodeRegex::Match> UnicodeRegex::firstMatch(std::string_view s) const {
  Text text(s);
  auto m = impl_->matcher(text.utf16);
  UErrorCode status = U_ZERO_ERROR;
  if (!m->find(status) || U_FAILURE(status)) return std::nullopt;
  return Impl::collect(*m, text, s);
}

std::optional<UnicodeRegex::Match> UnicodeRegex::wholeMatch(std::string_view s) const {
  Text text(s);
  auto m = impl_->matcher(text.utf16);
  UErrorCode status = U_ZERO_ERROR;
  if (!m->matches(status) || U_FAILURE(status)) return std::nullopt;
  return Impl::collect(*m, text, s);
}

std::vector<UnicodeRegex::Match> UnicodeRegex::allMatches(std::string_view s) const {
  Text text(s);
  auto m = impl_->matcher(text.utf16);
  std::vector<Match> out;
  UErrorCode status = U_ZERO_ERROR;
  while (m->find(status) && U_SUCCESS(status)) out.push_back(Impl::collect(*m, text, s));
  return out;
}

std::string UnicodeRegex::replaceAll(std::string_view s, std::string_view replacement) const {
  Text text(s);
  auto m = impl_->matcher(text.utf16);
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString r = icu::UnicodeString::fromUTF8(
      icu::StringPiece(replacement.data(), static_cast<int32_t>(replacement.size())));
  icu::UnicodeString result = m->replaceAll(r, status);
  if (U_FAILURE(status)) return std::string(s);
  std::string out;
  result.toUTF8String(out);
  return out;
}

}  // namespace kestro
