#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <functional>
#include <map>

#include "CorvaneTTS/Zonos2/Zonos2Text.h"
#include "Platform/Foundation/Text.h"

namespace corvane::zonos2 {

namespace {

const char* const kZonos2Ones[] = {"zero", "one", "two",   "three", "four",
                                   "five", "six", "seven", "eight", "nine"};
const char* const kZonos2Teens[] = {"ten",     "eleven",  "twelve",    "thirteen", "fourteen",
                                    "fifteen", "sixteen", "seventeen", "eighteen", "nineteen"};
const char* const kZonos2Tens[] = {"",      "",      "twenty",  "thirty", "forty",
                                   "fifty", "sixty", "seventy", "eighty", "ninety"};
const char* const kZonos2Months[] = {"january", "february", "march",     "april",
                                     "may",     "june",     "july",      "august",
                                     "september", "october", "november", "december"};

std::string zonos2Lower(std::string s) {
  for (auto& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

std::string zonos2Trim(const std::string& s) {
  const char* ws = " \t\n\r\f\v";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// A whole text as a 64-bit integer: optional sign, ASCII digits, no overflow.
std::optional<std::int64_t> zonos2Integer(const std::string& s) {
  std::size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  if (i == s.size()) return std::nullopt;
  std::int64_t v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    const int d = s[i] - '0';
    if (__builtin_mul_overflow(v, 10, &v) || __builtin_add_overflow(v, negative ? -d : d, &v))
      return std::nullopt;
  }
  return v;
}

bool zonos2ReadsAsOne(const std::string& s) {
  if (s.empty()) return false;
  char* end = nullptr;
  const double v = std::strtod(s.c_str(), &end);
  return end == s.c_str() + s.size() && v == 1.0;
}

std::string zonos2RemoveCommas(std::string s) {
  s.erase(std::remove(s.begin(), s.end(), ','), s.end());
  return s;
}

// The code points of a UTF-8 text, each as its bytes.
std::vector<std::string> zonos2Characters(const std::string& s) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    const std::size_t n = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    out.push_back(s.substr(i, std::min(n, s.size() - i)));
    i += n;
  }
  return out;
}

std::optional<int> zonos2DigitValue(const std::string& ch) {
  const auto v = kestro::numericValue(ch);
  if (!v || *v < 0 || *v > 9 || *v != static_cast<int>(*v)) return std::nullopt;
  return static_cast<int>(*v);
}

struct Zonos2Groups {
  const kestro::Regex& regex;
  const kestro::Regex::Match& match;
  const std::string& subject;
  std::optional<std::string> operator[](const char* name) const {
    const auto index = regex.groupIndex(name);
    if (!index || *index >= match.groups.size() || !match.groups[*index].matched)
      return std::nullopt;
    const auto& r = match.groups[*index].bytes;
    return subject.substr(r.begin, r.size());
  }
  std::string whole() const {
    const auto& r = match.groups[0].bytes;
    return subject.substr(r.begin, r.size());
  }
};

using Zonos2Replace = std::function<std::optional<std::string>(const Zonos2Groups&)>;

// All matches first, then replaced from the last to the first; nullopt keeps a match.
void zonos2Apply(std::string& text, const std::string& pattern, unsigned options,
                 const Zonos2Replace& replace) {
  auto regex = kestro::Regex::create(pattern, options);
  if (!regex) return;
  const std::string original = text;
  const auto matches = regex->allMatches(original);
  for (auto it = matches.rbegin(); it != matches.rend(); ++it) {
    const auto& range = it->groups[0].bytes;
    if (range.end > text.size() || range.begin > range.end) continue;
    const auto r = replace(Zonos2Groups{*regex, *it, original});
    if (r) text.replace(range.begin, range.size(), *r);
  }
}

const char* const kZonos2Number = "-?(?:\\d{1,3}(?:,\\d{3})+|\\d+)(?:\\.\\d+)?";

struct Zonos2Unit {
  const char* singular;
  const char* plural;
};

const std::map<std::string, Zonos2Unit>& zonos2Units() {
  static const std::map<std::string, Zonos2Unit> units = {
      {"kg", {"kilogram", "kilograms"}},
      {"g", {"gram", "grams"}},
      {"mg", {"milligram", "milligrams"}},
      {"km", {"kilometer", "kilometers"}},
      {"cm", {"centimeter", "centimeters"}},
      {"mm", {"millimeter", "millimeters"}},
      {"m", {"meter", "meters"}},
      {"mi", {"mile", "miles"}},
      {"mph", {"mile per hour", "miles per hour"}},
      {"lb", {"pound", "pounds"}},
      {"lbs", {"pound", "pounds"}},
      {"ft", {"foot", "feet"}},
      {"in", {"inch", "inches"}},
      {"l", {"liter", "liters"}},
      {"ml", {"milliliter", "milliliters"}},
      {"hz", {"hertz", "hertz"}},
      {"khz", {"kilohertz", "kilohertz"}},
      {"mhz", {"megahertz", "megahertz"}},
      {"ghz", {"gigahertz", "gigahertz"}},
      {"kbps", {"kilobit per second", "kilobits per second"}},
      {"mbps", {"megabit per second", "megabits per second"}},
      {"gbps", {"gigabit per second", "gigabits per second"}},
      {"\xC2\xB0" "c", {"degree celsius", "degrees celsius"}},
      {"\xC2\xB0" "f", {"degree fahrenheit", "degrees fahrenheit"}},
  };
  return units;
}

std::string zonos2LowerUnit(const std::string& unit) {
  // Only ASCII letters change case; "°C" keeps its degree sign.
  return zonos2Lower(unit);
}

}  // namespace

std::string cardinalWords(std::int64_t n) {
  if (n == INT64_MIN) return std::to_string(n);
  if (n < 0) return "negative " + cardinalWords(-n);
  if (n < 10) return kZonos2Ones[n];
  if (n < 20) return kZonos2Teens[n - 10];
  if (n < 100)
    return std::string(kZonos2Tens[n / 10]) + (n % 10 ? std::string(" ") + kZonos2Ones[n % 10] : "");
  if (n < 1000)
    return std::string(kZonos2Ones[n / 100]) + " hundred" +
           (n % 100 ? " " + cardinalWords(n % 100) : "");
  static const std::pair<std::int64_t, const char*> scales[] = {
      {1000000000000LL, "trillion"}, {1000000000LL, "billion"}, {1000000LL, "million"},
      {1000LL, "thousand"}};
  for (const auto& [value, word] : scales)
    if (n >= value)
      return cardinalWords(n / value) + " " + word +
             (n % value ? " " + cardinalWords(n % value) : "");
  return std::to_string(n);
}

std::string ordinalWords(std::int64_t n) {
  static const std::map<std::string, std::string> irregular = {
      {"zero", "zeroth"}, {"one", "first"},  {"two", "second"}, {"three", "third"},
      {"five", "fifth"},  {"eight", "eighth"}, {"nine", "ninth"}, {"twelve", "twelfth"}};
  const std::string words = cardinalWords(n);
  const auto cut = words.rfind(' ');
  const std::string head = cut == std::string::npos ? "" : words.substr(0, cut + 1);
  std::string last = cut == std::string::npos ? words : words.substr(cut + 1);
  if (const auto it = irregular.find(last); it != irregular.end())
    last = it->second;
  else if (last.ends_with("y"))
    last = last.substr(0, last.size() - 1) + "ieth";
  else
    last += "th";
  return head + last;
}

std::string yearWords(std::int64_t y) {
  if (y >= 1000 && y <= 1999)
    return cardinalWords(y / 100) + (y % 100 ? " " + cardinalWords(y % 100) : " hundred");
  if (y == 2000) return "two thousand";
  if (y >= 2001 && y <= 2009) return "two thousand " + cardinalWords(y - 2000);
  if (y >= 2010 && y <= 2099) return "twenty " + cardinalWords(y - 2000);
  return cardinalWords(y);
}

std::string digitWords(const std::string& text) {
  std::string out;
  for (const auto& ch : zonos2Characters(text))
    if (const auto d = zonos2DigitValue(ch)) {
      if (!out.empty()) out += ' ';
      out += kZonos2Ones[*d];
    }
  return out;
}

std::string numberTextWords(const std::string& text) {
  std::string s = zonos2RemoveCommas(text);
  std::string prefix;
  if (s.starts_with("-")) {
    prefix = "negative ";
    s = s.substr(1);
  }
  const auto dot = s.find('.');
  if (dot == std::string::npos) {
    if (s.size() > 1 && s[0] == '0') return prefix + digitWords(s);
    const auto v = zonos2Integer(s);
    if (v && *v != INT64_MAX) return prefix + cardinalWords(*v);
    return text;
  }
  const std::string whole = s.substr(0, dot);
  const auto v = zonos2Integer(whole);
  if (whole.empty() || !v) return text;
  return prefix + cardinalWords(*v) + " point " + digitWords(s.substr(dot + 1));
}

std::optional<std::string> dateWords(std::int64_t month, std::int64_t day,
                                     const std::optional<std::string>& year) {
  if (month < 1 || month > 12 || day < 1 || day > 31) return std::nullopt;
  std::string out = std::string(kZonos2Months[month - 1]) + " " + ordinalWords(day);
  if (year) {
    if (auto y = zonos2Integer(*year)) {
      if (*y < 50)
        *y += 2000;
      else if (*y <= 99)
        *y += 1900;
      out += " " + yearWords(*y);
    }
  }
  return out;
}

std::string normalizeText(const std::string& input, const std::string& language) {
  const std::string lang = zonos2Lower(language);
  if (lang != "en" && lang != "en_us" && lang != "en_gb") return input;
  if (zonos2Trim(input).empty()) return input;
  std::string text = input;
  const unsigned ci = kestro::Regex::kCaseInsensitive;
  const auto number = [](const std::optional<std::string>& s) {
    return s ? zonos2Integer(*s) : std::nullopt;
  };
  const auto numericDate = [&](const Zonos2Groups& g) -> std::optional<std::string> {
    const auto month = number(g["month"]), day = number(g["day"]);
    if (!month || !day) return std::nullopt;
    return dateWords(*month, *day, g["year"]);
  };

  // 1. ISO dates.
  zonos2Apply(text, "\\b(?<year>\\d{4})-(?<month>\\d{1,2})-(?<day>\\d{1,2})\\b", 0, numericDate);
  // 2. Dates with month names.
  zonos2Apply(
      text,
      "\\b(?<month>jan(?:uary)?|feb(?:ruary)?|mar(?:ch)?|apr(?:il)?|may|jun(?:e)?|jul(?:y)?|"
      "aug(?:ust)?|sept?(?:ember)?|oct(?:ober)?|nov(?:ember)?|dec(?:ember)?)\\.?\\s+(?<day>\\d{1,"
      "2})(?:st|nd|rd|th)?(?:,\\s*|\\s+)?(?<year>\\d{4})?\\b",
      ci, [&](const Zonos2Groups& g) -> std::optional<std::string> {
        static const std::map<std::string, std::string> spellings = {
            {"jan", "january"},     {"january", "january"},   {"feb", "february"},
            {"february", "february"}, {"mar", "march"},       {"march", "march"},
            {"apr", "april"},       {"april", "april"},       {"may", "may"},
            {"jun", "june"},        {"june", "june"},         {"jul", "july"},
            {"july", "july"},       {"aug", "august"},        {"august", "august"},
            {"sep", "september"},   {"sept", "september"},    {"september", "september"},
            {"oct", "october"},     {"october", "october"},   {"nov", "november"},
            {"november", "november"}, {"dec", "december"},    {"december", "december"}};
        const auto it = spellings.find(zonos2Lower(g["month"].value_or("")));
        const auto day = number(g["day"]);
        if (it == spellings.end() || !day || *day < 1 || *day > 31) return std::nullopt;
        std::string out = it->second + " " + ordinalWords(*day);
        if (const auto year = g["year"])
          if (const auto y = zonos2Integer(*year)) out += " " + yearWords(*y);
        return out;
      });
  // 3. Slash dates, month first.
  zonos2Apply(text, "\\b(?<month>\\d{1,2})/(?<day>\\d{1,2})/(?<year>\\d{2,4})\\b", 0, numericDate);
  // 4. Times.
  zonos2Apply(
      text,
      "(?<!\\w)(?<hour>[01]?\\d|2[0-3]):(?<minute>[0-5]\\d)(?::(?<second>[0-5]\\d))?\\s*(?<suffix>"
      "[aApP]\\.?\\s?[mM]\\.?)?\\b",
      0, [&](const Zonos2Groups& g) -> std::optional<std::string> {
        const auto hour = number(g["hour"]), minute = number(g["minute"]);
        if (!hour || !minute) return std::nullopt;
        const auto suffix = g["suffix"];
        std::vector<std::string> words;
        std::int64_t h = *hour;
        if (suffix) {
          h %= 12;
          if (h == 0) h = 12;
        }
        words.push_back(cardinalWords(h));
        if (*minute != 0)
          words.push_back((*minute < 10 ? "oh " : "") + cardinalWords(*minute));
        if (const auto second = number(g["second"]); second && *second != 0) {
          words.push_back("and");
          words.push_back(cardinalWords(*second));
          words.push_back("seconds");
        }
        if (suffix) {
          words.push_back(zonos2Lower(*suffix).starts_with("a") ? "a" : "p");
          words.push_back("m");
        }
        std::string out;
        for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
        return out;
      });
  // 5. Phone numbers.
  zonos2Apply(text,
              "(?<!\\w)(?:\\+?1[-.\\s]?)?(?:(?:\\(?\\d{3}\\)?[-.\\s]?)?\\d{3}[-.\\s]?\\d{4})(?!\\w)",
              0, [&](const Zonos2Groups& g) -> std::optional<std::string> {
                std::vector<std::string> digits;
                for (const auto& ch : zonos2Characters(g.whole()))
                  if (kestro::numericValue(ch)) digits.push_back(ch);
                if (digits.size() == 11 && digits[0] == "1") digits.erase(digits.begin());
                std::string joined;
                for (const auto& d : digits) joined += d;
                return digitWords(joined);
              });
  // 6. Money. The quantity word must end at a word boundary, so "$5 more" keeps its "more".
  zonos2Apply(
      text,
      std::string("(?<!\\w)(?<symbol>[$\xE2\x82\xAC\xC2\xA3])\\s*(?<amount>") + kZonos2Number +
          ")(?:\\s*(?<quantity>thousand|million|billion|trillion|bn|BN|k|K|m|M|b|B)\\b)?",
      0, [&](const Zonos2Groups& g) -> std::optional<std::string> {
        const std::string symbol = g["symbol"].value_or("");
        const char* main1 = "dollar";
        const char* mainN = "dollars";
        const char* sub1 = "cent";
        const char* subN = "cents";
        if (symbol == "\xE2\x82\xAC") {
          main1 = "euro";
          mainN = "euros";
        } else if (symbol == "\xC2\xA3") {
          main1 = "pound";
          mainN = "pounds";
          sub1 = "penny";
          subN = "pence";
        }
        const std::string amount = zonos2RemoveCommas(g["amount"].value_or(""));
        if (const auto quantity = g["quantity"]) {
          static const std::map<std::string, std::string> words = {
              {"k", "thousand"},        {"m", "million"},       {"b", "billion"},
              {"bn", "billion"},        {"thousand", "thousand"}, {"million", "million"},
              {"billion", "billion"},   {"trillion", "trillion"}};
          const auto it = words.find(zonos2Lower(*quantity));
          if (it == words.end()) return std::nullopt;
          return numberTextWords(amount) + " " + it->second + " " +
                 (zonos2ReadsAsOne(amount) ? main1 : mainN);
        }
        const auto dot = amount.find('.');
        const auto main = zonos2Integer(amount.substr(0, dot));
        if (!main) return std::nullopt;
        std::int64_t sub = 0;
        if (dot != std::string::npos) {
          const std::string fraction = amount.substr(dot + 1) + "00";
          sub = zonos2Integer(fraction.substr(0, 2)).value_or(0);
        }
        std::vector<std::string> parts;
        if (*main != 0) parts.push_back(cardinalWords(*main) + " " + (*main == 1 ? main1 : mainN));
        if (sub != 0) parts.push_back(cardinalWords(sub) + " " + (sub == 1 ? sub1 : subN));
        if (parts.empty()) return std::string("zero ") + mainN;
        std::string out;
        for (const auto& p : parts) out += (out.empty() ? "" : " and ") + p;
        return out;
      });
  // 7. Percentages.
  zonos2Apply(text, std::string("(?<!\\w)(?<number>") + kZonos2Number + ")\\s*%", 0,
              [&](const Zonos2Groups& g) -> std::optional<std::string> {
                return numberTextWords(g["number"].value_or("")) + " percent";
              });
  // 8. Measurements.
  zonos2Apply(text,
              std::string("(?<!\\w)(?<number>") + kZonos2Number +
                  ")\\s*(?<unit>kbps|mbps|gbps|mph|lbs|khz|mhz|ghz|kg|mg|km|cm|mm|mi|lb|ft|in|ml|"
                  "hz|\xC2\xB0" "c|\xC2\xB0" "f|g|m|l)\\b",
              ci, [&](const Zonos2Groups& g) -> std::optional<std::string> {
                const auto it = zonos2Units().find(zonos2LowerUnit(g["unit"].value_or("")));
                if (it == zonos2Units().end()) return std::nullopt;
                const std::string n = g["number"].value_or("");
                return numberTextWords(n) + " " +
                       (zonos2ReadsAsOne(zonos2RemoveCommas(n)) ? it->second.singular
                                                                 : it->second.plural);
              });
  // 9. Fractions.
  zonos2Apply(text, "(?<!\\w)(?<numerator>\\d+)/(?<denominator>\\d+)(?!\\w)", 0,
              [&](const Zonos2Groups& g) -> std::optional<std::string> {
                const auto n = number(g["numerator"]), d = number(g["denominator"]);
                if (!n || !d) return std::nullopt;
                std::string word;
                if (*d == 4)
                  word = *n == 1 ? "quarter" : "quarters";
                else if (*d == 2)
                  word = *n == 1 ? "half" : "halves";
                else
                  word = ordinalWords(*d) + (*n != 1 ? "s" : "");
                return cardinalWords(*n) + " " + word;
              });
  // 10. Ordinals.
  zonos2Apply(text, "(?<!\\w)(?<number>-?\\d{1,3}(?:,\\d{3})+|-?\\d+)(?:st|nd|rd|th)\\b", 0,
              [&](const Zonos2Groups& g) -> std::optional<std::string> {
                const auto n = zonos2Integer(zonos2RemoveCommas(g["number"].value_or("")));
                if (!n) return std::nullopt;
                return ordinalWords(*n);
              });
  // 11. Decimals, 12. whole numbers.
  zonos2Apply(text, "(?<![\\w.])(?<number>-?(?:\\d{1,3}(?:,\\d{3})+|\\d+)\\.\\d+)(?![\\w.])", 0,
              [&](const Zonos2Groups& g) -> std::optional<std::string> {
                return numberTextWords(g["number"].value_or(""));
              });
  zonos2Apply(text, "(?<![\\w.])(?<number>-?(?:\\d{1,3}(?:,\\d{3})+|\\d+))(?![\\w.])", 0,
              [&](const Zonos2Groups& g) -> std::optional<std::string> {
                return numberTextWords(g["number"].value_or(""));
              });
  // 13. Acronyms.
  zonos2Apply(text, "\\b[A-Z]{2,}\\b", 0, [&](const Zonos2Groups& g) -> std::optional<std::string> {
    std::string out;
    for (const char ch : zonos2Lower(g.whole())) {
      if (!out.empty()) out += ' ';
      out += ch;
    }
    return out;
  });
  // 14, 15.
  zonos2Apply(text, "&", 0, [](const Zonos2Groups&) { return std::optional<std::string>(" and "); });
  zonos2Apply(text, "@", 0, [](const Zonos2Groups&) { return std::optional<std::string>(" at "); });
  // 16, 17.
  zonos2Apply(text, "\\s+(?<punct>[.!?,;:])", 0,
              [](const Zonos2Groups& g) -> std::optional<std::string> { return g["punct"]; });
  zonos2Apply(text, "\\s+", 0, [](const Zonos2Groups&) { return std::optional<std::string>(" "); });
  return zonos2Trim(text);
}

}  // namespace corvane::zonos2
