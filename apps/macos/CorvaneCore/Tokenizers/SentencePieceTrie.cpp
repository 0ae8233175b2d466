#include "CorvaneCore/Tokenizers/SentencePieceTrie.h"

#include <algorithm>

namespace corvane {

namespace {
bool scalarLess(const std::pair<char32_t, std::int32_t>& a, char32_t c) {
  return a.first < c;
}
}  // namespace

void Trie::insert(const char32_t* begin, const char32_t* end, std::int32_t value) {
  int node = kRoot;
  for (const char32_t* p = begin; p != end; ++p) {
    auto& kids = nodes_[node].children;
    auto it = std::lower_bound(kids.begin(), kids.end(), *p, scalarLess);
    if (it != kids.end() && it->first == *p) {
      node = it->second;
      continue;
    }
    int created = static_cast<int>(nodes_.size());
    kids.insert(it, {*p, created});  // before push_back: it points into nodes_[node]
    nodes_.emplace_back();
    node = created;
  }
  nodes_[node].isEnd = true;
  nodes_[node].value = value;
  maxDepth_ = std::max(maxDepth_, static_cast<std::size_t>(end - begin));
}

int Trie::child(int node, char32_t scalar) const {
  const auto& kids = nodes_[node].children;
  auto it = std::lower_bound(kids.begin(), kids.end(), scalar, scalarLess);
  return it != kids.end() && it->first == scalar ? it->second : -1;
}

}  // namespace corvane
