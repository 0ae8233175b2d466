#include "CorvaneTTS/FishSpeech/FishSpeechConversation.h"

#include <algorithm>
#include <fstream>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "CorvaneCore/Generation/AudioGeneration.h"
#include "CorvaneSTT/Registry/TextDelta.h"
#include "Platform/Foundation/BPETokenizer.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/Text.h"
#include "Tensor/Tensor.h"

namespace corvane {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;
using tensor::Array;

std::string rawValue(FishSpeechRole role) {
  switch (role) {
    case FishSpeechRole::system:
      return "system";
    case FishSpeechRole::user:
      return "user";
    case FishSpeechRole::assistant:
      return "assistant";
  }
  return "user";
}

std::string rawValue(FishSpeechModality modality) {
  switch (modality) {
    case FishSpeechModality::text:
      return "text";
    case FishSpeechModality::voice:
      return "voice";
    case FishSpeechModality::interleave:
      return "interleave";
  }
  return "text";
}

const std::string& fishModalityToken(FishSpeechModality modality) {
  static const std::map<FishSpeechModality, std::string> tokens{
      {FishSpeechModality::text, "<|text|>"},
      {FishSpeechModality::voice, "<|voice|>"},
      {FishSpeechModality::interleave, "<|interleave|>"}};
  return tokens.at(modality);
}

// ---- tokenizer ------------------------------------------------------------------------------

FishSpeechTokenizer::FishSpeechTokenizer(std::shared_ptr<kestro::PretrainedTokenizer> tokenizer,
                                         std::optional<int> vocabSize)
    : tokenizer_(std::move(tokenizer)) {
  int lowest = 0, highest = 0;
  for (int i = 0; i < 4096; ++i) {
    const auto id = tokenizer_->tokenToId("<|semantic:" + std::to_string(i) + "|>");
    if (!id)
      throw AudioGenerationError::invalidInput(
          "Fish tokenizer is missing semantic tokens; expected 4096 semantic IDs.");
    lowest = i == 0 ? *id : std::min(lowest, *id);
    highest = i == 0 ? *id : std::max(highest, *id);
  }
  semanticBeginID_ = lowest;
  semanticEndID_ = highest;
  vocabSize_ = std::max(vocabSize.value_or(0), semanticEndID_ + 1);
}

int FishSpeechTokenizer::eosTokenID() const {
  if (const auto id = tokenizer_->eosTokenId()) return *id;
  return tokenizer_->tokenToId("<|endoftext|>").value_or(0);
}

int FishSpeechTokenizer::padTokenID() const {
  if (const auto id = tokenizer_->tokenToId("<|pad|>")) return *id;
  if (const auto* bpe = dynamic_cast<const kestro::BPETokenizer*>(tokenizer_.get()))
    if (const auto unk = bpe->unknownTokenId()) return *unk;
  return 0;
}

std::vector<int> FishSpeechTokenizer::encode(const std::string& text) const {
  return tokenizer_->encode(text, kestro::AddSpecialTokens::no);
}

std::optional<int> FishSpeechTokenizer::tokenToId(const std::string& token) const {
  return tokenizer_->tokenToId(token);
}

std::string FishSpeechTokenizer::decode(const std::vector<int>& ids) const {
  return tokenizer_->decode(ids);
}

namespace {

// The pre-tokenizer pattern of the Qwen byte-level tokenizers.
constexpr const char* fishSplitPattern =
    "(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\\r\\n\\p{L}\\p{N}]?\\p{L}+|\\p{N}{1,3}| "
    "?[^\\s\\p{L}\\p{N}]+[\\r\\n]*|\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+";

}  // namespace

void synthesizeFishTokenizerJSON(const fs::path& folder) {
  if (fs::exists(folder / "tokenizer.json") || !fs::exists(folder / "vocab.json") ||
      !fs::exists(folder / "merges.txt"))
    return;
  // The vocabulary is parsed before anything is written, so a damaged file never becomes a
  // tokenizer.json that later loads trust.
  ordered_json vocab;
  try {
    vocab = ordered_json::parse(kestro::readFileContents(folder / "vocab.json"));
  } catch (const ordered_json::exception& e) {
    throw AudioGenerationError::invalidInput("Fish tokenizer vocab.json is not UTF-8 JSON: " +
                                             std::string(e.what()));
  }
  if (!vocab.is_object())
    throw AudioGenerationError::invalidInput("Fish tokenizer vocab.json is not a JSON object");

  ordered_json merges = ordered_json::array();
  std::istringstream lines(kestro::readFileContents(folder / "merges.txt"));
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    merges.push_back(line);
  }

