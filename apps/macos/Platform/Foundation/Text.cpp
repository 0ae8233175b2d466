#include "Platform/Foundation/Text.h"

#include <cstdio>
#include <unicode/brkiter.h>
#include <unicode/gregocal.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/regex.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>
#include <unicode/utext.h>

#include <algorithm>
#include <cstdlib>

namespace kestro {

namespace {

// UTF-16 copy of a UTF-8 text with the byte offset of every UTF-16 unit (plus the end).
struct Utf16Text {
  icu::UnicodeString text;
  std::vector<std::size_t> byteOf;

  explicit Utf16Text(std::string_view s) {
    byteOf.reserve(s.size() + 1);
    const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
    const int32_t length = static_cast<int32_t>(s.size());
    int32_t i = 0;
    while (i < length) {
      const int32_t start = i;
      UChar32 c;
      U8_NEXT(bytes, i, length, c);
      if (c < 0) c = 0xFFFD;
      text.append(c);
      byteOf.push_back(static_cast<std::size_t>(start));
      if (U16_LENGTH(c) == 2) byteOf.push_back(static_cast<std::size_t>(start));
    }
    byteOf.push_back(s.size());
  }

  std::size_t bytes(int32_t utf16) const { return byteOf[static_cast<std::size_t>(utf16)]; }

