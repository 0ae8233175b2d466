#include "CorvaneSTT/SenseVoice/SenseVoiceTokenizer.h"

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "CorvaneCore/Configuration/Decoding.h"
#include "CorvaneCore/Tokenizers/Utf8.h"

namespace corvane {

namespace fs = std::filesystem;

namespace {

std::string readFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in)
    throw fs::filesystem_error("Cannot read", file, std::make_error_code(std::errc::io_error));
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

void replaceEvery(std::string& s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

// Horizontal whitespace (spaces, tabs, other space separators) off both ends; line breaks stay.
std::string trimmedHorizontally(const std::string& text) {
  const std::vector<char32_t> scalars = utf8::decode(text);
  size_t b = 0, e = scalars.size();
  while (b < e && utf8::isHorizontalWhitespace(scalars[b])) ++b;
  while (e > b && utf8::isHorizontalWhitespace(scalars[e - 1])) --e;
  return utf8::encode(scalars.data() + b, scalars.data() + e);
}

}  // namespace

std::string senseVoiceDecimalText(const std::vector<int32_t>& ids) {
  std::string text;
  for (size_t i = 0; i < ids.size(); ++i) text += (i ? " " : "") + std::to_string(ids[i]);
  return text;
}

std::vector<std::string> SenseVoiceTokenizer::parseTokenList(std::string_view json) {
  const nlohmann::json parsed = nlohmann::json::parse(json.begin(), json.end());
  std::vector<std::string> pieces;
  decoding::decode(parsed, "", pieces);
  return pieces;
}

SenseVoiceTokenizer SenseVoiceTokenizer::load(const fs::path& folder) {
  std::vector<fs::path> models;
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.path().extension() == ".model") models.push_back(entry.path());
  std::sort(models.begin(), models.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename() < b.filename(); });
  SenseVoiceTokenizer t;
  if (fs::exists(folder / "tokenizer.json"))
    t.tokenizer = SentencePieceTokenizer::fromTokenizerJSONURL(folder / "tokenizer.json");
  else if (!models.empty())
    t.tokenizer = SentencePieceTokenizer::fromSentencePieceModelURL(models.front());
  if (fs::exists(folder / "tokens.json"))
    t.tokenList = parseTokenList(readFile(folder / "tokens.json"));
  return t;
}

std::string SenseVoiceTokenizer::decode(const std::vector<int32_t>& ids) const {
  if (tokenizer) {
    const std::vector<int> wide(ids.begin(), ids.end());
    return tokenizer->decode(wide);
  }
  if (tokenList) {
    std::string text;
    for (int32_t id : ids)
      if (id >= 0 && static_cast<size_t>(id) < tokenList->size()) text += (*tokenList)[id];
    replaceEvery(text, "\u2581", " ");
    return trimmedHorizontally(text);
  }
  return senseVoiceDecimalText(ids);
}

}  // namespace corvane
