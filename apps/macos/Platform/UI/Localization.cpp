#include "Platform/UI/Localization.h"

#include <QDateTime>
#include <QLocale>
#include <QTimeZone>
#include <cmath>
#include <fstream>
#include <memory>

#include <unicode/datefmt.h>
#include <unicode/dtptngen.h>
#include <unicode/numfmt.h>
#include <unicode/smpdtfmt.h>
#include <nlohmann/json.hpp>

#include <unicode/dtfmtsym.h>
#include <unicode/reldatefmt.h>
#include <unicode/unistr.h>

namespace kestro::ui {

StringTable& StringTable::shared() {
  static StringTable table;
  return table;
}

bool StringTable::load(const std::string& language, const std::string& path) {
  std::ifstream in(path);
  if (!in) return false;
  nlohmann::json j = nlohmann::json::parse(in, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return false;
  auto& t = tables_[language];
  for (auto it = j.begin(); it != j.end(); ++it)
    if (it.value().is_string()) t[it.key()] = it.value().get<std::string>();
  return true;
}

void StringTable::set(const std::string& language, const std::string& key,
                      const std::string& value) {
  tables_[language][key] = value;
}

std::string StringTable::lookup(const std::string& key) const {
  auto t = tables_.find(language_);
  if (t == tables_.end()) return key;
  auto it = t->second.find(key);
  return it == t->second.end() ? key : it->second;
}

std::string formatString(const std::string& f, const std::vector<std::string>& args) {
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < f.size(); ++i) {
    if (f[i] != '%') {
      out += f[i];
      continue;
    }
    if (i + 1 < f.size() && f[i + 1] == '%') {
      out += '%';
      ++i;
      continue;
    }
    size_t j = i + 1;
    size_t position = 0;
    size_t digits = j;
    while (digits < f.size() && std::isdigit(static_cast<unsigned char>(f[digits]))) ++digits;
    if (digits > j && digits < f.size() && f[digits] == '$') {
      position = std::stoul(f.substr(j, digits - j));
      j = digits + 1;
    }
    // Length modifiers, then the conversion.
    while (j < f.size() && (f[j] == 'l' || f[j] == 'h' || f[j] == 'q' || f[j] == 'z')) ++j;
    if (j >= f.size() || std::string("@dDiuUxXfFeEgGsS").find(f[j]) == std::string::npos) {
      out += f[i];
      continue;
    }
    size_t index = position ? position - 1 : next++;
    if (index < args.size()) out += args[index];
    i = j;
  }
  return out;
}

std::string localized(const std::string& key, const std::vector<std::string>& args) {
  return formatString(StringTable::shared().lookup(key), args);
}

namespace {
QDateTime toLocal(double ref) {
  return QDateTime::fromMSecsSinceEpoch(qint64((ref + 978307200.0) * 1000.0),
                                        QTimeZone::systemTimeZone());
}
QLocale localeFor(const std::string& name) {
  return name.empty() ? QLocale() : QLocale(QString::fromStdString(name));
}
}  // namespace

std::string formatShortTime(double ref, const std::string& locale) {
  return localeFor(locale).toString(toLocal(ref).time(), QLocale::ShortFormat).toStdString();
}

std::string formatWeekdayDayMonth(double ref, const std::string& locale) {
  QLocale l = localeFor(locale);
  // Month-first locales put the month before the day.
  QString pattern = l.dateFormat(QLocale::ShortFormat).indexOf(QLatin1Char('M')) <
                            l.dateFormat(QLocale::ShortFormat).indexOf(QLatin1Char('d'))
                        ? QStringLiteral("dddd, MMM d")
                        : QStringLiteral("dddd d MMM");
  return l.toString(toLocal(ref).date(), pattern).toStdString();
}

int calendarDaysBetween(double a, double b) {
  return int(toLocal(a).date().daysTo(toLocal(b).date()));
}

namespace {
icu::Locale icuLocale(const std::string& name) {
  // Numbers and dates follow the interface language unless a locale is named.
  std::string id = name.empty() ? StringTable::shared().language() : name;
  // The POSIX "C" locale has no words of its own; English stands in, as Qt does for it.
  if (id.empty() || id == "C" || id == "POSIX") id = "en_US";
  return icu::Locale::createCanonical(id.c_str());
}
std::string utf8(const icu::UnicodeString& s) {
  std::string out;
  s.toUTF8String(out);
  return out;
}
}  // namespace

std::string formatNumber(double value, int minFraction, int maxFraction,
                         const std::string& locale) {
  if (!std::isfinite(value)) return {};
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::NumberFormat> f(icu::NumberFormat::createInstance(icuLocale(locale), status));
  if (U_FAILURE(status) || !f) return std::to_string(value);
  f->setMinimumFractionDigits(minFraction);
  f->setMaximumFractionDigits(maxFraction);
  icu::UnicodeString out;
  f->format(value, out);
  return utf8(out);
}

std::string formatTimeWithSeconds(double ref, const std::string& locale) {
  UErrorCode status = U_ZERO_ERROR;
  icu::Locale l = icuLocale(locale);
  std::unique_ptr<icu::DateTimePatternGenerator> g(
      icu::DateTimePatternGenerator::createInstance(l, status));
  if (U_FAILURE(status) || !g) return {};
  icu::UnicodeString pattern = g->getBestPattern(icu::UnicodeString("jms"), status);
  if (U_FAILURE(status)) return {};
  icu::SimpleDateFormat f(pattern, l, status);
  if (U_FAILURE(status)) return {};
  icu::UnicodeString out;
  f.format((ref + 978307200.0) * 1000.0, out);
  return utf8(out);
}

std::string formatRelativeDate(double date, double now, const std::string& locale) {
  UErrorCode status = U_ZERO_ERROR;
  icu::RelativeDateTimeFormatter formatter(icuLocale(locale), nullptr, UDAT_STYLE_LONG,
                                           UDISPCTX_CAPITALIZATION_NONE, status);
  if (U_FAILURE(status)) return {};
  const double gap = date - now;
  const double seconds = std::abs(gap);
  struct Step {
    double length;
    URelativeDateTimeUnit unit;
  };
  // The largest unit that fits into the gap at least once.
  static const Step steps[] = {{365 * 86400.0, UDAT_REL_UNIT_YEAR}, {30 * 86400.0, UDAT_REL_UNIT_MONTH},
                               {7 * 86400.0, UDAT_REL_UNIT_WEEK},   {86400.0, UDAT_REL_UNIT_DAY},
                               {3600.0, UDAT_REL_UNIT_HOUR},        {60.0, UDAT_REL_UNIT_MINUTE}};
  double count = std::trunc(seconds);
  URelativeDateTimeUnit unit = UDAT_REL_UNIT_SECOND;
  for (const Step& s : steps)
    if (seconds >= s.length) {
      count = std::trunc(seconds / s.length);
      unit = s.unit;
      break;
    }
  icu::UnicodeString out;
  formatter.format(gap < 0 ? -count : count, unit, out, status);
  return U_FAILURE(status) ? std::string() : utf8(out);
}

std::vector<std::string> shortWeekdaySymbols(const std::string& locale) {
  UErrorCode status = U_ZERO_ERROR;
  icu::DateFormatSymbols symbols(icuLocale(locale), status);
  std::vector<std::string> out;
  if (U_FAILURE(status)) return out;
  int32_t count = 0;
  const icu::UnicodeString* names = symbols.getShortWeekdays(count);
  // ICU counts from 1 (Sunday); slot 0 is empty.
  for (int32_t i = 1; i < count; ++i) out.push_back(utf8(names[i]));
  return out;
}

}  // namespace kestro::ui