  ordered_json added = ordered_json::array();
  if (fs::exists(folder / "tokenizer_config.json")) {
    const json config = json::parse(kestro::readFileContents(folder / "tokenizer_config.json"));
    const json* decoder = config.is_object() && config.contains("added_tokens_decoder")
                              ? &config["added_tokens_decoder"]
                              : nullptr;
    if (decoder && decoder->is_object()) {
      std::vector<std::pair<long long, ordered_json>> entries;
      for (const auto& [key, entry] : decoder->items()) {
        if (!entry.is_object() || key.empty() ||
            !std::all_of(key.begin(), key.end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
          continue;
        // The grid holds ids as Int32; a wider id cannot be encoded.
        if (key.size() > 10 || std::stoll(key) > std::numeric_limits<std::int32_t>::max())
          throw AudioGenerationError::invalidInput("Fish tokenizer id beyond Int32: " + key);
        ordered_json token;
        token["id"] = std::stoll(key);
        token["content"] = entry.value("content", std::string());
        for (const char* flag : {"single_word", "lstrip", "rstrip", "normalized", "special"})
          token[flag] =
              entry.contains(flag) && entry[flag].is_boolean() ? entry[flag].get<bool>() : false;
        entries.emplace_back(std::stoll(key), std::move(token));
      }
      std::stable_sort(entries.begin(), entries.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      for (auto& [id, token] : entries) added.push_back(std::move(token));
    }
  }

  ordered_json doc;
  doc["version"] = "1.0";
  doc["truncation"] = nullptr;
  doc["padding"] = nullptr;
  doc["added_tokens"] = added;
  doc["normalizer"] = {{"type", "NFC"}};
  ordered_json split;
  split["type"] = "Split";
  split["pattern"] = {{"Regex", fishSplitPattern}};
  split["behavior"] = "Isolated";
  split["invert"] = false;
  ordered_json byteLevel;
  byteLevel["type"] = "ByteLevel";
  byteLevel["add_prefix_space"] = false;
  byteLevel["trim_offsets"] = true;
  byteLevel["use_regex"] = false;
  ordered_json pre;
  pre["type"] = "Sequence";
  pre["pretokenizers"] = ordered_json::array({split, byteLevel});
  doc["pre_tokenizer"] = pre;
  doc["post_processor"] = nullptr;
  ordered_json decoderDoc;
  decoderDoc["type"] = "ByteLevel";
  decoderDoc["add_prefix_space"] = true;
  decoderDoc["trim_offsets"] = true;
  decoderDoc["use_regex"] = true;
  doc["decoder"] = decoderDoc;
  ordered_json model;
  model["type"] = "BPE";
  model["dropout"] = nullptr;
  model["unk_token"] = nullptr;
  model["continuing_subword_prefix"] = "";
  model["end_of_word_suffix"] = "";
  model["fuse_unk"] = false;
  model["byte_fallback"] = false;
  model["vocab"] = vocab;
  model["merges"] = merges;
  doc["model"] = model;
  kestro::writeFileAtomically(folder / "tokenizer.json", doc.dump(2));
}

void prepareFishTokenizerFiles(const fs::path& folder) {
  synthesizeFishTokenizerJSON(folder);
  if (!fs::exists(folder / "tokenizer_config.json")) {
    const json config = {{"eos_token", "<|endoftext|>"},
                         {"pad_token", "<|pad|>"},
                         {"tokenizer_class", "Qwen3Tokenizer"}};
    kestro::writeFileAtomically(folder / "tokenizer_config.json", config.dump(2));
  }
}

std::optional<int> fishVocabularySizeHint(const fs::path& folder) {
  const auto largestOf = [](const json& vocab) {
    long long largest = -1;
    for (const auto& [key, value] : vocab.items())
      if (value.is_number_integer()) {
        if (value.is_number_unsigned() &&
            value.get<unsigned long long>() >= std::numeric_limits<std::int32_t>::max())
          throw AudioGenerationError::invalidInput("Fish tokenizer id beyond Int32: " + key);
        largest = std::max(largest, value.get<long long>());
      }
    return static_cast<int>(std::min<long long>(largest + 1, std::numeric_limits<int>::max()));
  };
  if (fs::exists(folder / "tokenizer.json")) {
    const json data = json::parse(kestro::readFileContents(folder / "tokenizer.json"));
    if (data.is_object() && data.contains("model") && data["model"].is_object() &&
        data["model"].contains("vocab") && data["model"]["vocab"].is_object())
      return largestOf(data["model"]["vocab"]);
  }
  if (fs::exists(folder / "vocab.json")) {
    const json vocab = json::parse(kestro::readFileContents(folder / "vocab.json"));
    if (vocab.is_object()) return largestOf(vocab);
  }
  return std::nullopt;
}

std::shared_ptr<FishSpeechTokenizer> FishSpeechTokenizer::load(const fs::path& folder,
                                                               std::optional<int> vocabSize) {
  prepareFishTokenizerFiles(folder);
  std::shared_ptr<kestro::PretrainedTokenizer> tokenizer = loadTokenizer(folder);
  const int hint = fishVocabularySizeHint(folder).value_or(0);
  return std::make_shared<FishSpeechTokenizer>(std::move(tokenizer),
                                               std::max(vocabSize.value_or(0), hint));
}

// ---- conversation ---------------------------------------------------------------------------

Array encodeConversation(const FishSpeechTokenizing& tokenizer, int K,
                         const std::vector<FishSpeechMessage>& messages) {
  struct Segment {
    std::vector<int> ids;
    std::vector<std::vector<int>> codes;
  };
  std::vector<Segment> segments;
  for (const auto& m : messages) {
    if (m.addIMStart) {
      std::string head = "<|im_start|>" + rawValue(m.role) + "\n";
      if (m.modality) head += fishModalityToken(*m.modality);
      segments.push_back({tokenizer.encode(head), {}});
    }
    for (const auto& part : m.parts) {
      if (const auto* text = std::get_if<FishSpeechTextPart>(&part)) {
        segments.push_back({tokenizer.encode(text->text), {}});
        continue;
      }
      const Array codes =
          tensor::contiguous(tensor::astype(std::get<FishSpeechVQPart>(part).codes, tensor::int32));
      Segment s;
      if (codes.ndim() == 2 && codes.shape(0) > 0) {
        const int C = codes.shape(0), F = codes.shape(1);
        const int* p = codes.data<int>();
        for (int j = 0; j < C; ++j) s.codes.emplace_back(p + j * F, p + (j + 1) * F);
        for (int f = 0; f < F; ++f) s.ids.push_back(tokenizer.semanticBeginID() + p[f]);
      }
      segments.push_back(std::move(s));
    }
    if (m.addIMEnd) segments.push_back({tokenizer.encode("<|im_end|>\n"), {}});
  }
  std::size_t L = 0;
  for (const auto& s : segments) L += s.ids.size();
  std::vector<int> grid(static_cast<std::size_t>(K + 1) * L, 0);
  std::size_t offset = 0;
  for (const auto& s : segments) {
    std::copy(s.ids.begin(), s.ids.end(), grid.begin() + offset);
    const std::size_t rows = std::min<std::size_t>(s.codes.size(), K);
    for (std::size_t i = 0; i < rows; ++i)
      std::copy(s.codes[i].begin(), s.codes[i].end(), grid.begin() + (i + 1) * L + offset);
    offset += s.ids.size();
  }
  if (L == 0) return tensor::zeros({K + 1, 0}, tensor::int32);
  return Array(grid, {K + 1, static_cast<int>(L)});
}

std::vector<FishSpeechMessage> makeReferenceSystemMessage(const std::vector<std::string>& texts,
                                                          const std::vector<Array>& codes) {
  FishSpeechMessage m;
  m.role = FishSpeechRole::system;
  if (texts.empty() || codes.empty()) {
    m.parts.push_back(FishSpeechTextPart{"convert the provided text to speech"});
    return {m};
  }
  std::string joined;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i) joined += "\n";
    const std::string& t = texts[i];
    joined +=
        t.find("<|speaker:") == std::string::npos ? "<|speaker:" + std::to_string(i) + "|>" + t : t;
  }
  std::vector<Array> parts;
  for (const auto& c : codes) parts.push_back(tensor::astype(c, tensor::int32));
  m.parts.push_back(FishSpeechTextPart{
      "convert the provided text to speech reference to the following:\n\nText:\n"});
  m.parts.push_back(FishSpeechTextPart{joined});
  m.parts.push_back(FishSpeechTextPart{"\n\nSpeech:\n"});
  m.parts.push_back(FishSpeechVQPart{tensor::concatenate(parts, 1)});
  return {m};
}

// ---- text splitting -------------------------------------------------------------------------

namespace {

std::size_t fishScalarLength(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead >> 5) == 0x6) return 2;
  if ((lead >> 4) == 0xE) return 3;
  if ((lead >> 3) == 0x1E) return 4;
  return 1;
}

