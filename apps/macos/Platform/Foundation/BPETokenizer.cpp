#include "Platform/Foundation/BPETokenizer.h"

#include <algorithm>
#include <array>
#include <climits>
#include <map>
#include <queue>
#include <unordered_map>

#include "Platform/Foundation/ChatTemplate.h"
#include "Platform/Foundation/Text.h"

namespace kestro {

namespace {

// The split of GPT-2 and of ByteLevel with use_regex: contractions, letters, digits, other
// symbols each with one optional leading space, and runs of white space.
constexpr const char* kGPT2Pattern =
    R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";
// ICU match steps of one split by an outside pattern (each about a millisecond at most).
constexpr int32_t kSplitTimeLimit = 1000;

[[noreturn]] void invalid(const std::string& message) {
  throw TokenizerError(TokenizerError::Kind::invalidData, "Invalid tokenizer data: " + message);
}
[[noreturn]] void unsupported(const std::string& what, const std::string& type) {
  throw TokenizerError(TokenizerError::Kind::unsupportedTokenizer,
                       "Unsupported " + what + " type: " + type);
}

std::string utf8(uint32_t cp) {
  std::string s;
  if (cp < 0x80) {
    s += char(cp);
  } else if (cp < 0x800) {
    s += char(0xC0 | (cp >> 6));
    s += char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    s += char(0xE0 | (cp >> 12));
    s += char(0x80 | ((cp >> 6) & 0x3F));
    s += char(0x80 | (cp & 0x3F));
  } else {
    s += char(0xF0 | (cp >> 18));
    s += char(0x80 | ((cp >> 12) & 0x3F));
    s += char(0x80 | ((cp >> 6) & 0x3F));
    s += char(0x80 | (cp & 0x3F));
  }
  return s;
}

// One step of UTF-8 decoding: the scalar at `i` and its length, or nothing for a malformed
// sequence, whose maximal valid prefix length is then in `length` (at least 1).
std::optional<uint32_t> nextScalar(std::string_view s, std::size_t i, std::size_t& length) {
  const auto b = static_cast<unsigned char>(s[i]);
  length = 1;
  if (b < 0x80) return b;
  std::size_t n = 0;
  uint32_t cp = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF)
    n = 1, cp = b & 0x1F;
  else if (b >= 0xE0 && b <= 0xEF) {
    n = 2, cp = b & 0x0F;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    n = 3, cp = b & 0x07;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    return std::nullopt;
  }
  for (std::size_t k = 1; k <= n; ++k) {
    if (i + k >= s.size()) return std::nullopt;
    const auto c = static_cast<unsigned char>(s[i + k]);
    if (c < lo || c > hi) return std::nullopt;
    lo = 0x80, hi = 0xBF;
    cp = (cp << 6) | (c & 0x3F);
    length = k + 1;
  }
  return cp;
}

// Malformed sequences become U+FFFD, one per maximal invalid prefix.
std::string lossyUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = 1;
    if (nextScalar(s, i, len))
      out.append(s.substr(i, len));
    else
      out += "\xEF\xBF\xBD";
    i += len;
  }
  return out;
}

// The characters of a string, as UTF-8 pieces (a malformed byte is a piece of its own).
std::vector<std::string> characters(std::string_view s) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = 1;
    nextScalar(s, i, len);
    out.emplace_back(s.substr(i, len));
    i += len;
  }
  return out;
}

// GPT-2's printable stand-ins for bytes: printable Latin-1 bytes stand for themselves, the
// others take the code points from U+0100 on, in byte order.
struct ByteAlphabet {
  std::array<std::string, 256> byteToText;
  std::unordered_map<uint32_t, unsigned char> scalarToByte;
  ByteAlphabet() {
    uint32_t next = 256;
    for (uint32_t b = 0; b < 256; ++b) {
      const bool printable = (b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE);
      const uint32_t cp = printable ? b : next++;
      byteToText[b] = utf8(cp);
      scalarToByte[cp] = static_cast<unsigned char>(b);
    }
  }
};

const ByteAlphabet& byteAlphabet() {
  static const ByteAlphabet a;
  return a;
}

std::string typeOf(const nlohmann::json& j) {
  if (!j.is_object()) invalid("expected an object");
  const auto t = j.find("type");
  if (t == j.end() || !t->is_string()) invalid("an entry without a type");
  return t->get<std::string>();
}

bool flag(const nlohmann::json& j, const char* key, bool dflt) {
  const auto it = j.find(key);
  if (it == j.end() || it->is_null()) return dflt;
  if (!it->is_boolean()) invalid(std::string("\"") + key + "\" is not a boolean");
  return it->get<bool>();
}

// A token named in the configuration: a string, or an object with "content".
std::optional<std::string> configToken(const nlohmann::json& config, const char* key) {
  if (!config.is_object()) return std::nullopt;
  const auto it = config.find(key);
  if (it == config.end()) return std::nullopt;
  if (it->is_string()) return it->get<std::string>();
  if (it->is_object()) {
    const auto c = it->find("content");
    if (c != it->end() && c->is_string()) return c->get<std::string>();
  }
  return std::nullopt;
}

// Letters, marks that spell vowels and numbers: a single-word token must not touch one.
bool isWordCharacter(std::string_view character) {
  return isAlphabetic(character) || generalCategory(character)[0] == 'N';
}

// The character that ends just before `at` (up to four bytes back, where its lead byte is).
std::string_view characterBefore(std::string_view s, std::size_t at) {
  std::size_t start = at;
  while (start > 0 && at - start < 4) {
    --start;
    if ((static_cast<unsigned char>(s[start]) & 0xC0) != 0x80) break;
  }
  return s.substr(start, at - start);
}

