#include "CorvaneTTS/EnglishG2P/EnglishTagger.h"

#include <cmath>
#include <fstream>
#include <limits>
#include <mutex>
#include <set>
#include <sstream>

#include "CorvaneTTS/Misaki/TextChars.h"
#include "Platform/Foundation/Log.h"
#include "Platform/Foundation/Text.h"

#ifndef KESTRO_ENGLISH_TAGGER_TABLES
#define KESTRO_ENGLISH_TAGGER_TABLES "/usr/share/perl5/Lingua/EN/Tagger"
#endif

namespace corvane {

using misaki::characters;

namespace {

constexpr std::size_t kMaxSentenceUnits = 1000;
constexpr double kTransitionFloor = 1e-7;

const std::set<std::string>& subordinating() {
  static const std::set<std::string> s{"because", "although", "though", "if", "while", "when", "whenever", "before",
                                       "after", "since", "unless", "until", "that", "whether", "as"};
  return s;
}

bool isSpaceCharacter(std::string_view c) {
  const std::string cat = kestro::generalCategory(c);
  return c == "\t" || c == "\n" || c == "\r" || c == "\r\n" || c == "\v" || c == "\f" || c == "\u0085" ||
         cat == "Zs" || cat == "Zl" || cat == "Zp";
}

bool isJoiner(std::string_view s) { return s == "-" || s == "'" || s == "\u2019"; }


// The tag of a unit that is not a word, from its Unicode properties.
NLTag symbolTag(std::string_view c, bool afterSpace) {
  if (c == "." || c == "!" || c == "?" || c == "\u2026") return std::string(NLTagSentenceTerminator);
  if (c == "\u2013") return std::string(NLTagPunctuation);
  const std::string cat = kestro::generalCategory(c);
  if (cat == "Pd") return std::string(NLTagDash);
  if (cat == "Ps") return std::string(NLTagOpenParenthesis);
  if (cat == "Pe") return std::string(NLTagCloseParenthesis);
  if (cat == "Pi") return std::string(NLTagOpenQuote);
  if (cat == "Pf") return std::string(NLTagCloseQuote);
  if (c == "\"" || c == "'") return std::string(afterSpace ? NLTagOpenQuote : NLTagCloseQuote);
  if (cat[0] == 'P') return std::string(NLTagOtherPunctuation);
  return std::string(NLTagOtherWord);
}

// The package's own names for some Penn tags.
std::string pennName(const std::string& t) {
  static const std::map<std::string, std::string> renamed{
      {"det", "DT"}, {"prps", "PRP$"}, {"wps", "WP$"}, {"pp", "."}, {"ppc", ","}, {"pps", ":"},
      {"ppl", "``"}, {"ppr", "''"},  {"ppd", "$"},    {"lrb", "("}, {"rrb", ")"}};
  if (auto it = renamed.find(t); it != renamed.end()) return it->second;
  return kestro::uppercased(t);
}

NLTag wordTag(const std::string& penn, const std::string& lower, const std::string& nextPenn) {
  if (penn == "NN" || penn == "NNS") return std::string(NLTagNoun);
  if (penn == "NNP" || penn == "NNPS") return std::string(NLTagPersonalName);
  if (penn.starts_with("VB") || penn == "MD") return std::string(NLTagVerb);
  if (penn.starts_with("JJ")) return std::string(NLTagAdjective);
  if (penn.starts_with("RB") || penn == "WRB") return std::string(NLTagAdverb);
  if (penn == "PRP" || penn == "PRP$" || penn == "WP" || penn == "WP$" || penn == "EX" || penn == "POS")
    return std::string(NLTagPronoun);
  if (penn == "DT" || penn == "PDT" || penn == "WDT") return std::string(NLTagDeterminer);
  if (penn == "IN") return std::string(subordinating().count(lower) ? NLTagConjunction : NLTagPreposition);
  if (penn == "TO") return std::string(nextPenn == "VB" ? NLTagParticle : NLTagPreposition);
  if (penn == "CC") return std::string(NLTagConjunction);
  if (penn == "CD") return std::string(NLTagNumber);
  if (penn == "UH") return std::string(NLTagInterjection);
  if (penn == "RP") return std::string(NLTagParticle);
  return std::string(NLTagOtherWord);
}

NLTag closedClassTag(const std::string& lower) {
  static const std::set<std::string> determiners{"the", "a", "an", "this", "that", "these", "those",
                                                 "some", "any", "each", "every", "no"};
  static const std::set<std::string> pronouns{
      "i",    "me",   "my",    "mine",   "myself", "you",  "your",   "yours",      "yourself", "yourselves", "he",
      "him",  "his",  "himself", "she",  "her",    "hers", "herself", "it",        "its",      "itself",     "we",
      "us",   "our",  "ours",  "ourselves", "they", "them", "their",  "theirs",    "themselves"};
  static const std::set<std::string> prepositions{"to",   "of",     "in",      "on",     "at",      "by",
                                                  "for",  "with",   "from",    "into",   "about",   "over",
                                                  "under", "between", "through", "during", "without", "within"};
  static const std::set<std::string> conjunctions{"and", "or", "but", "nor", "so", "yet"};
  if (determiners.count(lower)) return std::string(NLTagDeterminer);
  if (pronouns.count(lower)) return std::string(NLTagPronoun);
  if (prepositions.count(lower)) return std::string(NLTagPreposition);
  if (conjunctions.count(lower) || subordinating().count(lower)) return std::string(NLTagConjunction);
  return std::string(NLTagNoun);
}

}  // namespace

std::map<std::string, std::map<std::string, double>> EnglishTagger::parseTable(std::string_view text) {
  std::map<std::string, std::map<std::string, double>> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty() || line.starts_with("---")) continue;
    std::string key;
    std::size_t i = 0;
    if (line[0] == '"') {
      const std::size_t close = line.find('"', 1);
      if (close == std::string_view::npos) continue;
      key = line.substr(1, close - 1);
      i = close + 1;
    } else {
      const std::size_t colon = line.find(": {");
      if (colon == std::string_view::npos) continue;
      key = line.substr(0, colon);
      i = colon;
    }
    const std::size_t open = line.find('{', i), close = line.rfind('}');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) continue;
    std::map<std::string, double> entries;
    std::string_view body = line.substr(open + 1, close - open - 1);
    while (!body.empty()) {
      std::size_t comma = body.find(',');
      std::string_view item = body.substr(0, comma);
      const std::size_t colon = item.find(':');
      if (colon != std::string_view::npos) {
        std::string tag(item.substr(0, colon));
        std::string number(item.substr(colon + 1));
        auto trim = [](std::string& s) {
          s.erase(0, s.find_first_not_of(' '));
          s.erase(s.find_last_not_of(' ') + 1);
        };
        trim(tag);
        trim(number);
        char* endp = nullptr;
        const double v = std::strtod(number.c_str(), &endp);
        if (!tag.empty() && endp && *endp == '\0' && std::isfinite(v) && v >= 0) entries[tag] += v;
      }
      if (comma == std::string_view::npos) break;
      body.remove_prefix(comma + 1);
    }
    if (!entries.empty()) out[key] = std::move(entries);
  }
  return out;
}

