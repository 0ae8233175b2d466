#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Foundation/Result.h"

// Text services on ICU. Text goes in and out as UTF-8; ranges are UTF-8 byte offsets into the
// caller's text (and UTF-16 offsets where the platform's APIs would count in those).
namespace kestro {

struct TextRange {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::size_t size() const { return end - begin; }
  bool operator==(const TextRange&) const = default;
};

// An ICU regular expression: Unicode classes (\p{L}), lazy repetition, look-around, named groups
// (?<name>...). Invalid UTF-8 in a subject counts as U+FFFD, one per bad byte sequence.
class Regex {
 public:
  enum Options : unsigned {
    kNone = 0,
    kCaseInsensitive = 1,
    kMultiline = 2,  // ^ and $ at line ends
    kDotAll = 4,     // . matches line ends
  };

  struct Group {
    bool matched = false;
    TextRange bytes;
    TextRange utf16;
  };
  struct Match {
    std::vector<Group> groups;  // [0] is the whole match
    std::string_view text(std::string_view subject, std::size_t group = 0) const;
  };

  static Result<Regex> create(std::string_view pattern, unsigned options = kNone);
  Regex(Regex&&) noexcept;
  Regex& operator=(Regex&&) noexcept;
  ~Regex();

  std::optional<Match> firstMatch(std::string_view subject, std::size_t fromByte = 0) const;
  std::vector<Match> allMatches(std::string_view subject) const;
  // True when the whole subject matches.
  bool matches(std::string_view subject) const;
  // Index of a named group, for Match::groups.
  std::optional<std::size_t> groupIndex(std::string_view name) const;
  std::size_t groupCount() const;
  // Bounds the work of every later search, in ICU's match steps (each on the order of a
  // millisecond); 0, the default, sets no bound. Searches that reach it find nothing more.
  void setTimeLimit(int32_t steps);
  struct Scan {
    std::vector<Match> matches;
    bool timedOut = false;  // the search stopped at the time limit
  };
  // Every match from the left, up to the time limit.
  Scan scan(std::string_view subject) const;
  // Replaces every match; "$1" and "${name}" insert groups, "\$" a dollar sign.
  Result<std::string> replaceAll(std::string_view subject, std::string_view replacement) const;

 private:
  struct Impl;
  explicit Regex(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Unicode normalisation. Invalid UTF-8 counts as U+FFFD, one per bad byte sequence (as in every
// function below).
enum class NormalizationForm { NFC, NFKC, NFD };
std::string normalized(std::string_view text, NormalizationForm form);
// Canonical equivalence: the same characters however they are composed (e + U+0301 and U+00E9).
bool canonicallyEquivalent(std::string_view a, std::string_view b);
// Without Unicode white space and line ends (the White_Space property) at both ends.
std::string trimmingWhitespaceAndNewlines(std::string_view text);
// Unicode default case mapping, the same in every locale (a Turkish user's "I" still gives "i").
std::string lowercased(std::string_view text);
std::string uppercased(std::string_view text);
// The number of UTF-16 code units of the text.
std::size_t utf16Length(std::string_view text);

// Sentences, with their trailing spaces, in the rules of `locale` ("" for the default).
std::vector<TextRange> sentenceRanges(std::string_view text, std::string_view locale = "");
// User-perceived characters (extended grapheme clusters).
std::vector<TextRange> graphemeClusterRanges(std::string_view text);
// The last user-perceived character, found from the end without segmenting the whole text;
// empty for empty text.
TextRange lastGraphemeCluster(std::string_view text);

// The segments of ICU's word rules in the root locale, with the class the rules give them.
struct WordSegment {
  enum class Kind { none, number, letter, kana, ideograph };  // none: spaces, punctuation
  TextRange range;
  Kind kind = Kind::none;
};
std::vector<WordSegment> wordSegments(std::string_view text);

// The name of a language or locale ("fr", "pt-BR") as shown to a user of `displayLocale`,
// e.g. "French" in "en", "français" in "fr".
std::string localeDisplayName(std::string_view localeId, std::string_view displayLocale);

// The user's preferred languages as BCP 47 tags ("fr-FR", "en"), most preferred first, from
// LANGUAGE (a colon-separated list), else LC_ALL, LC_MESSAGES, LANG. "C" and "POSIX" name no
// language; with none found the list is ["en"].
std::vector<std::string> preferredLanguages();
// The same from explicit values (null or empty when unset).
std::vector<std::string> preferredLanguagesFrom(const char* language, const char* lcAll,
                                                const char* lcMessages, const char* lang);

// An internet date-time ("2025-01-31T09:05:07.250Z", "...T09:05:07+02:00"): full date, "T",
// time with colons, then "Z" or an offset. `fraction` requires fractional seconds when true
// and forbids them when false.
std::optional<std::chrono::system_clock::time_point> parseInternetDateTime(std::string_view text, bool fraction);
// The UTC form with three fractional digits, as in 2025-01-31T09:05:07.250Z.
std::string internetDateTimeUTC(std::chrono::system_clock::time_point t);

// Gregorian date arithmetic in one time zone.
class Calendar {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  // An Olson identifier ("Europe/Paris", "UTC"); an unknown one is an error.
  static Result<Calendar> create(std::string_view timeZoneId);
  // The system's time zone (TZ, else /etc/localtime).
  static Calendar current();

  Calendar(const Calendar&);
  Calendar& operator=(const Calendar&);
  ~Calendar();

  std::string timeZoneId() const;
  // Midnight at the start of t's day (or the first moment of it, where a change of clocks skips
  // midnight).
  TimePoint startOfDay(TimePoint t) const;
  // The same wall-clock time `days` calendar days later (earlier when negative).
  TimePoint addingDays(TimePoint t, int days) const;
  // Calendar days from a's day to b's day: 1 from late yesterday to early today.
  int daysBetween(TimePoint a, TimePoint b) const;
  // 1 for Sunday through 7 for Saturday.
  int weekday(TimePoint t) const;
  // The start of the given day (month 1 to 12); nullopt for a day that does not exist.
  std::optional<TimePoint> date(int year, int month, int day) const;

 private:
  struct Impl;
  explicit Calendar(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Title case, folding and character properties, all in the root locale.
// First letter of each word upper case, the rest lower case ("hello wORLD" -> "Hello World").
std::string capitalized(std::string_view text);
// Canonical decomposition, non-spacing marks dropped, recomposed: "café" -> "cafe".
std::string foldingDiacritics(std::string_view text);
// The numeric value of the code point that starts `character` (Unicode Numeric_Value), or none.
std::optional<double> numericValue(std::string_view character);
// The two-letter Unicode general category of the code point that starts `character` ("Lu",
// "Pd", "Sc" ...), or "Cn" for an empty text.
std::string generalCategory(std::string_view character);
// True when the code point that starts `character` is a letter (general category L*).
bool isLetter(std::string_view character);
// True when the code point that starts `character` has the Alphabetic property (letters, letter
// numbers and the marks that spell vowels).
bool isAlphabetic(std::string_view character);
// True when the code point that starts `character` has the White_Space property.
bool isWhiteSpace(std::string_view character);

}  // namespace kestro
