#include "CorvaneCore/Tokenizers/TekkenTokenizer.h"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <limits>
#include <system_error>

#include <unicode/regex.h>
#include <unicode/unistr.h>
#include <unicode/utypes.h>
#include <nlohmann/json.hpp>

#include "CorvaneCore/Tokenizers/PairMerge.h"
#include "CorvaneCore/Tokenizers/Utf8.h"
#include "Platform/Foundation/Base64.h"

namespace corvane {
namespace {

using nlohmann::json;

std::string readTekkenFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::system_error(errno, std::generic_category(), "Cannot open " + path.string());
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad())
    throw std::system_error(errno, std::generic_category(), "Cannot read " + path.string());
  return data;
}

[[noreturn]] void fail(const std::string& what) {
  throw TekkenFileError("tekken.json: " + what);
}

const json* member(const json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() || it->is_null() ? nullptr : &*it;
}

std::optional<std::int64_t> optionalInteger(const json& object, const char* key,
                                            const std::string& path) {
  const json* v = member(object, key);
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) {
    if (v->get<std::uint64_t>() >
        static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      fail(path + " does not fit an integer");
    return static_cast<std::int64_t>(v->get<std::uint64_t>());
  }
  if (v->is_number_integer()) return v->get<std::int64_t>();
  if (v->is_number_float()) {
    double d = v->get<double>();
    // Whole numbers written with a fraction part still count, as the platform decoder takes them.
    if (d >= -9.2e18 && d <= 9.2e18 && d == static_cast<double>(static_cast<std::int64_t>(d)))
      return static_cast<std::int64_t>(d);
  }
  fail(path + " is not an integer");
}

}  // namespace

TekkenFile TekkenFile::decode(std::string_view text) {
  json root = json::parse(text.begin(), text.end());
  if (!root.is_object()) fail("the top level is not an object");
  TekkenFile file;

  auto vocab = root.find("vocab");
  if (vocab == root.end()) fail("missing \"vocab\"");
  if (!vocab->is_array()) fail("\"vocab\" is not an array");
  file.vocab.reserve(vocab->size());
  for (std::size_t i = 0; i < vocab->size(); ++i) {
    const json& entry = (*vocab)[i];
    std::string where = "vocab[" + std::to_string(i) + "]";
    if (!entry.is_object()) fail(where + " is not an object");
    auto bytes = entry.find("token_bytes");
    if (bytes == entry.end()) fail(where + " has no \"token_bytes\"");
    if (!bytes->is_string()) fail(where + ".token_bytes is not a string");
    file.vocab.push_back({bytes->get<std::string>()});
  }

  if (const json* config = member(root, "config")) {
    if (!config->is_object()) fail("\"config\" is not an object");
    Config c;
    c.defaultNumSpecialTokens =
        optionalInteger(*config, "default_num_special_tokens", "config.default_num_special_tokens");
    c.defaultVocabSize =
        optionalInteger(*config, "default_vocab_size", "config.default_vocab_size");
    if (const json* pattern = member(*config, "pattern")) {
      if (!pattern->is_string()) fail("config.pattern is not a string");
      c.pattern = pattern->get<std::string>();
    }
    file.config = std::move(c);
  }

  if (const json* specials = member(root, "special_tokens")) {
    if (!specials->is_array()) fail("\"special_tokens\" is not an array");
    std::vector<SpecialToken> list;
    for (std::size_t i = 0; i < specials->size(); ++i) {
      const json& entry = (*specials)[i];
      std::string where = "special_tokens[" + std::to_string(i) + "]";
      if (!entry.is_object()) fail(where + " is not an object");
      list.push_back({optionalInteger(entry, "rank", where + ".rank")});
    }
    file.specialTokens = std::move(list);
  }
  return file;
}

struct TekkenTokenizer::Pattern {
  std::unique_ptr<icu::RegexPattern> regex;
};

TekkenTokenizer::TekkenTokenizer(TekkenTokenizer&&) noexcept = default;
TekkenTokenizer& TekkenTokenizer::operator=(TekkenTokenizer&&) noexcept = default;
TekkenTokenizer::~TekkenTokenizer() = default;

