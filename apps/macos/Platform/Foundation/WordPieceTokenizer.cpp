#include "Platform/Foundation/WordPieceTokenizer.h"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <limits>
#include <map>
#include <unordered_map>

#include "Platform/Foundation/ChatTemplate.h"

namespace kestro {

struct WordPieceTokenizer::State {
  std::unordered_map<std::string, int> vocab;
  std::map<int, std::string> idToToken;
  std::optional<int> unkId;
  std::string prefix = "##";
  std::size_t maxChars = 100;
  bool normalize = false;
  bool cleanText = true, chineseChars = true, lowercase = true;
  std::optional<bool> stripAccents;
  bool punctuationSplit = true;
  // Added tokens, longest content first so the longest match wins where two start together.
  std::vector<std::pair<std::string, int>> added;
  std::vector<int> specialIds;
  std::vector<int> before, after;  // what the post-processor puts around a single sequence
  std::optional<int> eosId;
};

namespace {

[[noreturn]] void invalid(const std::string& what) {
  throw TokenizerError(TokenizerError::Kind::invalidData, "Invalid WordPiece tokenizer: " + what);
}

std::u32string toCodePoints(const std::string& text) {
  const icu::UnicodeString s = icu::UnicodeString::fromUTF8(text);
  std::u32string out;
  out.reserve(static_cast<std::size_t>(s.length()));
  for (int32_t i = 0; i < s.length(); i = s.moveIndex32(i, 1)) out.push_back(s.char32At(i));
  return out;
}

std::string toUTF8(const std::u32string& cps) {
  icu::UnicodeString s;
  for (char32_t c : cps) s.append(static_cast<UChar32>(c));
  std::string out;
  s.toUTF8String(out);
  return out;
}

bool isControl(char32_t c) {
  if (c == U'\t' || c == U'\n' || c == U'\r') return false;
  const auto type = u_charType(static_cast<UChar32>(c));
  return type == U_CONTROL_CHAR || type == U_FORMAT_CHAR;
}

bool isWhitespace(char32_t c) {
  return c == U' ' || c == U'\t' || c == U'\n' || c == U'\r' ||
         u_charType(static_cast<UChar32>(c)) == U_SPACE_SEPARATOR ||
         u_isUWhiteSpace(static_cast<UChar32>(c));
}

bool isPunctuation(char32_t c) {
  if ((c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) ||
      (c >= 123 && c <= 126))
    return true;
  return u_ispunct(static_cast<UChar32>(c));
}

bool isChinese(char32_t c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) ||
         (c >= 0x20000 && c <= 0x2A6DF) || (c >= 0x2A700 && c <= 0x2B73F) ||
         (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B920 && c <= 0x2CEAF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

std::u32string normalized(const WordPieceTokenizer::State& s, std::u32string text) {
  if (!s.normalize) return text;
  std::u32string out;
  out.reserve(text.size());
  for (char32_t c : text) {
    if (s.cleanText) {
      if (c == 0 || c == 0xFFFD || isControl(c)) continue;
      if (isWhitespace(c)) c = U' ';
    }
    if (s.chineseChars && isChinese(c)) {
      out.push_back(U' ');
      out.push_back(c);
      out.push_back(U' ');
    } else {
      out.push_back(c);
    }
  }
  icu::UnicodeString u;
  for (char32_t c : out) u.append(static_cast<UChar32>(c));
  if (s.stripAccents.value_or(s.lowercase)) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
    if (U_FAILURE(status)) invalid("no NFD normalizer");
    icu::UnicodeString decomposed = nfd->normalize(u, status);
    if (U_FAILURE(status)) invalid("text does not normalise");
    icu::UnicodeString kept;
    for (int32_t i = 0; i < decomposed.length(); i = decomposed.moveIndex32(i, 1)) {
      const UChar32 c = decomposed.char32At(i);
      if (u_charType(c) != U_NON_SPACING_MARK) kept.append(c);
    }
    u = kept;
  }
  if (s.lowercase) u.toLower(icu::Locale::getRoot());
  out.clear();
  for (int32_t i = 0; i < u.length(); i = u.moveIndex32(i, 1)) out.push_back(u.char32At(i));
  return out;
}

std::vector<std::u32string> words(const WordPieceTokenizer::State& s, const std::u32string& text) {
  std::vector<std::u32string> out;
  std::u32string current;
  const auto flush = [&] {
    if (!current.empty()) out.push_back(std::move(current));
    current.clear();
  };
  for (char32_t c : text) {
    if (isWhitespace(c)) {
      flush();
    } else if (s.punctuationSplit && isPunctuation(c)) {
      flush();
      out.push_back(std::u32string(1, c));
    } else {
      current.push_back(c);
    }
  }
  flush();
  return out;
}

void appendPieces(const WordPieceTokenizer::State& s, const std::u32string& word,
                  std::vector<int>& ids) {
  const auto unknown = [&] {
    if (s.unkId) ids.push_back(*s.unkId);
  };
  if (word.size() > s.maxChars) return unknown();
  std::vector<int> pieces;
  std::size_t start = 0;
  while (start < word.size()) {
    std::optional<int> found;
    std::size_t end = word.size();
    for (; end > start; --end) {
      std::string piece = toUTF8(word.substr(start, end - start));
      if (start > 0) piece = s.prefix + piece;
      const auto it = s.vocab.find(piece);
      if (it != s.vocab.end()) {
        found = it->second;
        break;
      }
    }
    if (!found) return unknown();
    pieces.push_back(*found);
    start = end;
  }
  ids.insert(ids.end(), pieces.begin(), pieces.end());
}

void appendSegment(const WordPieceTokenizer::State& s, const std::string& segment,
                   std::vector<int>& ids) {
  for (const auto& word : words(s, normalized(s, toCodePoints(segment))))
    appendPieces(s, word, ids);
}

std::optional<std::string> tokenText(const nlohmann::json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_object() && value.contains("content") && value["content"].is_string())
    return value["content"].get<std::string>();
  return std::nullopt;
}

void unsupported(Strictness strictness, const std::string& what, const nlohmann::json& part) {
  if (strictness != Strictness::strict) return;
  const std::string type = part.is_object() && part.contains("type") && part["type"].is_string()
                               ? part["type"].get<std::string>()
                               : part.dump();
  throw TokenizerError(TokenizerError::Kind::unsupportedTokenizer,
                       "Unsupported " + what + " type: " + type);
}

std::string typeOf(const nlohmann::json& part) {
  if (!part.is_object()) return "";
  const auto it = part.find("type");
  return it != part.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

WordPieceTokenizer::WordPieceTokenizer(std::unique_ptr<State> state) : state_(std::move(state)) {}
WordPieceTokenizer::~WordPieceTokenizer() = default;

std::unique_ptr<WordPieceTokenizer> WordPieceTokenizer::create(const nlohmann::json& config,
                                                               const nlohmann::json& data,
                                                               Strictness strictness) {
  if (!data.is_object()) invalid("the data is not an object");
  auto s = std::make_unique<State>();
  const auto model = data.find("model");
  if (model == data.end() || !model->is_object()) invalid("no model");
  if (typeOf(*model) != "WordPiece") unsupported(strictness, "model", *model);
  const auto vocab = model->find("vocab");
  if (vocab == model->end() || !vocab->is_object()) invalid("the model has no vocabulary");
  for (const auto& [token, id] : vocab->items()) {
    if (!id.is_number_integer() || id.get<long long>() < 0 ||
        id.get<long long>() > std::numeric_limits<int>::max())
      invalid("the id of \"" + token + "\" is not a non-negative integer");
    s->vocab[token] = id.get<int>();
    s->idToToken[id.get<int>()] = token;
  }
  if (const auto p = model->find("continuing_subword_prefix"); p != model->end() && p->is_string())
    s->prefix = p->get<std::string>();
  if (const auto m = model->find("max_input_chars_per_word");
      m != model->end() && m->is_number_integer() && m->get<long long>() > 0)
    s->maxChars = static_cast<std::size_t>(std::min<long long>(m->get<long long>(), 1 << 20));
  if (const auto u = model->find("unk_token"); u != model->end() && u->is_string()) {
    const auto it = s->vocab.find(u->get<std::string>());
    if (it != s->vocab.end()) s->unkId = it->second;
  }
  if (const auto added = data.find("added_tokens"); added != data.end() && added->is_array()) {
    for (const auto& t : *added) {
      if (!t.is_object() || !t.contains("id") || !t["id"].is_number_integer() ||
          !t.contains("content") || !t["content"].is_string() || t["id"].get<long long>() < 0 ||
          t["id"].get<long long>() > std::numeric_limits<int>::max())
        invalid("an added token lacks its id or content");
      const int id = t["id"].get<int>();
      const std::string content = t["content"].get<std::string>();
      if (content.empty()) continue;
      s->added.emplace_back(content, id);
      s->idToToken[id] = content;
      if (t.value("special", false)) s->specialIds.push_back(id);
    }
    std::stable_sort(s->added.begin(), s->added.end(),
                     [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  }
  if (const auto n = data.find("normalizer"); n != data.end() && !n->is_null()) {
    if (typeOf(*n) == "BertNormalizer") {
      s->normalize = true;
      s->cleanText = n->value("clean_text", true);
      s->chineseChars = n->value("handle_chinese_chars", true);
      s->lowercase = n->value("lowercase", true);
      if (const auto a = n->find("strip_accents"); a != n->end() && a->is_boolean())
        s->stripAccents = a->get<bool>();
    } else {
      unsupported(strictness, "normalizer", *n);
    }
  }
  if (const auto p = data.find("pre_tokenizer"); p != data.end() && !p->is_null()) {
    if (typeOf(*p) == "BertPreTokenizer")
      s->punctuationSplit = true;
    else if (typeOf(*p) == "WhitespaceSplit")
      s->punctuationSplit = false;
    else
      unsupported(strictness, "pre-tokenizer", *p);
  }
  if (const auto d = data.find("decoder"); d != data.end() && !d->is_null()) {
    if (typeOf(*d) != "WordPiece") unsupported(strictness, "decoder", *d);
  }
  const auto idOf = [&](const std::string& token) -> int {
    for (const auto& [content, id] : s->added)
      if (content == token) return id;
    const auto it = s->vocab.find(token);
    if (it == s->vocab.end()) invalid("the post-processor names the unknown token " + token);
    return it->second;
  };
  if (const auto p = data.find("post_processor"); p != data.end() && !p->is_null()) {
    if (typeOf(*p) == "BertProcessing") {
      const auto pair = [&](const char* key) {
        const auto it = p->find(key);
        if (it == p->end() || !it->is_array() || it->size() != 2 || !(*it)[1].is_number_integer())
          invalid(std::string("BertProcessing lacks its ") + key);
        return (*it)[1].get<int>();
      };
      s->before = {pair("cls")};
      s->after = {pair("sep")};
    } else if (typeOf(*p) == "TemplateProcessing") {
      const auto single = p->find("single");
      if (single == p->end() || !single->is_array()) invalid("TemplateProcessing lacks single");
      bool seenSequence = false;
      for (const auto& piece : *single) {
        if (piece.contains("Sequence")) {
          seenSequence = true;
        } else if (piece.contains("SpecialToken") && piece["SpecialToken"].contains("id") &&
                   piece["SpecialToken"]["id"].is_string()) {
          (seenSequence ? s->after : s->before)
              .push_back(idOf(piece["SpecialToken"]["id"].get<std::string>()));
        } else {
          invalid("a TemplateProcessing piece we cannot read");
        }
      }
    } else {
      unsupported(strictness, "post-processor", *p);
    }
  }
  if (config.is_object() && config.contains("eos_token"))
    if (const auto eos = tokenText(config["eos_token"])) {
      for (const auto& [content, id] : s->added)
        if (content == *eos) s->eosId = id;
      if (!s->eosId)
        if (const auto it = s->vocab.find(*eos); it != s->vocab.end()) s->eosId = it->second;
    }
  return std::unique_ptr<WordPieceTokenizer>(new WordPieceTokenizer(std::move(s)));
}

std::vector<int> WordPieceTokenizer::encode(const std::string& text) const {
  std::vector<int> ids;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t next = std::string::npos;
    const std::pair<std::string, int>* hit = nullptr;
    for (const auto& token : state_->added) {
      const std::size_t found = text.find(token.first, at);
      if (found != std::string::npos && (found < next)) {
        next = found;
        hit = &token;
      }
    }
    appendSegment(*state_,
                  text.substr(at, next == std::string::npos ? std::string::npos : next - at), ids);
    if (!hit) break;
    ids.push_back(hit->second);
    at = next + hit->first.size();
  }
  return ids;
}

std::vector<int> WordPieceTokenizer::encode(const std::string& text, AddSpecialTokens add) const {
  std::vector<int> ids = encode(text);
  if (add == AddSpecialTokens::no) return ids;
  std::vector<int> framed = state_->before;
  framed.insert(framed.end(), ids.begin(), ids.end());
  framed.insert(framed.end(), state_->after.begin(), state_->after.end());
  return framed;
}

std::string WordPieceTokenizer::decode(const std::vector<int>& ids) const {
  return decode(ids, SpecialTokens::keep);
}

std::string WordPieceTokenizer::decode(const std::vector<int>& ids, SpecialTokens special) const {
  std::string out;
  for (int id : ids) {
    if (special == SpecialTokens::skip &&
        std::find(state_->specialIds.begin(), state_->specialIds.end(), id) !=
            state_->specialIds.end())
      continue;
    const auto it = state_->idToToken.find(id);
    if (it == state_->idToToken.end()) continue;
    const std::string& token = it->second;
    if (!out.empty() && token.rfind(state_->prefix, 0) == 0)
      out += token.substr(state_->prefix.size());
    else
      out += (out.empty() ? "" : " ") + token;
  }
  return out;
}

std::optional<int> WordPieceTokenizer::tokenToId(const std::string& token) const {
  for (const auto& [content, id] : state_->added)
    if (content == token) return id;
  const auto it = state_->vocab.find(token);
  if (it == state_->vocab.end()) return std::nullopt;
  return it->second;
}

std::optional<int> WordPieceTokenizer::eosTokenId() const {
  return state_->eosId;
}

std::vector<int> WordPieceTokenizer::applyChatTemplate(const nlohmann::json&,
                                                       GenerationPrompt) const {
  throw ChatTemplateError(ChatTemplateError::Kind::unsupported,
                          "The tokenizer has no chat template");
}

int WordPieceTokenizer::vocabularySize() const {
  return static_cast<int>(state_->idToToken.size());
}

std::optional<int> WordPieceTokenizer::largestId() const {
  if (state_->idToToken.empty()) return std::nullopt;
  return state_->idToToken.rbegin()->first;
}

void registerWordPieceTokenizer() {
  const PretrainedTokenizerFactory::Builder build =
      [](const nlohmann::json& config, const nlohmann::json& data,
         bool strict) -> std::unique_ptr<PretrainedTokenizer> {
    return WordPieceTokenizer::create(config, data,
                                      strict ? Strictness::strict : Strictness::lenient);
  };
  for (const char* name : {"BertTokenizer", "BertTokenizerFast"})
    PretrainedTokenizerFactory::registerClass(name, build);
}

}  // namespace kestro
