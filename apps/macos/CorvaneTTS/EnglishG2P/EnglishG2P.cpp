#include "CorvaneTTS/EnglishG2P/EnglishG2P.h"

#include <algorithm>
#include <set>

#include "CorvaneTTS/EnglishG2P/EnglishTagger.h"
#include "CorvaneTTS/Misaki/TextChars.h"
#include "Platform/Foundation/Text.h"

namespace corvane {

using misaki::characters;

namespace {

std::set<std::string> charSet(std::string_view s) {
  std::set<std::string> out;
  for (std::string_view c : characters(s)) out.emplace(c);
  return out;
}

const std::set<std::string>& nonQuotePunctuation() {
  static const std::set<std::string> s = charSet(";:,.!?—…“”");
  return s;
}
const std::set<std::string>& vowelSymbols() {
  static const std::set<std::string> s = charSet("AIOQWYaiuæɑɒɔəɛɜɪʊʌᵻ");
  return s;
}
const std::set<std::string>& consonantSymbols() {
  static const std::set<std::string> s = charSet("bdfhjklmnpstvwzðŋɡɹɾʃʒʤʧθ");
  return s;
}
const std::set<std::string>& heavySymbols() {
  static const std::set<std::string> s = charSet("AIOQWYʤʧ");
  return s;
}

bool isJunk(std::string_view c) { return c.size() == 1 && std::string_view("',-._/").find(c[0]) != std::string_view::npos; }

bool allJunk(std::string_view text) {
  for (std::string_view c : characters(text))
    if (!isJunk(c)) return false;
  return true;
}

bool isWhitespaceCharacter(std::string_view c) {
  static constexpr std::string_view kSpaces[] = {" ", "\t", "\n", "\r", "\v", "\f", "\r\n", "\u0085",
                                                 "\u00A0", "\u2028", "\u2029", "\u3000", "\u202F", "\u205F"};
  for (std::string_view s : kSpaces)
    if (c == s) return true;
  return c.size() == 3 && c[0] == '\xE2' && c[1] == '\x80' && static_cast<unsigned char>(c[2]) <= 0x8A;
}

int caseWeight(std::string_view text) {
  int w = 0;
  for (std::string_view c : characters(text)) w += kestro::lowercased(c) == c ? 1 : 2;
  return w;
}

}  // namespace

EnglishG2P::EnglishG2P(bool british, std::string unk, std::filesystem::path directory,
                       std::unique_ptr<PartOfSpeechTagger> tagger)
    : british(british),
      unk(std::move(unk)),
      directory(directory),
      tagger_(tagger ? std::move(tagger) : std::make_unique<EnglishTagger>()),
      lexicon_(british, directory),
      fallback_(british, directory) {}

MTokenRef EnglishG2P::mergeTokens(const std::vector<MTokenRef>& tokens, const std::optional<std::string>& unk) {
  const MToken& first = *tokens.front();
  const MToken& last = *tokens.back();
  std::string text;
  for (std::size_t i = 0; i + 1 < tokens.size(); ++i) text += tokens[i]->text + tokens[i]->whitespace;
  text += last.text;
  const MToken* tagged = tokens.front().get();
  int best = -1;
  for (const auto& t : tokens) {
    const int w = caseWeight(t->text);
    if (w > best) best = w, tagged = t.get();
  }
  auto merged = std::make_shared<MToken>(text, kestro::TextRange{first.tokenRange.begin, last.tokenRange.end}, tagged->tag);
  merged->whitespace = last.whitespace;
  if (unk) {
    std::string ps;
    for (const auto& t : tokens) {
      if (t->_.prespace && !ps.empty() && t->phonemes) {
        const auto chars = characters(ps);
        if (!isWhitespaceCharacter(chars.back())) ps += " ";
      }
      ps += t->phonemes ? *t->phonemes : *unk;
    }
    merged->phonemes = ps;
  }
  merged->start_ts = first.start_ts;
  merged->end_ts = last.end_ts;
  merged->_.is_head = first._.is_head;
  merged->_.prespace = first._.prespace;
  std::set<double> stresses;
  std::optional<std::string> currency;
  std::set<char> flags;
  std::optional<int> rating;
  bool unrated = false;
  for (const auto& t : tokens) {
    if (t->_.stress) stresses.insert(*t->_.stress);
    if (t->_.currency && (!currency || *t->_.currency > *currency)) currency = t->_.currency;
    for (char f : t->_.num_flags) flags.insert(f);
    if (!t->_.rating) {
      unrated = true;
    } else if (!rating || *t->_.rating < *rating) {
      rating = t->_.rating;
    }
  }
  if (stresses.size() == 1) merged->_.stress = *stresses.begin();
  merged->_.currency = currency;
  merged->_.num_flags = std::string(flags.begin(), flags.end());
  merged->_.rating = unrated ? std::nullopt : rating;
  return merged;
}

TokenContext EnglishG2P::tokenContext(const TokenContext& context, const std::optional<std::string>& phonemes,
                                      const MToken& token) {
  std::optional<bool> vowel = context.futureVowel;
  if (phonemes) {
    for (std::string_view c : characters(*phonemes)) {
      const std::string s(c);
      if (nonQuotePunctuation().count(s)) {
        vowel = std::nullopt;
        break;
      }
      if (vowelSymbols().count(s)) {
        vowel = true;
        break;
      }
      if (consonantSymbols().count(s)) {
        vowel = false;
        break;
      }
    }
  }
  const bool to = token.text == "to" || token.text == "To" ||
                  (token.text == "TO" && token.tag && (*token.tag == NLTagParticle || *token.tag == NLTagPreposition));
  return TokenContext{vowel, to};
}

int EnglishG2P::stressWeight(const std::optional<std::string>& phonemes) {
  if (!phonemes) return 0;
  int w = 0;
  for (std::string_view c : characters(*phonemes)) w += heavySymbols().count(std::string(c)) ? 2 : 1;
  return w;
}

void EnglishG2P::resolveTokens(std::vector<MTokenRef>& tokens) {
  const std::string text = mergeTokens(tokens, std::nullopt)->text;
  bool spaced = misaki::contains(text, " ") || misaki::contains(text, "/");
  if (!spaced) {
    std::set<int> classes;
    for (std::string_view c : characters(text)) {
      if (isJunk(c)) continue;
      classes.insert(kestro::isLetter(c) ? 0 : misaki::isNumberCharacter(c) ? 1 : 2);
    }
    spaced = classes.size() > 1;
  }
  for (std::size_t i = 1; i < tokens.size(); ++i)
    if (tokens[i]->phonemes) tokens[i]->_.prespace = spaced;
  if (spaced) return;

  struct Entry {
    bool primary;
    int weight;
    std::size_t index;
  };
  std::vector<Entry> entries;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const auto& ps = tokens[i]->phonemes;
    if (!ps || ps->empty()) continue;
    entries.push_back({misaki::contains(*ps, "ˈ"), stressWeight(ps), i});
  }
  auto soften = [&tokens](std::size_t i) { tokens[i]->phonemes = Lexicon::applyStress(tokens[i]->phonemes, -0.5); };
  if (entries.size() == 2 && misaki::characterCount(tokens[entries[0].index]->text) == 1) {
    soften(entries[1].index);
    return;
  }
  const auto primaries = std::count_if(entries.begin(), entries.end(), [](const Entry& e) { return e.primary; });
  if (entries.size() < 2 || static_cast<std::size_t>(primaries) <= (entries.size() + 1) / 2) return;
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.primary != b.primary) return !a.primary;
    return a.weight < b.weight;
  });
  for (std::size_t k = 0; k < entries.size() / 2; ++k) soften(entries[k].index);
}