// A required string field.
std::string stringField(const nlohmann::json& j, const char* key) {
  const auto it = j.find(key);
  if (it == j.end() || !it->is_string()) invalid(std::string("\"") + key + "\" is not a string");
  return it->get<std::string>();
}

// The one character a Metaspace or Strip step names.
std::string character(const nlohmann::json& j, const char* key) {
  std::string c = stringField(j, key);
  std::size_t length = 1;
  if (c.empty() || !nextScalar(c, 0, length) || length != c.size())
    invalid(std::string("\"") + key + "\" is not one character");
  return c;
}

std::size_t countField(const nlohmann::json& j, const char* key) {
  const auto it = j.find(key);
  if (it == j.end() || it->is_null()) return 0;
  if (!it->is_number_integer() || it->get<int64_t>() < 0)
    invalid(std::string("\"") + key + "\" is not a count");
  return static_cast<std::size_t>(it->get<int64_t>());
}

// A Replace step's literal and content. Only literal patterns are built: a regular expression
// is refused when strict and skipped (nothing to replace) otherwise.
std::pair<std::optional<std::string>, std::string> replacement(const nlohmann::json& j,
                                                               const char* what,
                                                               Strictness strictness) {
  const auto pattern = j.find("pattern");
  if (pattern == j.end() || !pattern->is_object()) invalid("a replace without a pattern");
  const std::string to = stringField(j, "content");
  if (const auto s = pattern->find("String"); s != pattern->end() && s->is_string()) {
    if (s->get_ref<const std::string&>().empty()) invalid("an empty replace pattern");
    return {s->get<std::string>(), to};
  }
  if (!pattern->contains("Regex")) invalid("a replace pattern that is neither \"Regex\" nor \"String\"");
  if (strictness == Strictness::strict) unsupported(what, "Replace by Regex");
  return {std::nullopt, to};
}

std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

// The byte of a byte-fallback token "<0xNN>".
std::optional<unsigned char> fallbackByte(const std::string& token) {
  if (token.size() != 6 || token.compare(0, 3, "<0x") != 0 || token[5] != '>') return std::nullopt;
  const auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  const int hi = hex(token[3]), lo = hex(token[4]);
  if (hi < 0 || lo < 0) return std::nullopt;
  return static_cast<unsigned char>(hi * 16 + lo);
}

bool validUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = 1;
    if (!nextScalar(s, i, len)) return false;
    i += len;
  }
  return true;
}

int tokenId(const nlohmann::json& j) {
  if (!j.is_number_integer()) invalid("a token id is not an integer");
  const auto v = j.get<int64_t>();
  if (v < 0 || v > INT_MAX) invalid("a token id is out of range");
  return static_cast<int>(v);
}

}  // namespace

struct TokenizerTextSteps::Impl {
  struct Normalizer {
    enum class Kind { nfc, nfkc, lowercase, prepend, replace } kind;
    std::string from, to;  // prepend: `to` before a non-empty text; replace: every `from`
  };
  enum class Behavior { removed, isolated, mergedWithPrevious, mergedWithNext, contiguous };
  struct PreTokenizer {
    bool byteLevel = false;
    bool addPrefixSpace = false;         // byte level
    std::shared_ptr<const Regex> regex;  // byte level with use_regex, or a Split by "Regex"
    std::string literal;                 // a Split by "String"
    Behavior behavior = Behavior::isolated;
    bool invert = false;
    // Metaspace: blanks become `marker`, which `prepend` puts first (on the text's first piece
    // only with `firstOnly`); split pieces before each marker (`literal`).
    bool metaspace = false;
    std::string marker;
    bool prepend = false;
    bool firstOnly = false;
  };
  std::vector<Normalizer> normalizers;
  std::vector<PreTokenizer> preTokenizers;

  void readNormalizer(const nlohmann::json& n, Strictness strictness);
  void readPreTokenizer(const nlohmann::json& p, Strictness strictness, std::size_t depth);
  std::vector<std::string> splitPiece(const PreTokenizer& p, const std::string& piece,
                                      bool first) const;
};

struct BPETokenizer::State {
  struct AddedToken {
    std::string content;
    int id = 0;
    bool special = false;
    bool lstrip = false;
    bool rstrip = false;
    bool singleWord = false;  // only where no word character touches it on either side
  };
  struct Decoder {
    enum class Kind { byteLevel, replace, byteFallback, fuse, strip, metaspace } kind;
    std::string from, to;  // replace; metaspace: `from` is the marker, `to` non-empty to strip
    std::string content;   // strip: the character removed
    std::size_t start = 0, stop = 0;
    static Decoder of(Kind k) {
      Decoder d;
      d.kind = k;
      return d;
    }
  };

  std::unordered_map<std::string, int> vocab;
  std::unordered_map<int, std::string> idToToken;
  std::unordered_map<std::string, int> mergeRanks;  // key: pairKey(left, right)
  bool ignoreMerges = false;
  bool byteFallback = false;
  bool fuseUnknown = false;
  std::optional<int> unkId;
  std::vector<AddedToken> added;  // longest first
  std::unordered_map<int, std::size_t> addedById;
  // A byte trie over the added tokens, so that the longest one starting at a position is found
  // in one walk however many there are (a voice's vocabulary can hold thousands).
  struct TrieNode {
    std::vector<std::pair<unsigned char, int>> next;
    int token = -1;  // index into `added`
  };
  std::vector<TrieNode> trie{TrieNode{}};
  std::unordered_map<std::string, std::size_t> addedByContent;  // the first of equal contents
  TokenizerTextSteps text;
  std::vector<Decoder> decoders;
  // The post-processor's frame of a single sequence: token ids, with kSequenceSlot where the
  // text's own ids go. Absent when nothing is added.
  static constexpr int kSequenceSlot = -1;
  std::optional<std::vector<int>> singleTemplate;
  std::optional<int> eosId;
  std::string bosToken;
  std::string eosToken;
  std::optional<std::string> chatTemplate;

