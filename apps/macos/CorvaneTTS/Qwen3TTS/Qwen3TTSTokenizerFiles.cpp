#include "CorvaneTTS/Qwen3TTS/Qwen3TTSTokenizerFiles.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <nlohmann/json.hpp>

#include "Platform/Foundation/Files.h"

namespace corvane {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::string qwen3ttsFileText(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("Cannot read " + file.string());
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Lines at U+000A to U+000D, U+0085, U+2028 and U+2029; CR LF leaves an empty piece between.
std::vector<std::string> qwen3ttsMergeLines(const std::string& text) {
  std::vector<std::string> pieces;
  std::string current;
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    std::size_t width = 0;
    if (c >= 0x0A && c <= 0x0D)
      width = 1;
    else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85)
      width = 2;
    else if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
             (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
              static_cast<unsigned char>(text[i + 2]) == 0xA9))
      width = 3;
    if (width) {
      pieces.push_back(std::move(current));
      current.clear();
      i += width;
    } else {
      current.push_back(text[i++]);
    }
  }
  pieces.push_back(std::move(current));
  std::vector<std::string> kept;
  for (auto& p : pieces)
    if (!p.empty() && p.front() != '#') kept.push_back(std::move(p));
  return kept;
}

json qwen3ttsAddedTokens(const fs::path& file) {
  json list = json::array();
  json config;
  try {
    config = json::parse(qwen3ttsFileText(file));
  } catch (const std::exception&) {
    return list;
  }
  if (!config.is_object() || config.empty()) return list;
  const auto it = config.find("added_tokens_decoder");
  if (it == config.end() || !it->is_object()) return list;
  for (const auto& [key, value] : it->items())
    if (!value.is_object()) return json::array();
  std::vector<std::pair<long long, json>> tokens;
  for (const auto& [key, value] : it->items()) {
    errno = 0;
    char* end = nullptr;
    const long long id = std::strtoll(key.c_str(), &end, 10);
    if (key.empty() || *end != '\0' || errno == ERANGE) continue;
    // Token ids are non-negative 32-bit numbers; anything else would wrap.
    if (id < 0 || id > std::numeric_limits<int>::max()) continue;
    const auto content = value.find("content");
    if (content == value.end() || !content->is_string()) continue;
    const auto flag = [&](const char* name, bool fallback) {
      const auto f = value.find(name);
      return f != value.end() && f->is_boolean() ? f->get<bool>() : fallback;
    };
    json token = json::object();
    token["id"] = id;
    token["content"] = *content;
    token["single_word"] = flag("single_word", false);
    token["lstrip"] = flag("lstrip", false);
    token["rstrip"] = flag("rstrip", false);
    token["normalized"] = flag("normalized", false);
    token["special"] = flag("special", true);
    tokens.emplace_back(id, std::move(token));
  }
  std::stable_sort(tokens.begin(), tokens.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [id, token] : tokens) list.push_back(std::move(token));
  return list;
}

}  // namespace

std::string tokenizerJSONDocument(const fs::path& vocabFile, const fs::path& mergesFile,
                                  const fs::path& tokenizerConfig) {
  const json vocab = json::parse(qwen3ttsFileText(vocabFile));
  if (!vocab.is_object())
    throw std::runtime_error(vocabFile.string() + " is not an object of token ids");
  for (const auto& [token, id] : vocab.items())
    if (!id.is_number_integer() || id.get<long long>() < 0 ||
        id.get<long long>() > std::numeric_limits<int>::max())
      throw std::runtime_error(vocabFile.string() + ": the entry \"" + token + "\" is " +
                               id.dump() + ", not a token id");
  json merges = json::array();
  for (auto& line : qwen3ttsMergeLines(qwen3ttsFileText(mergesFile))) merges.push_back(std::move(line));

  json split = json::object();
  split["type"] = "Split";
  split["pattern"] = {{"Regex",
                       "(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\\r\\n\\p{L}\\p{N}]?\\p{L}+|\\p{N}{1,3}| "
                       "?[^\\s\\p{L}\\p{N}]+[\\r\\n]*|\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+"}};
  split["behavior"] = "Isolated";
  split["invert"] = false;
  json byteLevel = json::object();
  byteLevel["type"] = "ByteLevel";
  byteLevel["add_prefix_space"] = false;
  byteLevel["trim_offsets"] = true;
  byteLevel["use_regex"] = false;
  json decoder = json::object();
  decoder["type"] = "ByteLevel";
  decoder["add_prefix_space"] = true;
  decoder["trim_offsets"] = true;
  decoder["use_regex"] = true;
  json model = json::object();
  model["type"] = "BPE";
  model["dropout"] = nullptr;
  model["unk_token"] = nullptr;
  model["continuing_subword_prefix"] = "";
  model["end_of_word_suffix"] = "";
  model["fuse_unk"] = false;
  model["byte_fallback"] = false;
  model["ignore_merges"] = false;
  model["vocab"] = vocab;
  model["merges"] = std::move(merges);

  json doc = json::object();
  doc["version"] = "1.0";
  doc["truncation"] = nullptr;
  doc["padding"] = nullptr;
  doc["added_tokens"] = qwen3ttsAddedTokens(tokenizerConfig);
  doc["normalizer"] = nullptr;
  doc["pre_tokenizer"] = {{"type", "Sequence"}, {"pretokenizers", json::array({split, byteLevel})}};
  doc["post_processor"] = nullptr;
  doc["decoder"] = std::move(decoder);
  doc["model"] = std::move(model);
  return doc.dump();
}

void generateTokenizerJSON(const fs::path& vocab, const fs::path& merges,
                           const fs::path& tokenizerConfig, const fs::path& output) {
  kestro::writeFileAtomically(output, tokenizerJSONDocument(vocab, merges, tokenizerConfig));
}

}  // namespace corvane
