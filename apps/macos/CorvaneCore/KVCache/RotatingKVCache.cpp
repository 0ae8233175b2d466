#include "CorvaneCore/KVCache/RotatingKVCache.h"

#include <charconv>
#include <sstream>

#include "CorvaneCore/KVCache/AttentionMask.h"
#include "Tensor/Tensor.h"

namespace corvane {

using tensor::Array;

namespace {
int len2(const Array& a) {
  return a.shape(2);
}
Array range2(const Array& a, std::int64_t start, std::int64_t stop) {
  return tensor::slice(a, {0, 0, static_cast<int>(start)},
                       {a.shape(0), a.shape(1), static_cast<int>(stop)});
}
std::optional<std::int64_t> parseInteger(const std::string& s) {
  std::size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  if (i == s.size()) return std::nullopt;
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(s.data() + i, s.data() + s.size(), magnitude);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  if (negative) {
    if (magnitude > static_cast<std::uint64_t>(INT64_MAX) + 1) return std::nullopt;
    return static_cast<std::int64_t>(0 - magnitude);
  }
  if (magnitude > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}
}  // namespace

RotatingKVCache::RotatingKVCache(int maxSize, int keep, int step)
    : keep_(keep), maxCacheSize_(maxSize), step_(step) {}

bool RotatingKVCache::isWrapped() const {
  if (wrappedFlag_) return *wrappedFlag_;
  const std::int64_t length = keys_ ? len2(*keys_) : 0;
  return idx_ < length && idx_ < offset_;
}

std::vector<Array> RotatingKVCache::innerState() const {
  std::vector<Array> out;
  if (keys_) out.push_back(*keys_);
  if (values_) out.push_back(*values_);
  return out;
}

Array RotatingKVCache::trimWindow(std::int64_t t, const Array& v,
                                  const std::optional<Array>& append) const {
  std::vector<Array> parts;
  if (t < 1) {
    parts.push_back(v);
  } else {
    parts.push_back(range2(v, 0, keep_));
    parts.push_back(range2(v, t + keep_, len2(v)));
  }
  if (append) parts.push_back(*append);
  return parts.size() == 1 ? parts[0] : tensor::concatenate(parts, 2);
}

Array RotatingKVCache::inTemporalOrder(const Array& v) const {
  if (idx_ == len2(v)) return v;
  if (isWrapped())
    return tensor::concatenate(
        {range2(v, 0, keep_), range2(v, idx_, len2(v)), range2(v, keep_, idx_)}, 2);
  return range2(v, 0, idx_);
}

std::pair<Array, Array> RotatingKVCache::update(const Array& keys, const Array& values) {
  wrappedFlag_ = isWrapped();
  if (keys.shape(2) == 1) return writeInPlace(keys, values);
  return appendByConcatenation(keys, values);
}

std::pair<Array, Array> RotatingKVCache::appendByConcatenation(const Array& keys,
                                                               const Array& values) {
  if (!keys_) {
    keys_ = keys;
    values_ = values;
  } else {
    keys_ = inTemporalOrder(*keys_);
    values_ = inTemporalOrder(*values_);
    idx_ = len2(*keys_);
    const std::int64_t t = idx_ - maxCacheSize_ + 1;
    keys_ = trimWindow(t, *keys_, keys);
    values_ = trimWindow(t, *values_, values);
  }
  offset_ += keys.shape(2);
  idx_ = len2(*keys_);
  wrappedFlag_ = false;
  return {*keys_, *values_};
}

std::pair<Array, Array> RotatingKVCache::writeInPlace(const Array& keys, const Array& values) {
  const int B = keys.shape(0), H = keys.shape(1);
  const std::int64_t L = keys_ ? len2(*keys_) : 0;
  if (!keys_ || (!isWrapped() && idx_ >= L && L < maxCacheSize_)) {
    const int n = static_cast<int>(std::min(maxCacheSize_ - L, step_));
    Array k = tensor::zeros({B, H, n, keys.shape(3)}, keys.dtype());
    Array v = tensor::zeros({B, H, n, values.shape(3)}, values.dtype());
    if (keys_) {
      keys_ = tensor::concatenate({*keys_, k}, 2);
      values_ = tensor::concatenate({*values_, v}, 2);
    } else {
      keys_ = k;
      values_ = v;
    }
  }
  const std::int64_t t = len2(*keys_) - maxCacheSize_;
  if (t >= 1) {
    keys_ = trimWindow(t, *keys_, std::nullopt);
    values_ = trimWindow(t, *values_, std::nullopt);
    idx_ = keep_;
    wrappedFlag_ = true;
  } else if (idx_ == maxCacheSize_) {
    idx_ = keep_;
    wrappedFlag_ = true;
  }
  const int T = keys.shape(2);
  const int start = static_cast<int>(idx_), stop = static_cast<int>(idx_ + T);
  keys_ = tensor::slice_update(std::move(*keys_), keys, {0, 0, start, 0},
                               {keys_->shape(0), keys_->shape(1), stop, keys_->shape(3)});
  values_ = tensor::slice_update(std::move(*values_), values, {0, 0, start, 0},
                                 {values_->shape(0), values_->shape(1), stop, values_->shape(3)});
  offset_ += T;
  idx_ += T;
  if (!isWrapped() && idx_ < len2(*keys_))
    return {range2(*keys_, 0, idx_), range2(*values_, 0, idx_)};
  return {*keys_, *values_};
}

std::vector<Array> RotatingKVCache::state() const {
  if (!keys_ || !values_) return {};
  if (!isWrapped() && idx_ < len2(*keys_))
    return {range2(*keys_, 0, idx_), range2(*values_, 0, idx_)};
  return {*keys_, *values_};
}

void RotatingKVCache::setState(const std::vector<Array>& state) {
  if (state.size() != 2)
    kvCacheContractViolation("RotatingKVCache state must have exactly 2 arrays");
  keys_ = state[0];
  values_ = state[1];
}

std::vector<std::string> RotatingKVCache::metaState() const {
  return {std::to_string(keep_),
          std::to_string(maxCacheSize_),
          std::to_string(step_),
          std::to_string(offset_),
          std::to_string(idx_),
          capacityOrigin == CapacityOrigin::requested ? "requested" : "modelNative",
          isWrapped() ? "true" : "false"};
}

void RotatingKVCache::setMetaState(const std::vector<std::string>& v) {
  if (v.size() < 5 || v.size() > 7)
    kvCacheContractViolation("RotatingKVCache metaState must have 5 to 7 values");
  auto keep = parseInteger(v[0]), step = parseInteger(v[2]), offset = parseInteger(v[3]),
       idx = parseInteger(v[4]);
  if (!keep || !step || !offset || !idx)
    kvCacheContractViolation("Failed to convert metaState values to integers");
  if (v[1] == "None")
    kvCacheContractViolation(
        "RotatingKVCache requires a non-nil maxSize. Cannot load cache with maxSize=None.");
  auto maxSize = parseInteger(v[1]);
  if (!maxSize)
    kvCacheContractViolation("Failed to convert maxCacheSize '" + v[1] + "' to integer");
  keep_ = *keep;
  maxCacheSize_ = *maxSize;
  step_ = *step;
  offset_ = *offset;
  idx_ = *idx;
  if (v.size() == 5) {
    capacityOrigin = CapacityOrigin::modelNative;
    wrappedFlag_.reset();
    return;
  }
  if (v[5] == "modelNative")
    capacityOrigin = CapacityOrigin::modelNative;
  else if (v[5] == "requested")
    capacityOrigin = CapacityOrigin::requested;
  else
    kvCacheContractViolation("Invalid RotatingKVCache capacity origin '" + v[5] + "'");
  if (v.size() == 6) {
    wrappedFlag_.reset();
    return;
  }
  if (v[6] == "true")
    wrappedFlag_ = true;
  else if (v[6] == "false")
    wrappedFlag_ = false;
  else
    kvCacheContractViolation("Invalid RotatingKVCache wrapped flag '" + v[6] + "'");
}

std::int64_t RotatingKVCache::trim(std::int64_t n) {
  if (n <= 0 || !keys_ || !values_) return 0;
  wrappedFlag_ = isWrapped();
  const std::int64_t len = *wrappedFlag_ ? len2(*keys_) : idx_;
  const std::int64_t protectedCount = len < offset_ ? std::min(len, keep_) : 0;
  const std::int64_t trimmable = len - protectedCount;
  if (trimmable < 1) return 0;
  const std::int64_t k = std::min(trimmable, n);
  const std::int64_t newLength = len - k;
  if (*wrappedFlag_ || len2(*keys_) > maxCacheSize_) {
    keys_ = range2(inTemporalOrder(*keys_), 0, newLength);
    values_ = range2(inTemporalOrder(*values_), 0, newLength);
  }
  idx_ = newLength;
  offset_ -= k;
  wrappedFlag_ = false;
  return k;
}

AttentionMaskMode RotatingKVCache::makeMask(int n, std::optional<int> windowSize,
                                            bool returnArray) const {
  if (n >= 2) {
    const std::int64_t w = windowSize ? *windowSize : maxCacheSize_;
    const std::int64_t o = std::min(isWrapped() ? maxCacheSize_ : idx_, maxCacheSize_ - 1);
    if (w < n + o || returnArray)
      return AttentionMaskMode::ofArray(createCausalMask(n, o, static_cast<int>(w), std::nullopt));
    return AttentionMaskMode::causal();
  }
  if (!windowSize) return AttentionMaskMode::none();
  const std::int64_t w = *windowSize;
  if (offset_ < w || w >= maxCacheSize_) return AttentionMaskMode::none();
  const std::int64_t L =
      isWrapped() ? maxCacheSize_ : (idx_ >= maxCacheSize_ ? maxCacheSize_ : idx_ + 1);
  Array m = tensor::greater_equal(tensor::arange(0, static_cast<int>(L), 1),
                                  Array(static_cast<int>(L - w)));
  const int shift = idx_ >= maxCacheSize_ ? 1 : static_cast<int>(idx_ + 1);
  return AttentionMaskMode::ofArray(tensor::roll(m, shift));
}

std::shared_ptr<KVCache> RotatingKVCache::copy() const {
  auto out = std::make_shared<RotatingKVCache>(static_cast<int>(maxCacheSize_),
                                               static_cast<int>(keep_), static_cast<int>(step_));
  auto s = state();
  if (!s.empty()) out->setState({tensor::copy(s[0]), tensor::copy(s[1])});
  out->setMetaState(metaState());
  return out;
}

std::string RotatingKVCache::debugDescription() const {
  std::ostringstream out;
  out << "RotatingKVCache offset: " << offset_ << ", maxSize: " << maxCacheSize_
      << ", keep: " << keep_ << ", idx: " << idx_
      << ", wrapped: " << (isWrapped() ? "true" : "false");
  return out.str();
}

std::shared_ptr<KVCache> RotatingKVCache::toQuantized(int, int) const {
  throw KVCacheError(
      "RotatingKVCache quantization is not implemented because its temporal ordering requires "
      "dedicated handling.");
}

}  // namespace corvane
