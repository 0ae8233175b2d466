#include "CorvaneSTT/Parakeet/NemoAlignment.h"

#include "CorvaneSTT/Registry/STTModelType.h"

#include <algorithm>
#include <cmath>
#include <optional>


namespace corvane {

NemoAlignedSentence::NemoAlignedSentence(std::string text_, std::vector<NemoAlignedToken> tokens_)
    : text(std::move(text_)), tokens(std::move(tokens_)) {
  std::stable_sort(tokens.begin(), tokens.end(),
                   [](const NemoAlignedToken& x, const NemoAlignedToken& y) { return x.start < y.start; });
}

double NemoAlignedSentence::start() const { return tokens.empty() ? 0 : tokens.front().start; }
double NemoAlignedSentence::end() const { return tokens.empty() ? 0 : tokens.back().end(); }
double NemoAlignedSentence::duration() const {
  return tokens.empty() ? 0 : tokens.back().end() - tokens.front().start;
}

NemoAlignedResult::NemoAlignedResult(std::string text_, std::vector<NemoAlignedSentence> sentences_)
    : text(trimmedText(text_)), sentences(std::move(sentences_)) {}

namespace {

std::string joinedTexts(const std::vector<NemoAlignedSentence>& sentences) {
  std::string joined;
  for (const auto& s : sentences) joined += s.text;
  return joined;
}

}  // namespace

// The text is joined before the sentences move in (members initialise in declaration order).
NemoAlignedResult::NemoAlignedResult(std::vector<NemoAlignedSentence> sentences_)
    : text(trimmedText(joinedTexts(sentences_))), sentences(std::move(sentences_)) {}

std::vector<STTSegment> NemoAlignedResult::segments() const { return segmentsFromSentences(sentences); }

bool endsSentence(const std::string& text, size_t index, const std::vector<NemoAlignedToken>& tokens) {
  for (const char* mark : {"!", "?", "\xE3\x80\x82", "\xEF\xBC\x9F", "\xEF\xBC\x81"})
    if (text.find(mark) != std::string::npos) return true;
  if (text.find('.') == std::string::npos) return false;
  if (index + 1 >= tokens.size()) return true;
  return tokens[index + 1].text.find(' ') != std::string::npos;
}

std::vector<NemoAlignedSentence> sentencesFromTokens(const std::vector<NemoAlignedToken>& tokens) {
  std::vector<NemoAlignedSentence> sentences;
  std::vector<NemoAlignedToken> group;
  const auto close = [&] {
    std::string text;
    for (const auto& t : group) text += t.text;
    sentences.emplace_back(std::move(text), std::move(group));
    group.clear();
  };
  for (size_t i = 0; i < tokens.size(); ++i) {
    group.push_back(tokens[i]);
    if (endsSentence(tokens[i].text, i, tokens)) close();
  }
  if (!group.empty()) close();
  return sentences;
}

std::vector<STTSegment> segmentsFromSentences(const std::vector<NemoAlignedSentence>& sentences) {
  std::vector<STTSegment> segments;
  for (const auto& s : sentences)
    segments.push_back({{"text", s.text}, {"start", s.start()}, {"end", s.end()}});
  return segments;
}

namespace {

using Tokens = std::vector<NemoAlignedToken>;

// The overlap of a and b, each token with its index in the full list.
struct Overlap {
  std::vector<size_t> a;
  std::vector<size_t> b;
};

bool matches(const NemoAlignedToken& x, const NemoAlignedToken& y, double overlapDuration) {
  return x.id == y.id && std::fabs(x.start - y.start) < overlapDuration / 2;
}

// Everything of a before the midpoint of a's end and b's start, then everything of b after it.
Tokens cutoffMerge(const Tokens& a, const Tokens& b) {
  const double cutoff = (a.back().end() + b.front().start) / 2;
  Tokens out;
  for (const auto& t : a)
    if (t.end() <= cutoff) out.push_back(t);
  for (const auto& t : b)
    if (t.start >= cutoff) out.push_back(t);
  return out;
}

// The shared prelude: a result when no matching is needed, else the overlaps.
std::optional<Tokens> prelude(const Tokens& a, const Tokens& b, double D, Overlap& overlap) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  const double aEnd = a.back().end();
  const double bStart = b.front().start;
  if (bStart >= aEnd) {
    Tokens out = a;
    out.insert(out.end(), b.begin(), b.end());
    return out;
  }
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].end() > bStart - D) overlap.a.push_back(i);
  for (size_t j = 0; j < b.size(); ++j)
    if (b[j].start < aEnd + D) overlap.b.push_back(j);
  if (overlap.a.size() < 2 || overlap.b.size() < 2) return cutoffMerge(a, b);
  return std::nullopt;
}

