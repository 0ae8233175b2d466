#include "CorvaneCore/KVCache/KVCacheSimple.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "Tensor/Tensor.h"

namespace corvane {

using tensor::Array;

namespace {
Array leading(const Array& a, std::int64_t n) {
  return tensor::slice(a, {0, 0, 0}, {a.shape(0), a.shape(1), static_cast<int>(n)});
}
std::string shapeText(const std::optional<Array>& a) {
  if (!a) return "-";
  std::string s = "[";
  for (int i = 0; i < a->ndim(); ++i) s += (i ? ", " : "") + std::to_string(a->shape(i));
  return s + "]";
}
}  // namespace

std::vector<Array> KVCacheSimple::innerState() const {
  std::vector<Array> out;
  if (keys_) out.push_back(*keys_);
  if (values_) out.push_back(*values_);
  return out;
}

std::pair<Array, Array> KVCacheSimple::update(const Array& keys, const Array& values) {
  const std::int64_t prev = offset_;
  const int L = keys.shape(2);
  if (!keys_ || keys_->shape(2) < prev + L) {
    const std::int64_t nSteps = (step + L - 1) / step;
    const int block = static_cast<int>(nSteps * step);
    const int B = keys.shape(0), H = keys.shape(1);
    Array newK = tensor::zeros({B, H, block, keys.shape(3)}, keys.dtype());
    Array newV = tensor::zeros({B, H, block, values.shape(3)}, values.dtype());
    if (keys_ && values_) {
      if (prev % step != 0) {
        keys_ = leading(*keys_, prev);
        values_ = leading(*values_, prev);
      }
      keys_ = tensor::concatenate({*keys_, newK}, 2);
      values_ = tensor::concatenate({*values_, newV}, 2);
    } else {
      keys_ = newK;
      values_ = newV;
    }
  }
  offset_ = prev + L;
  const int start = static_cast<int>(prev), stop = static_cast<int>(offset_);
  keys_ = tensor::slice_update(std::move(*keys_), keys, {0, 0, start, 0},
                               {keys_->shape(0), keys_->shape(1), stop, keys_->shape(3)});
  values_ = tensor::slice_update(std::move(*values_), values, {0, 0, start, 0},
                                 {values_->shape(0), values_->shape(1), stop, values_->shape(3)});
  return {leading(*keys_, offset_), leading(*values_, offset_)};
}

std::vector<Array> KVCacheSimple::state() const {
  if (!keys_ || !values_) return {};
  if (offset_ == keys_->shape(2)) return {*keys_, *values_};
  return {leading(*keys_, offset_), leading(*values_, offset_)};
}

void KVCacheSimple::setState(const std::vector<Array>& state) {
  if (state.size() != 2)
    kvCacheContractViolation("KVCacheSimple state must have exactly 2 arrays (keys, values)");
  keys_ = state[0];
  values_ = state[1];
  offset_ = keys_->shape(2);
}

std::int64_t KVCacheSimple::trim(std::int64_t n) {
  const std::int64_t k = std::min(std::max<std::int64_t>(n, 0), offset_);
  offset_ -= k;
  return k;
}

std::shared_ptr<KVCache> KVCacheSimple::copy() const {
  auto out = std::make_shared<KVCacheSimple>();
  out->step = step;
  auto s = state();
  if (!s.empty()) out->setState({tensor::copy(s[0]), tensor::copy(s[1])});
  return out;
}

std::string KVCacheSimple::debugDescription() const {
  char address[32];
  std::snprintf(address, sizeof address, "%p", static_cast<const void*>(this));
  std::ostringstream out;
  out << className() << " " << address << ", offset: " << offset_ << ", step: " << step
      << ", keys: " << shapeText(keys_) << ", values: " << shapeText(values_);
  return out.str();
}

std::optional<int> supportedKVGroupSize(int requested, int keyHeadDim, int valueHeadDim) {
  const int target = requested < 1 ? 1 : requested;
  std::optional<int> best;
  for (int c : {32, 64, 128}) {
    if (keyHeadDim % c != 0 || valueHeadDim % c != 0) continue;
    if (!best || std::abs(c - target) < std::abs(*best - target)) best = c;
  }
  return best;
}

}  // namespace corvane
