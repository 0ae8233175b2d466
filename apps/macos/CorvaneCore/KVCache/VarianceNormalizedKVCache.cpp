#include "CorvaneCore/KVCache/VarianceNormalizedKVCache.h"

#include <charconv>
#include <cmath>
#include <functional>
#include <limits>
#include <sstream>
#include <stdexcept>

#include "CorvaneCore/KVCache/KVCacheSimple.h"
#include "Tensor/Tensor.h"

namespace corvane {

using tensor::Array;
using tensor::Dtype;
using tensor::Shape;

namespace {

[[noreturn]] void preconditionFailure(const std::string& message) {
  throw std::logic_error(message + " (CorvaneCore/VarianceNormalizedKVCache)");
}

// A refused restore; the contract's setters have no error channel, so it is thrown.
[[noreturn]] void refuse(const std::string& message) {
  throw KVCacheError(message);
}

bool isPowerOfTwo(int n) {
  return n > 0 && (n & (n - 1)) == 0;
}

bool supportedBits(int b) {
  return b == 2 || b == 3 || b == 4 || b == 5 || b == 6 || b == 8;
}

bool rotates(const Array& x) {
  return x.size() > 0 && isPowerOfTwo(x.shape(-1));
}

Array rotated(const Array& x) {
  return rotates(x) ? tensor::hadamard_transform(x) : x;
}

Array axis2(const Array& a, int from, int to) {
  Shape start(a.ndim(), 0), stop = a.shape();
  start[2] = from;
  stop[2] = to;
  return tensor::slice(a, start, stop);
}

VarianceNormalizedKVTile mapTile(const VarianceNormalizedKVTile& t,
                                 const std::function<Array(const Array&)>& f) {
  return {f(t.keyWeight),   f(t.keyScales),   f(t.keyBiases),   f(t.keyColumnScales),
          f(t.valueWeight), f(t.valueScales), f(t.valueBiases), f(t.valueColumnScales)};
}

VarianceNormalizedKVTile tileFromArrays(const std::vector<Array>& a, std::size_t j) {
  return {a[j], a[j + 1], a[j + 2], a[j + 3], a[j + 4], a[j + 5], a[j + 6], a[j + 7]};
}

Array clipHalf(const Array& x) {
  return tensor::astype(tensor::clip(x, Array(-65504.0f), Array(65504.0f)), Dtype::Float16);
}

Array boundedStd(const Array& x, int axis) {
  return tensor::clip(tensor::maximum(tensor::std(x, axis, true, 1), Array(1e-8f)), Array(0.001f),
                      Array(1000.0f));
}

Array tileImbalance(const Array& x) {
  const Array c = tensor::std(x, -2, true, 1), r = tensor::std(x, -1, true, 1);
  return tensor::max(c, -1, true) / tensor::maximum(tensor::min(c, -1, true), Array(1e-8f)) +
         tensor::max(r, -2, true) / tensor::maximum(tensor::min(r, -2, true), Array(1e-8f));
}

std::tuple<Array, Array, Array> quantizeAffine(const Array& x, int groupSize, int bits) {
  auto q = tensor::quantize(x, groupSize, bits);
  return {q.wq, q.scales, q.biases ? *q.biases : tensor::zeros_like(q.scales)};
}

std::optional<std::int64_t> parseInteger(const std::string& text) {
  std::size_t i = (!text.empty() && (text[0] == '+' || text[0] == '-')) ? 1 : 0;
  if (i == text.size()) return std::nullopt;
  std::int64_t v = 0;
  auto [ptr, ec] = std::from_chars(text.data() + i, text.data() + text.size(), v);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return text[0] == '-' ? -v : v;
}

std::optional<Dtype> dtypeFromMetadata(const std::string& s, bool& valid) {
  valid = true;
  if (s == "none") return std::nullopt;
  if (s == "float16") return Dtype::Float16;
  if (s == "float32") return Dtype::Float32;
  if (s == "bfloat16") return Dtype::BFloat16;
  valid = false;
  return std::nullopt;
}

std::string dtypeText(const std::optional<Dtype>& d) {
  return d ? std::string(tensor::dtype_name(*d)) : "none";
}

float largestFinite(Dtype d) {
  switch (d) {
    case Dtype::Float16:
      return 65504.0f;
    case Dtype::BFloat16:
      return 3.3895313892515355e38f;
    default:
      return std::numeric_limits<float>::max();
  }
}

}  // namespace

std::optional<int> valueGroupSize(int headDim) {
  return supportedKVGroupSize(std::min(std::max(headDim, 32), 128), headDim, headDim);
}

bool canConvertToVarianceNormalized(int keyHeadDim, int valueHeadDim, int tileSize) {
  return (tileSize == 32 || tileSize == 64 || tileSize == 128) && isPowerOfTwo(keyHeadDim) &&
         isPowerOfTwo(valueHeadDim) && valueGroupSize(valueHeadDim).has_value();
}

VarianceNormalizedKVTile tileAt(const VarianceNormalizedKVTile& record, int index) {
  return mapTile(record,
                 [&](const Array& a) { return tensor::squeeze(axis2(a, index, index + 1), 2); });
}

VarianceNormalizedKVTile stackTiles(const std::vector<VarianceNormalizedKVTile>& tiles) {
  auto field = [&](Array VarianceNormalizedKVTile::*member) {
    std::vector<Array> parts;
    for (const auto& t : tiles) parts.push_back(t.*member);
    return tensor::stack(parts, 2);
  };
  using T = VarianceNormalizedKVTile;
  return {field(&T::keyWeight),       field(&T::keyScales),        field(&T::keyBiases),
          field(&T::keyColumnScales), field(&T::valueWeight),      field(&T::valueScales),
          field(&T::valueBiases),     field(&T::valueColumnScales)};
}

VarianceNormalizedKVTile sliceTiles(const VarianceNormalizedKVTile& record, int from, int to) {
  return mapTile(record, [&](const Array& a) { return tensor::contiguous(axis2(a, from, to)); });
}

VarianceNormalizedKVCache::VarianceNormalizedKVCache(int tileSize, int keyBits, int valueBits,
                                                     int sinkhornIterations)
    : tileSize_(tileSize),
      keyBits_(keyBits),
      valueBits_(valueBits),
      sinkhornIterations_(sinkhornIterations) {
  if (!supportedBits(keyBits) || !supportedBits(valueBits) ||
      !(tileSize == 32 || tileSize == 64 || tileSize == 128) || sinkhornIterations < 1)
    preconditionFailure("VarianceNormalizedKVCache parameters outside their supported sets");
}

int VarianceNormalizedKVCache::storedTileCount() const {
  int n = static_cast<int>(pendingTiles_.size());
  for (const auto& s : tileSlabs_) n += s.count;
  return n;
}

// ---- balanced tile encoding ----

std::tuple<Array, Array, Array> VarianceNormalizedKVCache::sinkhornBalance(
    const Array& input) const {
  const Array x = tensor::astype(input, Dtype::Float32);
  Shape colShape = x.shape(), rowShape = x.shape();
  colShape[colShape.size() - 2] = 1;
  rowShape.back() = 1;
  Array lc = tensor::zeros(colShape), lr = tensor::zeros(rowShape);
  Array cs = tensor::exp(lc), rs = tensor::exp(lr);
  Array cb = cs, rb = rs;
  Array mb = tileImbalance(x);
  Array y = x;
  for (int i = 0; i < sinkhornIterations_; ++i) {
    lc = tensor::clip(lc + tensor::log(boundedStd(y, -2)), Array(-0.3f), Array(10.0f));
    cs = tensor::exp(lc);
    lr = tensor::clip(lr + tensor::log(boundedStd(x / cs / rs, -1)), Array(-0.3f), Array(10.0f));
    rs = tensor::exp(lr);
    y = x / cs / rs;
    const Array m = tileImbalance(y);
    const Array better = tensor::less_equal(m, mb);
    cb = tensor::where(better, cs, cb);
    rb = tensor::where(better, rs, rb);
    mb = tensor::where(better, m, mb);
  }
  return {x / cb / rb, cb, rb};
}

VarianceNormalizedKVTile VarianceNormalizedKVCache::encodeTiles(const Array& keys,
                                                                const Array& values) const {
  const int B = keys.shape(0), H = keys.shape(1), L = keys.shape(2);
  const int Dk = keys.shape(3), Dv = values.shape(3), T = tileSize_;
  if (L < T || L % T != 0) preconditionFailure("tile encoding needs whole tiles");
  const int n = L / T;
  const auto g = valueGroupSize(Dv);
  if (!g)
    preconditionFailure("VarianceNormalizedKVCache requires value head dimension " +
                        std::to_string(Dv) +
                        " to be compatible with MLX quantization group sizes 32, 64, or 128.");
  const Array keyMatrices = tensor::swapaxes(tensor::reshape(keys, {B, H, n, T, Dk}), -1, -2);
  auto [kBalanced, kCols, kRows] = sinkhornBalance(keyMatrices);
  auto [kw, ks, kb] = quantizeAffine(kBalanced, T, keyBits_);
  const Array valueMatrices = tensor::reshape(values, {B, H, n, T, Dv});
  auto [vBalanced, vCols, vRows] = sinkhornBalance(valueMatrices);
  auto [vw, vs, vb] = quantizeAffine(vBalanced, *g, valueBits_);
  return {kw, clipHalf(ks * kRows), clipHalf(kb * kRows), clipHalf(kCols),
          vw, clipHalf(vs * vRows), clipHalf(vb * vRows), clipHalf(vCols)};
}

VarianceNormalizedKVTile VarianceNormalizedKVCache::encodeTilesByHeadGroups(
    const Array& keys, const Array& values) const {
  const int H = keys.shape(1);
  if (values.shape(1) != H) preconditionFailure("keys and values need the same head count");
  if (H <= 4) return encodeTiles(keys, values);
  std::vector<VarianceNormalizedKVTile> groups;
  for (int h = 0; h < H; h += 4) {
    const int end = std::min(H, h + 4);
    auto heads = [&](const Array& a) {
      return tensor::slice(a, {0, h, 0, 0}, {a.shape(0), end, a.shape(2), a.shape(3)});
    };
    groups.push_back(encodeTiles(heads(keys), heads(values)));  // evaluated eagerly
  }
  auto field = [&](Array VarianceNormalizedKVTile::*member) {
    std::vector<Array> parts;
    for (const auto& t : groups) parts.push_back(t.*member);
    return tensor::contiguous(tensor::concatenate(parts, 1));
  };
  using T = VarianceNormalizedKVTile;
  return {field(&T::keyWeight),       field(&T::keyScales),        field(&T::keyBiases),
          field(&T::keyColumnScales), field(&T::valueWeight),      field(&T::valueScales),
          field(&T::valueBiases),     field(&T::valueColumnScales)};
}

std::pair<Array, Array> VarianceNormalizedKVCache::decodeTile(
    const VarianceNormalizedKVTile& t) const {
  const Array f32Keys =
      tensor::dequantize(t.keyWeight, tensor::astype(t.keyScales, Dtype::Float32),
                         tensor::astype(t.keyBiases, Dtype::Float32), tileSize_, keyBits_) *
      tensor::astype(t.keyColumnScales, Dtype::Float32);
  const Array k =
      tensor::astype(tensor::swapaxes(f32Keys, -1, -2), keyDType_.value_or(Dtype::Float32));
  const int dv = t.valueColumnScales.shape(-1);
  const auto g = valueGroupSize(dv);
  if (!g)
    preconditionFailure("VarianceNormalizedKVCache requires value head dimension " +
                        std::to_string(dv) +
                        " to be compatible with MLX quantization group sizes 32, 64, or 128.");
  const Array v =
      tensor::dequantize(t.valueWeight, tensor::astype(t.valueScales, Dtype::Float32),
                         tensor::astype(t.valueBiases, Dtype::Float32), *g, valueBits_) *
      tensor::astype(t.valueColumnScales, Dtype::Float32);
  return {k, tensor::astype(v, valueDType_.value_or(Dtype::Float32))};
}

// ---- storage ----

void VarianceNormalizedKVCache::appendToTail(const Array& keys, const Array& values) {
  auto floating = [](Dtype d) {
    return d == Dtype::Float16 || d == Dtype::Float32 || d == Dtype::BFloat16;
  };
  if (!floating(keys.dtype()) || !floating(values.dtype()))
    preconditionFailure("keys and values must be float16, float32 or bfloat16");
  if (keyDType_ && *keyDType_ != keys.dtype())
    preconditionFailure("keys must keep the element type of the first append");
  if (valueDType_ && *valueDType_ != values.dtype())
    preconditionFailure("values must keep the element type of the first append");
  if (keys.shape(1) != values.shape(1))
    preconditionFailure("keys and values need the same head count");
  keyDType_ = keys.dtype();
  valueDType_ = values.dtype();
  const Array k = rotated(keys), v = rotated(values);
  if (tailKeys_ && tailValues_) {
    tailKeys_ = tensor::concatenate({*tailKeys_, k}, 2);
    tailValues_ = tensor::concatenate({*tailValues_, v}, 2);
  } else {
    tailKeys_ = k;
    tailValues_ = v;
  }
  offset_ += keys.shape(2);
  compressTail();
}

void VarianceNormalizedKVCache::compressTail() {
  if (!tailKeys_ || !tailValues_) return;
  while (tailKeys_->shape(2) >= tileSize_) {
    const int length = tailKeys_->shape(2);
    const int c = std::min(length / tileSize_, 32);
    const int d = c * tileSize_;
    appendTiles(encodeTilesByHeadGroups(axis2(*tailKeys_, 0, d), axis2(*tailValues_, 0, d)), c);
    if (d == length) {
      tailKeys_.reset();
      tailValues_.reset();
      return;
    }
    tailKeys_ = axis2(*tailKeys_, d, length);
    tailValues_ = axis2(*tailValues_, d, length);
  }
}

void VarianceNormalizedKVCache::appendTiles(const VarianceNormalizedKVTile& record, int count) {
  if (count <= 0 || record.keyWeight.shape(2) != count)
    preconditionFailure("appendTiles needs the record's tile count");
  int i = 0;
  while (!pendingTiles_.empty() && i < count) {
    pendingTiles_.push_back(tileAt(record, i));
    if (pendingTiles_.size() == 4) {
      const auto slab = stackTiles(pendingTiles_);
      pendingTiles_.clear();
      appendSlab(slab, 4);
    }
    ++i;
  }
  for (; i + 4 <= count; i += 4) appendSlab(sliceTiles(record, i, i + 4), 4);
  if (i < count) {
    const auto rest = sliceTiles(record, i, count);
    for (int j = 0; j < count - i; ++j) pendingTiles_.push_back(tileAt(rest, j));
  }
}

void VarianceNormalizedKVCache::appendSlab(const VarianceNormalizedKVTile& record, int count) {
  tileSlabs_.push_back({record, count});
  while (tileSlabs_.size() >= 8) {
    const std::size_t first = tileSlabs_.size() - 8;
    const int size = tileSlabs_[first].count;
    for (std::size_t s = first; s < tileSlabs_.size(); ++s)
      if (tileSlabs_[s].count != size) return;
    auto field = [&](Array VarianceNormalizedKVTile::*member) {
      std::vector<Array> parts;
      for (std::size_t s = first; s < tileSlabs_.size(); ++s)
        parts.push_back(tileSlabs_[s].records.*member);
      return tensor::contiguous(tensor::concatenate(parts, 2));
    };
    using T = VarianceNormalizedKVTile;
    VarianceNormalizedKVTile merged{field(&T::keyWeight),   field(&T::keyScales),
                                    field(&T::keyBiases),   field(&T::keyColumnScales),
                                    field(&T::valueWeight), field(&T::valueScales),
                                    field(&T::valueBiases), field(&T::valueColumnScales)};
    tileSlabs_.resize(first);
    tileSlabs_.push_back({merged, size * 8});
  }
}

std::vector<VarianceNormalizedKVTile> VarianceNormalizedKVCache::allTiles() const {
  std::vector<VarianceNormalizedKVTile> out;
  for (const auto& s : tileSlabs_)
    for (int i = 0; i < s.count; ++i) out.push_back(tileAt(s.records, i));
  out.insert(out.end(), pendingTiles_.begin(), pendingTiles_.end());
  return out;
}

void VarianceNormalizedKVCache::rebuildSlabs(const std::vector<VarianceNormalizedKVTile>& tiles) {
  tileSlabs_.clear();
  pendingTiles_.clear();
  std::size_t i = 0;
  for (; i + 4 <= tiles.size(); i += 4)
    appendSlab(stackTiles({tiles.begin() + i, tiles.begin() + i + 4}), 4);
  pendingTiles_.assign(tiles.begin() + i, tiles.end());
}

std::vector<std::pair<Array, Array>> VarianceNormalizedKVCache::restoredTilePairs() const {
  std::vector<std::pair<Array, Array>> out;
  for (const auto& t : allTiles()) {
    auto [k, v] = decodeTile(t);
    out.push_back({rotated(k), rotated(v)});
  }
  if (tailKeys_ && tailValues_) out.push_back({rotated(*tailKeys_), rotated(*tailValues_)});
  return out;
}

std::optional<std::pair<Array, Array>> VarianceNormalizedKVCache::materializedKeysAndValues()
    const {
  const auto pairs = restoredTilePairs();
  if (pairs.empty()) return std::nullopt;
  std::vector<Array> ks, vs;
  for (const auto& [k, v] : pairs) ks.push_back(k), vs.push_back(v);
  return std::make_pair(tensor::concatenate(ks, 2), tensor::concatenate(vs, 2));
}

std::pair<Array, Array> VarianceNormalizedKVCache::update(const Array& keys, const Array& values) {
  appendToTail(keys, values);
  if (auto kv = materializedKeysAndValues()) return *kv;
  return {keys, values};
}

std::int64_t VarianceNormalizedKVCache::trim(std::int64_t n) {
  if (n <= 0 || offset_ <= 0) return 0;
  const std::int64_t r = std::min(n, offset_);
  const std::int64_t o = offset_ - r;
  const int k = static_cast<int>(o / tileSize_);
  const int p = static_cast<int>(o % tileSize_);
  const auto tiles = allTiles();
  const int N = static_cast<int>(tiles.size());
  if (p > 0 && k < N) {
    auto [keys, values] = decodeTile(tiles[k]);
    tailKeys_ = axis2(keys, 0, p);
    tailValues_ = axis2(values, 0, p);
  } else if (p > 0 && tailKeys_ && tailValues_) {
    tailKeys_ = axis2(*tailKeys_, 0, p);
    tailValues_ = axis2(*tailValues_, 0, p);
  } else {
    tailKeys_.reset();
    tailValues_.reset();
  }
  if (k < N) rebuildSlabs({tiles.begin(), tiles.begin() + k});
  restoredTileCount_.reset();
  restoredTailLength_.reset();
  offset_ = o;
  return r;
}

bool VarianceNormalizedKVCache::isTrimmable(std::int64_t n) const {
  if (n < 0) return false;
  return n + tailLength() < tileSize_;
}

// ---- attention ----

Array VarianceNormalizedKVCache::updateAndAttend(const Array& queries, const Array& keys,
                                                 const Array& values, float scale,
                                                 const AttentionMaskMode& mask) {
  appendToTail(keys, values);
  return attend(queries, mask, scale);
}

Array VarianceNormalizedKVCache::attend(const Array& queries, const AttentionMaskMode& mask,
                                        float scale) {
  const Array q = rotated(queries);
  const int B = q.shape(0), Hq = q.shape(1), L = q.shape(2), Dk = q.shape(3);
  int Hkv = Hq;
  if (!tileSlabs_.empty())
    Hkv = tileSlabs_.front().records.keyWeight.shape(1);
  else if (!pendingTiles_.empty())
    Hkv = pendingTiles_.front().keyWeight.shape(1);
  else if (tailKeys_)
    Hkv = tailKeys_->shape(1);
  const int rep = Hq / Hkv;
  const int T = tileSize_;
  const Array s = Array(scale);
  const Array qGrouped = rep >= 2 ? tensor::reshape(q, {B, Hkv, rep, L, Dk}) : q;
  auto qmmKeys = [&](const Array& x, const VarianceNormalizedKVTile& t, int expandAxis) {
    auto e = [&](const Array& a) { return expandAxis ? tensor::expand_dims(a, expandAxis) : a; };
    return tensor::quantized_matmul(x, e(t.keyWeight), e(t.keyScales), e(t.keyBiases), false, T,
                                    keyBits_) *
           e(t.keyColumnScales) * s;
  };

  std::vector<Array> parts;
  for (const auto& slab : tileSlabs_) {
    const int n = slab.count;
    if (rep < 2) {
      const Array prod = qmmKeys(tensor::expand_dims(q, 2), slab.records, 0);  // [B,Hkv,n,L,T]
      parts.push_back(tensor::reshape(tensor::transpose(prod, {0, 1, 3, 2, 4}), {B, Hq, L, n * T}));
    } else {
      const Array prod = qmmKeys(tensor::expand_dims(qGrouped, 2), slab.records, 3);
      parts.push_back(
          tensor::reshape(tensor::transpose(prod, {0, 1, 3, 4, 2, 5}), {B, Hq, L, n * T}));
    }
  }
  for (const auto& tile : pendingTiles_) {
    if (rep < 2)
      parts.push_back(qmmKeys(q, tile, 0));
    else
      parts.push_back(tensor::reshape(qmmKeys(qGrouped, tile, -3), {B, Hq, L, T}));
  }
  if (tailKeys_) {
    const int t = tailKeys_->shape(2);
    if (rep < 2) {
      parts.push_back(tensor::matmul(q * s, tensor::swapaxes(*tailKeys_, -1, -2)));
    } else {
      const Array k = tensor::swapaxes(tensor::expand_dims(*tailKeys_, -3), -1, -2);
      parts.push_back(tensor::reshape(tensor::matmul(qGrouped * s, k), {B, Hq, L, t}));
    }
  }
  if (parts.empty()) preconditionFailure("attention over an empty cache");
  Array scores = parts.size() == 1 ? parts[0] : tensor::concatenate(parts, -1);

  // Masking.
  const Array fill = Array(-largestFinite(scores.dtype()), scores.dtype());
  auto applyOne = [&](const Array& m) {
    scores = m.dtype() == Dtype::Bool ? tensor::where(m, scores, fill) : scores + m;
  };
  switch (mask.kind) {
    case AttentionMaskMode::Kind::none:
      break;
    case AttentionMaskMode::Kind::array:
      applyOne(*mask.array);
      break;
    case AttentionMaskMode::Kind::arrays:
      if (!mask.arrays.empty()) applyOne(mask.arrays.front());
      break;
    case AttentionMaskMode::Kind::window:
      applyOne(mask.windowArray(scores.shape(-2), scores.shape(-1)));
      break;
    case AttentionMaskMode::Kind::causal: {
      const int Lq = scores.shape(-2), S = scores.shape(-1);
      const Array i = tensor::expand_dims(tensor::arange(0, Lq, 1), 1) + Array(S - Lq);
      const Array j = tensor::expand_dims(tensor::arange(0, S, 1), 0);
      scores = tensor::where(tensor::greater_equal(i, j), scores, fill);
      break;
    }
  }
  const Array weights = tensor::softmax(scores, -1, true);

  auto qmmValues = [&](const Array& w, const VarianceNormalizedKVTile& t, int expandAxis) {
    auto e = [&](const Array& a) { return expandAxis ? tensor::expand_dims(a, expandAxis) : a; };
    const int g = *valueGroupSize(t.valueColumnScales.shape(-1));
    return tensor::quantized_matmul(w, e(t.valueWeight), e(t.valueScales), e(t.valueBiases), false,
                                    g, valueBits_) *
           e(t.valueColumnScales);
  };
  auto columns = [&](int from, int to) {
    return tensor::slice(weights, {0, 0, 0, from}, {B, Hq, L, to});
  };
  std::optional<Array> out;
  auto add = [&](const Array& part) { out = out ? *out + part : part; };
  int w = 0;
  for (const auto& slab : tileSlabs_) {
    const int n = slab.count;
    const Array cols = columns(w, w + n * T);
    w += n * T;
    if (rep < 2) {
      const Array ws = tensor::transpose(tensor::reshape(cols, {B, Hq, L, n, T}), {0, 1, 3, 2, 4});
      add(tensor::sum(qmmValues(ws, slab.records, 0), 2));
    } else {
      const Array ws =
          tensor::transpose(tensor::reshape(cols, {B, Hkv, rep, L, n, T}), {0, 1, 4, 2, 3, 5});
      const Array summed = tensor::sum(qmmValues(ws, slab.records, 3), 2);
      add(tensor::reshape(summed, {B, Hq, L, summed.shape(-1)}));
    }
  }
  for (const auto& tile : pendingTiles_) {
    const Array cols = columns(w, w + T);
    w += T;
    if (rep < 2) {
      add(qmmValues(cols, tile, 0));
    } else {
      const Array prod = qmmValues(tensor::reshape(cols, {B, Hkv, rep, L, T}), tile, -3);
      add(tensor::reshape(prod, {B, Hq, L, prod.shape(-1)}));
    }
  }
  if (tailValues_) {
    const int t = tailValues_->shape(2);
    const Array cols = columns(w, w + t);
    if (rep < 2) {
      add(tensor::matmul(cols, *tailValues_));
    } else {
      const Array prod = tensor::matmul(tensor::reshape(cols, {B, Hkv, rep, L, t}),
                                        tensor::expand_dims(*tailValues_, -3));
      add(tensor::reshape(prod, {B, Hq, L, prod.shape(-1)}));
    }
  }
  Array result = rotated(*out);
  return result.dtype() == queries.dtype() ? result : tensor::astype(result, queries.dtype());
}

// ---- state ----

std::vector<Array> VarianceNormalizedKVCache::state() const {
  std::vector<Array> out;
  for (const auto& t : allTiles()) {
    const auto a = t.arrays();
    out.insert(out.end(), a.begin(), a.end());
  }
  if (tailKeys_ && tailValues_) out.push_back(*tailKeys_), out.push_back(*tailValues_);
  return out;
}

void VarianceNormalizedKVCache::setState(const std::vector<Array>& a) {
  const std::size_t N = a.size();
  const std::size_t c =
      restoredTileCount_ ? static_cast<std::size_t>(std::max<std::int64_t>(*restoredTileCount_, 0))
                         : N / 8;
  const std::size_t d = restoredTailLength_ && *restoredTailLength_ > 0 ? 2 : 0;
  const std::size_t stride = N >= d && N - d == 10 * c ? 10 : 8;
  std::vector<VarianceNormalizedKVTile> tiles;
  for (std::size_t i = 0; i < c; ++i) {
    const std::size_t j = i * stride;
    if (j + stride - 1 >= N) refuse("VarianceNormalizedKVCache state is missing tile arrays");
    if (stride == 8) {
      tiles.push_back(tileFromArrays(a, j));
    } else {
      tiles.push_back({a[j], a[j + 1] * a[j + 4], a[j + 2] * a[j + 4], a[j + 3], a[j + 5],
                       a[j + 6] * a[j + 9], a[j + 7] * a[j + 9], a[j + 8]});
    }
  }
  rebuildSlabs(tiles);
  if (!restoredTailLength_ || *restoredTailLength_ <= 0) {
    tailKeys_.reset();
    tailValues_.reset();
    return;
  }
  const std::size_t j = c * stride;
  if (j + 1 >= N) refuse("VarianceNormalizedKVCache state is missing tail arrays");
  tailKeys_ = a[j];
  tailValues_ = a[j + 1];
  keyDType_ = tailKeys_->dtype();
  valueDType_ = tailValues_->dtype();
}

std::vector<std::string> VarianceNormalizedKVCache::metaState() const {
  return {std::to_string(tileSize_),
          std::to_string(offset_),
          std::to_string(keyBits_),
          std::to_string(valueBits_),
          std::to_string(sinkhornIterations_),
          std::to_string(storedTileCount()),
          std::to_string(tailLength()),
          "1",
          dtypeText(keyDType_),
          dtypeText(valueDType_)};
}

void VarianceNormalizedKVCache::setMetaState(const std::vector<std::string>& m) {
  if (m.size() != 7 && m.size() != 10)
    refuse("VarianceNormalizedKVCache metaState must have 7 or 10 values");
  const auto offset = parseInteger(m[1]), tiles = parseInteger(m[5]), tail = parseInteger(m[6]);
  if (!offset || !tiles || !tail) refuse("Failed to parse VarianceNormalizedKVCache metaState");
  offset_ = *offset;
  restoredTileCount_ = *tiles;
  restoredTailLength_ = *tail;
  if (m.size() == 7) {
    keyDType_.reset();
    valueDType_.reset();
    return;
  }
  if (parseInteger(m[7]) != std::optional<std::int64_t>(1))
    refuse("Unsupported VarianceNormalizedKVCache metadata version");
  bool keyValid = false, valueValid = false;
  const auto k = dtypeFromMetadata(m[8], keyValid), v = dtypeFromMetadata(m[9], valueValid);
  if (!keyValid || !valueValid) refuse("Invalid VarianceNormalizedKVCache dtype metadata");
  keyDType_ = k;
  valueDType_ = v;
}

std::shared_ptr<KVCache> VarianceNormalizedKVCache::copy() const {
  auto out = std::make_shared<VarianceNormalizedKVCache>(tileSize_, keyBits_, valueBits_,
                                                         sinkhornIterations_);
  out->setMetaState(metaState());
  const auto s = state();
  if (!s.empty()) {
    std::vector<Array> fresh;
    for (const auto& a : s) fresh.push_back(tensor::copy(a));
    out->setState(fresh);
  }
  return out;
}

std::string VarianceNormalizedKVCache::debugDescription() const {
  std::ostringstream out;
  out << "VarianceNormalizedKVCache offset: " << offset_ << ", tileSize: " << tileSize_
      << ", keyBits: " << keyBits_ << ", valueBits: " << valueBits_
      << ", tiles: " << storedTileCount() << ", slabs: " << tileSlabs_.size()
      << ", pending: " << pendingTiles_.size() << ", tail: ";
  if (tailKeys_) {
    out << "[";
    for (int i = 0; i < tailKeys_->ndim(); ++i) out << (i ? ", " : "") << tailKeys_->shape(i);
    out << "]";
  } else {
    out << "-";
  }
  return out.str();
}

std::shared_ptr<VarianceNormalizedKVCache> KVCacheSimple::toVarianceNormalized(
    int tileSize, int keyBits, int valueBits, int sinkhornIterations) const {
  auto out =
      std::make_shared<VarianceNormalizedKVCache>(tileSize, keyBits, valueBits, sinkhornIterations);
  if (keys_ && values_) {
    auto first = [&](const Array& a) {
      return tensor::slice(a, {0, 0, 0, 0},
                           {a.shape(0), a.shape(1), static_cast<int>(offset_), a.shape(3)});
    };
    if (offset_ > 0) out->update(first(*keys_), first(*values_));
  } else {
    out->setOffset(offset_);
  }
  return out;
}

}  // namespace corvane