  static std::string pairKey(const std::string& a, const std::string& b) {
    return std::to_string(a.size()) + ':' + a + b;
  }

  void readModel(const nlohmann::json& model, Strictness strictness);
  void readAdded(const nlohmann::json& list);
  const AddedToken* longestAddedAt(const std::string& text, std::size_t at) const;
  void readDecoder(const nlohmann::json& d, Strictness strictness, std::size_t depth);
  void readPostProcessor(const nlohmann::json& p, Strictness strictness);
  bool standsAlone(const std::string& text, std::size_t begin, std::size_t end) const;

  void encodeWord(const std::string& word, std::vector<int>& out) const;
  void encodeText(const std::string& text, bool first, std::vector<int>& out) const;
  std::vector<std::string> decodeTokens(std::vector<std::string> tokens) const;
};

void BPETokenizer::State::readModel(const nlohmann::json& model, Strictness strictness) {
  if (!model.is_object()) invalid("\"model\" is not an object");
  const auto type = model.find("type");
  if (type != model.end() && !type->is_null()) {
    if (!type->is_string()) invalid("the model type is not a string");
    if (*type != "BPE" && strictness == Strictness::strict)
      unsupported("model", type->get<std::string>());
  }
  const auto v = model.find("vocab");
  if (v == model.end() || !v->is_object()) invalid("\"vocab\" is not an object");
  for (const auto& [token, id] : v->items()) {
    const int i = tokenId(id);
    vocab[token] = i;
    idToToken.emplace(i, token);
  }
  const auto merges = model.find("merges");
  if (merges != model.end() && !merges->is_null()) {
    if (!merges->is_array()) invalid("\"merges\" is not a list");
    int rank = 0;
    for (const auto& m : *merges) {
      std::string a, b;
      if (m.is_string()) {
        const auto& s = m.get_ref<const std::string&>();
        const auto space = s.find(' ');
        if (space == std::string::npos) invalid("a merge without a space: " + s);
        a = s.substr(0, space);
        b = s.substr(space + 1);
      } else if (m.is_array() && m.size() == 2 && m[0].is_string() && m[1].is_string()) {
        a = m[0].get<std::string>();
        b = m[1].get<std::string>();
      } else {
        invalid("a merge is neither \"a b\" nor a pair");
      }
      if (!vocab.count(a) || !vocab.count(b) || !vocab.count(a + b))
        invalid("a merge of tokens outside the vocabulary: " + a + " " + b);
      mergeRanks.emplace(pairKey(a, b), rank++);
    }
  }
  ignoreMerges = flag(model, "ignore_merges", false);
  byteFallback = flag(model, "byte_fallback", false);
  fuseUnknown = flag(model, "fuse_unk", false);
  const auto unk = model.find("unk_token");
  if (unk != model.end() && unk->is_string()) {
    const auto it = vocab.find(unk->get<std::string>());
    if (it != vocab.end()) unkId = it->second;
  }
}

void BPETokenizer::State::readAdded(const nlohmann::json& list) {
  if (list.is_null()) return;
  if (!list.is_array()) invalid("\"added_tokens\" is not a list");
  for (const auto& t : list) {
    if (!t.is_object()) invalid("an added token is not an object");
    AddedToken a;
    const auto content = t.find("content");
    const auto id = t.find("id");
    if (content == t.end() || !content->is_string() || id == t.end())
      invalid("an added token without content or id");
    a.content = content->get<std::string>();
    if (a.content.empty()) invalid("an empty added token");
    a.id = tokenId(*id);
    a.special = flag(t, "special", false);
    a.lstrip = flag(t, "lstrip", false);
    a.rstrip = flag(t, "rstrip", false);
    a.singleWord = flag(t, "single_word", false);
    idToToken[a.id] = a.content;
    added.push_back(std::move(a));
  }
  std::stable_sort(added.begin(), added.end(), [](const AddedToken& x, const AddedToken& y) {
    return x.content.size() > y.content.size();
  });
  for (std::size_t i = 0; i < added.size(); ++i) {
    addedById[added[i].id] = i;
    addedByContent.emplace(added[i].content, i);
    int node = 0;
    for (const char c : added[i].content) {
      const auto b = static_cast<unsigned char>(c);
      auto& next = trie[static_cast<std::size_t>(node)].next;
      const auto it =
          std::find_if(next.begin(), next.end(), [b](const auto& e) { return e.first == b; });
      if (it != next.end()) {
        node = it->second;
      } else {
        const int created = static_cast<int>(trie.size());
        next.emplace_back(b, created);
        trie.emplace_back();
        node = created;
      }
    }
    if (trie[static_cast<std::size_t>(node)].token < 0)
      trie[static_cast<std::size_t>(node)].token = static_cast<int>(i);
  }
}

const BPETokenizer::State::AddedToken* BPETokenizer::State::longestAddedAt(const std::string& text,
                                                                           std::size_t at) const {
  const AddedToken* hit = nullptr;
  int node = 0;
  for (std::size_t i = at; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    const auto& next = trie[static_cast<std::size_t>(node)].next;
    const auto it =
        std::find_if(next.begin(), next.end(), [b](const auto& e) { return e.first == b; });
    if (it == next.end()) break;
    node = it->second;
    const int t = trie[static_cast<std::size_t>(node)].token;
    if (t < 0) continue;
    const AddedToken& token = added[static_cast<std::size_t>(t)];
    // A single-word token inside a word gives way to the longest shorter one that may match.
    if (!token.singleWord || standsAlone(text, at, i + 1)) hit = &token;
  }
  return hit;
}

