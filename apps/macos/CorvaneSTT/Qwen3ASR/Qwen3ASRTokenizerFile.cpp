#include "CorvaneSTT/Qwen3ASR/Qwen3ASRTokenizerFile.h"

#include <algorithm>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "CorvaneCore/Tokenizers/Utf8.h"
#include "CorvaneSTT/Registry/STTGeneration.h"
#include "Platform/Foundation/Files.h"

namespace corvane {

namespace fs = std::filesystem;

namespace {

std::string readText(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in)
    throw fs::filesystem_error("cannot read file", file, std::make_error_code(std::errc::io_error));
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad())
    throw fs::filesystem_error("cannot read file", file, std::make_error_code(std::errc::io_error));
  return s.str();
}

[[noreturn]] void badFile(const fs::path& file, const std::string& why) {
  throw STTError::invalidInput(file.filename().string() + " " + why + ": " + file.string());
}

// The text as the inside of a JSON string: backslashes and quotes escaped, and control
// characters as \u00XX, which JSON does not allow raw.
std::string jsonQuoted(const std::string& s) {
  static const char* const hex = "0123456789abcdef";
  std::string out;
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20) {
      out += "\\u00";
      out += hex[u >> 4];
      out += hex[u & 15];
      continue;
    }
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

void ensureTokenizerJSON(const fs::path& folder) {
  const fs::path target = folder / "tokenizer.json";
  const fs::path vocabFile = folder / "vocab.json";
  const fs::path mergesFile = folder / "merges.txt";
  if (fs::exists(target) || !fs::exists(vocabFile) || !fs::exists(mergesFile)) return;

  // Everything is read and checked before the one write, so a bad source leaves no file behind
  // for later loads to trust.
  const std::string vocab = readText(vocabFile);
  if (!utf8::isValid(vocab)) badFile(vocabFile, "is not UTF-8");
  const auto parsed = nlohmann::json::parse(vocab, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object())
    badFile(vocabFile, "is not a JSON object of token texts to ids");
  for (const auto& [name, id] : parsed.items())
    if (!id.is_number_integer())
      badFile(vocabFile, "maps \"" + name + "\" to something other than an id");

  const std::string mergesText = readText(mergesFile);
  if (!utf8::isValid(mergesText)) badFile(mergesFile, "is not UTF-8");
  std::string merges;
  std::istringstream lines(mergesText);
  for (std::string line; std::getline(lines, line, '\n');) {
    // A file written with CRLF line ends holds the same merges.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    if (!merges.empty()) merges += ",";
    merges += "\"" + jsonQuoted(line) + "\"";
  }

  std::string added = "[]";
  const fs::path configFile = folder / "tokenizer_config.json";
  if (fs::exists(configFile)) {
    const auto config = nlohmann::json::parse(readText(configFile), nullptr, false);
    if (config.is_discarded()) badFile(configFile, "is not JSON");
    if (config.is_object() && config.contains("added_tokens_decoder") &&
        config["added_tokens_decoder"].is_object()) {
      std::vector<std::pair<int64_t, nlohmann::ordered_json>> tokens;
      for (const auto& [key, value] : config["added_tokens_decoder"].items()) {
        if (!value.is_object() || key.empty()) continue;
        std::size_t used = 0;
        int64_t id = 0;
        try {
          id = std::stoll(key, &used);
        } catch (const std::exception&) {
          continue;
        }
        if (used != key.size()) continue;
        nlohmann::ordered_json token;
        token["id"] = id;
        const auto content = value.find("content");
        token["content"] =
            content != value.end() && content->is_string() ? content->get<std::string>() : "";
        for (const char* flag : {"single_word", "lstrip", "rstrip", "normalized", "special"}) {
          const auto f = value.find(flag);
          token[flag] = f != value.end() && f->is_boolean() ? f->get<bool>() : false;
        }
        tokens.emplace_back(id, std::move(token));
      }
      std::stable_sort(tokens.begin(), tokens.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      nlohmann::ordered_json list = nlohmann::ordered_json::array();
      for (auto& [id, token] : tokens) list.push_back(std::move(token));
      added = list.dump();
    }
  }

  const std::string regex = jsonQuoted(
      R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)");
  const std::vector<std::string> text = {
      "{",
      "  \"version\": \"1.0\",",
      "  \"truncation\": null,",
      "  \"padding\": null,",
      "  \"added_tokens\": " + added + ",",
      "  \"normalizer\": {\"type\": \"NFC\"},",
      "  \"pre_tokenizer\": {",
      "    \"type\": \"Sequence\",",
      "    \"pretokenizers\": [",
      "      {",
      "        \"type\": \"Split\",",
      "        \"pattern\": {\"Regex\": \"" + regex + "\"},",
      "        \"behavior\": \"Isolated\",",
      "        \"invert\": false",
      "      },",
      "      {",
      "        \"type\": \"ByteLevel\",",
      "        \"add_prefix_space\": false,",
      "        \"trim_offsets\": true,",
      "        \"use_regex\": false",
      "      }",
      "    ]",
      "  },",
      "  \"post_processor\": null,",
      "  \"decoder\": {",
      "    \"type\": \"ByteLevel\",",
      "    \"add_prefix_space\": true,",
      "    \"trim_offsets\": true,",
      "    \"use_regex\": true",
      "  },",
      "  \"model\": {",
      "    \"type\": \"BPE\",",
      "    \"dropout\": null,",
      "    \"unk_token\": null,",
      "    \"continuing_subword_prefix\": \"\",",
      "    \"end_of_word_suffix\": \"\",",
      "    \"fuse_unk\": false,",
      "    \"byte_fallback\": false,",
      "    \"vocab\": " + vocab + ",",
      "    \"merges\": [" + merges + "]",
      "  }",
      "}",
  };
  std::string file;
  for (std::size_t i = 0; i < text.size(); ++i) file += (i ? "\n" : "") + text[i];
  kestro::writeFileAtomically(target, file);
  std::cout << "Generated tokenizer.json at: " << target.string() << std::endl;
}

}  // namespace corvane