const EnglishTagger::Tables* EnglishTagger::load(const std::filesystem::path& folder) {
  static std::mutex mutex;
  static std::map<std::filesystem::path, std::unique_ptr<Tables>> loaded;
  std::lock_guard lock(mutex);
  if (auto it = loaded.find(folder); it != loaded.end()) return it->second.get();
  std::unique_ptr<Tables> tables;
  const auto words = misaki::readFileBytes(folder / "words.yml");
  const auto tags = misaki::readFileBytes(folder / "tags.yml");
  const auto unknown = misaki::readFileBytes(folder / "unknown.yml");
  if (words && tags && unknown) {
    tables = std::make_unique<Tables>();
    for (auto& [w, counts] : parseTable(*words)) {
      for (const auto& [t, c] : counts) {
        tables->tagTotals[t] += c;
        tables->grandTotal += c;
      }
      tables->words.emplace(w, std::move(counts));
    }
    tables->transitions = parseTable(*tags);
    tables->unknown = parseTable(*unknown);
    if (tables->words.empty() || tables->transitions.empty()) tables.reset();
  }
  if (!tables) {
    static const kestro::Logger log("english-tagger");
    log.error("English tagger tables not found in {}; tagging closed-class words only",
              kestro::Public(folder.string()));
  }
  return (loaded[folder] = std::move(tables)).get();
}