bool BPETokenizer::State::standsAlone(const std::string& text, std::size_t begin,
                                      std::size_t end) const {
  if (begin > 0 && isWordCharacter(characterBefore(text, begin))) return false;
  return end >= text.size() || !isWordCharacter(std::string_view(text).substr(end));
}

void TokenizerTextSteps::Impl::readNormalizer(const nlohmann::json& n, Strictness strictness) {
  if (n.is_null()) return;
  const std::string type = typeOf(n);
  if (type == "NFC")
    normalizers.push_back({Normalizer::Kind::nfc, {}, {}});
  else if (type == "NFKC")
    normalizers.push_back({Normalizer::Kind::nfkc, {}, {}});
  else if (type == "Lowercase")
    normalizers.push_back({Normalizer::Kind::lowercase, {}, {}});
  else if (type == "Prepend")
    normalizers.push_back({Normalizer::Kind::prepend, {}, stringField(n, "prepend")});
  else if (type == "Replace") {
    const auto [from, to] = replacement(n, "normalizer", strictness);
    if (from) normalizers.push_back({Normalizer::Kind::replace, *from, to});
  } else if (type == "Sequence") {
    const auto list = n.find("normalizers");
    if (list == n.end() || !list->is_array()) invalid("a normalizer sequence without a list");
    for (const auto& e : *list) {
      if (typeOf(e) == "Sequence") invalid("nested normalizer sequences");
      readNormalizer(e, strictness);
    }
  } else if (strictness == Strictness::strict) {
    unsupported("normalizer", type);
  }
}

void TokenizerTextSteps::Impl::readPreTokenizer(const nlohmann::json& p, Strictness strictness,
                                           std::size_t depth) {
  if (p.is_null()) return;
  if (depth > 8) invalid("pre-tokenizers nest too deeply");
  const std::string type = typeOf(p);
  if (type == "Sequence") {
    const auto list = p.find("pretokenizers");
    if (list == p.end() || !list->is_array()) invalid("a pre-tokenizer sequence without a list");
    for (const auto& e : *list) readPreTokenizer(e, strictness, depth + 1);
    return;
  }
  PreTokenizer pre;
  if (type == "ByteLevel") {
    pre.byteLevel = true;
    pre.addPrefixSpace = flag(p, "add_prefix_space", true);
    if (flag(p, "use_regex", true)) {
      static const auto gpt2 =
          std::make_shared<const Regex>(std::move(Regex::create(kGPT2Pattern).value()));
      pre.regex = gpt2;
    }
  } else if (type == "Metaspace") {
    pre.metaspace = true;
    pre.marker = p.contains("replacement") ? character(p, "replacement") : "\u2581";
    std::string scheme;
    if (const auto s = p.find("prepend_scheme"); s != p.end() && !s->is_null())
      scheme = stringField(p, "prepend_scheme");
    else
      scheme = flag(p, "add_prefix_space", true) ? "always" : "never";
    if (scheme != "always" && scheme != "first" && scheme != "never")
      invalid("an unknown prepend scheme: " + scheme);
    pre.prepend = scheme != "never";
    pre.firstOnly = scheme == "first";
    if (flag(p, "split", true)) {
      pre.literal = pre.marker;
      pre.behavior = Behavior::mergedWithNext;
    }
  } else if (type == "Split") {
    const auto pattern = p.find("pattern");
    if (pattern == p.end() || !pattern->is_object()) invalid("a split without a pattern");
    if (const auto r = pattern->find("Regex"); r != pattern->end() && r->is_string()) {
      auto re = Regex::create(r->get<std::string>());
      if (!re) invalid("a split pattern that does not compile: " + re.error().message());
      re->setTimeLimit(kSplitTimeLimit);
      pre.regex = std::make_shared<const Regex>(std::move(*re));
    } else if (const auto s = pattern->find("String"); s != pattern->end() && s->is_string()) {
      pre.literal = s->get<std::string>();
      if (pre.literal.empty()) invalid("an empty split string");
    } else {
      invalid("a split pattern that is neither \"Regex\" nor \"String\"");
    }
    const auto behavior = p.find("behavior");
    const std::string b =
        behavior != p.end() && behavior->is_string() ? behavior->get<std::string>() : "";
    static const std::map<std::string, Behavior> behaviors = {
        {"Removed", Behavior::removed},
        {"Isolated", Behavior::isolated},
        {"MergedWithPrevious", Behavior::mergedWithPrevious},
        {"MergedWithNext", Behavior::mergedWithNext},
        {"Contiguous", Behavior::contiguous}};
    const auto it = behaviors.find(b);
    if (it == behaviors.end()) invalid("an unknown split behavior: " + b);
    pre.behavior = it->second;
    pre.invert = flag(p, "invert", false);
  } else {
    if (strictness == Strictness::strict) unsupported("pre-tokenizer", type);
    return;
  }
  if (preTokenizers.size() >= 16) invalid("too many pre-tokenizers");
  preTokenizers.push_back(std::move(pre));
}