  // The UTF-16 index of a byte offset (the first unit at or after it).
  int32_t unitAt(std::size_t byte) const {
    auto it = std::lower_bound(byteOf.begin(), byteOf.end(), byte);
    return static_cast<int32_t>(it - byteOf.begin());
  }
};

std::string toUtf8(const icu::UnicodeString& s) {
  std::string out;
  s.toUTF8String(out);
  return out;
}

std::vector<TextRange> breakRanges(icu::BreakIterator* it, std::string_view text) {
  std::vector<TextRange> out;
  if (!it) return out;
  std::unique_ptr<icu::BreakIterator> owner(it);
  Utf16Text u(text);
  it->setText(u.text);
  int32_t start = it->first();
  for (int32_t end = it->next(); end != icu::BreakIterator::DONE; start = end, end = it->next()) {
    out.push_back({u.bytes(start), u.bytes(end)});
  }
  return out;
}

}  // namespace

// MARK: Regex

struct Regex::Impl {
  std::unique_ptr<icu::RegexPattern> pattern;
  int32_t timeLimit = 0;
};

Regex::Regex(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;
Regex::~Regex() = default;

Result<Regex> Regex::create(std::string_view pattern, unsigned options) {
  uint32_t flags = 0;
  if (options & kCaseInsensitive) flags |= UREGEX_CASE_INSENSITIVE;
  if (options & kMultiline) flags |= UREGEX_MULTILINE;
  if (options & kDotAll) flags |= UREGEX_DOTALL;
  UErrorCode status = U_ZERO_ERROR;
  UParseError parse{};
  Utf16Text source(pattern);
  std::unique_ptr<icu::RegexPattern> compiled(
      icu::RegexPattern::compile(source.text, flags, parse, status));
  if (U_FAILURE(status)) {
    return Error("invalid regular expression at offset " + std::to_string(parse.offset) + ": " +
                 u_errorName(status));
  }
  auto impl = std::make_unique<Impl>();
  impl->pattern = std::move(compiled);
  return Regex(std::move(impl));
}

std::string_view Regex::Match::text(std::string_view subject, std::size_t group) const {
  const auto& g = groups.at(group);
  if (!g.matched) return {};
  return subject.substr(g.bytes.begin, g.bytes.size());
}

namespace {

Regex::Match readMatch(const icu::RegexMatcher& m, const Utf16Text& u) {
  Regex::Match match;
  UErrorCode status = U_ZERO_ERROR;
  const int32_t count = m.groupCount();
  for (int32_t g = 0; g <= count; ++g) {
    Regex::Group group;
    const int32_t s = m.start(g, status);
    const int32_t e = m.end(g, status);
    if (U_SUCCESS(status) && s >= 0) {
      group.matched = true;
      group.utf16 = {static_cast<std::size_t>(s), static_cast<std::size_t>(e)};
      group.bytes = {u.bytes(s), u.bytes(e)};
    }
    match.groups.push_back(group);
  }
  return match;
}

}  // namespace

std::optional<Regex::Match> Regex::firstMatch(std::string_view subject,
                                              std::size_t fromByte) const {
  Utf16Text u(subject);
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> m(impl_->pattern->matcher(u.text, status));
  if (U_FAILURE(status) || fromByte > subject.size()) return std::nullopt;
  if (!m->find(u.unitAt(fromByte), status) || U_FAILURE(status)) return std::nullopt;
  return readMatch(*m, u);
}

std::vector<Regex::Match> Regex::allMatches(std::string_view subject) const {
  std::vector<Match> out;
  Utf16Text u(subject);
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> m(impl_->pattern->matcher(u.text, status));
  if (U_FAILURE(status)) return out;
  while (m->find(status) && U_SUCCESS(status)) out.push_back(readMatch(*m, u));
  return out;
}

void Regex::setTimeLimit(int32_t steps) { impl_->timeLimit = steps > 0 ? steps : 0; }

Regex::Scan Regex::scan(std::string_view subject) const {
  Scan out;
  Utf16Text u(subject);
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> m(impl_->pattern->matcher(u.text, status));
  if (U_FAILURE(status)) return out;
  m->setTimeLimit(impl_->timeLimit, status);
  while (m->find(status) && U_SUCCESS(status)) out.matches.push_back(readMatch(*m, u));
  out.timedOut = status == U_REGEX_TIME_OUT;
  return out;
}

bool Regex::matches(std::string_view subject) const {
  Utf16Text u(subject);
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> m(impl_->pattern->matcher(u.text, status));
  return U_SUCCESS(status) && m->matches(status) && U_SUCCESS(status);
}

std::optional<std::size_t> Regex::groupIndex(std::string_view name) const {
  UErrorCode status = U_ZERO_ERROR;
  const std::string n(name);
  const int32_t index =
      impl_->pattern->groupNumberFromName(n.c_str(), static_cast<int32_t>(n.size()), status);
  if (U_FAILURE(status)) return std::nullopt;
  return static_cast<std::size_t>(index);
}

std::size_t Regex::groupCount() const {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> m(impl_->pattern->matcher(status));
  return U_SUCCESS(status) ? static_cast<std::size_t>(m->groupCount()) : 0;
}

Result<std::string> Regex::replaceAll(std::string_view subject,
                                      std::string_view replacement) const {
  Utf16Text u(subject);
  Utf16Text r(replacement);
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> m(impl_->pattern->matcher(u.text, status));
  if (U_FAILURE(status)) return Error(u_errorName(status));
  icu::UnicodeString out = m->replaceAll(r.text, status);
  if (U_FAILURE(status)) return Error(std::string("invalid replacement: ") + u_errorName(status));
  return toUtf8(out);
}

// MARK: Breaks and locales

std::vector<TextRange> sentenceRanges(std::string_view text, std::string_view locale) {
  UErrorCode status = U_ZERO_ERROR;
  const std::string id(locale);
  auto* it = icu::BreakIterator::createSentenceInstance(
      id.empty() ? icu::Locale::getDefault() : icu::Locale(id.c_str()), status);
  if (U_FAILURE(status)) {
    delete it;
    return {};
  }
  return breakRanges(it, text);
}

std::vector<TextRange> graphemeClusterRanges(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  auto* it = icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status);
  if (U_FAILURE(status)) {
    delete it;
    return {};
  }
  return breakRanges(it, text);
}

TextRange lastGraphemeCluster(std::string_view text) {
  if (text.empty()) return {};
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> it(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  // Native indexes of a UTF-8 UText are byte offsets; nothing is converted to UTF-16.
  UText* ut = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
  TextRange range{0, text.size()};
  if (U_SUCCESS(status) && it) {
    it->setText(ut, status);
    if (U_SUCCESS(status)) {
      const int32_t end = it->last();
      const int32_t begin = it->previous();
      if (begin != icu::BreakIterator::DONE) range = {static_cast<std::size_t>(begin), static_cast<std::size_t>(end)};
    }
  }
  utext_close(ut);
  return range;
}

std::vector<WordSegment> wordSegments(std::string_view text) {
  std::vector<WordSegment> out;
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> it(
      icu::BreakIterator::createWordInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status) || !it) return out;
  Utf16Text u(text);
  it->setText(u.text);
  int32_t start = it->first();
  for (int32_t end = it->next(); end != icu::BreakIterator::DONE; start = end, end = it->next()) {
    const int32_t rule = it->getRuleStatus();
    WordSegment::Kind kind = WordSegment::Kind::none;
    if (rule >= UBRK_WORD_IDEO) {
      kind = WordSegment::Kind::ideograph;
    } else if (rule >= UBRK_WORD_KANA) {
      kind = WordSegment::Kind::kana;
    } else if (rule >= UBRK_WORD_LETTER) {
      kind = WordSegment::Kind::letter;
    } else if (rule >= UBRK_WORD_NUMBER) {
      kind = WordSegment::Kind::number;
    }
    out.push_back({{u.bytes(start), u.bytes(end)}, kind});
  }
  return out;
}

std::string normalized(std::string_view text, NormalizationForm form) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* n =
      form == NormalizationForm::NFC    ? icu::Normalizer2::getNFCInstance(status)
      : form == NormalizationForm::NFKC ? icu::Normalizer2::getNFKCInstance(status)
                                        : icu::Normalizer2::getNFDInstance(status);
  Utf16Text u(text);
  if (U_FAILURE(status) || !n) return toUtf8(u.text);
  icu::UnicodeString out = n->normalize(u.text, status);
  return U_FAILURE(status) ? toUtf8(u.text) : toUtf8(out);
}

