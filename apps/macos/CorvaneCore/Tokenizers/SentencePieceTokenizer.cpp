#include "CorvaneCore/Tokenizers/SentencePieceTokenizer.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <system_error>

#include <unicode/brkiter.h>
#include <unicode/unistr.h>
#include <nlohmann/json.hpp>

#include "CorvaneCore/Tokenizers/PairMerge.h"
#include "CorvaneCore/Tokenizers/SentencePieceProtobufReader.h"
#include "CorvaneCore/Tokenizers/Utf8.h"

namespace corvane {
namespace {

constexpr char32_t kWordMarker = 0x2581;  // ▁
constexpr std::string_view kWordMarkerUtf8 = "\xE2\x96\x81";

std::string readWholeFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::system_error(errno, std::generic_category(), "Cannot open " + path.string());
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad())
    throw std::system_error(errno, std::generic_category(), "Cannot read " + path.string());
  return data;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The byte of a "<0xNN>" text: two hex digits, or '+' and one digit, or "-0".
std::optional<std::uint8_t> parseBytePiece(std::string_view text) {
  if (text.size() != 6 || text.substr(0, 3) != "<0x" || text.back() != '>') return std::nullopt;
  char a = text[3], b = text[4];
  int hb = hexDigit(b);
  if (hb < 0) return std::nullopt;
  if (a == '+') return static_cast<std::uint8_t>(hb);
  if (a == '-') return hb == 0 ? std::optional<std::uint8_t>(0) : std::nullopt;
  int ha = hexDigit(a);
  if (ha < 0) return std::nullopt;
  return static_cast<std::uint8_t>(ha * 16 + hb);
}

// Whether the text reads as "<0x", two user-perceived characters, ">" (six characters in all).
// Only texts whose bytes start with "<0x" and end with ">" get here.
bool hasBytePieceForm(std::string_view text) {
  if (text.size() == 6) {
    // Six bytes: the middle is two ASCII characters (one character only when it is CR LF) or a
    // single two-byte character.
    auto a = static_cast<unsigned char>(text[3]), b = static_cast<unsigned char>(text[4]);
    return a < 0x80 && b < 0x80 && !(a == '\r' && b == '\n');
  }
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> it(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status)) return false;
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  it->setText(s);
  std::vector<std::int32_t> bounds;
  for (std::int32_t p = it->first(); p != icu::BreakIterator::DONE; p = it->next()) {
    bounds.push_back(p);
    if (bounds.size() > 7) return false;
  }
  if (bounds.size() != 7) return false;
  // "<", "0" and "x" must each be a character of their own, and ">" the last one.
  return bounds[1] == 1 && bounds[2] == 2 && bounds[3] == 3 && bounds[5] == s.length() - 1;
}

bool startsWithBytePrefix(std::string_view text) {
  return text.size() >= 4 && text.substr(0, 3) == "<0x" && text.back() == '>';
}

// A total order on scores for the merge heap (NaN lowest), equal to < for ordinary values.
bool scoreBefore(float a, float b) {
  if (std::isnan(a)) return false;
  if (std::isnan(b)) return true;
  return a > b;
}

std::vector<char32_t> normalized(std::string_view text) {
  std::vector<char32_t> scalars;
  scalars.reserve(text.size() + 1);
  scalars.push_back(kWordMarker);
  utf8::decode(text, scalars);
  for (char32_t& c : scalars)
    if (c == U' ') c = kWordMarker;
  return scalars;
}

std::optional<int> integerValue(const nlohmann::json& v) {
  if (v.is_number_integer()) {
    if (v.is_number_unsigned()) {
      auto u = v.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) return std::nullopt;
      return static_cast<int>(u);
    }
    auto i = v.get<std::int64_t>();
    if (i < std::numeric_limits<int>::min() || i > std::numeric_limits<int>::max())
      return std::nullopt;
    return static_cast<int>(i);
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    // Range first: converting an out-of-range double is undefined.
    if (d >= std::numeric_limits<int>::min() && d <= std::numeric_limits<int>::max() &&
        d == std::trunc(d))
      return static_cast<int>(d);
  }
  return std::nullopt;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Construction

SentencePieceTokenizer::SentencePieceTokenizer(std::vector<SentencePieceToken> vocab,
                                               int unknownTokenId, SentencePieceModelType modelType)
    : vocab_(std::move(vocab)), unknownTokenId_(unknownTokenId), modelType_(modelType) {
  float lowest = std::numeric_limits<float>::max();
  for (const auto& piece : vocab_) lowest = std::min(lowest, piece.score);
  unknownTokenScore_ = vocab_.empty() ? lowest : lowest - 10;

  tokensToIds_.reserve(vocab_.size());
  std::vector<char32_t> scalars;
  for (int id = 0; id < vocabularySize(); ++id) {
    const std::string& text = vocab_[id].token;
    tokensToIds_.insert_or_assign(text, id);
    scalars.clear();
    utf8::decode(text, scalars);
    trie_.insert(scalars.data(), scalars.data() + scalars.size(), id);
  }
}

