// A folder's text tokenizer completed from the older two-file form: "tokenizer.json" built from
// "vocab.json", "merges.txt" and the added tokens of "tokenizer_config.json", and a minimal
// "tokenizer_config.json" where there is none. Both are written atomically, so an interrupted
// load never leaves a truncated file that later loads would take as presentFile.

#include <algorithm>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>

#include "CorvaneTTS/Chatterbox/ChatterboxModel.h"
#include "Platform/Foundation/Files.h"

namespace corvane {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* kSplitPattern =
    R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)";

std::string readWhole(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw fs::filesystem_error("Cannot read", file, std::make_error_code(std::errc::no_such_file_or_directory));
  std::stringstream s;
  s << in.rdbuf();
  if (in.bad()) throw fs::filesystem_error("Cannot read", file, std::make_error_code(std::errc::io_error));
  return s.str();
}

bool presentFile(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// Length of the UTF-8 sequence at i, or 0 when it is malformed.
size_t utf8Length(const std::string& s, size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k)
    if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return 0;
  return n;
}

std::vector<std::string> mergeLines(const std::string& text, const fs::path& file) {
  std::vector<std::string> lines;
  std::string piece;
  auto finish = [&] {
    if (!piece.empty() && piece[0] != '#') lines.push_back(piece);
    piece.clear();
  };
  for (size_t i = 0; i < text.size();) {
    const size_t n = utf8Length(text, i);
    if (n == 0)
      throw std::runtime_error("The merges file " + file.string() + " is not valid UTF-8");
    const std::string_view ch(text.data() + i, n);
    const bool newline = (n == 1 && ch[0] >= 0x0A && ch[0] <= 0x0D) || ch == "\xC2\x85" ||
                         ch == "\xE2\x80\xA8" || ch == "\xE2\x80\xA9";
    if (newline)
      finish();
    else
      piece.append(ch);
    i += n;
  }
  finish();
  return lines;
}

// Digits with an optional leading sign and nothing else.
std::optional<long long> decimalKey(const std::string& key) {
  size_t at = (!key.empty() && (key[0] == '+' || key[0] == '-')) ? 1 : 0;
  if (at >= key.size() || key.find_first_not_of("0123456789", at) != std::string::npos) return std::nullopt;
  try {
    return std::stoll(key);
  } catch (const std::out_of_range&) {
    return std::nullopt;
  }
}

json addedTokens(const fs::path& configFile) {
  json list = json::array();
  std::string text;
  try {
    if (!presentFile(configFile)) return list;
    text = readWhole(configFile);
  } catch (const std::exception&) {
    return list;
  }
  const json config = json::parse(text, nullptr, false);
  if (config.is_discarded() || !config.is_object()) return list;
  const auto decoder = config.find("added_tokens_decoder");
  if (decoder == config.end() || !decoder->is_object()) return list;
  for (const auto& member : decoder->items())
    if (!member.value().is_object()) return list;
  std::vector<std::pair<long long, json>> entries;
  for (const auto& member : decoder->items()) {
    const std::string& key = member.key();
    const json& value = member.value();
    const auto id = decimalKey(key);
    const auto content = value.find("content");
    if (!id || content == value.end() || !content->is_string()) continue;
    auto flag = [&](const char* name, bool otherwise) {
      const auto it = value.find(name);
      return it != value.end() && it->is_boolean() ? it->get<bool>() : otherwise;
    };
    entries.emplace_back(*id, json{{"id", *id},
                                   {"content", *content},
                                   {"single_word", flag("single_word", false)},
                                   {"lstrip", flag("lstrip", false)},
                                   {"rstrip", flag("rstrip", false)},
                                   {"normalized", flag("normalized", false)},
                                   {"special", flag("special", true)}});
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [id, entry] : entries) list.push_back(std::move(entry));
  return list;
}

}  // namespace

void ChatterboxModel::synthesizeTokenizerJSON(const fs::path& vocabURL, const fs::path& mergesURL,
                                              const fs::path& tokenizerConfigURL, const fs::path& outputURL) {
  const json parsed = json::parse(readWhole(vocabURL));
  json vocab = json::object();
  if (parsed.is_object() &&
      std::all_of(parsed.begin(), parsed.end(), [](const json& v) { return v.is_number_integer(); }))
    vocab = parsed;
  const auto merges = mergeLines(readWhole(mergesURL), mergesURL);
  const json byteLevelPre = {{"type", "ByteLevel"}, {"add_prefix_space", false}, {"trim_offsets", true}, {"use_regex", false}};
  json document = {
      {"version", "1.0"},
      {"truncation", nullptr},
      {"padding", nullptr},
      {"added_tokens", addedTokens(tokenizerConfigURL)},
      {"normalizer", nullptr},
      {"pre_tokenizer",
       {{"type", "Sequence"},
        {"pretokenizers", json::array({json{{"type", "Split"},
                                            {"pattern", {{"Regex", kSplitPattern}}},
                                            {"behavior", "Isolated"},
                                            {"invert", false}},
                                       byteLevelPre})}}},
      {"post_processor", nullptr},
      {"decoder", {{"type", "ByteLevel"}, {"add_prefix_space", true}, {"trim_offsets", true}, {"use_regex", true}}},
      {"model",
       {{"type", "BPE"},
        {"dropout", nullptr},
        {"unk_token", nullptr},
        {"continuing_subword_prefix", ""},
        {"end_of_word_suffix", ""},
        {"fuse_unk", false},
        {"byte_fallback", false},
        {"ignore_merges", false},
        {"vocab", vocab},
        {"merges", merges}}},
  };
  kestro::writeFileAtomically(outputURL, document.dump());
}

void ChatterboxModel::prepareTokenizerFiles(const fs::path& folder) {
  if (!presentFile(folder / "tokenizer.json") && presentFile(folder / "vocab.json") && presentFile(folder / "merges.txt"))
    synthesizeTokenizerJSON(folder / "vocab.json", folder / "merges.txt", folder / "tokenizer_config.json",
                            folder / "tokenizer.json");
  if (!presentFile(folder / "tokenizer_config.json"))
    kestro::writeFileAtomically(folder / "tokenizer_config.json", json{{"tokenizer_class", "GPT2Tokenizer"}}.dump());
}

}  // namespace corvane
