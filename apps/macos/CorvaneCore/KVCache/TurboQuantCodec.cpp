#include "CorvaneCore/KVCache/TurboQuantCodec.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>

#include "Tensor/Tensor.h"

namespace corvane {

using tensor::Array;
using tensor::Dtype;

namespace {

using LevelTable = std::map<int, std::map<int, std::vector<float>>>;

// Levels of the common head dimensions, as lloydMaxCodebook produces them; computing them costs
// 100 Lloyd iterations over a 32768-point grid per width.
LevelTable builtInLevels() {
  LevelTable t;
#include "CorvaneCore/KVCache/TurboQuantLevels.inc"
  return t;
}

std::mutex& codebookLock() {
  static std::mutex m;
  return m;
}
LevelTable& codebookTable() {
  static LevelTable t = builtInLevels();
  return t;
}

std::optional<std::vector<float>> tableLevels(int dim, int bits) {
  std::lock_guard<std::mutex> lock(codebookLock());
  auto& t = codebookTable();
  auto d = t.find(dim);
  if (d == t.end()) return std::nullopt;
  auto b = d->second.find(bits);
  if (b == d->second.end()) return std::nullopt;
  return b->second;
}

std::vector<float> levelsFor(int dim, int bits) {
  if (auto l = tableLevels(dim, bits)) return *l;
  if (dim == 80 || dim == 96) {
    precomputeCodebooks(dim);
    if (auto l = tableLevels(dim, bits)) return *l;
  }
  return lloydMaxCodebook(dim, bits);
}

bool isPowerOfTwo(int n) {
  return n > 0 && (n & (n - 1)) == 0;
}

}  // namespace

std::vector<float> lloydMaxCodebook(int dim, int bits) {
  constexpr int kGrid = 32768;
  const int L = 1 << bits;
  std::vector<float> t(kGrid), w(kGrid);
  const float exponent = (static_cast<float>(dim) - 3.0f) / 2.0f;
  float S = 0.0f;
  for (int i = 0; i < kGrid; ++i) {
    t[i] = 2.0f * static_cast<float>(i) / 32767.0f - 1.0f;
    w[i] = std::pow(std::max(1.0f - t[i] * t[i], 1e-30f), exponent);
    S += w[i];
  }
  std::vector<float> levels;
  float A = 0.0f;
  for (int j = 0; j < kGrid && static_cast<int>(levels.size()) < L; ++j) {
    A += w[j];
    const float k = static_cast<float>(levels.size());
    if (S * (k + 0.5f) / static_cast<float>(L) <= A) levels.push_back(t[j]);
  }
  while (static_cast<int>(levels.size()) < L)
    levels.push_back(levels.empty() ? -1.0f : levels.back() + 1.0f / std::sqrt(float(dim)));

  std::vector<float> sumTW(L), sumW(L);
  for (int iteration = 0; iteration < 100; ++iteration) {
    std::fill(sumTW.begin(), sumTW.end(), 0.0f);
    std::fill(sumW.begin(), sumW.end(), 0.0f);
    for (int i = 0; i < kGrid; ++i) {
      int best = 0;
      float bestDistance = std::abs(t[i] - levels[0]);
      for (int k = 1; k < L; ++k) {
        const float d = std::abs(t[i] - levels[k]);
        if (d < bestDistance) bestDistance = d, best = k;
      }
      sumTW[best] += t[i] * w[i];
      sumW[best] += w[i];
    }
    for (int k = 0; k < L; ++k)
      if (sumW[k] > 0.0f) levels[k] = sumTW[k] / sumW[k];
  }
  std::sort(levels.begin(), levels.end());
  return levels;
}

void precomputeCodebooks(int dim) {
  {
    std::lock_guard<std::mutex> lock(codebookLock());
    if (codebookTable().count(dim)) return;
  }
  std::map<int, std::vector<float>> widths;
  for (int bits : {2, 3, 4}) widths[bits] = lloydMaxCodebook(dim, bits);
  std::lock_guard<std::mutex> lock(codebookLock());
  codebookTable().emplace(dim, std::move(widths));  // keeps an entry stored meanwhile
}

bool codebookTableHolds(int dim) {
  std::lock_guard<std::mutex> lock(codebookLock());
  return codebookTable().count(dim) != 0;
}

Array makeCodebook(int dim, int bits) {
  return Array(levelsFor(dim, bits));
}

Array makeBoundaries(int dim, int bits) {
  const auto c = levelsFor(dim, bits);
  std::vector<float> b;
  for (std::size_t k = 0; k + 1 < c.size(); ++k) b.push_back((c[k] + c[k + 1]) / 2.0f);
  return Array(b);
}

Array makeWHTSigns(int dim, std::uint64_t seed) {
  const Array u = tensor::random::uniform({dim}, Dtype::Float32, tensor::random::key(seed));
  return tensor::where(tensor::greater(u, Array(0.5f)), Array(1.0f), Array(-1.0f));
}

Array hadamardMatrix(int n) {
  std::vector<float> h(static_cast<std::size_t>(n) * n);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) h[i * n + j] = (__builtin_popcount(i & j) & 1) ? -1.0f : 1.0f;
  return Array(h, {n, n});
}