EnglishTagger::EnglishTagger(std::optional<std::filesystem::path> folder)
    : tables_(load(folder ? *folder : std::filesystem::path(KESTRO_ENGLISH_TAGGER_TABLES))) {}

std::vector<EnglishTagger::Unit> EnglishTagger::units(std::string_view text) {
  std::vector<Unit> out;
  for (const auto& seg : kestro::wordSegments(text)) {
    const std::string_view s = text.substr(seg.range.begin, seg.range.size());
    if (seg.kind != kestro::WordSegment::Kind::none) {
      out.push_back({seg.range, seg.kind == kestro::WordSegment::Kind::number ? Unit::Kind::number : Unit::Kind::word});
      continue;
    }
    std::size_t at = seg.range.begin;
    for (std::string_view c : characters(s)) {
      const kestro::TextRange r{at, at + c.size()};
      at += c.size();
      if (isSpaceCharacter(c)) {
        if (!out.empty() && out.back().kind == Unit::Kind::whitespace && out.back().range.end == r.begin) {
          out.back().range.end = r.end;
        } else {
          out.push_back({r, Unit::Kind::whitespace});
        }
      } else {
        out.push_back({r, Unit::Kind::symbol});
      }
    }
  }
  // A hyphen or apostrophe between letters or digits stays inside the word.
  std::vector<Unit> joined;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const bool wordy = out[i].kind == Unit::Kind::word || out[i].kind == Unit::Kind::number;
    if (wordy && !joined.empty() && joined.size() >= 2) {
      Unit& joiner = joined.back();
      Unit& before = joined[joined.size() - 2];
      const bool beforeWordy = before.kind == Unit::Kind::word || before.kind == Unit::Kind::number;
      if (joiner.kind == Unit::Kind::symbol && beforeWordy && joiner.range.begin == before.range.end &&
          out[i].range.begin == joiner.range.end &&
          isJoiner(text.substr(joiner.range.begin, joiner.range.size()))) {
        before.range.end = out[i].range.end;
        if (out[i].kind != before.kind) before.kind = Unit::Kind::word;
        joined.pop_back();
        continue;
      }
    }
    joined.push_back(out[i]);
  }
  return joined;
}

