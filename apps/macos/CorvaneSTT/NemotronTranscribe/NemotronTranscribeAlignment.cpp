#include "CorvaneSTT/NemotronTranscribe/NemotronTranscribeTimestamps.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include "CorvaneCore/Tokenizers/SentencePieceTokenizer.h"
#include "Platform/Foundation/PretrainedTokenizer.h"
#include "Platform/Foundation/Text.h"

// The aligner's host-side stages: no array work, so the fuzz targets link them alone.

namespace corvane {

using Failure = NemotronWordAlignment::Failure;

namespace {

[[noreturn]] void alignmentFail(Failure f) {
  throw NemotronWordAlignment::Error(f);
}

// One Unicode scalar of UTF-8 text: its value and its bytes. Bad sequences read as U+FFFD.
struct NemotronScalar {
  char32_t value;
  std::string_view bytes;
};

std::vector<NemotronScalar> nemotronScalars(std::string_view s) {
  std::vector<NemotronScalar> out;
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    std::size_t n = b0 < 0x80 ? 1 : (b0 >> 5) == 6 ? 2 : (b0 >> 4) == 14 ? 3 : (b0 >> 3) == 30 ? 4 : 0;
    char32_t v = n == 1 ? b0 : n == 2 ? (b0 & 0x1F) : n == 3 ? (b0 & 0x0F) : (b0 & 0x07);
    bool ok = n > 0 && i + n <= s.size();
    for (std::size_t k = 1; ok && k < n; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      ok = (b & 0xC0) == 0x80;
      v = (v << 6) | (b & 0x3F);
    }
    if (ok && ((n == 2 && v < 0x80) || (n == 3 && v < 0x800) || (n == 4 && (v < 0x10000 || v > 0x10FFFF)) ||
               (v >= 0xD800 && v <= 0xDFFF)))
      ok = false;
    if (!ok) {
      out.push_back({U'\uFFFD', s.substr(i, 1)});
      ++i;
    } else {
      out.push_back({v, s.substr(i, n)});
      i += n;
    }
  }
  return out;
}

std::string nemotronUTF8(char32_t c) {
  std::string out;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

// Words at Unicode white space, empty words dropped.
std::vector<std::string> nemotronWords(std::string_view text) {
  std::vector<std::string> words;
  std::string current;
  for (const NemotronScalar& s : nemotronScalars(text)) {
    if (kestro::isWhiteSpace(s.bytes)) {
      if (!current.empty()) words.push_back(std::move(current));
      current.clear();
    } else {
      current += s.bytes;
    }
  }
  if (!current.empty()) words.push_back(std::move(current));
  return words;
}

const kestro::Regex& nemotronSpeakerTag() {
  static const kestro::Regex r =
      std::move(kestro::Regex::create("<spk:([0-9]+)>", kestro::Regex::kCaseInsensitive).value());
  return r;
}

const kestro::Regex& nemotronTagWord() {
  static const kestro::Regex r = std::move(kestro::Regex::create(R"(^(?i:<spk:\d+>)$|^<(?:ev|sty):[^<>]*>$)").value());
  return r;
}

std::optional<std::string> nemotronScript(const std::vector<std::string>& words) {
  struct Row {
    const char* code;
    std::vector<std::pair<char32_t, char32_t>> ranges;
  };
  static const std::vector<Row> table = {
      {"ko", {{0xAC00, 0xD7AF}, {0x1100, 0x11FF}}},
      {"ja", {{0x3040, 0x309F}}},
      {"ja", {{0x30A0, 0x30FF}}},
      {"zh", {{0x3400, 0x9FFF}, {0x20000, 0x323AF}, {0xF900, 0xFAFF}}},
      {"th", {{0x0E00, 0x0E7F}}},
  };
  std::vector<char32_t> scalars;
  for (const auto& w : words)
    for (const NemotronScalar& s : nemotronScalars(w)) scalars.push_back(s.value);
  for (const Row& row : table)
    for (char32_t c : scalars)
      for (const auto& [lo, hi] : row.ranges)
        if (c >= lo && c <= hi) return std::string(row.code);
  return std::nullopt;
}

bool nemotronKeptCategory(std::string_view character) {
  static const std::set<std::string> kept = {"Lu", "Ll", "Lt", "Lm", "Lo", "Mn", "Mc", "Me", "Nd", "Nl", "No"};
  return kept.count(kestro::generalCategory(character)) > 0;
}

// The SentencePiece clean-up of control and separator scalars.
std::string nemotronCleanUp(std::string_view text) {
  std::string out;
  for (const NemotronScalar& s : nemotronScalars(text)) {
    const char32_t c = s.value;
    if ((c >= 0x01 && c <= 0x08) || c == 0x0B || (c >= 0x0E && c <= 0x1F) || c == 0x7F || c == 0x8F || c == 0x9F)
      continue;
    if (c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D || c == 0x1680 || (c >= 0x200B && c <= 0x200F) ||
        c == 0x2028 || c == 0x2029 || c == 0x2581 || c == 0xFEFF || c == 0xFFFD)
      out += ' ';
    else
      out += nemotronUTF8(c);
  }
  return out;
}

int64_t nemotronArgMax(const float* row, int64_t columns) {
  int64_t best = 0;
  for (int64_t c = 1; c < columns; ++c)
    if (row[c] > row[best]) best = c;
  return best;
}

}  // namespace

const char* NemotronWordAlignment::Error::what() const noexcept {
  switch (failure) {
    case Failure::unsupportedLanguage: return "unsupportedLanguage";
    case Failure::unrepresentableText: return "unrepresentableText";
    case Failure::insufficientFrames: return "insufficientFrames";
    case Failure::noPath: return "noPath";
    case Failure::unmatchedSpeaker: return "unmatchedSpeaker";
  }
  return "alignment failure";
}

// ---------------------------------------------------------------- alignment tokenizer

NemotronAlignmentTokenizer NemotronAlignmentTokenizer::library(
    std::shared_ptr<const kestro::PretrainedTokenizer> tokenizer, std::optional<int64_t> unknownID) {
  NemotronAlignmentTokenizer t;
  t.library_ = std::move(tokenizer);
  t.libraryUnknown_ = unknownID;
  t.mutex_ = std::make_shared<std::mutex>();
  return t;
}

NemotronAlignmentTokenizer NemotronAlignmentTokenizer::sentencePiece(std::shared_ptr<SentencePieceTokenizer> tokenizer) {
  NemotronAlignmentTokenizer t;
  t.sentencePiece_ = std::move(tokenizer);
  t.mutex_ = std::make_shared<std::mutex>();
  return t;
}

std::optional<int64_t> NemotronAlignmentTokenizer::tokenID(const std::string& piece) const {
  if (sentencePiece_) {
    if (const auto id = sentencePiece_->tokenID(piece)) return *id;
    return unknownTokenID();
  }
  if (const auto id = library_->tokenToId(piece)) return *id;
  return std::nullopt;
}

std::optional<int64_t> NemotronAlignmentTokenizer::unknownTokenID() const {
  if (sentencePiece_) {
    if (const auto id = sentencePiece_->tokenID("<unk>")) return *id;
    return std::nullopt;
  }
  return libraryUnknown_;
}

std::vector<int64_t> NemotronAlignmentTokenizer::encode(const std::string& text, bool addSpecialTokens) const {
  std::vector<int> ids;
  if (sentencePiece_) {
    // NFKC would turn the fullwidth tilde into "~"; it is kept as written.
    const std::string cleaned = nemotronCleanUp(text);
    const std::string tilde = "\xEF\xBD\x9E";
    std::string joined;
    std::size_t from = 0;
    for (;;) {
      const std::size_t at = cleaned.find(tilde, from);
      joined += kestro::normalized(cleaned.substr(from, at == std::string::npos ? std::string::npos : at - from),
                                   kestro::NormalizationForm::NFKC);
      if (at == std::string::npos) break;
      joined += tilde;
      from = at + tilde.size();
    }
    const std::lock_guard<std::mutex> lock(*mutex_);
    ids = sentencePiece_->encodeWithByteFallback(joined);
  } else {
    const std::lock_guard<std::mutex> lock(*mutex_);
    ids = library_->encode(text, addSpecialTokens ? kestro::AddSpecialTokens::yes : kestro::AddSpecialTokens::no);
  }
  return std::vector<int64_t>(ids.begin(), ids.end());
}

// ---------------------------------------------------------------- streams

std::vector<NemotronWordAlignment::Stream> NemotronWordAlignment::streams(const std::string& input,
                                                                          const NemotronAlignmentTokenizer& tokenizer,
                                                                          int64_t vocabularySize,
                                                                          const std::optional<std::string>& language) {
  std::string text = input;
  for (std::size_t at = text.find("\xE2\x80\x94"); at != std::string::npos; at = text.find("\xE2\x80\x94", at + 1))
    text.replace(at, 3, " ");

  struct Piece {
    std::optional<int64_t> speaker;
    std::string text;
  };
  std::vector<Piece> pieces;
  std::size_t from = 0;
  std::optional<int64_t> speaker;
  for (const auto& m : nemotronSpeakerTag().allMatches(text)) {
    pieces.push_back({speaker, text.substr(from, m.groups[0].bytes.begin - from)});
    const std::string digits(m.text(text, 1));
    speaker.reset();
    try {
      std::size_t used = 0;
      const long long v = std::stoll(digits, &used, 10);
      if (used == digits.size()) speaker = v;
    } catch (const std::exception&) {
    }
    from = m.groups[0].bytes.end;
  }
  pieces.push_back({speaker, text.substr(from)});

  std::optional<std::string> lang;
  if (language) {
    lang = kestro::lowercased(*language);
    if (*lang == "chinese") lang = "zh";
    if (*lang == "japanese") lang = "ja";
    if (*lang == "thai") lang = "th";
  } else {
    std::vector<std::string> all;
    for (const Piece& p : pieces)
      for (auto& w : nemotronWords(p.text))
        if (!nemotronTagWord().matches(w)) all.push_back(std::move(w));
    lang = nemotronScript(all);
  }
  if (lang == "th") alignmentFail(Failure::unsupportedLanguage);
  const bool characters = lang == "zh" || lang == "ja";
  const std::optional<int64_t> unk = tokenizer.unknownTokenID();
  const std::optional<int64_t> marker = tokenizer.tokenID("\xE2\x96\x81");

  std::vector<Stream> out;
  for (const Piece& p : pieces) {
    std::vector<Word> words;
    for (const std::string& w : nemotronWords(p.text)) {
      if (characters && !nemotronTagWord().matches(w)) {
        const std::string composed = kestro::normalized(w, kestro::NormalizationForm::NFC);
        for (const NemotronScalar& s : nemotronScalars(composed)) {
          if (!nemotronKeptCategory(s.bytes)) continue;
          const std::string piece(s.bytes);
          std::vector<int64_t> ids;
          const auto id = tokenizer.tokenID(piece);
          if (id && (!unk || *id != *unk)) {
            ids = {*id};
          } else {
            ids = tokenizer.encode(" " + piece, false);
            if (marker) std::erase(ids, *marker);
            if (unk && std::find(ids.begin(), ids.end(), *unk) != ids.end()) alignmentFail(Failure::unrepresentableText);
          }
          words.push_back({piece, std::move(ids)});
        }
      } else {
        words.push_back({w, tokenizer.encode(" " + w, false)});
      }
    }
    for (const Word& w : words) {
      if (w.ids.empty()) alignmentFail(Failure::unrepresentableText);
      for (int64_t id : w.ids)
        if (id < 0 || id >= vocabularySize) alignmentFail(Failure::unrepresentableText);
    }
    if (words.empty()) continue;
    auto same = std::find_if(out.begin(), out.end(), [&](const Stream& s) { return s.speaker == p.speaker; });
    if (same == out.end())
      out.push_back({p.speaker, std::move(words)});
    else
      same->words.insert(same->words.end(), words.begin(), words.end());
  }
  return out;
}

// ---------------------------------------------------------------- channel assignment

std::vector<int64_t> NemotronWordAlignment::assignChannels(const std::vector<float>& logp, int64_t C,
                                                           const std::vector<Stream>& streams,
                                                           const std::vector<std::vector<float>>& activity) {
  const int64_t T = static_cast<int64_t>(activity.size());
  const std::size_t Z = activity.empty() ? 0 : activity[0].size();
  if (Z > 16 || Z < streams.size()) alignmentFail(Failure::unmatchedSpeaker);
  const std::size_t cols = static_cast<std::size_t>(C);
  std::vector<std::vector<double>> hs(streams.size(), std::vector<double>(cols, 0.0));
  for (std::size_t s = 0; s < streams.size(); ++s)
    for (const Word& w : streams[s].words)
      for (int64_t id : w.ids) hs[s][static_cast<std::size_t>(id)] += 1.0;
  std::vector<std::vector<double>> hc(Z, std::vector<double>(cols, 0.0));
  std::optional<int64_t> previous;
  for (int64_t t = 0; t < T; ++t) {
    const int64_t best = nemotronArgMax(logp.data() + t * C, C);
    if (best != 0 && previous != best)
      for (std::size_t z = 0; z < Z; ++z)
        if (activity[static_cast<std::size_t>(t)][z] >= 0.5f) hc[z][static_cast<std::size_t>(best)] += 1.0;
    previous = best;
  }
  std::vector<double> idf(cols);
  for (std::size_t c = 0; c < cols; ++c) {
    double df = 0;
    for (std::size_t z = 0; z < Z; ++z) df += hc[z][c] > 0 ? 1 : 0;
    idf[c] = std::log(1.0 + static_cast<double>(Z) / (df + 1.0));
  }
  std::vector<std::vector<double>> score(streams.size(), std::vector<double>(Z));
  for (std::size_t s = 0; s < streams.size(); ++s)
    for (std::size_t z = 0; z < Z; ++z) {
      double dot = 0, na = 0, nb = 0, sa = 0, sb = 0;
      for (std::size_t c = 0; c < cols; ++c) {
        const double a = hs[s][c] * idf[c], b = hc[z][c] * idf[c];
        dot += a * b;
        na += a * a;
        nb += b * b;
        sa += hs[s][c];
        sb += hc[z][c];
      }
      score[s][z] = dot / std::max(std::sqrt(na * nb), 1e-8) - 0.1 * std::abs(std::log((sa + 1.0) / (sb + 1.0)));
    }
  std::map<uint32_t, std::pair<double, std::vector<int64_t>>> table{{0u, {0.0, {}}}};
  for (std::size_t s = 0; s < streams.size(); ++s) {
    std::map<uint32_t, std::pair<double, std::vector<int64_t>>> next;
    for (const auto& [mask, entry] : table)
      for (std::size_t z = 0; z < Z; ++z) {
        if (mask & (1u << z)) continue;
        const double candidate = entry.first + score[s][z];
        const uint32_t key = mask | (1u << z);
        auto it = next.find(key);
        if (it != next.end() && it->second.first >= candidate) continue;
        std::vector<int64_t> list = entry.second;
        list.push_back(static_cast<int64_t>(z));
        next[key] = {candidate, std::move(list)};
      }
    table = std::move(next);
  }
  const std::vector<int64_t>* best = nullptr;
  double bestScore = -std::numeric_limits<double>::infinity();
  for (const auto& [mask, entry] : table)
    if (!best || entry.first > bestScore) {
      best = &entry.second;
      bestScore = entry.first;
    }
  return best ? *best : std::vector<int64_t>{};
}

// ---------------------------------------------------------------- banded forced alignment

NemotronWordAlignment::TrigramIndex NemotronWordAlignment::trigramIndex(const std::vector<int64_t>& x) {
  TrigramIndex index;
  for (std::size_t i = 0; i + 2 < x.size(); ++i)
    index[Trigram{x[i], x[i + 1], x[i + 2]}].push_back(static_cast<int64_t>(i));
  return index;
}

std::vector<int64_t> NemotronWordAlignment::bandStarts(const std::vector<int64_t>& greedy,
                                                       const std::vector<int64_t>& tokens, int64_t S, int64_t W) {
  const int64_t M = static_cast<int64_t>(greedy.size());
  std::vector<int64_t> hyp, emission;
  for (int64_t k = 0; k < M; ++k) {
    const int64_t label = greedy[static_cast<std::size_t>(k)];
    if (label != 0 && (k == 0 || label != greedy[static_cast<std::size_t>(k - 1)])) {
      hyp.push_back(label);
      emission.push_back(k);
    }
  }
  const TrigramIndex hi = trigramIndex(hyp), ti = trigramIndex(tokens);
  struct Anchor {
    int64_t frame, state;
  };
  std::vector<Anchor> anchors;
  for (const auto& [trigram, positions] : hi) {
    if (positions.size() != 1) continue;
    const auto other = ti.find(trigram);
    if (other == ti.end() || other->second.size() != 1) continue;
    anchors.push_back({emission[static_cast<std::size_t>(positions[0] + 1)], 2 * (other->second[0] + 1) + 1});
  }
  std::sort(anchors.begin(), anchors.end(), [](const Anchor& a, const Anchor& b) { return a.frame < b.frame; });
  // Longest strictly increasing run of states, by patience sorting.
  std::vector<std::size_t> piles;
  std::vector<std::optional<std::size_t>> predecessor(anchors.size());
  for (std::size_t i = 0; i < anchors.size(); ++i) {
    const auto at = std::lower_bound(piles.begin(), piles.end(), anchors[i].state,
                                     [&](std::size_t top, int64_t state) { return anchors[top].state < state; });
    const std::size_t pile = static_cast<std::size_t>(at - piles.begin());
    if (pile > 0) predecessor[i] = piles[pile - 1];
    if (at == piles.end())
      piles.push_back(i);
    else
      *at = i;
  }
  std::vector<Anchor> chain;
  for (std::optional<std::size_t> i = piles.empty() ? std::nullopt : std::optional(piles.back()); i;
       i = predecessor[*i])
    chain.push_back(anchors[*i]);
  std::reverse(chain.begin(), chain.end());
  std::vector<Anchor> knots{{0, 0}};
  for (const Anchor& a : chain)
    if (a.frame > 0 && a.frame < M - 1) knots.push_back(a);
  knots.push_back({M - 1, S - 1});

  std::vector<int64_t> b(static_cast<std::size_t>(M));
  int64_t G = std::numeric_limits<int64_t>::max();
  std::size_t upper = 1;
  const std::size_t last = knots.size() - 1;
  for (int64_t l = 0; l < M; ++l) {
    std::size_t u = upper;
    while (u < last && knots[u].frame < l) ++u;
    upper = u;
    const Anchor& hiK = knots[u];
    const Anchor& loK = knots[u - 1];
    const double f = hiK.frame == loK.frame ? 0.0
                                            : static_cast<double>(l - loK.frame) /
                                                  static_cast<double>(hiK.frame - loK.frame);
    const int64_t centre = static_cast<int64_t>(
        std::nearbyint(static_cast<double>(loK.state) + f * static_cast<double>(hiK.state - loK.state)));
    int64_t start = std::min(std::max(centre - W / 2, int64_t{0}), S - W);
    G = std::min(G, start - 2 * l);
    start = 2 * l + G;
    start = std::max(start, (S - W) - 2 * (M - 1 - l));
    b[static_cast<std::size_t>(l)] = std::max<int64_t>(start, 0);
  }
  return b;
}

NemotronWordAlignment::Path NemotronWordAlignment::forcedAlign(const std::vector<float>& logp, int64_t C,
                                                               const std::vector<int64_t>& tokens,
                                                               const std::vector<float>& activity) {
  Path path;
  for (std::size_t t = 0; t < activity.size(); ++t)
    if (activity[t] >= 0.01f) path.frames.push_back(static_cast<int64_t>(t));
  const int64_t N = static_cast<int64_t>(tokens.size()), M = static_cast<int64_t>(path.frames.size());
  int64_t repeats = 0;
  for (int64_t k = 0; k + 1 < N; ++k) repeats += tokens[static_cast<std::size_t>(k)] == tokens[static_cast<std::size_t>(k + 1)];
  if (N == 0 || M < N + repeats) alignmentFail(Failure::insufficientFrames);
  const int64_t S = 2 * N + 1;
  std::vector<int64_t> ext(static_cast<std::size_t>(S), 0);
  for (int64_t k = 0; k < N; ++k) ext[static_cast<std::size_t>(2 * k + 1)] = tokens[static_cast<std::size_t>(k)];
  const int64_t W = M < 1000 ? S : std::min(2 * static_cast<int64_t>(std::ceil(0.1 * static_cast<double>(S) + 100.0)) + 1, S);
  auto row = [&](int64_t k) { return logp.data() + path.frames[static_cast<std::size_t>(k)] * C; };
  std::vector<int64_t> greedy(static_cast<std::size_t>(M));
  for (int64_t k = 0; k < M; ++k) greedy[static_cast<std::size_t>(k)] = nemotronArgMax(row(k), C);
  const std::vector<int64_t> b = bandStarts(greedy, tokens, S, W);
  auto prior = [&](int64_t k) {
    return std::log(std::max(activity[static_cast<std::size_t>(path.frames[static_cast<std::size_t>(k)])], 1e-6f));
  };
  const float minusInf = -std::numeric_limits<float>::infinity();
  std::vector<float> previous(static_cast<std::size_t>(W), minusInf), current(static_cast<std::size_t>(W));
  std::vector<uint8_t> pointers(static_cast<std::size_t>(M * W), 0);
  previous[0] = row(0)[0];
  if (W > 1) previous[1] = row(0)[ext[1]] + prior(0);
  for (int64_t k = 1; k < M; ++k) {
    const float* r = row(k);
    const float p = prior(k);
    const int64_t bk = b[static_cast<std::size_t>(k)], bp = b[static_cast<std::size_t>(k - 1)];
    auto prev = [&](int64_t j) { return j >= 0 && j < W ? previous[static_cast<std::size_t>(j)] : minusInf; };
    for (int64_t l = 0; l < W; ++l) {
      const int64_t s = bk + l, j = s - bp;
      float best = prev(j);
      uint8_t from = 0;
      if (prev(j - 1) > best) {
        best = prev(j - 1);
        from = 1;
      }
      const int64_t e = ext[static_cast<std::size_t>(s)];
      if (s > 1 && e != 0 && e != ext[static_cast<std::size_t>(s - 2)] && prev(j - 2) > best) {
        best = prev(j - 2);
        from = 2;
      }
      pointers[static_cast<std::size_t>(k * W + l)] = from;
      current[static_cast<std::size_t>(l)] = best + r[e] + (e != 0 ? p : 0.0f);
    }
    std::swap(previous, current);
  }
  const int64_t bl = b[static_cast<std::size_t>(M - 1)];
  const float blankEnd = previous[static_cast<std::size_t>(S - 1 - bl)];
  const float tokenEnd = S - 2 - bl >= 0 ? previous[static_cast<std::size_t>(S - 2 - bl)] : minusInf;
  int64_t state = tokenEnd > blankEnd ? S - 2 : S - 1;
  if (!std::isfinite(std::max(tokenEnd, blankEnd))) alignmentFail(Failure::noPath);
  path.states.assign(static_cast<std::size_t>(M), 0);
  path.states[static_cast<std::size_t>(M - 1)] = state;
  for (int64_t k = M - 1; k > 0; --k) {
    state -= pointers[static_cast<std::size_t>(k * W + (state - b[static_cast<std::size_t>(k)]))];
    path.states[static_cast<std::size_t>(k - 1)] = state;
  }
  return path;
}

}  // namespace corvane
