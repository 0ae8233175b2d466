#include "CorvaneCore/KVCache/ChunkedKVCache.h"

#include <charconv>

#include "Tensor/Tensor.h"

namespace corvane {

using tensor::Array;

namespace {

Array leadingPositions(const Array& a, std::int64_t n) {
  return tensor::slice(a, {0, 0, 0}, {a.shape(0), a.shape(1), static_cast<int>(n)});
}

std::optional<std::int64_t> parseDecimal(const std::string& text) {
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i == text.size()) return std::nullopt;
  std::int64_t value = 0;
  const char* begin = text.data() + i;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(begin, end, value);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return negative ? -value : value;
}

}  // namespace

void ChunkedKVCache::maybeTrimFront() {
  if (!keys_ || !chunkSize_) return;
  const std::int64_t length = keys_->shape(2);
  const std::int64_t chunk = *chunkSize_;
  if (length < chunk) return;
  startPosition_ += length - chunk;
  auto tail = [&](const Array& a) {
    return tensor::slice(a, {0, 0, static_cast<int>(length - chunk), 0},
                         {a.shape(0), a.shape(1), static_cast<int>(length), a.shape(3)});
  };
  keys_ = tail(*keys_);
  if (values_) values_ = tail(*values_);
}

std::pair<Array, Array> ChunkedKVCache::update(const Array& keys, const Array& values) {
  const std::int64_t prev = offset_ - startPosition_;
  const int n = keys.shape(2);
  if (!keys_ || keys_->shape(2) < prev + n) {
    const std::int64_t steps = (step + n - 1) / step;
    const int room = static_cast<int>(steps * step);
    Array newK = tensor::zeros({keys.shape(0), keys.shape(1), room, keys.shape(3)}, keys.dtype());
    Array newV =
        tensor::zeros({keys.shape(0), keys.shape(1), room, values.shape(3)}, values.dtype());
    if (keys_ && values_) {
      if (prev % step != 0) {
        keys_ = leadingPositions(*keys_, prev);
        values_ = leadingPositions(*values_, prev);
      }
      keys_ = tensor::concatenate({*keys_, newK}, 2);
      values_ = tensor::concatenate({*values_, newV}, 2);
    } else {
      keys_ = newK;
      values_ = newV;
    }
  }
  offset_ += n;
  const int end = static_cast<int>(offset_ - startPosition_);
  const int begin = static_cast<int>(prev);
  keys_ = tensor::slice_update(std::move(*keys_), keys, {0, 0, begin, 0},
                               {keys_->shape(0), keys_->shape(1), end, keys_->shape(3)});
  values_ = tensor::slice_update(std::move(*values_), values, {0, 0, begin, 0},
                                 {values_->shape(0), values_->shape(1), end, values_->shape(3)});
  return {leadingPositions(*keys_, end), leadingPositions(*values_, end)};
}

std::vector<Array> ChunkedKVCache::state() const {
  if (!keys_ || !values_) return {};
  // Only the valid buffer positions: after a front cut `offset` counts tokens that are no longer
  // in the buffers, and cutting to it would hand out the reserved room as data.
  const std::int64_t valid = offset_ - startPosition_;
  if (valid == keys_->shape(2)) return {*keys_, *values_};
  return {leadingPositions(*keys_, valid), leadingPositions(*values_, valid)};
}

std::int64_t ChunkedKVCache::trim(std::int64_t n) {
  const std::int64_t removed = std::max<std::int64_t>(0, std::min(n, offset_ - startPosition_));
  offset_ -= removed;
  return removed;
}

std::shared_ptr<KVCache> ChunkedKVCache::copy() const {
  auto out = std::make_shared<ChunkedKVCache>(chunkSize_);
  out->step = step;
  const auto s = state();
  if (!s.empty()) out->KVCacheSimple::setState({tensor::copy(s[0]), tensor::copy(s[1])});
  out->setMetaState(metaState());
  // The restored buffers hold positions from startPosition on; keep counting every token seen.
  out->offset_ = offset_;
  return out;
}

std::vector<std::string> ChunkedKVCache::metaState() const {
  return {chunkSize_ ? std::to_string(*chunkSize_) : "None", std::to_string(startPosition_)};
}

void ChunkedKVCache::setMetaState(const std::vector<std::string>& meta) {
  if (meta.size() != 2)
    kvCacheContractViolation("ChunkedKVCache metaState must have exactly 2 values");
  if (meta[0] == "None")
    chunkSize_.reset();
  else
    chunkSize_ = parseDecimal(meta[0]);
  startPosition_ = parseDecimal(meta[1]).value_or(0);
}

bool frontWasTrimmed(const KVCache& cache) {
  const auto* chunked = dynamic_cast<const ChunkedKVCache*>(&cache);
  return chunked && chunked->startPosition() > 0;
}

}  // namespace corvane
