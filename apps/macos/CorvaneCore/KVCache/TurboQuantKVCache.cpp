#include "CorvaneCore/KVCache/TurboQuantKVCache.h"

#include <charconv>
#include <cstdio>
#include <limits>
#include <mutex>
#include <stdexcept>

#include "CorvaneCore/KVCache/ChunkedKVCache.h"
#include "CorvaneCore/KVCache/KVCacheSimple.h"
#include "CorvaneCore/KVCache/KVCacheStatus.h"
#include "CorvaneCore/KVCache/QuantizedKVCache.h"
#include "CorvaneCore/KVCache/RotatingKVCache.h"
#include "CorvaneCore/KVCache/TurboQuantCodec.h"
#include "CorvaneCore/KVCache/TurboQuantKernels.h"
#include "Tensor/Tensor.h"

namespace corvane {

using tensor::Array;
using tensor::Dtype;
using tensor::Shape;

namespace {

[[noreturn]] void turboFatal(const std::string& message) {
  throw std::logic_error(message + " (CorvaneCore/TurboQuantKVCache)");
}

int roundUp(std::int64_t n) {
  return static_cast<int>((n + 255) / 256 * 256);
}

// The first n tokens (axis 2) of a 3- or 4-axis store.
Array firstTokens(const Array& a, std::int64_t n) {
  Shape start(a.ndim(), 0), stop = a.shape();
  stop[2] = static_cast<int>(n);
  return tensor::slice(a, start, stop);
}

// Writes `update` into tokens [from, from + update.shape(2)) of a store.
Array writeTokens(const Array& store, const Array& update, std::int64_t from) {
  Shape start(store.ndim(), 0), stop = store.shape();
  start[2] = static_cast<int>(from);
  stop[2] = static_cast<int>(from + update.shape(2));
  return tensor::slice_update(store, tensor::astype(update, store.dtype()), start, stop);
}

// A zero store of `capacity` tokens shaped like `like` ([B, H, T, X] or [B, H, T]), with the
// first `keep` tokens copied from `old` when there is one.
Array grown(const std::optional<Array>& old, const Array& like, int capacity, std::int64_t keep) {
  Shape shape = like.shape();
  shape[2] = capacity;
  Array out = tensor::zeros(shape, like.dtype());
  if (old && keep >= 1) out = writeTokens(out, firstTokens(*old, keep), 0);
  return out;
}

std::int64_t storeBytes(const std::optional<Array>& a) {
  if (!a) return 0;
  std::int64_t bytes;
  switch (a->dtype()) {
    case Dtype::Int8:
    case Dtype::UInt8:
    case Dtype::Bool:
      bytes = 1;
      break;
    case Dtype::Float16:
    case Dtype::BFloat16:
    case Dtype::Int16:
    case Dtype::UInt16:
      bytes = 2;
      break;
    default:
      bytes = 4;
  }
  return a->size() * bytes;
}

struct EncodedKeys {
  Array packed, norms;
};

Array flattenRows(const Array& x) {
  return tensor::reshape(x, {x.shape(0) * x.shape(1) * x.shape(2), x.shape(3)});
}

struct AffineKeys {
  Array w, scales, biases;
};

AffineKeys quantizeAffineKeys(const Array& keys, int group) {
  auto q = tensor::quantize(keys, group, 8);
  Array biases = q.biases ? *q.biases : tensor::zeros_like(q.scales);
  return {q.wq, q.scales, biases};
}

const float kMaskFill = -std::numeric_limits<float>::max();

Array applyMask(const Array& scores, const AttentionMaskMode& mask) {
  auto applyOne = [&](const Array& m) {
    if (m.dtype() == Dtype::Bool) return tensor::where(m, scores, Array(kMaskFill));
    return scores + m;
  };
  switch (mask.kind) {
    case AttentionMaskMode::Kind::none:
      return scores;
    case AttentionMaskMode::Kind::array:
      return applyOne(*mask.array);
    case AttentionMaskMode::Kind::arrays:
      return mask.arrays.empty() ? scores : applyOne(mask.arrays.front());
    case AttentionMaskMode::Kind::window:
      return applyOne(mask.windowArray(scores.shape(-2), scores.shape(-1)));
    case AttentionMaskMode::Kind::causal: {
      const int L = scores.shape(-2), N = scores.shape(-1);
      const Array keep = tensor::reshape(
          tensor::astype(tensor::tril(tensor::ones({L, N}, Dtype::Float32), N - L), Dtype::Bool),
          {1, 1, L, N});
      return tensor::where(keep, scores, Array(kMaskFill));
    }
  }
  return scores;
}

}  // namespace

TurboQuantKVCache::TurboQuantKVCache(int bits, std::optional<int> keyBits,
                                     std::optional<int> valueBits, std::uint64_t seed,
                                     int keyGroupSize)
    : bits_(bits),
      keyBits_(keyBits.value_or(bits)),
      valueBits_(valueBits.value_or(bits)),
      seed_(seed),
      affineKeyMode_(keyBits_ == 8),
      keyGroupSize_(keyGroupSize),
      rawKeyMode_(keyBits_ == 0) {
  if (seed == std::numeric_limits<std::uint64_t>::max())
    turboFatal("TurboQuant seed must leave room for the value codec's seed + 1");
}

std::pair<Array, Array> TurboQuantKVCache::update(const Array& keys, const Array& values) {
  const std::int64_t previous = offset_;
  const int T = keys.shape(2);
  if (!rawKeys_ || previous + T > rawKeys_->shape(2)) {
    const int room = roundUp(T);
    Array newK = tensor::zeros({keys.shape(0), keys.shape(1), room, keys.shape(3)}, keys.dtype());
    Array newV =
        tensor::zeros({values.shape(0), values.shape(1), room, values.shape(3)}, values.dtype());
    if (rawKeys_ && rawValues_) {
      if (previous % step != 0) {
        rawKeys_ = firstTokens(*rawKeys_, previous);
        rawValues_ = firstTokens(*rawValues_, previous);
      }
      rawKeys_ = tensor::concatenate({*rawKeys_, newK}, 2);
      rawValues_ = tensor::concatenate({*rawValues_, newV}, 2);
    } else {
      rawKeys_ = newK;
      rawValues_ = newV;
    }
    rawAllocSteps_ = rawKeys_->shape(2);
  }
  offset_ = previous + T;
  rawKeys_ = writeTokens(*rawKeys_, keys, previous);
  rawValues_ = writeTokens(*rawValues_, values, previous);
  return {firstTokens(*rawKeys_, offset_), firstTokens(*rawValues_, offset_)};
}

int TurboQuantKVCache::resolveAffineKeyGroupSize(int headDim) {
  const int target = std::max(keyGroupSize_, 1);
  std::optional<int> best;
  for (int c : {32, 64, 128}) {
    if (headDim % c != 0) continue;
    if (!best || std::abs(c - target) < std::abs(*best - target)) best = c;
  }
  if (!best)
    turboFatal(
        "TurboQuant affine key quantization requires head dimensions divisible by one of the "
        "supported group sizes (32, 64, 128). Requested group size: " +
        std::to_string(keyGroupSize_) + ". Key head dim: " + std::to_string(headDim) + ".");
  keyGroupSize_ = *best;
  return *best;
}

void TurboQuantKVCache::ensureCodecs(int headDim) {
  if (valueMSECodec_) return;
  if (!rawKeyMode_ && !affineKeyMode_) keyMSECodec_ = sharedMSECodec(headDim, keyBits_, seed_);
  valueMSECodec_ = sharedMSECodec(headDim, valueBits_, seed_ + 1);
}

void TurboQuantKVCache::compressRawPrefix() {
  if (isCompressed_ || !rawKeys_ || !rawValues_ || offset_ <= 0) return;
  const Array k = firstTokens(*rawKeys_, offset_), v = firstTokens(*rawValues_, offset_);
  const int D = k.shape(3);
  ensureCodecs(D);
  encodePrefix(k, v, D);
  rawValues_.reset();
  if (!rawKeyMode_) {
    rawKeys_.reset();
    rawAllocSteps_ = 0;
  }
  isCompressed_ = true;
  tensor::clear_cache();
}

void TurboQuantKVCache::encodePrefix(const Array& keys, const Array& values, int headDim) {
  if (!valueMSECodec_) return;
  const int B = keys.shape(0), H = keys.shape(1), T = keys.shape(2);
  const int C = roundUp(T);
  const int wv = turboPackedWidth(valueBits_, headDim);
  // Values are flattened with the key head dimension.
  auto [vp, vn] =
      turboFusedEncode(tensor::reshape(values, {B * H * T, headDim}), *valueMSECodec_, headDim);
  valPackedMSE_ = tensor::zeros({B, H, C, wv}, Dtype::UInt32);
  valNorms_ = tensor::zeros({B, H, C}, Dtype::Float32);
  if (affineKeyMode_) {
    const int g = resolveAffineKeyGroupSize(headDim);
    const auto q = quantizeAffineKeys(keys, g);
    affKeyW_ = writeTokens(tensor::zeros({B, H, C, q.w.shape(3)}, q.w.dtype()), q.w, 0);
    affKeyScales_ =
        writeTokens(tensor::zeros({B, H, C, q.scales.shape(3)}, q.scales.dtype()), q.scales, 0);
    affKeyBiases_ =
        writeTokens(tensor::zeros({B, H, C, q.biases.shape(3)}, q.biases.dtype()), q.biases, 0);
  } else if (!rawKeyMode_) {
    keyCalibScale_ = keyCalibrationScale(keys, *keyMSECodec_);
    const int wk = turboPackedWidth(keyBits_, headDim);
    auto [kp, kn] = encodeKeys(keys, headDim);
    keyPackedMSE_ = writeTokens(tensor::zeros({B, H, C, wk}, Dtype::UInt32),
                                tensor::reshape(kp, {B, H, T, wk}), 0);
    keyNorms_ =
        writeTokens(tensor::zeros({B, H, C}, Dtype::Float32), tensor::reshape(kn, {B, H, T}), 0);
  }
  valPackedMSE_ = writeTokens(*valPackedMSE_, tensor::reshape(vp, {B, H, T, wv}), 0);
  valNorms_ = writeTokens(*valNorms_, tensor::reshape(vn, {B, H, T}), 0);
  compressedAllocSteps_ = C;
}

void TurboQuantKVCache::appendCompressed(const Array& keys, const Array& values) {
  const std::int64_t previous = offset_;
  const int B = keys.shape(0), H = keys.shape(1), T = keys.shape(2), D = keys.shape(3);
  const std::int64_t next = previous + T;
  ensureCodecs(D);
  if (!valueMSECodec_) return;
  const int wv = turboPackedWidth(valueBits_, D);
  auto [vp, vn] = turboFusedEncode(tensor::reshape(values, {B * H * T, D}), *valueMSECodec_, D);
  const Array vCodes = tensor::reshape(vp, {B, H, T, wv});
  const Array vNorms = tensor::reshape(vn, {B, H, T});
  auto growValues = [&](int capacity) {
    valPackedMSE_ = grown(valPackedMSE_, vCodes, capacity, previous);
    valNorms_ = grown(valNorms_, vNorms, capacity, previous);
  };
  if (affineKeyMode_) {
    const auto q = quantizeAffineKeys(keys, resolveAffineKeyGroupSize(D));
    if (compressedAllocSteps_ < next) {
      const int C = roundUp(next);
      affKeyW_ = grown(affKeyW_, q.w, C, previous);
      affKeyScales_ = grown(affKeyScales_, q.scales, C, previous);
      affKeyBiases_ = grown(affKeyBiases_, q.biases, C, previous);
      growValues(C);
      compressedAllocSteps_ = C;
    }
    affKeyW_ = writeTokens(*affKeyW_, q.w, previous);
    affKeyScales_ = writeTokens(*affKeyScales_, q.scales, previous);
    affKeyBiases_ = writeTokens(*affKeyBiases_, q.biases, previous);
  } else if (rawKeyMode_) {
    if (rawAllocSteps_ < next) {
      const int C = roundUp(next);
      rawKeys_ = grown(rawKeys_, keys, C, rawKeys_ ? previous : 0);
      rawAllocSteps_ = C;
    }
    if (compressedAllocSteps_ < next) {
      const int C = roundUp(next);
      growValues(C);
      compressedAllocSteps_ = C;
    }
    rawKeys_ = writeTokens(*rawKeys_, keys, previous);
  } else {
    const int wk = turboPackedWidth(keyBits_, D);
    auto [kp, kn] = encodeKeys(keys, D);
    const Array kCodes = tensor::reshape(kp, {B, H, T, wk});
    const Array kNorms = tensor::reshape(kn, {B, H, T});
    if (compressedAllocSteps_ < next) {
      const int C = roundUp(next);
      keyPackedMSE_ = grown(keyPackedMSE_, kCodes, C, previous);
      keyNorms_ = grown(keyNorms_, kNorms, C, previous);
      growValues(C);
      compressedAllocSteps_ = C;
    }
    keyPackedMSE_ = writeTokens(*keyPackedMSE_, kCodes, previous);
    keyNorms_ = writeTokens(*keyNorms_, kNorms, previous);
  }
  offset_ = next;
  valPackedMSE_ = writeTokens(*valPackedMSE_, vCodes, previous);
  valNorms_ = writeTokens(*valNorms_, vNorms, previous);
}

Array TurboQuantKVCache::compressedAttention(const Array& queries, const Array& keys,
                                             const Array& values, float scale,
                                             const AttentionMaskMode& mask) {
  const int D = keys.shape(3);
  const int B = queries.shape(0), Hq = queries.shape(1), L = queries.shape(2);
  const int H = keys.shape(1);
  if (H < 1 || Hq % H != 0)
    turboFatal("TurboQuant attention needs query heads that are a multiple of the key heads");
  const int R = Hq / H;
  if (!isCompressed_) compressRawPrefix();
  appendCompressed(keys, values);
  const int N = static_cast<int>(offset_);
  if (!valueMSECodec_) return queries;

  const int wv = turboPackedWidth(valueBits_, D);
  const Array VP = tensor::reshape(firstTokens(*valPackedMSE_, N), {B * H, N, wv});
  const Array VN = tensor::reshape(firstTokens(*valNorms_, N), {B * H, N});
  const Array& Rot = valueMSECodec_->rotation;
  const Array& CBv = valueMSECodec_->codebook;
  const bool noMask =
      mask.kind == AttentionMaskMode::Kind::none || mask.kind == AttentionMaskMode::Kind::causal;
  auto finish = [&](Array out) {
    return out.dtype() == queries.dtype() ? out : tensor::astype(out, queries.dtype());
  };
  // Softmax of masked scores [B, Hq, L, N], value sums in the rotated space, rotated back.
  auto valuePath = [&](const Array& scores) {
    const Array weights =
        tensor::reshape(tensor::softmax(applyMask(scores, mask), -1), {B * Hq * L, N});
    const Array out = turboValue(weights, VP, VN, CBv, N, R, L, valueBits_, D);
    return finish(tensor::matmul(tensor::reshape(out, {B, Hq, L, D}), Rot));
  };

  if (rawKeyMode_ || affineKeyMode_) {
    if (noMask && L == 1) {
      const Array q = tensor::reshape(queries * Array(scale), {B * Hq, D});
      const int nb = (N + 63) / 64;
      TurboFlashPartials p;
      if (affineKeyMode_) {
        if (!affKeyW_ || !affKeyScales_ || !affKeyBiases_) return queries;
        auto view = [&](const Array& a) {
          return tensor::reshape(firstTokens(a, N), {B * H, N, a.shape(3)});
        };
        p = turboFlashPass1AffineKeys(q, view(*affKeyW_), view(*affKeyScales_),
                                      view(*affKeyBiases_), VP, VN, CBv, N, R, valueBits_, D,
                                      keyGroupSize_);
      } else {
        if (!rawKeys_) return queries;
        p = turboFlashPass1RawKeys(q, tensor::reshape(firstTokens(*rawKeys_, N), {B * H, N, D}), VP,
                                   VN, CBv, N, R, valueBits_, D);
      }
      const Array out = turboFlashPass2(p.o, p.m, p.l, D, nb, B * Hq, Rot);
      return finish(tensor::reshape(out, {B, Hq, 1, D}));
    }
    Array s;
    if (affineKeyMode_) {
      if (!affKeyW_ || !affKeyScales_ || !affKeyBiases_) return queries;
      Array q = tensor::astype(queries, Dtype::Float32) * Array(scale);
      Array w = firstTokens(*affKeyW_, N), sc = firstTokens(*affKeyScales_, N),
            bi = firstTokens(*affKeyBiases_, N);
      if (R >= 2) {
        q = tensor::reshape(q, {B, H, R, L, D});
        w = tensor::expand_dims(w, -3);
        sc = tensor::expand_dims(sc, -3);
        bi = tensor::expand_dims(bi, -3);
      }
      s = tensor::quantized_matmul(q, w, sc, bi, true, keyGroupSize_, 8);
      if (R >= 2) s = tensor::reshape(s, {B, Hq, L, N});
    } else {
      if (!rawKeys_) return queries;
      Array K = firstTokens(*rawKeys_, N);
      if (R >= 2)
        K = tensor::reshape(tensor::repeat(tensor::expand_dims(K, 2), R, 2), {B, Hq, N, D});
      s = tensor::matmul(tensor::astype(queries, Dtype::Float32),
                         tensor::swapaxes(tensor::astype(K, Dtype::Float32), -1, -2)) *
          Array(scale);
    }
    return valuePath(tensor::astype(s, Dtype::Float32));
  }

  if (!keyMSECodec_) return queries;
  Array qRot = tensor::matmul(queries, keyMSECodec_->rotationT) * Array(scale);
  if (keyCalibScale_) qRot = qRot * *keyCalibScale_;
  qRot = tensor::reshape(qRot, {B * Hq * L, D});
  const int wk = turboPackedWidth(keyBits_, D);
  const Array KP = tensor::reshape(firstTokens(*keyPackedMSE_, N), {B * H, N, wk});
  const Array KN = tensor::reshape(firstTokens(*keyNorms_, N), {B * H, N});
  const Array& CBk = keyMSECodec_->codebook;
  if (noMask && L == 1) {
    const Array out = turboFlashDecodeAttention(qRot, KP, KN, CBk, VP, VN, CBv, N, R, keyBits_,
                                                valueBits_, D, Rot);
    return finish(tensor::reshape(out, {B, Hq, 1, D}));
  }
  if (mask.kind == AttentionMaskMode::Kind::causal) {
    const Array out = turboFlashCausalAttention(qRot, KP, KN, CBk, VP, VN, CBv, N, R, keyBits_,
                                                valueBits_, D, L, N - L, Rot);
    return finish(tensor::reshape(out, {B, Hq, L, D}));
  }
  const Array scores = turboScore(qRot, KP, KN, CBk, N, R, L, keyBits_, D);
  return valuePath(tensor::reshape(scores, {B, Hq, L, N}));
}

std::vector<Array> TurboQuantKVCache::state() const {
  if (offset_ <= 0) return {};
  auto cut = [&](const std::optional<Array>& a) { return firstTokens(*a, offset_); };
  if (!isCompressed_) {
    if (!rawKeys_ || !rawValues_) return {};
    return {cut(rawKeys_), cut(rawValues_)};
  }
  if (affineKeyMode_) {
    if (!affKeyW_ || !affKeyScales_ || !affKeyBiases_ || !valPackedMSE_ || !valNorms_) return {};
    return {cut(affKeyW_), cut(affKeyScales_), cut(affKeyBiases_), cut(valPackedMSE_),
            cut(valNorms_)};
  }
  if (rawKeyMode_) {
    if (!rawKeys_ || !valPackedMSE_ || !valNorms_) return {};
    return {cut(rawKeys_), cut(valPackedMSE_), cut(valNorms_)};
  }
  if (!keyPackedMSE_ || !keyNorms_ || !valPackedMSE_ || !valNorms_) return {};
  std::vector<Array> out{cut(keyPackedMSE_), cut(keyNorms_), cut(valPackedMSE_), cut(valNorms_)};
  if (keyCalibScale_) out.push_back(*keyCalibScale_);
  return out;
}

std::vector<Array> TurboQuantKVCache::innerState() const {
  auto out = state();
  if (keyCalibScale_) out.push_back(*keyCalibScale_);
  return out;
}

void TurboQuantKVCache::setState(const std::vector<Array>& s) {
  auto compressedCounters = [&] {
    offset_ = s[0].shape(2);
    compressedAllocSteps_ = s[0].shape(2);
    isCompressed_ = true;
  };
  switch (s.size()) {
    case 5:
      if (affineKeyMode_) {
        affKeyW_ = s[0], affKeyScales_ = s[1], affKeyBiases_ = s[2];
        valPackedMSE_ = s[3], valNorms_ = s[4];
        compressedCounters();
      } else if (!rawKeyMode_) {
        keyPackedMSE_ = s[0], keyNorms_ = s[1], valPackedMSE_ = s[2], valNorms_ = s[3];
        keyCalibScale_ = s[4];
        compressedCounters();
      }
      return;
    case 3:
      if (rawKeyMode_) {
        rawKeys_ = s[0], valPackedMSE_ = s[1], valNorms_ = s[2];
        offset_ = rawAllocSteps_ = s[0].shape(2);
        compressedAllocSteps_ = s[1].shape(2);
        isCompressed_ = true;
      }
      return;
    case 2:
      rawKeys_ = s[0], rawValues_ = s[1];
      offset_ = rawAllocSteps_ = s[0].shape(2);
      isCompressed_ = false;
      return;
    case 4:
      keyPackedMSE_ = s[0], keyNorms_ = s[1], valPackedMSE_ = s[2], valNorms_ = s[3];
      compressedCounters();
      return;
    default:
      return;
  }
}

std::vector<std::string> TurboQuantKVCache::metaState() const {
  return {std::to_string(offset_), std::to_string(bits_), std::to_string(keyBits_),
          std::to_string(valueBits_), std::to_string(seed_)};
}

void TurboQuantKVCache::setMetaState(const std::vector<std::string>& meta) {
  if (meta.size() < 5) return;
  const std::string& text = meta[0];
  std::size_t i = (!text.empty() && (text[0] == '+' || text[0] == '-')) ? 1 : 0;
  if (i == text.size()) return;
  std::int64_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data() + i, text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size()) return;
  offset_ = text[0] == '-' ? -value : value;
}

