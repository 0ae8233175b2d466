#pragma once

// Localized strings and date formats. Keys are the English source texts; a string table maps
// them per language. Placeholders are printf-style ("%@", "%lld", "%d", "%1$@"), filled in order
// or by position with already formatted arguments.

#include <map>
#include <string>
#include <vector>

namespace kestro::ui {

class StringTable {
 public:
  // The process-wide table used by localized().
  static StringTable& shared();
  // Loads a JSON object {"key": "translation", ...} for `language` (e.g. "fr"). Returns false
  // and changes nothing when the file cannot be read or parsed.
  bool load(const std::string& language, const std::string& jsonPath);
  void set(const std::string& language, const std::string& key, const std::string& value);
  void setLanguage(const std::string& language) { language_ = language; }
  const std::string& language() const { return language_; }
  // The translation for the current language, else the key itself.
  std::string lookup(const std::string& key) const;

 private:
  std::string language_ = "en";
  std::map<std::string, std::map<std::string, std::string>> tables_;
};

// Fills the placeholders of `format` with `args`, in order or by their n$ position; "%%" is a
// percent sign. Missing arguments leave the placeholder out.
std::string formatString(const std::string& format, const std::vector<std::string>& args);
// Looks `key` up in the shared table, then fills its placeholders.
std::string localized(const std::string& key, const std::vector<std::string>& args = {});

// Dates are seconds since 2001-01-01 UTC, shown in local time for `locale` (e.g. "en_US",
// "fr_FR"; empty: the process locale).
std::string formatShortTime(double referenceSeconds, const std::string& locale = {});
// Wide weekday, day and abbreviated month in the locale's order ("Tuesday 15 Dec", "mardi 15
// déc.").
std::string formatWeekdayDayMonth(double referenceSeconds, const std::string& locale = {});
// `value` with `minFraction` to `maxFraction` fraction digits, in the number format of `locale`
// (empty: the string table's language), e.g. "1.25" or "1,25". Not finite: an empty string.
std::string formatNumber(double value, int minFraction, int maxFraction,
                         const std::string& locale = {});
// The time of day with seconds, in the locale's own pattern for hour, minute and second
// ("3:07:42 PM", "15:07:42"); empty `locale`: the string table's language.
std::string formatTimeWithSeconds(double referenceSeconds, const std::string& locale = {});
// Calendar days between two instants in local time (0 = same day, 1 = `b` is the next day).
int calendarDaysBetween(double a, double b);

// `date` relative to `now` in the locale's words, in the largest whole unit of the gap (seconds
// up to years), with wide units and named forms where the locale has them ("yesterday", "in 3
// hours", "hier", "now").
std::string formatRelativeDate(double date, double now, const std::string& locale = {});
// The locale's short weekday names, Sunday first ("Sun", "Mon", ... in English).
std::vector<std::string> shortWeekdaySymbols(const std::string& locale = {});

}  // namespace kestro::ui