SentencePieceTokenizer SentencePieceTokenizer::fromSentencePieceModelData(
    std::span<const std::uint8_t> data) {
  std::vector<SentencePieceToken> pieces;
  std::optional<int> unknownId;
  auto modelType = SentencePieceModelType::unigram;

  SentencePieceProtobufReader reader(data);
  while (!reader.atEnd()) {
    std::uint64_t tag = reader.readVarint();
    std::uint64_t field = tag >> 3, wireType = tag & 7;
    if (field == 1 && wireType == 2) {
      SentencePieceProtobufReader message(reader.readLengthDelimited());
      std::optional<std::string> text;
      SentencePieceToken piece;
      while (!message.atEnd()) {
        std::uint64_t t = message.readVarint();
        std::uint64_t f = t >> 3, w = t & 7;
        if (f == 1 && w == 2) {
          auto bytes = message.readLengthDelimited();
          text = utf8::repaired(
              std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        } else if (f == 2 && w == 5) {
          std::uint32_t bits = message.readFixed32();
          std::memcpy(&piece.score, &bits, sizeof bits);
        } else if (f == 3 && w == 0) {
          std::uint64_t type = message.readVarint();
          piece.type = type >= 1 && type <= 6 ? static_cast<SentencePiecePieceType>(type)
                                              : SentencePiecePieceType::normal;
        } else {
          message.skip(w);
        }
      }
      if (!text) continue;
      piece.token = std::move(*text);
      if (piece.type == SentencePiecePieceType::unknown && !unknownId)
        unknownId = static_cast<int>(pieces.size());
      pieces.push_back(std::move(piece));
    } else if (field == 2 && wireType == 2) {
      SentencePieceProtobufReader settings(reader.readLengthDelimited());
      while (!settings.atEnd()) {
        std::uint64_t t = settings.readVarint();
        if (t == 24) {
          std::uint64_t value = settings.readVarint();
          if (value == 1) modelType = SentencePieceModelType::unigram;
          if (value == 2) modelType = SentencePieceModelType::bpe;
          break;
        }
        settings.skip(t & 7);
      }
    } else {
      reader.skip(wireType);
    }
  }
  if (pieces.empty()) throw SentencePieceModelError::missingVocabulary();
  if (!unknownId) {
    unknownId = 0;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      if (pieces[i].token == "<unk>") {
        unknownId = static_cast<int>(i);
        break;
      }
    }
  }
  return SentencePieceTokenizer(std::move(pieces), *unknownId, modelType);
}

SentencePieceTokenizer SentencePieceTokenizer::fromTokenizerJSON(const nlohmann::json& object) {
  auto model = object.is_object() ? object.find("model") : object.end();
  if (!object.is_object() || model == object.end() || !model->is_object())
    throw TokenizerError::missingField("model");

  auto unk = model->find("unk_id");
  std::optional<int> unknownId = unk != model->end() ? integerValue(*unk) : std::nullopt;
  if (!unknownId) throw TokenizerError::missingField("model.unk_id");

  auto vocabIt = model->find("vocab");
  if (vocabIt == model->end() || !vocabIt->is_array() ||
      !std::all_of(vocabIt->begin(), vocabIt->end(), [](const auto& e) { return e.is_array(); }))
    throw TokenizerError::missingField("model.vocab");

  std::vector<SentencePieceToken> pieces;
  pieces.reserve(vocabIt->size());
  for (const auto& entry : *vocabIt) {
    if (entry.size() != 2 || !entry[0].is_string() || !entry[1].is_number())
      throw TokenizerError::invalidJSON("model.vocab entry malformed");
    pieces.push_back({utf8::repaired(entry[0].get_ref<const std::string&>()),
                      static_cast<float>(entry[1].get<double>()), SentencePiecePieceType::normal});
  }

  auto modelType = SentencePieceModelType::unigram;
  auto type = model->find("type");
  if (type != model->end() && type->is_string()) {
    std::string name = type->get<std::string>();
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (name == "bpe") modelType = SentencePieceModelType::bpe;
  }
  return SentencePieceTokenizer(std::move(pieces), *unknownId, modelType);
}

SentencePieceTokenizer SentencePieceTokenizer::fromTokenizerJSONData(std::string_view data) {
  nlohmann::json parsed = nlohmann::json::parse(data.begin(), data.end());
  if (!parsed.is_object()) parsed = nlohmann::json::object();
  return fromTokenizerJSON(parsed);
}

SentencePieceTokenizer SentencePieceTokenizer::fromTokenizerJSONURL(
    const std::filesystem::path& path) {
  return fromTokenizerJSONData(readWholeFile(path));
}