std::string fishTrim(const std::string& s) {
  return kestro::trimmingWhitespaceAndNewlines(s);
}

}  // namespace

std::vector<std::string> chunkTextByUTF8Bytes(const std::string& text, int limitIn) {
  const std::size_t limit = static_cast<std::size_t>(std::max(limitIn, 1));
  if (text.empty()) return {};
  if (text.size() <= limit) return {text};
  std::vector<std::string> out;
  std::size_t start = 0, size = 0;
  std::optional<std::size_t> lastBreak;
  for (const auto& cluster : kestro::graphemeClusterRanges(text)) {
    const std::size_t len = cluster.size();
    if (len > limit) {
      if (cluster.begin > start) out.push_back(text.substr(start, cluster.begin - start));
      // An oversized character is cut into its scalars, packed up to the limit.
      std::string run;
      for (std::size_t i = cluster.begin; i < cluster.end;) {
        const std::size_t n = std::min(fishScalarLength(text[i]), cluster.end - i);
        if (!run.empty() && run.size() + n > limit) {
          out.push_back(run);
          run.clear();
        }
        run += text.substr(i, n);
        i += n;
      }
      if (!run.empty()) out.push_back(run);
      start = cluster.end;
      size = 0;
      lastBreak.reset();
      continue;
    }
    while (size > 0 && size + len > limit) {
      std::size_t cut = cluster.begin;
      if (lastBreak && !fishTrim(text.substr(start, *lastBreak - start)).empty()) cut = *lastBreak;
      out.push_back(text.substr(start, cut - start));
      start = cut;
      size = cluster.begin - cut;
      lastBreak.reset();
    }
    size += len;
    if (kestro::isWhiteSpace(std::string_view(text).substr(cluster.begin, len)))
      lastBreak = cluster.end;
  }
  if (start < text.size()) out.push_back(text.substr(start));
  return out;
}