// Pairs are positions into the overlaps; each maps back to its token's index in the full list,
// which holds whether or not the overlap of a is a suffix of a.
Tokens assemble(const Tokens& a, const Tokens& b, const Overlap& overlap,
                const std::vector<std::pair<size_t, size_t>>& pairs) {
  std::vector<std::pair<size_t, size_t>> full;
  for (const auto& [i, j] : pairs) full.emplace_back(overlap.a[i], overlap.b[j]);
  Tokens out(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(full.front().first));
  for (size_t p = 0; p < full.size(); ++p) {
    const auto [ia, ib] = full[p];
    out.push_back(a[ia]);
    if (p + 1 < full.size()) {
      const auto [na, nb] = full[p + 1];
      const size_t gapA = na > ia + 1 ? na - ia - 1 : 0;
      const size_t gapB = nb > ib + 1 ? nb - ib - 1 : 0;
      if (gapB > gapA)
        out.insert(out.end(), b.begin() + static_cast<std::ptrdiff_t>(ib + 1),
                   b.begin() + static_cast<std::ptrdiff_t>(nb));
      else if (gapA > 0)
        out.insert(out.end(), a.begin() + static_cast<std::ptrdiff_t>(ia + 1),
                   a.begin() + static_cast<std::ptrdiff_t>(na));
    }
  }
  out.insert(out.end(), b.begin() + static_cast<std::ptrdiff_t>(full.back().second + 1), b.end());
  return out;
}

}  // namespace

Tokens mergeLongestContiguous(const Tokens& a, const Tokens& b, double D) {
  Overlap overlap;
  if (auto done = prelude(a, b, D, overlap)) return *done;
  const auto& oA = overlap.a;
  const auto& oB = overlap.b;
  std::vector<std::pair<size_t, size_t>> best;
  for (size_t i = 0; i < oA.size(); ++i) {
    for (size_t j = 0; j < oB.size(); ++j) {
      std::vector<std::pair<size_t, size_t>> run;
      for (size_t k = 0; i + k < oA.size() && j + k < oB.size() &&
                         matches(a[oA[i + k]], b[oB[j + k]], D);
           ++k)
        run.emplace_back(i + k, j + k);
      if (run.size() > best.size()) best = std::move(run);
    }
  }
  if (best.empty() || best.size() < oA.size() / 2) throw NemoAlignmentError();
  return assemble(a, b, overlap, best);
}

Tokens mergeLongestCommonSubsequence(const Tokens& a, const Tokens& b, double D) {
  Overlap overlap;
  if (auto done = prelude(a, b, D, overlap)) return *done;
  const size_t n = overlap.a.size(), m = overlap.b.size();
  std::vector<std::vector<int>> L(n + 1, std::vector<int>(m + 1, 0));
  const auto match = [&](size_t i, size_t j) { return matches(a[overlap.a[i]], b[overlap.b[j]], D); };
  for (size_t i = 1; i <= n; ++i)
    for (size_t j = 1; j <= m; ++j)
      L[i][j] = match(i - 1, j - 1) ? L[i - 1][j - 1] + 1 : std::max(L[i - 1][j], L[i][j - 1]);
  std::vector<std::pair<size_t, size_t>> pairs;
  size_t i = n, j = m;
  while (i > 0 && j > 0) {
    if (match(i - 1, j - 1)) {
      pairs.emplace_back(i - 1, j - 1);
      --i;
      --j;
    } else if (L[i - 1][j] > L[i][j - 1]) {
      --i;
    } else {
      --j;
    }
  }
  std::reverse(pairs.begin(), pairs.end());
  if (pairs.empty()) return cutoffMerge(a, b);
  return assemble(a, b, overlap, pairs);
}

Tokens stableTokens(const Tokens& tokens, double cutoff, double margin) {
  Tokens out;
  for (const auto& t : tokens) {
    if (t.end() > cutoff - margin) break;
    out.push_back(t);
  }
  return out;
}

}  // namespace corvane