void BPETokenizer::State::readDecoder(const nlohmann::json& d, Strictness strictness,
                                      std::size_t depth) {
  if (d.is_null()) return;
  if (depth > 8) invalid("decoders nest too deeply");
  const std::string type = typeOf(d);
  if (decoders.size() >= 16) invalid("too many decoders");
  if (type == "ByteLevel") {
    decoders.push_back(Decoder::of(Decoder::Kind::byteLevel));
  } else if (type == "Replace") {
    const auto [from, to] = replacement(d, "decoder", strictness);
    if (from) {
      Decoder r = Decoder::of(Decoder::Kind::replace);
      r.from = *from;
      r.to = to;
      decoders.push_back(std::move(r));
    }
  } else if (type == "ByteFallback") {
    decoders.push_back(Decoder::of(Decoder::Kind::byteFallback));
  } else if (type == "Fuse") {
    decoders.push_back(Decoder::of(Decoder::Kind::fuse));
  } else if (type == "Strip") {
    Decoder s = Decoder::of(Decoder::Kind::strip);
    s.content = character(d, "content");
    s.start = countField(d, "start");
    s.stop = countField(d, "stop");
    decoders.push_back(std::move(s));
  } else if (type == "Metaspace") {
    Decoder m = Decoder::of(Decoder::Kind::metaspace);
    m.from = d.contains("replacement") ? character(d, "replacement") : "\u2581";
    std::string scheme;
    if (const auto s = d.find("prepend_scheme"); s != d.end() && !s->is_null())
      scheme = stringField(d, "prepend_scheme");
    else
      scheme = flag(d, "add_prefix_space", true) ? "always" : "never";
    if (scheme != "always" && scheme != "first" && scheme != "never")
      invalid("an unknown prepend scheme: " + scheme);
    m.to = scheme == "never" ? "" : " ";
    decoders.push_back(std::move(m));
  } else if (type == "Sequence") {
    const auto list = d.find("decoders");
    if (list == d.end() || !list->is_array()) invalid("a decoder sequence without a list");
    for (const auto& e : *list) readDecoder(e, strictness, depth + 1);
  } else if (strictness == Strictness::strict) {
    unsupported("decoder", type);
  }
}

void BPETokenizer::State::readPostProcessor(const nlohmann::json& p, Strictness strictness) {
  if (p.is_null()) return;
  const std::string type = typeOf(p);
  // The byte-level post-processor only trims offsets, which we do not keep.
  if (type == "ByteLevel") return;
  if (type != "TemplateProcessing") {
    if (strictness == Strictness::strict) unsupported("post-processor", type);
    return;
  }
  const auto single = p.find("single");
  if (single == p.end() || !single->is_array()) invalid("a template without a \"single\" list");
  const auto table = p.find("special_tokens");
  if (table != p.end() && !table->is_null() && !table->is_object())
    invalid("the template's \"special_tokens\" is not an object");
  std::vector<int> frame;
  std::size_t sequences = 0;
  for (const auto& piece : *single) {
    if (!piece.is_object() || piece.size() != 1)
      invalid("a template piece is neither a special token nor a sequence");
    const std::string kind = piece.begin().key();
    const auto& body = piece.begin().value();
    if (!body.is_object() || !body.contains("id") || !body["id"].is_string())
      invalid("a template piece without an id");
    const auto name = body["id"].get<std::string>();
    if (kind == "Sequence") {
      // A single sequence has only $A; a template without it would drop the text.
      if (name != "A") invalid("the single template names sequence " + name);
      ++sequences;
      frame.push_back(kSequenceSlot);
    } else if (kind == "SpecialToken") {
      if (table == p.end() || !table->is_object() || !table->contains(name))
        invalid("the template's special token is not in its table: " + name);
      const auto& entry = (*table)[name];
      if (!entry.is_object() || !entry.contains("ids") || !entry["ids"].is_array())
        invalid("the template's special token has no ids: " + name);
      for (const auto& id : entry["ids"]) {
        const int i = tokenId(id);
        // Every id we hand out must be one we can decode.
        if (!idToToken.count(i))
          invalid("the template's special token " + name + " has an unknown id " +
                  std::to_string(i));
        frame.push_back(i);
      }
    } else {
      invalid("a template piece is neither a special token nor a sequence");
    }
  }
  if (sequences != 1) invalid("the single template must hold $A once");
  singleTemplate = std::move(frame);
}

// The pieces one pre-tokenizer makes of one piece.
std::vector<std::string> TokenizerTextSteps::Impl::splitPiece(const PreTokenizer& p,
                                                         const std::string& input,
                                                         bool first) const {
  std::string piece = input;
  if (p.byteLevel && p.addPrefixSpace && (piece.empty() || piece[0] != ' ')) piece = ' ' + piece;
  if (p.metaspace) {
    piece = replaceAll(std::move(piece), " ", p.marker);
    if (p.prepend && (first || !p.firstOnly) && !piece.starts_with(p.marker))
      piece = p.marker + piece;
  }
  // Spans of the pattern's matches.
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  if (p.regex) {
    for (const auto& m : p.regex->scan(piece).matches)
      if (m.groups[0].bytes.size() > 0)
        spans.emplace_back(m.groups[0].bytes.begin, m.groups[0].bytes.end);
  } else if (!p.literal.empty()) {
    for (std::size_t at = piece.find(p.literal); at != std::string::npos;
         at = piece.find(p.literal, at + p.literal.size()))
      spans.emplace_back(at, at + p.literal.size());
  }
  std::vector<std::string> out;
  if (p.byteLevel) {
    // Every byte belongs to a piece: the text between matches (there is none with the GPT-2
    // pattern) is a piece too.
    std::vector<std::string> raw;
    std::size_t at = 0;
    for (const auto& [b, e] : spans) {
      if (b > at) raw.push_back(piece.substr(at, b - at));
      raw.push_back(piece.substr(b, e - b));
      at = e;
    }
    if (at < piece.size()) raw.push_back(piece.substr(at));
    if (!p.regex) raw = {piece};
    const auto& alphabet = byteAlphabet();
    for (const auto& r : raw) {
      std::string mapped;
      for (unsigned char c : r) mapped += alphabet.byteToText[c];
      out.push_back(std::move(mapped));
    }
    return out;
  }
  // A split: the matches are the delimiters, or with invert the text between them.
  struct Part {
    std::string text;
    bool delimiter;
  };
  std::vector<Part> parts;
  std::size_t at = 0;
  for (const auto& [b, e] : spans) {
    if (b > at) parts.push_back({piece.substr(at, b - at), p.invert});
    parts.push_back({piece.substr(b, e - b), !p.invert});
    at = e;
  }
  if (at < piece.size()) parts.push_back({piece.substr(at), p.invert});
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const auto& part = parts[i];
    switch (p.behavior) {
      case Behavior::removed:
        if (!part.delimiter) out.push_back(part.text);
        break;
      case Behavior::isolated:
        out.push_back(part.text);
        break;
      case Behavior::mergedWithPrevious:
        if (part.delimiter && !out.empty() && (i > 0 && !parts[i - 1].delimiter))
          out.back() += part.text;
        else
          out.push_back(part.text);
        break;
      case Behavior::mergedWithNext:
        if (i > 0 && parts[i - 1].delimiter && !part.delimiter)
          out.back() += part.text;
        else
          out.push_back(part.text);
        break;
      case Behavior::contiguous:
        if (part.delimiter && i > 0 && parts[i - 1].delimiter)
          out.back() += part.text;
        else
          out.push_back(part.text);
        break;
    }
  }
  return out;
}