std::int64_t TurboQuantKVCache::trim(std::int64_t n) {
  if (n <= 0 || offset_ <= 0) return 0;
  const std::int64_t old = offset_;
  const std::int64_t removed = std::min(offset_, n);
  offset_ -= removed;
  if (old > n) return removed;
  rawKeys_.reset(), rawValues_.reset();
  affKeyW_.reset(), affKeyScales_.reset(), affKeyBiases_.reset();
  keyPackedMSE_.reset(), keyNorms_.reset(), valPackedMSE_.reset(), valNorms_.reset();
  keyCalibScale_.reset();
  rawAllocSteps_ = compressedAllocSteps_ = 0;
  isCompressed_ = false;
  return removed;
}

std::shared_ptr<KVCache> TurboQuantKVCache::copy() const {
  auto out = std::make_shared<TurboQuantKVCache>(bits_, keyBits_, valueBits_, seed_, keyGroupSize_);
  out->offset_ = offset_;
  out->rawAllocSteps_ = rawAllocSteps_;
  out->compressedAllocSteps_ = compressedAllocSteps_;
  out->isCompressed_ = isCompressed_;
  out->keyMSECodec_ = keyMSECodec_;
  out->valueMSECodec_ = valueMSECodec_;
  auto dup = [](const std::optional<Array>& a) -> std::optional<Array> {
    if (!a) return std::nullopt;
    return tensor::copy(*a);
  };
  out->affKeyW_ = dup(affKeyW_), out->affKeyScales_ = dup(affKeyScales_);
  out->affKeyBiases_ = dup(affKeyBiases_);
  out->rawKeys_ = dup(rawKeys_), out->rawValues_ = dup(rawValues_);
  out->keyPackedMSE_ = dup(keyPackedMSE_), out->keyNorms_ = dup(keyNorms_);
  out->valPackedMSE_ = dup(valPackedMSE_), out->valNorms_ = dup(valNorms_);
  out->keyCalibScale_ = dup(keyCalibScale_);
  return out;
}

