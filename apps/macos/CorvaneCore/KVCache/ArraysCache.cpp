#include "CorvaneCore/KVCache/ArraysCache.h"

#include "Tensor/Tensor.h"

namespace corvane {

using tensor::Array;

namespace {
std::string joined(const Array& a) {
  std::string s;
  for (auto v : tensor::astype(a, tensor::int64).to_vector<std::int64_t>())
    s += (s.empty() ? "" : ",") + std::to_string(v);
  return s;
}
}  // namespace

ArraysCache::ArraysCache(int size, const std::optional<std::vector<int>>& padding) {
  if (size < 0) kvCacheContractViolation("ArraysCache size must not be negative");
  cache_.resize(static_cast<std::size_t>(size));
  if (padding) leftPadding = Array(*padding);
}

const std::optional<Array>& ArraysCache::operator[](int index) const {
  if (index < 0 || index >= slotCount()) kvCacheContractViolation("ArraysCache index out of range");
  return cache_[static_cast<std::size_t>(index)];
}

void ArraysCache::set(int index, std::optional<Array> value) {
  if (index < 0 || index >= slotCount()) kvCacheContractViolation("ArraysCache index out of range");
  cache_[static_cast<std::size_t>(index)] = std::move(value);
}

std::vector<Array> ArraysCache::state() const {
  std::vector<Array> out;
  for (const auto& slot : cache_)
    if (slot) out.push_back(*slot);
  return out;
}

void ArraysCache::setState(const std::vector<Array>& state) {
  cache_.assign(state.begin(), state.end());
}

std::vector<std::string> ArraysCache::metaState() const {
  std::string filled;
  for (int i : filledSlotIndices()) filled += (filled.empty() ? "" : ",") + std::to_string(i);
  std::vector<std::string> out{std::to_string(slotCount()), filled};
  if (leftPadding) out.push_back(joined(*leftPadding));
  if (lengths_) {
    if (!leftPadding) out.push_back("");
    out.push_back(joined(*lengths_));
  }
  return out;
}

void ArraysCache::copyState(ArraysCache& target) const {
  target.cache_.clear();
  for (const auto& slot : cache_)
    target.cache_.push_back(slot ? std::optional<Array>(tensor::copy(*slot)) : std::nullopt);
  target.offset_ = offset_;
  target.leftPadding = leftPadding;
  target.lengths_ = lengths_;
}

std::shared_ptr<KVCache> ArraysCache::copy() const {
  auto out = std::make_shared<ArraysCache>(slotCount());
  copyState(*out);
  return out;
}

void ArraysCache::prepare(const std::optional<std::vector<int>>& lengths) {
  if (lengths)
    lengths_ = Array(*lengths);
  else
    lengths_.reset();
}

void ArraysCache::finalize() {
  lengths_.reset();
  leftPadding.reset();
}

int ArraysCache::batchSize() const {
  for (const auto& slot : cache_)
    if (slot) return slot->shape(0);
  if (leftPadding) return static_cast<int>(leftPadding->size());
  if (lengths_) return static_cast<int>(lengths_->size());
  return 1;
}

void ArraysCache::filter(const Array& batchIndices) {
  for (auto& slot : cache_)
    if (slot) slot = tensor::take(*slot, batchIndices, 0);
  if (leftPadding) leftPadding = tensor::take(*leftPadding, batchIndices, 0);
  if (lengths_) lengths_ = tensor::take(*lengths_, batchIndices, 0);
}

void ArraysCache::extend(const ArraysCache& other) {
  const int a = batchSize(), b = other.batchSize();
  auto merge = [&](const std::optional<Array>& x, const std::optional<Array>& y) -> std::optional<Array> {
    if (!x && !y) return std::nullopt;
    auto zerosLike = [](int rows, const Array& like) {
      tensor::Shape shape = like.shape();
      shape[0] = rows;
      return tensor::zeros(shape, like.dtype());
    };
    Array xs = x ? *x : zerosLike(a, *y);
    Array ys = y ? *y : zerosLike(b, *x);
    return tensor::concatenate({xs, ys}, 0);
  };
  const std::size_t n = std::min(cache_.size(), other.cache_.size());
  std::vector<std::optional<Array>> merged;
  for (std::size_t i = 0; i < n; ++i) merged.push_back(merge(cache_[i], other.cache_[i]));
  cache_ = std::move(merged);
  leftPadding = merge(leftPadding, other.leftPadding);
  lengths_ = merge(lengths_, other.lengths_);
}

void ArraysCache::advance(int n) {
  if (lengths_) lengths_ = *lengths_ - Array(n);
  if (leftPadding) leftPadding = *leftPadding - Array(n);
}

std::vector<int> ArraysCache::filledSlotIndices() const {
  std::vector<int> out;
  for (int i = 0; i < slotCount(); ++i)
    if (cache_[static_cast<std::size_t>(i)]) out.push_back(i);
  return out;
}

std::optional<Array> ArraysCache::makeMask(int N) const {
  if (N < 0) kvCacheContractViolation("ArraysCache mask length must not be negative");
  Array positions = tensor::arange(0, N, 1);
  if (leftPadding) return tensor::greater_equal(positions, tensor::expand_dims(*leftPadding, 1));
  if (lengths_) return tensor::less(positions, tensor::expand_dims(*lengths_, 1));
  return std::nullopt;
}

std::shared_ptr<KVCache> MambaCache::copy() const {
  auto out = std::make_shared<MambaCache>();
  copyState(*out);
  return out;
}

std::optional<Array> createSSMMask(const Array& h, const MambaCache* cache) {
  if (!cache) return std::nullopt;
  return cache->makeMask(h.shape(1));
}

}  // namespace corvane