void EnglishG2P::resolveWord(std::vector<MTokenRef>& w, TokenContext& context) {
  std::size_t left = 0, right = w.size();
  bool needsFallback = false;
  while (left < right) {
    bool blocked = false;
    for (std::size_t i = left; i < right; ++i) blocked |= w[i]->_.alias.has_value() || w[i]->phonemes.has_value();
    LexiconAnswer answer;
    MTokenRef candidate;
    if (!blocked) {
      candidate = mergeTokens({w.begin() + static_cast<std::ptrdiff_t>(left), w.begin() + static_cast<std::ptrdiff_t>(right)},
                              std::nullopt);
      answer = lexicon_.phonemes(*candidate, context);
    }
    if (answer.phonemes) {
      w[left]->phonemes = answer.phonemes;
      w[left]->_.rating = answer.rating;
      for (std::size_t j = left + 1; j < right; ++j) {
        w[j]->phonemes = "";
        w[j]->_.rating = answer.rating;
      }
      context = tokenContext(context, answer.phonemes, *candidate);
      right = left;
      left = 0;
    } else if (left + 1 < right) {
      ++left;
    } else {
      --right;
      MToken& t = *w[right];
      if (!t.phonemes) {
        if (allJunk(t.text)) {
          t.phonemes = "";
          t._.rating = 3;
        } else {
          needsFallback = true;
          break;
        }
      }
      left = 0;
    }
  }
  if (needsFallback) {
    const MTokenRef merged = mergeTokens(w, std::nullopt);
    const auto [ps, rating] = fallback_.predict(*merged);
    w[0]->phonemes = ps;
    w[0]->_.rating = rating;
    for (std::size_t j = 1; j < w.size(); ++j) {
      w[j]->phonemes = "";
      w[j]->_.rating = rating;
    }
    return;
  }
  resolveTokens(w);
}

std::pair<std::string, std::vector<MTokenRef>> EnglishG2P::phonemize(std::string_view input, bool withPreprocess) {
  std::lock_guard lock(mutex_);
  std::string text(input);
  std::vector<PreprocessFeature> features;
  if (withPreprocess) std::tie(text, features) = preprocess(input);
  std::vector<Word> words = retokenize(tokenizeLocked(text, features));

  TokenContext context{std::nullopt, false};
  for (auto it = words.rbegin(); it != words.rend(); ++it) {
    if (auto* single = std::get_if<MTokenRef>(&*it)) {
      MToken& t = **single;
      if (!t.phonemes) {
        const LexiconAnswer a = lexicon_.phonemes(t, context);
        t.phonemes = a.phonemes;
        t._.rating = a.rating;
      }
      if (!t.phonemes) {
        const auto [ps, rating] = fallback_.predict(t);
        t.phonemes = ps;
        t._.rating = rating;
      }
      context = tokenContext(context, t.phonemes, t);
    } else {
      resolveWord(std::get<std::vector<MTokenRef>>(*it), context);
    }
  }

  std::vector<MTokenRef> tokens;
  tokens.reserve(words.size());
  for (auto& word : words) {
    if (auto* single = std::get_if<MTokenRef>(&word)) {
      tokens.push_back(*single);
    } else {
      tokens.push_back(mergeTokens(std::get<std::vector<MTokenRef>>(word), unk));
    }
  }
  std::string out;
  for (const auto& t : tokens) {
    if (t->phonemes && !t->phonemes->empty())
      t->phonemes = misaki::replacingAll(misaki::replacingAll(*t->phonemes, "ɾ", "T"), "ʔ", "t");
    out += (t->phonemes ? *t->phonemes : unk) + t->whitespace;
  }
  return {out, tokens};
}

}  // namespace corvane