std::int64_t TurboQuantKVCache::memoryBytes() const {
  return storeBytes(rawKeys_) + storeBytes(rawValues_) + storeBytes(affKeyW_) +
         storeBytes(affKeyScales_) + storeBytes(affKeyBiases_) + storeBytes(keyPackedMSE_) +
         storeBytes(keyNorms_) + storeBytes(valPackedMSE_) + storeBytes(valNorms_) +
         storeBytes(keyCalibScale_);
}

void warnSlidingWindowLayersOnce(const std::vector<KVCacheLeaf>& leaves) {
  std::string paths;
  for (const auto& leaf : leaves) {
    if (!dynamic_cast<const RotatingKVCache*>(leaf.cache.get())) continue;
    std::string p;
    for (std::size_t i = 0; i < leaf.path.size(); ++i)
      p += (i ? "." : "") + std::to_string(leaf.path[i]);
    paths += (paths.empty() ? "" : ", ") + p;
  }
  if (paths.empty()) return;
  static std::mutex lock;
  static bool printed = false;
  std::lock_guard<std::mutex> guard(lock);
  if (printed) return;
  printed = true;
  std::printf("%s\n", ("[TurboQuant] KV compression was requested, but layer(s) at index " + paths +
                       " use RotatingKVCache (sliding-window) and will stay fp16. TurboQuant only "
                       "compresses non-rotating (global) KV cache layers.")
                          .c_str());
  std::fflush(stdout);
}

