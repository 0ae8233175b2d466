#include "CorvaneCore/KVCache/QuantizedKVCache.h"

#include <charconv>

#include "Tensor/Tensor.h"

namespace corvane {

using tensor::Array;

namespace {

Array leadingPositions(const Array& a, std::int64_t n) {
  return tensor::slice(a, {0, 0, 0}, {a.shape(0), a.shape(1), static_cast<int>(n)});
}

QuantizedTriple leadingTriple(const QuantizedTriple& t, std::int64_t n) {
  QuantizedTriple out{leadingPositions(t.weights, n), leadingPositions(t.scales, n), std::nullopt};
  if (t.biases) out.biases = leadingPositions(*t.biases, n);
  return out;
}

Array extendQuantizedComponent(const Array& c, const tensor::Shape& shape) {
  tensor::Shape full = shape;
  full.push_back(c.shape(-1));
  return tensor::concatenate({c, tensor::zeros(full, c.dtype())}, 2);
}

QuantizedTriple extendTriple(const QuantizedTriple& t, const tensor::Shape& shape) {
  QuantizedTriple out{extendQuantizedComponent(t.weights, shape),
                      extendQuantizedComponent(t.scales, shape), std::nullopt};
  if (t.biases) out.biases = extendQuantizedComponent(*t.biases, shape);
  return out;
}

Array write(const Array& buffer, const Array& part, int start, int stop) {
  return tensor::slice_update(buffer, part, {0, 0, start, 0},
                              {buffer.shape(0), buffer.shape(1), stop, buffer.shape(3)});
}

std::string groupSizeMessage(int groupSize, int dk, int dv) {
  return "KV cache quantization requires head dimensions divisible by one of the supported "
         "group sizes (32, 64, 128). Requested group size: " +
         std::to_string(groupSize) + ". Key head dim: " + std::to_string(dk) +
         ". Value head dim: " + std::to_string(dv) + ".";
}

// Decimal with an optional sign, digits only.
bool parseInteger(const std::string& s, int& out) {
  std::size_t i = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
  if (i == s.size()) return false;
  for (std::size_t j = i; j < s.size(); ++j)
    if (s[j] < '0' || s[j] > '9') return false;
  const char* begin = s.data() + (s[0] == '+' ? 1 : 0);
  auto [end, ec] = std::from_chars(begin, s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

std::vector<Array> components(const QuantizedTriple& t) {
  std::vector<Array> out{t.weights, t.scales};
  if (t.biases) out.push_back(*t.biases);
  return out;
}

}  // namespace

QuantizedKVCache::QuantizedKVCache(int groupSize, int bits, tensor::QuantizationMode mode)
    : groupSize_(groupSize), bits_(bits), mode_(mode) {}

QuantizedTriple QuantizedKVCache::zeroQuantizedBuffer(int dim, const tensor::Shape& shape,
                                                      tensor::Dtype dtype) const {
  tensor::Shape full = shape;
  full.push_back(dim);
  auto q = tensor::quantize(tensor::zeros(full, dtype), groupSize_, bits_, mode_);
  return {q.wq, q.scales, q.biases};
}

std::pair<Array, Array> QuantizedKVCache::update(const Array&, const Array&) {
  kvCacheContractViolation(
      "`update` was called on `QuantizedKVCache`. Use `updateQuantized` instead.");
}

std::pair<QuantizedTriple, QuantizedTriple> QuantizedKVCache::updateQuantized(const Array& keys,
                                                                              const Array& values) {
  const int B = keys.shape(0), H = keys.shape(1), T = keys.shape(2), dk = keys.shape(3);
  const int dv = values.shape(3);
  const std::int64_t previous = offset_;
  const auto g = supportedKVGroupSize(groupSize_, dk, dv);
  if (!g) kvCacheContractViolation(groupSizeMessage(groupSize_, dk, dv));
  if (*g != groupSize_ && !keys_ && !values_ && offset_ == 0) groupSize_ = *g;

  if (!keys_ || capacity() < previous + T) {
    const int n = static_cast<int>((T + step - 1) / step * step);
    const tensor::Shape shape{B, H, n};
    if (keys_ && values_) {
      if (previous % step != 0) {
        keys_ = leadingTriple(*keys_, previous);
        values_ = leadingTriple(*values_, previous);
      }
      keys_ = extendTriple(*keys_, shape);
      values_ = extendTriple(*values_, shape);
    } else {
      keys_ = zeroQuantizedBuffer(dk, shape, keys.dtype());
      values_ = zeroQuantizedBuffer(dv, shape, keys.dtype());
    }
  }
  if (!keys_ || !values_) kvCacheContractViolation("Quantized cache not properly initialized");

  offset_ = previous + T;
  const int start = static_cast<int>(previous), stop = static_cast<int>(offset_);
  auto store = [&](QuantizedTriple& buffer, const Array& x) {
    auto q = tensor::quantize(x, groupSize_, bits_, mode_);
    // A restored four-array state in a mode with biases cannot take new tokens consistently.
    if (q.biases.has_value() != buffer.biases.has_value())
      kvCacheContractViolation("QuantizedKVCache buffers and quantization mode disagree on biases");
    buffer.weights = write(buffer.weights, q.wq, start, stop);
    buffer.scales = write(buffer.scales, q.scales, start, stop);
    if (q.biases) buffer.biases = write(*buffer.biases, *q.biases, start, stop);
  };
  store(*keys_, keys);
  store(*values_, values);
  return {leadingTriple(*keys_, offset_), leadingTriple(*values_, offset_)};
}

std::optional<std::pair<QuantizedTriple, QuantizedTriple>> QuantizedKVCache::getQuantizedState()
    const {
  if (!keys_ || !values_) return std::nullopt;
  return std::make_pair(leadingTriple(*keys_, offset_), leadingTriple(*values_, offset_));
}

std::vector<Array> QuantizedKVCache::innerState() const {
  std::vector<Array> out;
  if (keys_) out = components(*keys_);
  if (values_) {
    auto v = components(*values_);
    out.insert(out.end(), v.begin(), v.end());
  }
  return out;
}

std::vector<Array> QuantizedKVCache::state() const {
  if (!keys_ || !values_) return {};
  const bool cut = offset_ < capacity();
  auto k = components(cut ? leadingTriple(*keys_, offset_) : *keys_);
  auto v = components(cut ? leadingTriple(*values_, offset_) : *values_);
  k.insert(k.end(), v.begin(), v.end());
  return k;
}

void QuantizedKVCache::setState(const std::vector<Array>& s) {
  if (s.size() == 6) {
    keys_ = QuantizedTriple{s[0], s[1], s[2]};
    values_ = QuantizedTriple{s[3], s[4], s[5]};
  } else if (s.size() == 4) {
    keys_ = QuantizedTriple{s[0], s[1], std::nullopt};
    values_ = QuantizedTriple{s[2], s[3], std::nullopt};
  } else {
    kvCacheContractViolation(
        "QuantizedKVCache state must have exactly 6 or 4 arrays (3/2 for keys, 3/2 for values)");
  }
}

std::vector<std::string> QuantizedKVCache::metaState() const {
  return {std::to_string(step), std::to_string(offset_), std::to_string(groupSize_),
          std::to_string(bits_)};
}

void QuantizedKVCache::setMetaState(const std::vector<std::string>& meta) {
  if (meta.size() != 4)
    kvCacheContractViolation("QuantizedKVCache metaState must have exactly 4 values");
  int offset = 0, groupSize = 0, bits = 0;
  if (!parseInteger(meta[1], offset) || !parseInteger(meta[2], groupSize) ||
      !parseInteger(meta[3], bits))
    kvCacheContractViolation("Failed to convert QuantizedKVCache metaState values to integers");
  offset_ = offset;
  groupSize_ = groupSize;
  bits_ = bits;
}

std::int64_t QuantizedKVCache::trim(std::int64_t n) {
  const std::int64_t k = std::min(std::max<std::int64_t>(n, 0), offset_);
  offset_ -= k;
  return k;
}

std::shared_ptr<KVCache> QuantizedKVCache::copy() const {
  auto out = std::make_shared<QuantizedKVCache>(groupSize_, bits_, mode_);
  auto s = state();
  if (!s.empty()) {
    for (auto& a : s) a = tensor::copy(a);
    out->setState(s);
  }
  out->setMetaState(metaState());
  return out;
}

std::shared_ptr<KVCacheSimple> QuantizedKVCache::toUnquantized() const {
  auto out = std::make_shared<KVCacheSimple>();
  out->setOffset(offset_);
  if (keys_ && values_) {
    auto k = leadingTriple(*keys_, offset_), v = leadingTriple(*values_, offset_);
    out->setState({tensor::dequantize(k.weights, k.scales, k.biases, groupSize_, bits_, mode_),
                   tensor::dequantize(v.weights, v.scales, v.biases, groupSize_, bits_, mode_)});
  }
  return out;
}

std::shared_ptr<QuantizedKVCache> KVCacheSimple::toQuantized(int groupSize, int bits) const {
  if (!keys_ || !values_) {
    auto out = std::make_shared<QuantizedKVCache>(groupSize, bits);
    out->setOffset(offset_);
    return out;
  }
  const Array k = leadingPositions(*keys_, offset_), v = leadingPositions(*values_, offset_);
  const int dk = k.shape(3), dv = v.shape(3);
  const auto g = supportedKVGroupSize(groupSize, dk, dv);
  if (!g) throw KVCacheError(groupSizeMessage(groupSize, dk, dv));
  auto out = std::make_shared<QuantizedKVCache>(*g, bits);
  out->setOffset(offset_);
  auto qk = tensor::quantize(k, *g, bits), qv = tensor::quantize(v, *g, bits);
  std::vector<Array> s{qk.wq, qk.scales};
  if (qk.biases) s.push_back(*qk.biases);
  s.push_back(qv.wq);
  s.push_back(qv.scales);
  if (qv.biases) s.push_back(*qv.biases);
  out->setState(s);
  return out;
}

}  // namespace corvane