SentencePieceTokenizer SentencePieceTokenizer::fromSentencePieceModelURL(
    const std::filesystem::path& path) {
  std::string data = readWholeFile(path);
  return fromSentencePieceModelData(
      std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

// ---------------------------------------------------------------------------------------------
// Lookups

std::optional<int> SentencePieceTokenizer::tokenID(std::string_view text) const {
  auto it = tokensToIds_.find(text);
  if (it == tokensToIds_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> SentencePieceTokenizer::token(int id) const {
  if (id < 0 || id >= vocabularySize()) return std::nullopt;
  return vocab_[id].token;
}

const std::array<int, 256>& SentencePieceTokenizer::byteMap() {
  if (!byteMap_) {
    std::array<int, 256> map;
    map.fill(-1);
    for (int id = 0; id < vocabularySize(); ++id)
      if (auto b = parseBytePiece(vocab_[id].token)) map[*b] = id;
    byteMap_ = map;
  }
  return *byteMap_;
}

const SentencePieceTokenizer::AtomicPieces& SentencePieceTokenizer::bpeAtomicPieces() {
  if (!bpeAtomicPieces_) {
    AtomicPieces atomic;
    for (const auto& piece : vocab_) {
      if (piece.type != SentencePiecePieceType::userDefined) continue;
      auto scalars = utf8::decode(piece.token);
      if (!scalars.empty()) atomic.texts.push_back(std::move(scalars));
    }
    std::stable_sort(atomic.texts.begin(), atomic.texts.end(),
                     [](const auto& a, const auto& b) { return a.size() > b.size(); });
    for (int i = 0; i < static_cast<int>(atomic.texts.size()); ++i)
      atomic.byFirstScalar[atomic.texts[i][0]].push_back(i);
    bpeAtomicPieces_ = std::move(atomic);
  }
  return *bpeAtomicPieces_;
}

void SentencePieceTokenizer::appendBytes(std::string_view bytes, std::vector<int>& out) {
  const auto& map = byteMap();
  for (unsigned char b : bytes) out.push_back(map[b] >= 0 ? map[b] : unknownTokenId_);
}

// ---------------------------------------------------------------------------------------------
// Encoding

std::vector<int> SentencePieceTokenizer::encodeWithByteFallback(std::string_view text) {
  std::vector<char32_t> scalars = normalized(text);
  return modelType_ == SentencePieceModelType::bpe ? encodeBPE(scalars) : encodeUnigram(scalars);
}

std::vector<int> SentencePieceTokenizer::encodeUnigram(const std::vector<char32_t>& s) {
  // Best path through the lattice of every piece at every position. Nodes are created in order
  // of start position (shortest first at one start), which is also the order of each end list,
  // so each node's best predecessor can be settled when the node is made: every node ending
  // where it starts already exists. End lists are only needed up to the longest piece ahead,
  // hence the ring.
  struct Node {
    std::int32_t tokenId;
    std::int32_t length;
    std::int32_t prev;  // index of the best predecessor; -1 for the start node
  };
  struct Ending {
    float backtraceScore;
    std::int32_t node;
  };
  const std::size_t n = s.size();
  // No piece longer than the text can match, so a model with one huge piece costs nothing extra.
  const std::size_t ring = std::max<std::size_t>(std::min(trie_.maxDepth(), n), 1) + 1;
  std::vector<std::vector<Ending>> endLists(ring);
  std::vector<Node> nodes;
  nodes.reserve(n * 2 + 1);
  nodes.push_back({unknownTokenId_, 0, -1});
  endLists[0].push_back({0.0f, 0});

  for (std::size_t p = 0; p < n; ++p) {
    std::vector<Ending>& ends = endLists[p % ring];
    auto addNode = [&](int tokenId, int length, float score) {
      // First candidate taken; a later one only when strictly better, so ties keep the node
      // that was inserted first.
      float best = 0;
      std::int32_t bestNode = -1;
      for (const Ending& l : ends) {
        float total = l.backtraceScore + score;
        if (bestNode < 0 || total > best) {
          best = total;
          bestNode = l.node;
        }
      }
      nodes.push_back({tokenId, length, bestNode});
      endLists[(p + length) % ring].push_back({best, static_cast<std::int32_t>(nodes.size() - 1)});
    };
    bool coveredByOne = false;
    trie_.commonPrefixSearch(s.data() + p, s.data() + n, [&](int length, std::int32_t id) {
      addNode(id, length, vocab_[id].score);
      if (length == 1) coveredByOne = true;
    });
    if (!coveredByOne) addNode(unknownTokenId_, 1, unknownTokenScore_);
    ends.clear();
  }

  // The end node (score 0) takes the best of the nodes ending at n.
  std::int32_t last = -1;
  float best = 0;
  for (const Ending& l : endLists[n % ring]) {
    if (last < 0 || l.backtraceScore > best) {
      best = l.backtraceScore;
      last = l.node;
    }
  }
  if (last < 0) return {};

  struct Piece {
    std::int32_t tokenId;
    std::size_t start;
    std::size_t length;
  };
  std::vector<Piece> path;
  std::size_t end = n;
  for (std::int32_t i = last; i >= 0 && nodes[i].prev >= 0; i = nodes[i].prev) {
    end -= nodes[i].length;
    path.push_back({nodes[i].tokenId, end, static_cast<std::size_t>(nodes[i].length)});
  }
  std::reverse(path.begin(), path.end());

  std::vector<int> out;
  out.reserve(path.size());
  for (const Piece& piece : path) {
    if (piece.tokenId == unknownTokenId_) {
      appendBytes(utf8::encode(s.data() + piece.start, s.data() + piece.start + piece.length), out);
    } else {
      out.push_back(piece.tokenId);
    }
  }
  return out;
}

std::vector<int> SentencePieceTokenizer::encodeBPE(const std::vector<char32_t>& s) {
  std::string text;
  text.reserve(s.size() * 2);
  std::vector<std::uint32_t> offsets(s.size() + 1);
  for (std::size_t i = 0; i < s.size(); ++i) {
    offsets[i] = static_cast<std::uint32_t>(text.size());
    utf8::append(text, s[i]);
  }
  offsets[s.size()] = static_cast<std::uint32_t>(text.size());

  // Initial symbols: user-defined pieces (longest first) as wholes, else single scalars.
  const AtomicPieces& atomic = bpeAtomicPieces();
  std::vector<std::uint32_t> starts;
  starts.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    starts.push_back(offsets[i]);
    std::size_t step = 1;
    if (!atomic.texts.empty()) {
      auto candidates = atomic.byFirstScalar.find(s[i]);
      if (candidates != atomic.byFirstScalar.end()) {
        for (int index : candidates->second) {
          const auto& piece = atomic.texts[index];
          if (piece.size() <= s.size() - i &&
              std::equal(piece.begin(), piece.end(), s.begin() + i)) {
            step = piece.size();
            break;
          }
        }
      }
    }
    i += step;
  }

  auto symbols = detail::mergeAdjacentPairs<float>(
      text, starts,
      [&](std::string_view joined) -> std::optional<float> {
        auto it = tokensToIds_.find(joined);
        if (it == tokensToIds_.end()) return std::nullopt;
        const SentencePieceToken& piece = vocab_[it->second];
        if (piece.type != SentencePiecePieceType::normal &&
            piece.type != SentencePiecePieceType::userDefined)
          return std::nullopt;
        return piece.score;
      },
      scoreBefore);

  std::vector<int> out;
  out.reserve(symbols.size());
  for (auto [b, e] : symbols) {
    std::string_view symbol(text.data() + b, e - b);
    auto it = tokensToIds_.find(symbol);
    if (it != tokensToIds_.end()) {
      out.push_back(it->second);
    } else {
      appendBytes(symbol, out);
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Decoding

std::string SentencePieceTokenizer::decode(std::span<const int> ids) const {
  std::string joined, pending;
  auto flush = [&] {
    if (pending.empty()) return;
    if (utf8::isValid(pending)) joined += pending;  // a broken run is dropped whole
    pending.clear();
  };
  for (int id : ids) {
    if (id < 0 || id >= vocabularySize()) continue;
    const SentencePieceToken& piece = vocab_[id];
    if (piece.type == SentencePiecePieceType::control ||
        piece.type == SentencePiecePieceType::unused)
      continue;
    if (startsWithBytePrefix(piece.token) && hasBytePieceForm(piece.token)) {
      if (auto b = parseBytePiece(piece.token)) pending.push_back(static_cast<char>(*b));
      continue;
    }
    flush();
    joined += piece.token;
  }
  flush();

  std::string spaced;
  spaced.reserve(joined.size());
  for (std::size_t i = 0; i < joined.size();) {
    if (joined.compare(i, kWordMarkerUtf8.size(), kWordMarkerUtf8) == 0) {
      spaced.push_back(' ');
      i += kWordMarkerUtf8.size();
    } else {
      spaced.push_back(joined[i++]);
    }
  }

  // Trim horizontal whitespace; the text is valid UTF-8 (piece texts are repaired on load).
  auto scalars = utf8::decode(spaced);
  std::size_t b = 0, e = scalars.size();
  while (b < e && utf8::isHorizontalWhitespace(scalars[b])) ++b;
  while (e > b && utf8::isHorizontalWhitespace(scalars[e - 1])) --e;
  if (b == 0 && e == scalars.size()) return spaced;
  return utf8::encode(scalars.data() + b, scalars.data() + e);
}

}  // namespace corvane
