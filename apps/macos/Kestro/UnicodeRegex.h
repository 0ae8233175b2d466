#pragma once

// Regular expressions with Unicode semantics (ICU), on UTF-8 text: "\s" is any Unicode white
// space, "\d" any Unicode decimal digit, the dot stops at line breaks, and "^" and "$" anchor at
// the ends of the examined text. Offsets are byte offsets into the UTF-8 text.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestro {

class UnicodeRegex {
 public:
  struct Group {
    bool matched = false;
    std::size_t begin = 0, end = 0;  // byte offsets
    std::string text;
  };
  struct Match {
    std::size_t begin = 0, end = 0;
    std::vector<Group> groups;  // groups[0] is the whole match
  };

  // The pattern must compile; a bad pattern is a programming error and aborts.
  explicit UnicodeRegex(std::string_view pattern);
  ~UnicodeRegex();
  UnicodeRegex(const UnicodeRegex&) = delete;
  UnicodeRegex& operator=(const UnicodeRegex&) = delete;

  std::optional<Match> firstMatch(std::string_view text) const;
  // Matches the whole text or nothing.
  std::optional<Match> wholeMatch(std::string_view text) const;
  std::vector<Match> allMatches(std::string_view text) const;
  // Replaces every match; "$1" in the template names group 1.
  std::string replaceAll(std::string_view text, std::string_view replacement) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestro
