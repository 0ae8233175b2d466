#include "CorvaneSTT/GraniteSpeech5CTC/GraniteSpeech5CTCTokenizer.h"

#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <system_error>

#include "CorvaneCore/Tokenizers/Utf8.h"
#include "CorvaneSTT/Registry/STTGeneration.h"

namespace corvane {

namespace fs = std::filesystem;

namespace {

const char* const kIncomplete =
    "Granite tokenizer must contain a complete contiguous BPE vocabulary";

// "<0x" + hexadecimal digits naming a byte + ">".
std::optional<uint8_t> bytePiece(const std::string& piece) {
  if (piece.size() < 5 || piece.compare(0, 3, "<0x") != 0 || piece.back() != '>')
    return std::nullopt;
  unsigned value = 0;
  for (size_t i = 3; i + 1 < piece.size(); ++i) {
    const char c = piece[i];
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    if (digit < 0) return std::nullopt;
    value = value * 16 + static_cast<unsigned>(digit);
    if (value > 255) return std::nullopt;
  }
  return static_cast<uint8_t>(value);
}

bool isSpaceOrNewline(char32_t c) {
  return utf8::isHorizontalWhitespace(c) || (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 ||
         c == 0x2029;
}

std::string trimmed(const std::string& text) {
  const std::vector<char32_t> scalars = utf8::decode(text);
  size_t begin = 0, end = scalars.size();
  while (begin < end && isSpaceOrNewline(scalars[begin])) ++begin;
  while (end > begin && isSpaceOrNewline(scalars[end - 1])) --end;
  return utf8::encode(scalars.data() + begin, scalars.data() + end);
}

nlohmann::json readDocument(const fs::path& folder) {
  const fs::path file = folder / "tokenizer.json";
  std::ifstream in(file, std::ios::binary);
  if (!in)
    throw fs::filesystem_error("Cannot read", file,
                               std::make_error_code(std::errc::no_such_file_or_directory));
  return nlohmann::json::parse(in);
}

}  // namespace

GraniteSpeech5CTCTokenizer::GraniteSpeech5CTCTokenizer(const fs::path& directory, int64_t vocabSize)
    : GraniteSpeech5CTCTokenizer(readDocument(directory), vocabSize) {}

GraniteSpeech5CTCTokenizer::GraniteSpeech5CTCTokenizer(const nlohmann::json& document,
                                                       int64_t vocabSize) {
  const auto refuse = [] { throw STTError::invalidInput(kIncomplete); };
  if (!document.is_object()) refuse();
  const auto model = document.find("model");
  if (model == document.end() || !model->is_object()) refuse();
  const auto vocab = model->find("vocab");
  if (vocab == model->end() || !vocab->is_object()) refuse();
  // The size check comes first, so the table below is never larger than the document.
  if (vocabSize < 1 || static_cast<int64_t>(vocab->size()) != vocabSize) refuse();
  vocabulary.assign(static_cast<size_t>(vocabSize), std::string());
  std::vector<bool> seen(static_cast<size_t>(vocabSize), false);
  for (const auto& [piece, id] : vocab->items()) {
    if (!id.is_number_integer()) refuse();
    const int64_t n =
        id.is_number_unsigned() && id.get<uint64_t>() > INT64_MAX ? -1 : id.get<int64_t>();
    if (n < 0 || n >= vocabSize || seen[static_cast<size_t>(n)]) refuse();
    seen[static_cast<size_t>(n)] = true;
    vocabulary[static_cast<size_t>(n)] = piece;
  }
  const auto added = document.find("added_tokens");
  if (added == document.end() || !added->is_array()) return;
  for (const auto& entry : *added)
    if (!entry.is_object()) return;
  for (const auto& entry : *added) {
    const auto isSpecial = entry.find("special");
    const auto id = entry.find("id");
    if (isSpecial == entry.end() || id == entry.end() || !isSpecial->is_boolean() ||
        !id->is_number_integer())
      continue;
    if (isSpecial->get<bool>() && !(id->is_number_unsigned() && id->get<uint64_t>() > INT64_MAX))
      special.insert(id->get<int64_t>());
  }
}

std::string GraniteSpeech5CTCTokenizer::decode(const std::vector<int64_t>& ids) const {
  std::string out, pending;
  const auto flush = [&] {
    out += utf8::repaired(pending);
    pending.clear();
  };
  for (int64_t id : ids) {
    if (special.count(id)) continue;
    const bool known = id >= 0 && id < static_cast<int64_t>(vocabulary.size());
    const std::string& piece = known ? vocabulary[static_cast<size_t>(id)] : std::string();
    if (const auto byte = bytePiece(piece)) {
      pending.push_back(static_cast<char>(*byte));
      continue;
    }
    flush();
    const std::string mark = "\u2581";
    for (size_t at = 0; at < piece.size();) {
      if (piece.compare(at, mark.size(), mark) == 0) {
        out.push_back(' ');
        at += mark.size();
      } else {
        out.push_back(piece[at++]);
      }
    }
  }
  flush();
  return trimmed(out);
}

}  // namespace corvane