std::vector<std::string> splitBySpeakerTags(const std::string& text) {
  static const auto tag = kestro::Regex::create("<\\|speaker:\\d+\\|>");
  const auto matches = tag->allMatches(text);
  std::vector<std::string> out;
  for (std::size_t i = 0; i < matches.size(); ++i) {
    const std::size_t from = matches[i].groups[0].bytes.begin;
    const std::size_t to =
        i + 1 < matches.size() ? matches[i + 1].groups[0].bytes.begin : text.size();
    const std::string segment = fishTrim(text.substr(from, to - from));
    if (!segment.empty()) out.push_back(segment);
  }
  return out;
}

std::vector<std::string> chunkSpeakerSegment(const std::string& segment, int limit) {
  const std::size_t close = segment.find("|>");
  if (segment.rfind("<|speaker:", 0) != 0 || close == std::string::npos)
    return chunkTextByUTF8Bytes(segment, limit);
  const std::string tag = segment.substr(0, close + 2);
  const std::string body = segment.substr(close + 2);
  int bodyLimit = limit - static_cast<int>(tag.size());
  if (bodyLimit < 2) bodyLimit = 1;
  std::vector<std::string> out;
  for (const auto& run : chunkTextByUTF8Bytes(body, bodyLimit)) out.push_back(tag + run);
  return out;
}

std::vector<std::string> groupTextChunks(const std::vector<std::string>& chunks, int groupSize,
                                         int limit) {
  std::vector<std::string> out;
  std::vector<std::string> group;
  std::size_t size = 0;
  const auto close = [&] {
    std::string joined;
    for (std::size_t i = 0; i < group.size(); ++i) joined += (i ? "\n" : "") + group[i];
    out.push_back(joined);
    group.clear();
    size = 0;
  };
  for (const auto& chunk : chunks) {
    const bool joins =
        group.empty() || (static_cast<int>(group.size()) < groupSize &&
                          size + 1 + chunk.size() <= static_cast<std::size_t>(std::max(limit, 0)));
    if (!joins) close();
    size = group.empty() ? chunk.size() : size + 1 + chunk.size();
    group.push_back(chunk);
  }
  if (!group.empty()) close();
  return out;
}

std::vector<std::string> splitFishText(const std::string& text, int limit) {
  const auto segments = splitBySpeakerTags(text);
  std::vector<std::string> grouped;
  if (!segments.empty()) {
    std::vector<std::string> flat;
    for (const auto& segment : segments) {
      const auto chunks = chunkSpeakerSegment(segment, limit);
      flat.insert(flat.end(), chunks.begin(), chunks.end());
    }
    grouped = groupTextChunks(flat, 5, limit);
  } else {
    grouped = chunkTextByUTF8Bytes(text, limit);
  }
  std::vector<std::string> out;
  for (const auto& p : grouped)
    if (auto t = fishTrim(p); !t.empty()) out.push_back(std::move(t));
  return out;
}

}  // namespace corvane