TekkenTokenizer TekkenTokenizer::fromTekkenURL(const std::filesystem::path& path) {
  TekkenFile file = TekkenFile::decode(readTekkenFile(path));
  TekkenTokenizer t;
  t.vocab_ = std::move(file.vocab);
  const auto count = static_cast<std::int64_t>(t.vocab_.size());

  std::int64_t nSpecial = 1000;
  if (file.config && file.config->defaultNumSpecialTokens)
    nSpecial = *file.config->defaultNumSpecialTokens;
  // Identifiers are ints: every text identifier (rank + nSpecial) has to be one.
  if (nSpecial < 0 || nSpecial > std::numeric_limits<int>::max() - count)
    fail("config.default_num_special_tokens is out of range");
  t.nSpecial_ = static_cast<int>(nSpecial);

  std::int64_t total = count + nSpecial;
  if (file.config && file.config->defaultVocabSize) total = *file.config->defaultVocabSize;
  // A total below the special count leaves nothing for encoding.
  std::int64_t usable = total < nSpecial ? 0 : std::min(total - nSpecial, count);
  t.encodingVocabSize_ = static_cast<int>(usable);

  if (file.config && file.config->pattern) {
    const std::string& source = *file.config->pattern;
    UErrorCode status = U_ZERO_ERROR;
    UParseError where{};
    std::unique_ptr<icu::RegexPattern> regex(
        icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(icu::StringPiece(
                                       source.data(), static_cast<std::int32_t>(source.size()))),
                                   0, where, status));
    if (U_FAILURE(status))
      throw TekkenPatternError(std::string("Invalid tekken pattern (") + u_errorName(status) +
                               " at offset " + std::to_string(where.offset) + ")");
    t.pattern_ = std::make_unique<Pattern>(Pattern{std::move(regex)});
  }

  if (file.specialTokens)
    for (const auto& special : *file.specialTokens)
      if (special.rank) t.specialIds_.insert(*special.rank);
  return t;
}

TekkenTokenizer TekkenTokenizer::fromModelDirectory(const std::filesystem::path& directory) {
  std::filesystem::path file = directory / "tekken.json";
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec))
    throw TekkenTokenizerError("tekken.json not found at " + directory.string());
  return fromTekkenURL(file);
}

void TekkenTokenizer::buildEncodingRanks() {
  encodingRanks_.emplace();
  encodingRanks_->reserve(encodingVocabSize_);
  for (int rank = 0; rank < encodingVocabSize_; ++rank) {
    // An entry that does not decode is left out; the first of two equal entries is kept.
    if (auto bytes = kestro::decodeBase64Strict(vocab_[rank].tokenBytes))
      encodingRanks_->emplace(std::move(*bytes), rank);
  }
}

std::vector<std::string> TekkenTokenizer::chunks(std::string_view text) const {
  std::vector<std::string> out;
  if (!pattern_) {
    out.emplace_back(utf8::repaired(text));
    return out;
  }
  icu::UnicodeString input = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> matcher(pattern_->regex->matcher(input, status));
  if (U_FAILURE(status)) return out;
  while (matcher->find(status) && U_SUCCESS(status)) {
    std::int32_t start = matcher->start(status), end = matcher->end(status);
    if (U_FAILURE(status)) break;
    std::string chunk;
    input.tempSubStringBetween(start, end).toUTF8String(chunk);
    out.push_back(std::move(chunk));
  }
  return out;
}

void TekkenTokenizer::encodeChunk(std::string_view chunk, std::vector<int>& out) const {
  const auto& ranks = *encodingRanks_;
  if (auto whole = ranks.find(chunk); whole != ranks.end()) {
    out.push_back(whole->second + nSpecial_);
    return;
  }
  if (chunk.empty()) return;
  std::vector<std::uint32_t> starts(chunk.size());
  for (std::uint32_t i = 0; i < starts.size(); ++i) starts[i] = i;
  auto parts = detail::mergeAdjacentPairs<int>(
      chunk, starts,
      [&](std::string_view joined) -> std::optional<int> {
        auto it = ranks.find(joined);
        return it == ranks.end() ? std::nullopt : std::optional<int>(it->second);
      },
      [](int a, int b) { return a < b; });
  for (auto [b, e] : parts) {
    // Only a single byte can lack a rank here (joined parts come from the map).
    auto it = ranks.find(chunk.substr(b, e - b));
    if (it != ranks.end()) out.push_back(it->second + nSpecial_);
  }
}

std::vector<int> TekkenTokenizer::encode(std::string_view text) {
  if (!encodingRanks_) buildEncodingRanks();
  std::vector<int> out;
  for (const std::string& chunk : chunks(text)) encodeChunk(chunk, out);
  return out;
}

const std::string& TekkenTokenizer::bytesOf(int id) {
  if (auto it = bytesCache_.find(id); it != bytesCache_.end()) return it->second;
  std::string bytes;
  if (id >= nSpecial_ && !specialIds_.contains(id) &&
      id - nSpecial_ < static_cast<std::int64_t>(vocab_.size()))
    bytes = kestro::decodeBase64Strict(vocab_[id - nSpecial_].tokenBytes).value_or(std::string());
  return bytesCache_.emplace(id, std::move(bytes)).first->second;
}

std::vector<std::uint8_t> TekkenTokenizer::tokenBytes(int id) {
  const std::string& bytes = bytesOf(id);
  return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

std::string TekkenTokenizer::decode(std::span<const int> tokenIds) {
  std::string buffer;
  for (int id : tokenIds) {
    if (id < 0 || id < nSpecial_ || specialIds_.contains(id)) continue;
    buffer += bytesOf(id);
  }
  return utf8::repaired(buffer);
}

}  // namespace corvane
