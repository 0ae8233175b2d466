#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace corvane {

/// Piece texts by Unicode scalar. Each node that ends a piece carries a value (the piece's
/// identifier); inserting a text again replaces it.
class Trie {
 public:
  static constexpr int kRoot = 0;

  Trie() : nodes_(1) {}

  void insert(const char32_t* begin, const char32_t* end, std::int32_t value);

  /// The child of `node` for `scalar`, or -1.
  int child(int node, char32_t scalar) const;
  bool isEnd(int node) const { return nodes_[node].isEnd; }
  std::int32_t value(int node) const { return nodes_[node].value; }
  /// The length in scalars of the longest inserted text.
  std::size_t maxDepth() const { return maxDepth_; }

  /// Calls f(length, value) for every inserted text that is a prefix of [begin, end), shortest
  /// first. The empty text is never reported.
  template <class F>
  void commonPrefixSearch(const char32_t* begin, const char32_t* end, F&& f) const {
    int node = kRoot;
    int length = 0;
    for (const char32_t* p = begin; p != end; ++p) {
      node = child(node, *p);
      if (node < 0) return;
      ++length;
      if (nodes_[node].isEnd) f(length, nodes_[node].value);
    }
  }

 private:
  struct Node {
    std::vector<std::pair<char32_t, std::int32_t>> children;  // sorted by scalar
    bool isEnd = false;
    std::int32_t value = -1;
  };
  std::vector<Node> nodes_;
  std::size_t maxDepth_ = 0;
};

}  // namespace corvane