bool canonicallyEquivalent(std::string_view a, std::string_view b) {
  if (a == b) return true;
  return normalized(a, NormalizationForm::NFC) == normalized(b, NormalizationForm::NFC);
}

std::string trimmingWhitespaceAndNewlines(std::string_view text) {
  Utf16Text u(text);
  int32_t begin = 0, end = u.text.length();
  while (begin < end && u_isUWhiteSpace(u.text.char32At(begin)))
    begin = u.text.moveIndex32(begin, 1);
  while (end > begin) {
    int32_t previous = u.text.moveIndex32(end, -1);
    if (!u_isUWhiteSpace(u.text.char32At(previous))) break;
    end = previous;
  }
  return toUtf8(u.text.tempSubStringBetween(begin, end));
}

std::string lowercased(std::string_view text) {
  Utf16Text u(text);
  return toUtf8(u.text.toLower(icu::Locale::getRoot()));
}

std::string uppercased(std::string_view text) {
  Utf16Text u(text);
  return toUtf8(u.text.toUpper(icu::Locale::getRoot()));
}

std::size_t utf16Length(std::string_view text) {
  return static_cast<std::size_t>(Utf16Text(text).text.length());
}

std::string localeDisplayName(std::string_view localeId, std::string_view displayLocale) {
  const std::string id(localeId), in(displayLocale);
  icu::UnicodeString name;
  icu::Locale(id.c_str()).getDisplayName(icu::Locale(in.c_str()), name);
  return toUtf8(name);
}

std::vector<std::string> preferredLanguagesFrom(const char* language, const char* lcAll,
                                                const char* lcMessages, const char* lang) {
  // "fr_FR.UTF-8@euro" -> "fr-FR"
  auto tag = [](std::string_view posix) -> std::optional<std::string> {
    posix = posix.substr(0, posix.find_first_of(".@"));
    if (posix.empty() || posix == "C" || posix == "POSIX") return std::nullopt;
    std::string out(posix);
    std::replace(out.begin(), out.end(), '_', '-');
    return out;
  };
  std::vector<std::string> out;
  auto set = [](const char* v) { return v && *v; };
  // LANGUAGE is honoured only with a real locale chosen, as gettext does.
  const char* locale = set(lcAll) ? lcAll : set(lcMessages) ? lcMessages : lang;
  if (set(language) && set(locale) && tag(locale)) {
    std::string_view list(language);
    while (!list.empty()) {
      const auto colon = list.find(':');
      if (auto t = tag(list.substr(0, colon))) {
        if (std::find(out.begin(), out.end(), *t) == out.end()) out.push_back(*t);
      }
      if (colon == std::string_view::npos) break;
      list.remove_prefix(colon + 1);
    }
  }
  if (out.empty() && set(locale)) {
    if (auto t = tag(locale)) out.push_back(*t);
  }
  if (out.empty()) out.push_back("en");
  return out;
}

std::vector<std::string> preferredLanguages() {
  return preferredLanguagesFrom(std::getenv("LANGUAGE"), std::getenv("LC_ALL"),
                                std::getenv("LC_MESSAGES"), std::getenv("LANG"));
}

// MARK: Calendar

struct Calendar::Impl {
  std::unique_ptr<icu::Calendar> calendar;

  UDate toUDate(TimePoint t) const {
    return static_cast<UDate>(
        std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count());
  }
  TimePoint fromUDate(UDate d) const {
    return TimePoint(std::chrono::duration_cast<TimePoint::duration>(
        std::chrono::milliseconds(static_cast<long long>(d))));
  }
};