void BPETokenizer::State::encodeWord(const std::string& word, std::vector<int>& out) const {
  if (word.empty()) return;
  if (ignoreMerges) {
    const auto it = vocab.find(word);
    if (it != vocab.end()) {
      out.push_back(it->second);
      return;
    }
  }
  // Symbols in a list; the pair of lowest rank merges first, the leftmost among equals.
  struct Symbol {
    std::string text;
    int prev, next;
    bool alive = true;
  };
  std::vector<Symbol> symbols;
  for (auto& c : characters(word)) {
    const int i = int(symbols.size());
    symbols.push_back({std::move(c), i - 1, i + 1});
  }
  symbols.back().next = -1;
  struct Candidate {
    int rank, left, right;
    std::size_t size;  // of the merged text, so that a stale candidate is recognised
    bool operator>(const Candidate& o) const {
      return rank != o.rank ? rank > o.rank : left > o.left;
    }
  };
  std::priority_queue<Candidate, std::vector<Candidate>, std::greater<>> queue;
  const auto consider = [&](int left) {
    if (left < 0) return;
    const int right = symbols[std::size_t(left)].next;
    if (right < 0) return;
    const auto& a = symbols[std::size_t(left)].text;
    const auto& b = symbols[std::size_t(right)].text;
    const auto it = mergeRanks.find(pairKey(a, b));
    if (it != mergeRanks.end()) queue.push({it->second, left, right, a.size() + b.size()});
  };
  for (int i = 0; i + 1 < int(symbols.size()); ++i) consider(i);
  while (!queue.empty()) {
    const Candidate c = queue.top();
    queue.pop();
    Symbol& l = symbols[std::size_t(c.left)];
    if (!l.alive || l.next != c.right) continue;
    Symbol& r = symbols[std::size_t(c.right)];
    if (!r.alive || l.text.size() + r.text.size() != c.size) continue;
    l.text += r.text;
    r.alive = false;
    l.next = r.next;
    if (r.next >= 0) symbols[std::size_t(r.next)].prev = c.left;
    consider(l.prev);
    consider(c.left);
  }
  bool lastUnknown = false;  // consecutive unknowns fuse into one with fuse_unk
  for (int i = 0; i >= 0 && i < int(symbols.size()); i = symbols[std::size_t(i)].next) {
    const auto& s = symbols[std::size_t(i)];
    const auto it = vocab.find(s.text);
    if (it != vocab.end()) {
      out.push_back(it->second);
      lastUnknown = false;
      continue;
    }
    if (byteFallback) {
      bool all = true;
      std::vector<int> bytes;
      for (unsigned char b : s.text) {
        char name[8];
        std::snprintf(name, sizeof name, "<0x%02X>", b);
        const auto f = vocab.find(name);
        if (f == vocab.end()) {
          all = false;
          break;
        }
        bytes.push_back(f->second);
      }
      if (all) {
        out.insert(out.end(), bytes.begin(), bytes.end());
        lastUnknown = false;
        continue;
      }
    }
    if (unkId && !(fuseUnknown && lastUnknown)) out.push_back(*unkId);
    lastUnknown = unkId.has_value();
  }
}

std::vector<std::string> TokenizerTextSteps::apply(const std::string& section,
                                                  bool first) const {
  if (section.empty()) return {};
  if (!impl_) return {section};
  const Impl& steps = *impl_;
  std::string normalized = section;
  for (const auto& n : steps.normalizers) {
    switch (n.kind) {
      case Impl::Normalizer::Kind::nfc:
        normalized = kestro::normalized(normalized, NormalizationForm::NFC);
        break;
      case Impl::Normalizer::Kind::nfkc:
        normalized = kestro::normalized(normalized, NormalizationForm::NFKC);
        break;
      case Impl::Normalizer::Kind::lowercase:
        normalized = lowercased(normalized);
        break;
      case Impl::Normalizer::Kind::prepend:
        if (!normalized.empty()) normalized = n.to + normalized;
        break;
      case Impl::Normalizer::Kind::replace:
        normalized = replaceAll(std::move(normalized), n.from, n.to);
        break;
    }
  }
  std::vector<std::string> pieces = {normalized};
  for (const auto& p : steps.preTokenizers) {
    std::vector<std::string> next;
    for (std::size_t i = 0; i < pieces.size(); ++i)
      for (auto& s : steps.splitPiece(p, pieces[i], first && i == 0))
        if (!s.empty()) next.push_back(std::move(s));
    pieces = std::move(next);
  }
  return pieces;
}