bool maybeTurboQuantizeKVCache(KVCacheList& cache, int keyBits, int valueBits,
                               int quantizedKVStart) {
  const auto leaves = kvCacheLeaves(cache);
  warnSlidingWindowLayersOnce(leaves);
  const auto protectedPaths = turboQuantBoundaryPaths(leaves, keyBits, valueBits);
  if (cache.empty()) return true;
  const int bits = std::max(keyBits, valueBits);
  bool pending = false;
  auto rule = [&](const KVCacheLeaf& leaf) -> std::shared_ptr<KVCache> {
    auto* simple = dynamic_cast<KVCacheSimple*>(leaf.cache.get());
    if (!simple || frontWasTrimmed(*simple)) return leaf.cache;
    if (simple->offset() <= quantizedKVStart) {
      pending = true;
      return leaf.cache;
    }
    if (protectedPaths.count(leaf.path)) {
      try {
        return simple->toQuantized(64, 8);
      } catch (const KVCacheError&) {
        return leaf.cache;
      }
    }
    const bool both = simple->keys() && simple->values();
    int groupSize = 64;
    if (keyBits == 8) {
      if (!both) return leaf.cache;
      const auto g = supportedKVGroupSize(64, simple->keys()->shape(3), simple->values()->shape(3));
      if (!g) return leaf.cache;
      groupSize = *g;
    }
    auto turbo = std::make_shared<TurboQuantKVCache>(bits, keyBits, valueBits, 42, groupSize);
    if (both && simple->offset() >= 1) {
      const auto s = simple->state();
      turbo->update(firstTokens(s[0], simple->offset()), firstTokens(s[1], simple->offset()));
    } else {
      turbo->setOffset(simple->offset());
    }
    return turbo;
  };
  for (std::size_t i = 0; i < cache.size(); ++i) {
    if (auto* list = dynamic_cast<CacheList*>(cache[i].get()))
      list->mapLeavesWithPath({static_cast<int>(i)}, rule);
    else
      cache[i] = rule({{static_cast<int>(i)}, cache[i]});
  }
  return !pending;
}

// Packed codes and norms of the keys' rows, with the calibration scale when there is one.
std::pair<Array, Array> TurboQuantKVCache::encodeKeys(const Array& keys, int headDim) const {
  if (!keyCalibScale_) return turboFusedEncode(flattenRows(keys), *keyMSECodec_, headDim);
  auto [rot, norms] =
      keyMSECodec_->normalizeAndRotate(tensor::astype(flattenRows(keys), Dtype::Float32));
  return turboQuantizePackScaled(rot, norms, *keyCalibScale_, keyMSECodec_->boundaries,
                                 keyMSECodec_->codebook, keyBits_, headDim);
}

}  // namespace corvane