Array randomOrthogonalMatrix(int dim, std::uint64_t seed) {
  const Array g =
      tensor::random::normal({dim, dim}, Dtype::Float32, 0.0f, 1.0f, tensor::random::key(seed));
  auto [qa, ra] = tensor::linalg::qr(g);
  // Columns turned so that R's diagonal is positive (zero where it is zero).
  const auto q = qa.to_vector<float>(), r = ra.to_vector<float>();
  std::vector<float> out(q.size());
  for (int i = 0; i < dim; ++i)
    for (int j = 0; j < dim; ++j) {
      const float d = r[j * dim + j];
      const float s = d > 0 ? 1.0f : (d < 0 ? -1.0f : 0.0f);
      out[i * dim + j] = q[i * dim + j] * s;
    }
  return Array(out, {dim, dim});
}

struct MSECodec::Parts {
  Array codebook, boundaries;
  bool useWHT;
  std::optional<Array> signs;
  Array rotation;
};

namespace {
MSECodec::Parts buildParts(int dim, int bits, std::uint64_t seed);
}

MSECodec::MSECodec(int dim, int bits, std::uint64_t seed)
    : MSECodec(dim, bits, seed, buildParts(dim, bits, seed)) {}

MSECodec::MSECodec(int d, int b, std::uint64_t s, Parts p)
    : dim(d),
      bits(b),
      seed(s),
      codebook(p.codebook),
      boundaries(p.boundaries),
      useWHT(p.useWHT),
      whtSigns(p.signs),
      rotation(p.rotation),
      rotationT(tensor::contiguous(tensor::transpose(p.rotation))) {}

namespace {
MSECodec::Parts buildParts(int dim, int bits, std::uint64_t seed) {
  MSECodec::Parts p{makeCodebook(dim, bits), makeBoundaries(dim, bits),
                    isPowerOfTwo(dim) && dim <= 1024, std::nullopt, Array()};
  if (p.useWHT) {
    p.signs = makeWHTSigns(dim, seed);
    p.rotation = tensor::contiguous(hadamardMatrix(dim) * tensor::reshape(*p.signs, {1, dim}) /
                                    Array(std::sqrt(static_cast<float>(dim))));
  } else {
    p.rotation = randomOrthogonalMatrix(dim, seed);
  }
  return p;
}
}  // namespace

std::pair<Array, Array> MSECodec::normalizeAndRotate(const Array& x) const {
  const Array norms = tensor::sqrt(tensor::sum(tensor::square(x), -1));
  const Array unit = x / tensor::expand_dims(tensor::maximum(norms, Array(1e-8f)), -1);
  return {tensor::matmul(unit, rotationT), norms};
}

std::shared_ptr<const MSECodec> sharedMSECodec(int dim, int bits, std::uint64_t seed) {
  static std::mutex lock;
  static std::unordered_map<std::string, std::shared_ptr<const MSECodec>> cache;
  const std::string key =
      std::to_string(dim) + "_" + std::to_string(bits) + "_" + std::to_string(seed);
  {
    std::lock_guard<std::mutex> guard(lock);
    if (auto it = cache.find(key); it != cache.end()) return it->second;
  }
  auto codec = std::make_shared<const MSECodec>(dim, bits, seed);  // slow: outside the lock
  std::lock_guard<std::mutex> guard(lock);
  cache[key] = codec;
  return codec;
}

std::optional<Array> keyCalibrationScale(const Array& keys, const MSECodec& codec) {
  const int D = keys.shape(3);
  const std::int64_t n = static_cast<std::int64_t>(keys.shape(0)) * keys.shape(1) * keys.shape(2);
  if (n < 32) return std::nullopt;
  const Array k = tensor::astype(keys, Dtype::Float32);
  const Array norms = tensor::sqrt(tensor::sum(tensor::square(k), -1, true));
  const Array rotated = tensor::matmul(k / tensor::maximum(norms, Array(1e-8f)), codec.rotationT);
  const Array s = tensor::std(tensor::reshape(rotated, {static_cast<int>(n), D}), 0, false, 0);
  const Array scale =
      tensor::clip(s / tensor::maximum(tensor::mean(s), Array(1e-8f)), Array(0.25f), Array(4.0f));
  const float spread = tensor::max(tensor::abs(scale - Array(1.0f))).item<float>();
  if (spread >= 0.1f) return scale;
  return std::nullopt;
}

std::optional<int> parseTurboFlashNR0(const char* text) {
  if (!text || !*text) return std::nullopt;
  std::string s(text);
  std::size_t i = 0;
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') negative = s[i++] == '-';
  if (i == s.size()) return std::nullopt;
  long long v = 0;
  auto [ptr, ec] = std::from_chars(s.data() + i, s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  if (negative) v = -v;
  if (v < 1 || v > (1LL << 30) || (v & (v - 1)) != 0) return std::nullopt;
  return static_cast<int>(v);
}

std::optional<int> turboFlashNR0Override() {
  static const std::optional<int> value = parseTurboFlashNR0(std::getenv("TURBO_FLASH_NR0"));
  return value;
}

}  // namespace corvane