Calendar::Calendar(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Calendar::Calendar(const Calendar& other) : impl_(std::make_unique<Impl>()) {
  impl_->calendar.reset(other.impl_->calendar->clone());
}
Calendar& Calendar::operator=(const Calendar& other) {
  if (this != &other) impl_->calendar.reset(other.impl_->calendar->clone());
  return *this;
}
Calendar::~Calendar() = default;

Result<Calendar> Calendar::create(std::string_view timeZoneId) {
  const std::string id(timeZoneId);
  std::unique_ptr<icu::TimeZone> zone(
      icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(id)));
  if (!zone || *zone == icu::TimeZone::getUnknown())
    return Error("unknown time zone \"" + id + "\"");
  UErrorCode status = U_ZERO_ERROR;
  auto impl = std::make_unique<Impl>();
  impl->calendar =
      std::make_unique<icu::GregorianCalendar>(zone.release(), icu::Locale::getRoot(), status);
  if (U_FAILURE(status))
    return Error(std::string("cannot create a calendar: ") + u_errorName(status));
  return Calendar(std::move(impl));
}

Calendar Calendar::current() {
  std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::detectHostTimeZone());
  icu::UnicodeString id;
  if (zone) zone->getID(id);
  auto made = create(toUtf8(id));
  return made ? std::move(made).value() : std::move(create("UTC")).value();
}

std::string Calendar::timeZoneId() const {
  icu::UnicodeString id;
  impl_->calendar->getTimeZone().getID(id);
  return toUtf8(id);
}

Calendar::TimePoint Calendar::startOfDay(TimePoint t) const {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::Calendar> c(impl_->calendar->clone());
  c->setTime(impl_->toUDate(t), status);
  const int32_t y = c->get(UCAL_YEAR, status), m = c->get(UCAL_MONTH, status),
                d = c->get(UCAL_DATE, status);
  c->clear();
  // A midnight that the clocks skip resolves to the first moment after the gap.
  c->setRepeatedWallTimeOption(UCAL_WALLTIME_FIRST);
  c->setSkippedWallTimeOption(UCAL_WALLTIME_NEXT_VALID);
  c->set(y, m, d, 0, 0, 0);
  return impl_->fromUDate(c->getTime(status));
}

Calendar::TimePoint Calendar::addingDays(TimePoint t, int days) const {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::Calendar> c(impl_->calendar->clone());
  c->setTime(impl_->toUDate(t), status);
  c->add(UCAL_DATE, days, status);
  return impl_->fromUDate(c->getTime(status));
}

int Calendar::weekday(TimePoint t) const {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::Calendar> c(impl_->calendar->clone());
  c->setTime(impl_->toUDate(t), status);
  return c->get(UCAL_DAY_OF_WEEK, status);
}

std::optional<Calendar::TimePoint> Calendar::date(int year, int month, int day) const {
  if (month < 1 || month > 12 || day < 1) return std::nullopt;
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::Calendar> c(impl_->calendar->clone());
  c->clear();
  c->setLenient(false);
  c->set(year, month - 1, day);
  UDate d = c->getTime(status);
  if (U_FAILURE(status)) return std::nullopt;
  return startOfDay(impl_->fromUDate(d));
}

int Calendar::daysBetween(TimePoint a, TimePoint b) const {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::Calendar> c(impl_->calendar->clone());
  c->setTime(impl_->toUDate(startOfDay(a)), status);
  const UDate target = impl_->toUDate(startOfDay(b));
  // fieldDifference advances c towards the target and counts whole days on the way.
  return c->fieldDifference(target, UCAL_DATE, status);
}

}  // namespace kestro

namespace kestro {

namespace {

UChar32 firstCodePoint(std::string_view s) {
  if (s.empty()) return -1;
  const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
  int32_t i = 0;
  UChar32 c;
  U8_NEXT(bytes, i, static_cast<int32_t>(s.size()), c);
  return c;
}

bool digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// Days from 1970-01-01 to a proleptic Gregorian date.
long long daysFromCivil(int y, int m, int d) {
  y -= m <= 2;
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const long long yoe = y - era * 400;
  const long long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

int daysInMonth(int y, int m) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : days[m - 1];
}

}  // namespace

std::string capitalized(std::string_view text) {
  icu::UnicodeString s = Utf16Text(text).text;
  return toUtf8(s.toTitle(nullptr, icu::Locale::getRoot()));
}

std::string foldingDiacritics(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) return std::string(text);
  icu::UnicodeString decomposed = nfd->normalize(Utf16Text(text).text, status);
  if (U_FAILURE(status)) return std::string(text);
  icu::UnicodeString kept;
  for (int32_t i = 0; i < decomposed.length();) {
    const UChar32 c = decomposed.char32At(i);
    if (u_charType(c) != U_NON_SPACING_MARK) kept.append(c);
    i += U16_LENGTH(c);
  }
  icu::UnicodeString out = nfc->normalize(kept, status);
  return U_FAILURE(status) ? toUtf8(kept) : toUtf8(out);
}

