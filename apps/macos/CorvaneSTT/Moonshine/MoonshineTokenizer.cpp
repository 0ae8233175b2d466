#include "CorvaneSTT/Moonshine/MoonshineTokenizer.h"

#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <system_error>

#include "CorvaneCore/Tokenizers/Utf8.h"
#include "CorvaneSTT/Registry/STTGeneration.h"

namespace corvane {

namespace fs = std::filesystem;

namespace {

std::optional<uint8_t> bytePiece(const std::string& token) {
  if (token.size() != 6 || token.compare(0, 3, "<0x") != 0 || token[5] != '>') return std::nullopt;
  const auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  const int hi = digit(token[3]), lo = digit(token[4]);
  if (hi < 0 || lo < 0) return std::nullopt;
  return static_cast<uint8_t>(hi * 16 + lo);
}

// The valid UTF-8 sequences of `bytes`, every byte that starts none dropped.
std::string validText(const std::string& bytes) {
  std::string out;
  size_t i = 0;
  while (i < bytes.size()) {
    size_t taken = 0;
    for (size_t n = 1; n <= 4 && i + n <= bytes.size(); ++n)
      if (utf8::isValid(std::string_view(bytes).substr(i, n))) {
        taken = n;
        break;
      }
    if (taken) out.append(bytes, i, taken);
    i += taken ? taken : 1;
  }
  return out;
}

void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

std::string trimmedPiece(const std::string& text) {
  const char* space = " \t\n\r\v\f";
  const size_t b = text.find_first_not_of(space);
  if (b == std::string::npos) return "";
  return text.substr(b, text.find_last_not_of(space) - b + 1);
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

MoonshineTokenizer::MoonshineTokenizer(const fs::path& modelDir)
    : MoonshineTokenizer(readDocument(modelDir)) {}

MoonshineTokenizer::MoonshineTokenizer(const nlohmann::json& document) {
  static const nlohmann::json empty = nlohmann::json::object();
  const nlohmann::json& top = document.is_object() ? document : empty;
  const auto model = top.find("model");
  const nlohmann::json* vocab = nullptr;
  if (model != top.end() && model->is_object())
    if (auto v = model->find("vocab"); v != model->end()) vocab = &*v;
  bool usable = vocab && vocab->is_object() && !vocab->empty();
  if (usable)
    for (const auto& [token, id] : vocab->items()) usable = usable && id.is_number_integer();
  if (!usable)
    throw STTError::modelNotInitialized(
        "Moonshine tokenizer.json does not contain a BPE vocabulary.");
  // Keys come in sorted order: the last piece of a shared id stays.
  for (const auto& [token, id] : vocab->items()) idToToken[id.get<int64_t>()] = token;
  if (auto added = top.find("added_tokens"); added != top.end() && added->is_array()) {
    bool objects = true;
    for (const auto& entry : *added) objects = objects && entry.is_object();
    if (objects)
      for (const auto& entry : *added) {
        const auto id = entry.find("id"), special = entry.find("special");
        if (id == entry.end() || special == entry.end() || !id->is_number_integer() ||
            !special->is_boolean())
          continue;
        if (special->get<bool>()) specialTokenIds.insert(id->get<int64_t>());
      }
  }
}

std::string MoonshineTokenizer::decode(const std::vector<int64_t>& ids) const {
  std::string text, pending;
  for (int64_t id : ids) {
    if (specialTokenIds.count(id)) continue;
    const auto found = idToToken.find(id);
    if (found == idToToken.end()) continue;
    if (const auto byte = bytePiece(found->second)) {
      pending.push_back(static_cast<char>(*byte));
      continue;
    }
    text += validText(pending);
    pending.clear();
    text += found->second;
  }
  text += validText(pending);
  replaceAll(text, "\u2581", " ");
  return trimmedPiece(text);
}

}  // namespace corvane
