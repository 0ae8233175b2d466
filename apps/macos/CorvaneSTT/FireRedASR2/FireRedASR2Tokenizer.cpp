#include "CorvaneSTT/FireRedASR2/FireRedASR2Tokenizer.h"

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "CorvaneCore/Tokenizers/Utf8.h"

namespace corvane {

namespace fs = std::filesystem;

namespace {

bool isLineBreak(char32_t c) {
  return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

void replaceEvery(std::string& s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

std::string trimmed(const std::string& text) {
  const char* space = " \t\n\r\v\f";
  const size_t b = text.find_first_not_of(space);
  if (b == std::string::npos) return "";
  return text.substr(b, text.find_last_not_of(space) - b + 1);
}

}  // namespace

FireRedASR2Tokenizer::FireRedASR2Tokenizer(std::vector<std::string> v) : vocabulary(std::move(v)) {}

FireRedASR2Tokenizer::FireRedASR2Tokenizer(const fs::path& folder) {
  const fs::path file = folder / "dict.txt";
  std::ifstream in(file, std::ios::binary);
  if (!in)
    throw fs::filesystem_error("Cannot read", file,
                               std::make_error_code(std::errc::no_such_file_or_directory));
  std::ostringstream text;
  text << in.rdbuf();
  try {
    vocabulary = parseDictionary(text.str());
  } catch (const std::invalid_argument& e) {
    throw std::invalid_argument(file.string() + ": " + e.what());
  }
}

std::vector<std::string> FireRedASR2Tokenizer::parseDictionary(std::string_view text) {
  if (!utf8::isValid(text)) throw std::invalid_argument("dict.txt is not valid UTF-8");
  const std::vector<char32_t> scalars = utf8::decode(text);
  std::vector<std::string> out;
  size_t begin = 0;
  const auto line = [&](size_t end) {
    if (end == begin) return;
    // The first field: cut at spaces only, so a tab stays part of the token.
    size_t a = begin;
    while (a < end && scalars[a] == U' ') ++a;
    if (a == end) {
      out.emplace_back(" ");
      return;
    }
    size_t b = a;
    while (b < end && scalars[b] != U' ') ++b;
    std::string field = utf8::encode(scalars.data() + a, scalars.data() + b);
    out.push_back(field == "<space>" ? " " : std::move(field));
  };
  for (size_t i = 0; i < scalars.size(); ++i) {
    if (!isLineBreak(scalars[i])) continue;
    line(i);
    begin = i + 1;
  }
  line(scalars.size());
  return out;
}

std::string FireRedASR2Tokenizer::decode(const std::vector<int64_t>& ids) const {
  std::string text;
  for (int64_t id : ids)
    if (id >= 0 && id < static_cast<int64_t>(vocabulary.size()))
      text += vocabulary[static_cast<size_t>(id)];
  replaceEvery(text, "\u2581", " ");
  replaceEvery(text, "<blank>", "");
  replaceEvery(text, "<sil>", "");
  text = trimmed(text);
  std::string lowered;
  icu::UnicodeString::fromUTF8(text).toLower(icu::Locale::getRoot()).toUTF8String(lowered);
  return lowered;
}

}  // namespace corvane