std::optional<double> numericValue(std::string_view character) {
  const UChar32 c = firstCodePoint(character);
  if (c < 0) return std::nullopt;
  const double v = u_getNumericValue(c);
  if (v == U_NO_NUMERIC_VALUE) return std::nullopt;
  return v;
}

std::string generalCategory(std::string_view character) {
  static const char* kNames[U_CHAR_CATEGORY_COUNT] = {
      "Cn", "Lu", "Ll", "Lt", "Lm", "Lo", "Mn", "Me", "Mc", "Nd", "Nl", "No", "Zs", "Zl", "Zp",
      "Cc", "Cf", "Co", "Cs", "Pd", "Ps", "Pe", "Pc", "Po", "Sm", "Sc", "Sk", "So", "Pi", "Pf"};
  const UChar32 c = firstCodePoint(character);
  if (c < 0) return "Cn";
  const int8_t t = u_charType(c);
  return t >= 0 && t < U_CHAR_CATEGORY_COUNT ? kNames[t] : "Cn";
}

bool isLetter(std::string_view character) {
  const UChar32 c = firstCodePoint(character);
  return c >= 0 && u_isalpha(c) && (U_GET_GC_MASK(c) & U_GC_L_MASK) != 0;
}

bool isAlphabetic(std::string_view character) {
  const UChar32 c = firstCodePoint(character);
  return c >= 0 && u_hasBinaryProperty(c, UCHAR_ALPHABETIC);
}

bool isWhiteSpace(std::string_view character) {
  const UChar32 c = firstCodePoint(character);
  return c >= 0 && u_isUWhiteSpace(c);
}

std::optional<std::chrono::system_clock::time_point> parseInternetDateTime(std::string_view s, bool fraction) {
  int y, mo, d, h, mi, se;
  if (!digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || s[10] != 'T' || !digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) ||
      s[16] != ':' || !digits(s, 17, 2, se))
    return std::nullopt;
  if (mo < 1 || mo > 12 || d < 1 || d > daysInMonth(y, mo) || h > 23 || mi > 59 || se > 60) return std::nullopt;
  std::size_t i = 19;
  long long nanos = 0;
  if (i < s.size() && s[i] == '.') {
    if (!fraction) return std::nullopt;
    std::size_t start = ++i;
    long long scale = 100000000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      nanos += (s[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    if (i == start) return std::nullopt;
  } else if (fraction) {
    return std::nullopt;
  }
  int offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    if (!digits(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !digits(s, i + 4, 2, om) || oh > 23 ||
        om > 59)
      return std::nullopt;
    offset = (s[i] == '+' ? 1 : -1) * (oh * 60 + om);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  long long secs = daysFromCivil(y, mo, d) * 86400LL + h * 3600LL + mi * 60LL + se - offset * 60LL;
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(secs) +
                                                                      std::chrono::nanoseconds(nanos)));
}

std::string internetDateTimeUTC(std::chrono::system_clock::time_point t) {
  auto ms = std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
  long long secs = ms >= 0 ? ms / 1000 : (ms - 999) / 1000;
  int millis = static_cast<int>(ms - secs * 1000);
  long long days = secs >= 0 ? secs / 86400 : (secs - 86399) / 86400;
  long long rest = secs - days * 86400;
  // Civil date from days (the inverse of daysFromCivil).
  long long z = days + 719468;
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const long long doe = z - era * 146097;
  const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  long long y = yoe + era * 400;
  const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const long long mp = (5 * doy + 2) / 153;
  const long long d = doy - (153 * mp + 2) / 5 + 1;
  const long long m = mp + (mp < 10 ? 3 : -9);
  y += m <= 2;
  // Room for any year the arithmetic above yields, so the text is never cut.
  char buffer[80];
  std::snprintf(buffer, sizeof buffer, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lld.%03dZ", y, m, d, rest / 3600,
                (rest / 60) % 60, rest % 60, millis);
  return buffer;
}

}  // namespace kestro