std::vector<std::string> EnglishTagger::pennTags(std::string_view text, const std::vector<Unit>& units,
                                                 std::size_t begin, std::size_t end) const {
  const Tables& t = *tables_;
  std::vector<std::string> tagNames;
  for (const auto& [name, _] : t.transitions) tagNames.push_back(name);
  std::map<std::string, std::size_t> index;
  for (std::size_t k = 0; k < tagNames.size(); ++k) index[tagNames[k]] = k;
  const std::size_t n = tagNames.size();
  auto transition = [&](std::size_t from, std::size_t to) {
    const auto& row = t.transitions.at(tagNames[from]);
    auto it = row.find(tagNames[to]);
    return std::log(it == row.end() || it->second <= 0 ? kTransitionFloor : it->second);
  };
  auto fixed = [&](const std::string& name) {
    std::map<std::string, double> e;
    if (index.count(name)) e[name] = 1;
    return e;
  };

  // Emission log-probabilities per position.
  std::vector<std::map<std::string, double>> emissions;
  std::vector<std::string> lowerWords;
  bool sentenceStart = true;
  for (std::size_t u = begin; u < end; ++u) {
    const std::string s(text.substr(units[u].range.begin, units[u].range.size()));
    lowerWords.push_back(kestro::lowercased(s));
    std::map<std::string, double> counts;
    bool fromClass = false;
    if (units[u].kind == Unit::Kind::number) {
      counts = fixed("cd");
    } else if (units[u].kind == Unit::Kind::symbol) {
      if (s == "." || s == "!" || s == "?") {
        counts = fixed("pp");
      } else if (s == ",") {
        counts = fixed("ppc");
      } else if (s == "(" || s == "[" || s == "{") {
        counts = fixed("lrb");
      } else if (s == ")" || s == "]" || s == "}") {
        counts = fixed("rrb");
      } else if (s == "$" || s == "£" || s == "€") {
        counts = fixed("ppd");
      } else if (auto it = t.words.find(s); it != t.words.end()) {
        counts = it->second;
      } else {
        counts = fixed("pps");
      }
    } else {
      if (auto it = t.words.find(s); it != t.words.end()) counts = it->second;
      if (sentenceStart && !misaki::isLowercase(s)) {
        if (auto it = t.words.find(lowerWords.back()); it != t.words.end())
          for (const auto& [tag, c] : it->second) counts[tag] += c;
      }
      if (counts.empty()) {
        // A contraction counts as the word before its ending ("don't" as "do", "it's" as "it").
        std::string stem = misaki::replacingAll(lowerWords.back(), "\u2019", "'");
        if (stem.ends_with("n't")) {
          stem.resize(stem.size() - 3);
        } else if (const std::size_t apostrophe = stem.rfind('\''); apostrophe != std::string::npos && apostrophe > 0) {
          stem.resize(apostrophe);
        } else {
          stem.clear();
        }
        if (!stem.empty())
          if (auto it = t.words.find(stem); it != t.words.end()) counts = it->second;
      }
      if (counts.empty() && lowerWords.back().size() > 3 && lowerWords.back().ends_with("s")) {
        // A plural or third-person form of a known stem.
        const std::string& l = lowerWords.back();
        if (auto it = t.words.find(l.substr(0, l.size() - 1)); it != t.words.end()) {
          if (it->second.count("nn")) counts["nns"] = it->second.at("nn");
          if (it->second.count("vb")) counts["vbz"] = it->second.at("vb");
        }
      }
      if (counts.empty()) {
        fromClass = true;
        std::string cls = "-unknown-";
        const std::string& l = lowerWords.back();
        if (s.size() > 1 && misaki::isUppercase(s) && !misaki::isLowercase(s)) {
          cls = "-abr-";
        } else if (!misaki::isLowercase(characters(s)[0])) {
          cls = "-cap-";
        } else if (misaki::contains(s, "-")) {
          cls = "-hyp-";
        } else if (l.ends_with("ing")) {
          cls = "-ing-";
        } else if (l.ends_with("tion")) {
          cls = "-tion-";
        } else if (l.ends_with("ly")) {
          cls = "-ly-";
        } else if (l.ends_with("ed")) {
          cls = "-ed-";
        } else if (l.ends_with("s")) {
          cls = "-s-";
        }
        if (auto it = t.unknown.find(cls); it != t.unknown.end()) counts = it->second;
      }
    }
    std::map<std::string, double> logs;
    double classSum = 0;
    for (const auto& [tag, c] : counts) classSum += c;
    for (const auto& [tag, c] : counts) {
      if (!index.count(tag) || c <= 0) continue;
      const double total = t.tagTotals.count(tag) ? t.tagTotals.at(tag) : 0;
      if (units[u].kind != Unit::Kind::word) {
        logs[tag] = 0;
      } else if (total <= 0) {
        logs[tag] = std::log(kTransitionFloor);
      } else if (fromClass) {
        // A class gives the tag's share among its words; over the tag's share of all words
        // that is, up to a constant, the chance of this word under the tag.
        logs[tag] = std::log((c / classSum) / (total / t.grandTotal));
      } else {
        logs[tag] = std::log(c / total);
      }
    }
    if (logs.empty()) logs[index.count("nn") ? "nn" : tagNames.front()] = 0;
    emissions.push_back(std::move(logs));
    sentenceStart = false;
  }

  // Viterbi from the sentence-end tag.
  const double none = -std::numeric_limits<double>::infinity();
  const std::size_t m = emissions.size();
  std::vector<std::vector<double>> score(m, std::vector<double>(n, none));
  std::vector<std::vector<std::size_t>> back(m, std::vector<std::size_t>(n, 0));
  const std::size_t startTag = index.count("pp") ? index.at("pp") : 0;
  for (std::size_t p = 0; p < m; ++p) {
    for (const auto& [tag, e] : emissions[p]) {
      const std::size_t k = index.at(tag);
      if (p == 0) {
        score[p][k] = transition(startTag, k) + e;
        continue;
      }
      for (std::size_t j = 0; j < n; ++j) {
        if (score[p - 1][j] == none) continue;
        const double v = score[p - 1][j] + transition(j, k) + e;
        if (v > score[p][k]) score[p][k] = v, back[p][k] = j;
      }
    }
  }
  std::vector<std::string> out(m);
  if (m == 0) return out;
  std::size_t best = 0;
  for (std::size_t k = 1; k < n; ++k)
    if (score[m - 1][k] > score[m - 1][best]) best = k;
  for (std::size_t p = m; p-- > 0;) {
    out[p] = pennName(tagNames[best]);
    best = back[p][best];
  }
  // A first word that can be a base-form verb, before a determiner, possessive, pronoun or
  // number, is an imperative.
  if (m >= 2 && units[begin].kind == Unit::Kind::word) {
    const std::string s(text.substr(units[begin].range.begin, units[begin].range.size()));
    bool canBeVerb = false;
    for (const std::string& w : {s, lowerWords[0]})
      if (auto it = t.words.find(w); it != t.words.end() && it->second.count("vb")) canBeVerb = true;
    const std::string& next = out[1];
    if (canBeVerb && (next == "DT" || next == "PRP$" || next == "PRP" || next == "CD")) out[0] = "VB";
  }
  return out;
}

