#pragma once

#include <cstdint>
#include <optional>
#include <queue>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::detail {

/// One symbol of a merge: the byte range [begin, end) of the text.
using SymbolRange = std::pair<std::uint32_t, std::uint32_t>;

/// Joins adjacent symbols of `text` (given by their ascending start offsets, the first 0) while
/// any pair is joinable, always the best-ranked pair first and the leftmost of equally ranked
/// ones. That is the result of rescanning every pair after each join, but with a heap of
/// candidates, so a long run of symbols costs n log n instead of n squared.
/// `rankOf(joined)` gives the rank of a joined text, or nothing when it may not be joined;
/// `better(a, b)` must be a strict weak order (a ranks before b).
template <class Rank, class RankOf, class Better>
std::vector<SymbolRange> mergeAdjacentPairs(std::string_view text,
                                            const std::vector<std::uint32_t>& starts,
                                            RankOf&& rankOf, Better&& better) {
  const int n = static_cast<int>(starts.size());
  std::vector<std::uint32_t> begin(starts), end(n);
  std::vector<int> next(n), prev(n);
  std::vector<char> alive(n, 1);
  for (int i = 0; i < n; ++i) {
    end[i] = i + 1 < n ? starts[i + 1] : static_cast<std::uint32_t>(text.size());
    next[i] = i + 1 < n ? i + 1 : -1;
    prev[i] = i - 1;
  }

  struct Candidate {
    Rank rank;
    std::uint32_t begin;  // of the left symbol: position order among live pairs
    std::uint32_t length;
    int left;
  };
  auto worse = [&](const Candidate& a, const Candidate& b) {
    if (better(b.rank, a.rank)) return true;
    if (better(a.rank, b.rank)) return false;
    return a.begin > b.begin;
  };
  std::priority_queue<Candidate, std::vector<Candidate>, decltype(worse)> heap(worse);
  auto consider = [&](int left) {
    int right = next[left];
    if (right < 0) return;
    std::uint32_t length = end[right] - begin[left];
    std::optional<Rank> rank = rankOf(text.substr(begin[left], length));
    if (rank) heap.push(Candidate{*rank, begin[left], length, left});
  };
  for (int i = 0; i + 1 < n; ++i) consider(i);

  while (!heap.empty()) {
    Candidate c = heap.top();
    heap.pop();
    int left = c.left;
    int right = alive[left] ? next[left] : -1;
    // Stale: one of the two has been joined to something else since this pair was seen.
    if (right < 0 || end[right] - begin[left] != c.length) continue;
    end[left] = end[right];
    alive[right] = 0;
    next[left] = next[right];
    if (next[right] >= 0) prev[next[right]] = left;
    if (prev[left] >= 0) consider(prev[left]);
    consider(left);
  }

  std::vector<SymbolRange> out;
  for (int i = n > 0 ? 0 : -1; i >= 0; i = next[i]) out.emplace_back(begin[i], end[i]);
  return out;
}

}  // namespace corvane::detail