TokenizerTextSteps TokenizerTextSteps::read(const nlohmann::json& data, Strictness strictness) {
  auto impl = std::make_shared<Impl>();
  if (data.is_object()) {
    if (const auto n = data.find("normalizer"); n != data.end())
      impl->readNormalizer(*n, strictness);
    if (const auto p = data.find("pre_tokenizer"); p != data.end())
      impl->readPreTokenizer(*p, strictness, 0);
  }
  TokenizerTextSteps steps;
  steps.impl_ = std::move(impl);
  return steps;
}

bool TokenizerTextSteps::empty() const {
  return !impl_ || (impl_->normalizers.empty() && impl_->preTokenizers.empty());
}

bool TokenizerTextSteps::byteLevel() const {
  return impl_ && std::any_of(impl_->preTokenizers.begin(), impl_->preTokenizers.end(),
                              [](const auto& p) { return p.byteLevel; });
}

std::optional<std::string> TokenizerTextSteps::prefix() const {
  if (!impl_) return std::nullopt;
  for (const auto& n : impl_->normalizers)
    if (n.kind == Impl::Normalizer::Kind::prepend) return n.to;
  for (const auto& p : impl_->preTokenizers)
    if (p.metaspace && p.prepend) return p.marker;
  return std::nullopt;
}

void BPETokenizer::State::encodeText(const std::string& section, bool first,
                                     std::vector<int>& out) const {
  for (const auto& piece : text.apply(section, first)) encodeWord(piece, out);
}

BPETokenizer::BPETokenizer(std::unique_ptr<State> state) : state_(std::move(state)) {}
BPETokenizer::~BPETokenizer() = default;

std::unique_ptr<BPETokenizer> BPETokenizer::create(const nlohmann::json& config,
                                                   const nlohmann::json& data,
                                                   Strictness strictness) {
  if (!data.is_object()) invalid("the data is not an object");
  auto state = std::make_unique<State>();
  const auto model = data.find("model");
  if (model == data.end()) invalid("no \"model\"");
  state->readModel(*model, strictness);
  if (const auto a = data.find("added_tokens"); a != data.end()) state->readAdded(*a);
  state->text = TokenizerTextSteps::read(data, strictness);
  if (const auto d = data.find("decoder"); d != data.end()) state->readDecoder(*d, strictness, 0);
  if (const auto p = data.find("post_processor"); p != data.end())
    state->readPostProcessor(*p, strictness);
  state->bosToken = configToken(config, "bos_token").value_or("");
  state->eosToken = configToken(config, "eos_token").value_or("");
  if (config.is_object()) {
    const auto t = config.find("chat_template");
    if (t != config.end() && t->is_string()) {
      state->chatTemplate = t->get<std::string>();
    } else if (t != config.end() && t->is_array()) {
      // Named templates: the one called "default".
      for (const auto& e : *t)
        if (e.is_object() && e.value("name", nlohmann::json()) == "default" &&
            e.contains("template") && e["template"].is_string())
          state->chatTemplate = e["template"].get<std::string>();
    }
  }
  auto tokenizer = std::unique_ptr<BPETokenizer>(new BPETokenizer(std::move(state)));
  if (const auto eos = configToken(config, "eos_token"))
    tokenizer->state_->eosId = tokenizer->tokenToId(*eos);
  return tokenizer;
}

std::vector<int> BPETokenizer::encode(const std::string& text) const {
  const State& s = *state_;
  std::vector<int> out;
  // Added tokens are cut out first, leftmost and then longest; the text between them is
  // tokenized on its own.
  std::size_t textStart = 0;
  std::size_t at = 0;
  const auto isBlank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (at < text.size()) {
    const State::AddedToken* hit = s.longestAddedAt(text, at);
    if (!hit) {
      ++at;
      continue;
    }
    std::size_t end = at;
    if (hit->lstrip)
      while (end > textStart && isBlank(text[end - 1])) --end;
    s.encodeText(text.substr(textStart, end - textStart), textStart == 0, out);
    out.push_back(hit->id);
    at += hit->content.size();
    if (hit->rstrip)
      while (at < text.size() && isBlank(text[at])) ++at;
    textStart = at;
  }
  s.encodeText(text.substr(textStart), textStart == 0, out);
  return out;
}

std::vector<int> BPETokenizer::encode(const std::string& text, AddSpecialTokens add) const {
  std::vector<int> ids = encode(text);
  if (add == AddSpecialTokens::no || !state_->singleTemplate) return ids;
  std::vector<int> out;
  out.reserve(ids.size() + state_->singleTemplate->size());
  for (const int id : *state_->singleTemplate) {
    if (id == State::kSequenceSlot)
      out.insert(out.end(), ids.begin(), ids.end());
    else
      out.push_back(id);
  }
  return out;
}

std::string BPETokenizer::decode(const std::vector<int>& ids) const {
  return decode(ids, SpecialTokens::keep);
}

std::string BPETokenizer::decode(const std::vector<int>& ids, SpecialTokens special) const {
  const State& s = *state_;
  std::vector<std::string> tokens;
  tokens.reserve(ids.size());
  for (const int id : ids) {
    if (const auto a = s.addedById.find(id); a != s.addedById.end()) {
      const auto& t = s.added[a->second];
      if (t.special && special == SpecialTokens::skip) continue;
      tokens.push_back(t.content);
      continue;
    }
    const auto it = s.idToToken.find(id);
    if (it != s.idToToken.end()) tokens.push_back(it->second);
  }
  std::string joined;
  for (const auto& t : s.decodeTokens(std::move(tokens))) joined += t;
  return lossyUtf8(joined);
}