std::vector<TaggedUnit> EnglishTagger::tag(std::string_view text) {
  const std::vector<Unit> all = units(text);
  std::vector<TaggedUnit> out;
  out.reserve(all.size());
  // Units that take part in the model: words, numbers and symbols, sentence by sentence.
  std::vector<std::size_t> modelled;
  std::vector<std::string> penn(all.size());
  auto flush = [&]() {
    if (modelled.empty() || !tables_) {
      modelled.clear();
      return;
    }
    std::vector<Unit> chain;
    for (std::size_t k : modelled) chain.push_back(all[k]);
    const auto tags = pennTags(text, chain, 0, chain.size());
    for (std::size_t k = 0; k < modelled.size(); ++k) penn[modelled[k]] = tags[k];
    modelled.clear();
  };
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (all[i].kind == Unit::Kind::whitespace) continue;
    modelled.push_back(i);
    const std::string_view s = text.substr(all[i].range.begin, all[i].range.size());
    if (s == "." || s == "!" || s == "?" || s == "\u2026" || modelled.size() >= kMaxSentenceUnits) flush();
  }
  flush();

  bool afterSpace = true;
  for (std::size_t i = 0; i < all.size(); ++i) {
    const Unit& u = all[i];
    const std::string s(text.substr(u.range.begin, u.range.size()));
    NLTag tag;
    switch (u.kind) {
      case Unit::Kind::whitespace: {
        const auto breaks = std::count(s.begin(), s.end(), '\n') + (s.find('\n') == std::string::npos ? std::count(s.begin(), s.end(), '\r') : 0);
        tag = std::string(breaks >= 2 ? NLTagParagraphBreak : NLTagWhitespace);
        break;
      }
      case Unit::Kind::symbol: tag = symbolTag(s, afterSpace); break;
      case Unit::Kind::number: tag = std::string(NLTagNumber); break;
      case Unit::Kind::word: {
        const std::string lower = kestro::lowercased(s);
        if (!tables_) {
          tag = closedClassTag(lower);
          break;
        }
        std::string next;
        for (std::size_t k = i + 1; k < all.size(); ++k)
          if (all[k].kind != Unit::Kind::whitespace) {
            next = penn[k];
            break;
          }
        tag = wordTag(penn[i], lower, next);
        break;
      }
    }
    out.push_back({u.range, tag});
    afterSpace = u.kind == Unit::Kind::whitespace;
  }
  return out;
}

}  // namespace corvane