// The decoders in their order, each over the whole list of token texts.
std::vector<std::string> BPETokenizer::State::decodeTokens(std::vector<std::string> tokens) const {
  for (const auto& d : decoders) {
    switch (d.kind) {
      case Decoder::Kind::byteLevel: {
        // Stand-in characters back to their bytes; any other character stays as it is.
        const auto& alphabet = byteAlphabet();
        std::string bytes;
        for (const auto& t : tokens) {
          for (std::size_t i = 0; i < t.size();) {
            std::size_t len = 1;
            const auto cp = nextScalar(t, i, len);
            const auto b = cp ? alphabet.scalarToByte.find(*cp) : alphabet.scalarToByte.end();
            if (b != alphabet.scalarToByte.end())
              bytes += char(b->second);
            else
              bytes.append(t, i, len);
            i += len;
          }
        }
        tokens = {std::move(bytes)};
        break;
      }
      case Decoder::Kind::replace:
        for (auto& t : tokens) t = replaceAll(std::move(t), d.from, d.to);
        break;
      case Decoder::Kind::byteFallback: {
        // A run of byte tokens is one text when its bytes are UTF-8, else a U+FFFD per byte.
        std::vector<std::string> out;
        std::string run;
        std::size_t runLength = 0;
        const auto flush = [&] {
          if (runLength == 0) return;
          if (validUtf8(run)) {
            out.push_back(run);
          } else {
            for (std::size_t k = 0; k < runLength; ++k) out.emplace_back("\xEF\xBF\xBD");
          }
          run.clear();
          runLength = 0;
        };
        for (auto& t : tokens) {
          if (const auto b = fallbackByte(t)) {
            run += char(*b);
            ++runLength;
          } else {
            flush();
            out.push_back(std::move(t));
          }
        }
        flush();
        tokens = std::move(out);
        break;
      }
      case Decoder::Kind::fuse: {
        std::string all;
        for (const auto& t : tokens) all += t;
        tokens = {std::move(all)};
        break;
      }
      case Decoder::Kind::strip:
        for (auto& t : tokens) {
          std::size_t begin = 0, end = t.size();
          for (std::size_t k = 0; k < d.start && t.compare(begin, d.content.size(), d.content) == 0 &&
                                  begin + d.content.size() <= end;
               ++k)
            begin += d.content.size();
          for (std::size_t k = 0; k < d.stop && end >= begin + d.content.size() &&
                                  t.compare(end - d.content.size(), d.content.size(), d.content) == 0;
               ++k)
            end -= d.content.size();
          t = t.substr(begin, end - begin);
        }
        break;
      case Decoder::Kind::metaspace:
        for (std::size_t i = 0; i < tokens.size(); ++i) {
          tokens[i] = replaceAll(std::move(tokens[i]), d.from, " ");
          if (i == 0 && !d.to.empty() && tokens[i].starts_with(' ')) tokens[i].erase(0, 1);
        }
        break;
    }
  }
  return tokens;
}

std::optional<int> BPETokenizer::tokenToId(const std::string& token) const {
  if (const auto a = state_->addedByContent.find(token); a != state_->addedByContent.end())
    return state_->added[a->second].id;
  const auto it = state_->vocab.find(token);
  if (it != state_->vocab.end()) return it->second;
  return std::nullopt;
}

std::optional<std::string> BPETokenizer::idToToken(int id) const {
  const auto it = state_->idToToken.find(id);
  if (it == state_->idToToken.end()) return std::nullopt;
  return it->second;
}

std::optional<int> BPETokenizer::largestId() const {
  std::optional<int> largest;
  for (const auto& [id, token] : state_->idToToken)
    if (!largest || id > *largest) largest = id;
  return largest;
}

std::optional<int> BPETokenizer::unknownTokenId() const { return state_->unkId; }

std::optional<int> BPETokenizer::eosTokenId() const {
  return state_->eosId;
}

std::optional<int> BPETokenizer::bosTokenId() const {
  if (state_->bosToken.empty()) return std::nullopt;
  return tokenToId(state_->bosToken);
}

std::string BPETokenizer::renderChatTemplate(const nlohmann::json& messages,
                                             GenerationPrompt generationPrompt) const {
  if (!state_->chatTemplate)
    throw ChatTemplateError(ChatTemplateError::Kind::unsupported,
                            "The tokenizer has no chat template");
  return kestro::renderChatTemplate(*state_->chatTemplate, messages,
                                    generationPrompt == GenerationPrompt::add, state_->bosToken,
                                    state_->eosToken);
}

std::vector<int> BPETokenizer::applyChatTemplate(const nlohmann::json& messages,
                                                 GenerationPrompt generationPrompt) const {
  return encode(renderChatTemplate(messages, generationPrompt));
}

void registerBPETokenizer() {
  const PretrainedTokenizerFactory::Builder build =
      [](const nlohmann::json& config, const nlohmann::json& data,
         bool strict) -> std::unique_ptr<PretrainedTokenizer> {
    return BPETokenizer::create(config, data, strict ? Strictness::strict : Strictness::lenient);
  };
  // The Qwen checkpoints name their byte-level tokenizer several ways, or not at all.
  for (const char* name :
       {"GPT2Tokenizer", "Qwen2Tokenizer", "Qwen2TokenizerFast", "Qwen3Tokenizer",
        "PreTrainedTokenizerFast", ""})
    PretrainedTokenizerFactory::registerClass(name, build);
}

}  // namespace kestro
