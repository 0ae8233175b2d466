#include "CorvaneCore/KVCache/TurboQuantKernels.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <mutex>
#include <stdexcept>

#include "CorvaneCore/KVCache/TurboQuantCodec.h"
#include "Tensor/Tensor.h"

namespace corvane {

using tensor::Array;
using tensor::Dtype;

int TurboKernel::value(const std::string& templateName) const {
  for (const auto& [k, v] : templateValues)
    if (k == templateName) return v;
  throw std::out_of_range("TurboQuant kernel " + name + " has no template value " + templateName);
}

namespace {

std::mutex& kernelLock() {
  static std::mutex m;
  return m;
}
std::map<TurboKernelTable, std::map<std::string, std::shared_ptr<const TurboKernel>>>& tables() {
  static std::map<TurboKernelTable, std::map<std::string, std::shared_ptr<const TurboKernel>>> t;
  return t;
}

std::string joined(std::initializer_list<std::string> parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : "_") + p;
  return out;
}
std::string str(int v) {
  return std::to_string(v);
}

std::shared_ptr<const TurboKernel> fetch(TurboKernelTable table, const std::string& prefix,
                                         const std::string& namePrefix,
                                         const std::string& continuation,
                                         std::vector<std::pair<std::string, int>> templateValues) {
  return turboKernel(table, prefix + continuation, [&] {
    return TurboKernel{namePrefix + continuation, templateValues};
  });
}

Array f32(const Array& a) {
  return tensor::contiguous(tensor::astype(a, Dtype::Float32));
}
Array u32(const Array& a) {
  return tensor::contiguous(tensor::astype(a, Dtype::UInt32));
}

void checkParam(std::int64_t v) {
  if (v < 0 || v > std::numeric_limits<std::uint32_t>::max())
    throw std::invalid_argument("TurboQuant kernel parameter does not fit in 32 unsigned bits");
}

// Sum of squares the way the kernels reduce: per 32-lane group, then over the groups.
float groupedSumOfSquares(const float* x, int dim) {
  float total = 0.0f;
  for (int g = 0; g < dim; g += 32) {
    float group = 0.0f;
    for (int d = g; d < std::min(dim, g + 32); ++d) group += x[d] * x[d];
    total += group;
  }
  return total;
}

std::uint32_t indexOf(float v, const float* boundaries, int count) {
  std::uint32_t idx = 0;
  for (int b = 0; b < count; ++b) idx += v > boundaries[b] ? 1u : 0u;
  return idx;
}

void checkEncode(const Array& input, int bits, int dim) {
  if (input.ndim() != 2 || input.shape(1) != dim)
    throw std::invalid_argument("TurboQuant encode expects rows of the codec's dimension");
  if (dim < 1 || dim > 1024 || bits * dim > 2048)
    throw std::invalid_argument("TurboQuant encode supports at most 1024 coordinates and 64 words");
}

}  // namespace

std::shared_ptr<const TurboKernel> turboKernel(TurboKernelTable table, const std::string& key,
                                               const std::function<TurboKernel()>& build) {
  {
    std::lock_guard<std::mutex> lock(kernelLock());
    auto& t = tables()[table];
    if (auto it = t.find(key); it != t.end()) return it->second;
  }
  auto kernel = std::make_shared<const TurboKernel>(build());
  std::lock_guard<std::mutex> lock(kernelLock());
  tables()[table][key] = kernel;
  return kernel;
}

std::vector<std::string> turboKernelKeys(TurboKernelTable table) {
  std::lock_guard<std::mutex> lock(kernelLock());
  std::vector<std::string> out;
  for (const auto& [k, v] : tables()[table]) out.push_back(k);
  return out;
}

void turboPackIndex(std::uint32_t* row, int d, int bits, std::uint32_t index) {
  const int p = d * bits, word = p / 32, shift = p % 32;
  const std::uint32_t m = index & ((1u << bits) - 1u);
  row[word] |= m << shift;
  if (shift + bits > 32) row[word + 1] |= m >> (bits - (shift + bits - 32));
}

std::uint32_t turboUnpackIndex(const std::uint32_t* row, int d, int bits) {
  const int p = d * bits, word = p / 32, shift = p % 32;
  std::uint32_t value = row[word] >> shift;
  if (shift + bits > 32) value |= row[word + 1] << (bits - (shift + bits - 32));
  return value & ((1u << bits) - 1u);
}

// ---- encode ----

std::pair<Array, Array> turboFusedEncode(const Array& input, const MSECodec& codec, int dim) {
  if (codec.useWHT && codec.whtSigns)
    return turboFusedEncodeWHT(input, *codec.whtSigns, codec.boundaries, codec.bits, dim);
  return turboFusedEncodeDense(input, codec.rotation, codec.boundaries, codec.codebook, codec.bits,
                               dim);
}

std::pair<Array, Array> turboFusedEncodeWHT(const Array& input, const Array& signs,
                                            const Array& boundaries, int bits, int dim) {
  checkEncode(input, bits, dim);
  int logDim = 0;
  while ((1 << logDim) < dim) ++logDim;
  if ((1 << logDim) != dim)
    throw std::invalid_argument("Walsh-Hadamard encode needs a power of two");
  const int W = turboPackedWidth(bits, dim);
  const auto kernel = fetch(TurboKernelTable::encode, "encode_wht_", "turbo_fused_encode_wht_",
                            joined({str(bits), str(dim)}),
                            {{"Bits", bits}, {"Dim", dim}, {"PackedWidth", W}, {"LogDim", logDim}});
  const int rows = input.shape(0);
  const Array in = f32(input), s = f32(signs), bnd = f32(boundaries);
  Array packed = tensor::zeros({rows, W}, Dtype::UInt32);
  Array norms = Array::allocate({rows}, Dtype::Float32);
  const float* src = in.data<float>();
  const float* sg = s.data<float>();
  const float* bd = bnd.data<float>();
  const int nb = (1 << bits) - 1;
  std::uint32_t* out = packed.data<std::uint32_t>();
  float* normOut = norms.data<float>();
  std::vector<float> x(dim);
  const float rootDim = std::sqrt(static_cast<float>(dim));
  for (int r = 0; r < rows; ++r) {
    const float* val = src + static_cast<std::int64_t>(r) * dim;
    const float norm = std::sqrt(groupedSumOfSquares(val, dim));
    const float inv = norm > 1e-8f ? 1.0f / norm : 0.0f;
    for (int d = 0; d < dim; ++d) x[d] = val[d] * (inv * sg[d]);
    for (int stage = 0; stage < logDim; ++stage) {
      const int half = 1 << stage;
      for (int d = 0; d < dim; ++d) {
        if (d & half) continue;
        const float lower = x[d], upper = x[d + half];
        x[d] = lower + upper;
        x[d + half] = lower - upper;
      }
    }
    std::uint32_t* row = out + static_cast<std::int64_t>(r) * W;
    for (int d = 0; d < dim; ++d) turboPackIndex(row, d, bits, indexOf(x[d] / rootDim, bd, nb));
    normOut[r] = norm;
  }
  (void)kernel;
  return {packed, norms};
}

namespace {

// Shared tail of the dense and scaled encoders: indices, packing and norm correction.
void packCorrected(const float* rotated, const float* scale, const float* bd, const float* cb,
                   int bits, int dim, float norm, std::uint32_t* row, float* normOut,
                   std::vector<float>& recon) {
  const int nb = (1 << bits) - 1;
  for (int d = 0; d < dim; ++d) {
    const float v = scale ? rotated[d] / scale[d] : rotated[d];
    const std::uint32_t idx = indexOf(v, bd, nb);
    turboPackIndex(row, d, bits, idx);
    recon[d] = scale ? cb[idx] * scale[d] : cb[idx];
  }
  const float r = std::sqrt(groupedSumOfSquares(recon.data(), dim));
  *normOut = r > 1e-8f ? norm / r : norm;
}

}  // namespace

std::pair<Array, Array> turboFusedEncodeDense(const Array& input, const Array& rotation,
                                              const Array& boundaries, const Array& codebook,
                                              int bits, int dim) {
  checkEncode(input, bits, dim);
  const int W = turboPackedWidth(bits, dim);
  const auto kernel =
      fetch(TurboKernelTable::encode, "encode_nc_", "turbo_fused_encode_",
            joined({str(bits), str(dim)}), {{"Bits", bits}, {"Dim", dim}, {"PackedWidth", W}});
  const int rows = input.shape(0);
  const Array in = f32(input), rot = f32(rotation), bnd = f32(boundaries), cbk = f32(codebook);
  Array packed = tensor::zeros({rows, W}, Dtype::UInt32);
  Array norms = Array::allocate({rows}, Dtype::Float32);
  const float* R = rot.data<float>();
  std::vector<float> unit(dim), rotated(dim), recon(dim);
  for (int r = 0; r < rows; ++r) {
    const float* val = in.data<float>() + static_cast<std::int64_t>(r) * dim;
    const float norm = std::sqrt(groupedSumOfSquares(val, dim));
    const float inv = norm > 1e-8f ? 1.0f / norm : 0.0f;
    for (int d = 0; d < dim; ++d) unit[d] = val[d] * inv;
    for (int d = 0; d < dim; ++d) {
      float acc = 0.0f;
      for (int j = 0; j < dim; ++j) acc += R[static_cast<std::int64_t>(d) * dim + j] * unit[j];
      rotated[d] = acc;
    }
    packCorrected(rotated.data(), nullptr, bnd.data<float>(), cbk.data<float>(), bits, dim, norm,
                  packed.data<std::uint32_t>() + static_cast<std::int64_t>(r) * W,
                  norms.data<float>() + r, recon);
  }
  (void)kernel;
  return {packed, norms};
}

std::pair<Array, Array> turboQuantizePackScaled(const Array& rotated, const Array& norms,
                                                const Array& scale, const Array& boundaries,
                                                const Array& codebook, int bits, int dim) {
  checkEncode(rotated, bits, dim);
  const int W = turboPackedWidth(bits, dim);
  const auto kernel =
      fetch(TurboKernelTable::qpackScaled, "qpack_scaled_", "turbo_qpack_scaled_",
            joined({str(bits), str(dim)}), {{"Bits", bits}, {"Dim", dim}, {"PackedWidth", W}});
  const int rows = rotated.shape(0);
  const Array in = f32(rotated), nin = f32(norms), sc = f32(scale), bnd = f32(boundaries),
              cbk = f32(codebook);
  Array packed = tensor::zeros({rows, W}, Dtype::UInt32);
  Array out = Array::allocate({rows}, Dtype::Float32);
  std::vector<float> recon(dim);
  for (int r = 0; r < rows; ++r)
    packCorrected(in.data<float>() + static_cast<std::int64_t>(r) * dim, sc.data<float>(),
                  bnd.data<float>(), cbk.data<float>(), bits, dim, nin.data<float>()[r],
                  packed.data<std::uint32_t>() + static_cast<std::int64_t>(r) * W,
                  out.data<float>() + r, recon);
  (void)kernel;
  return {packed, out};
}

// ---- attention ----

namespace {

constexpr float kNegInf = -std::numeric_limits<float>::infinity();

// Decoded value coordinates of one token: codebook level times the token's norm.
struct ValueStore {
  const std::uint32_t* packed;
  const float* norms;
  const float* codebook;
  int bits, width, tokens;
  void decode(int kv, int t, int dim, float* out) const {
    const std::uint32_t* row = packed + (static_cast<std::int64_t>(kv) * tokens + t) * width;
    const float n = norms[static_cast<std::int64_t>(kv) * tokens + t];
    for (int d = 0; d < dim; ++d) out[d] = codebook[turboUnpackIndex(row, d, bits)] * n;
  }
};

// The online-softmax block walk of pass 1 for one row over tokens [begin, end); `score(t)` is
// the row's score against token t.
template <typename Score>
void walkBlock(int begin, int end, int kv, int dim, const ValueStore& values, Score&& score,
               float* o, float& m, float& l, std::vector<float>& v) {
  m = kNegInf;
  l = 0.0f;
  std::fill(o, o + dim, 0.0f);
  for (int t = begin; t < end; ++t) {
    const float s = score(t);
    const float newM = std::max(m, s);
    const float eOld = std::exp(m - newM);
    const float eT = std::exp(s - newM);
    values.decode(kv, t, dim, v.data());
    for (int d = 0; d < dim; ++d) o[d] = o[d] * eOld + eT * v[d];
    l = l * eOld + eT;
    m = newM;
  }
}

struct Pass1Shape {
  int rows, dim, tokens, repeat, numBlocks, blockSize, queryLength, qOffset;
  bool causal;
};

template <typename ScoreOf>
TurboFlashPartials runPass1(const Pass1Shape& s, const ValueStore& values, ScoreOf&& scoreOf) {
  checkParam(s.tokens), checkParam(s.repeat), checkParam(s.numBlocks), checkParam(s.queryLength),
      checkParam(s.qOffset);
  Array o = Array::allocate({s.rows * s.numBlocks, s.dim}, Dtype::Float32);
  Array m = Array::allocate({s.rows, s.numBlocks}, Dtype::Float32);
  Array l = Array::allocate({s.rows, s.numBlocks}, Dtype::Float32);
  float* po = o.data<float>();
  float* pm = m.data<float>();
  float* pl = l.data<float>();
  std::vector<float> v(s.dim);
  for (int q = 0; q < s.rows; ++q) {
    const int kv = s.causal || s.queryLength != 1 ? (q / s.queryLength) / s.repeat : q / s.repeat;
    const int qAbs = s.causal ? s.qOffset + q % s.queryLength : s.tokens - 1;
    for (int b = 0; b < s.numBlocks; ++b) {
      const int begin = b * s.blockSize;
      int end = std::min(begin + s.blockSize, s.tokens);
      float* ob = po + (static_cast<std::int64_t>(q) * s.numBlocks + b) * s.dim;
      float& mb = pm[q * s.numBlocks + b];
      float& lb = pl[q * s.numBlocks + b];
      if (s.causal) {
        if (begin > qAbs) {  // a future block for this row
          std::fill(ob, ob + s.dim, 0.0f);
          mb = kNegInf;
          lb = 0.0f;
          continue;
        }
        end = std::min(end, qAbs + 1);
      }
      walkBlock(
          begin, end, kv, s.dim, values, [&](int t) { return scoreOf(q, kv, t); }, ob, mb, lb, v);
    }
  }
  return {o, m, l};
}

// Score of a query row against a codebook-coded key: sum of q[d] * level, times the key norm.
struct CodedKeys {
  const std::uint32_t* packed;
  const float* norms;
  const float* codebook;
  int bits, width, tokens;
  float score(const float* q, int kv, int t, int dim) const {
    const std::uint32_t* row = packed + (static_cast<std::int64_t>(kv) * tokens + t) * width;
    float acc = 0.0f;
    for (int d = 0; d < dim; ++d) acc += q[d] * codebook[turboUnpackIndex(row, d, bits)];
    return acc * norms[static_cast<std::int64_t>(kv) * tokens + t];
  }
};

void checkCodedShapes(const Array& packed, const Array& norms, int tokens, int width,
                      const char* what) {
  if (packed.ndim() != 3 || packed.shape(1) < tokens || packed.shape(2) != width ||
      norms.ndim() != 2 || norms.shape(1) < tokens)
    throw std::invalid_argument(std::string("TurboQuant attention: unexpected ") + what +
                                " store shape");
}

using tensor::Shape;

// Stores are read as [B*H, T, W]; cut views down to exactly `tokens` tokens, contiguous.
Array firstTokens(const Array& a, int tokens) {
  if (a.shape(1) == tokens) return tensor::contiguous(a);
  Shape start(a.ndim(), 0), stop = a.shape();
  stop[1] = tokens;
  return tensor::contiguous(tensor::slice(a, start, stop));
}

}  // namespace

namespace {

Array mergeBlocks(const Array& o, const Array& m, const Array& l, int dim, int numBlocks, int rows,
                  const std::optional<Array>& valueRotation) {
  const Array po = f32(o), pm = f32(m), pl = f32(l);
  const Array rot = valueRotation ? f32(*valueRotation) : Array();
  Array out = Array::allocate({rows, dim}, Dtype::Float32);
  std::vector<float> acc(dim);
  for (int q = 0; q < rows; ++q) {
    float mm = kNegInf, ll = 0.0f;
    std::fill(acc.begin(), acc.end(), 0.0f);
    for (int b = 0; b < numBlocks; ++b) {
      const float bm = pm.data<float>()[q * numBlocks + b];
      const float bl = pl.data<float>()[q * numBlocks + b];
      if (bl == 0.0f) continue;
      const float newM = std::max(mm, bm);
      const float eOld = std::exp(mm - newM), eB = std::exp(bm - newM);
      const float* ob = po.data<float>() + (static_cast<std::int64_t>(q) * numBlocks + b) * dim;
      for (int d = 0; d < dim; ++d) acc[d] = acc[d] * eOld + ob[d] * eB;
      ll = ll * eOld + bl * eB;
      mm = newM;
    }
    const float inv = ll > 0.0f ? 1.0f / ll : 0.0f;
    float* dst = out.data<float>() + static_cast<std::int64_t>(q) * dim;
    for (int d = 0; d < dim; ++d) acc[d] *= inv;
    if (!valueRotation) {
      std::copy(acc.begin(), acc.end(), dst);
      continue;
    }
    const float* R = rot.data<float>();
    for (int d = 0; d < dim; ++d) {
      float sum = 0.0f;
      for (int j = 0; j < dim; ++j) sum += acc[j] * R[static_cast<std::int64_t>(j) * dim + d];
      dst[d] = sum;
    }
  }
  return out;
}

struct CodedInputs {
  Array q, kp, kn, kcb, vp, vn, vcb;
  int keyBits, valueBits, kw, vw, tokens;
  CodedKeys keys() const {
    return {kp.data<std::uint32_t>(), kn.data<float>(), kcb.data<float>(), keyBits, kw, tokens};
  }
  ValueStore values() const {
    return {vp.data<std::uint32_t>(), vn.data<float>(), vcb.data<float>(), valueBits, vw, tokens};
  }
};

CodedInputs codedInputs(const Array& q, const Array& kp, const Array& kn, const Array& kcb,
                        const Array& vp, const Array& vn, const Array& vcb, int tokens, int keyBits,
                        int valueBits, int dim) {
  const int kw = turboPackedWidth(keyBits, dim), vw = turboPackedWidth(valueBits, dim);
  checkCodedShapes(kp, kn, tokens, kw, "key");
  checkCodedShapes(vp, vn, tokens, vw, "value");
  if (q.ndim() != 2 || q.shape(1) != dim)
    throw std::invalid_argument("TurboQuant attention: queries must be [rows, D]");
  return {f32(q),
          u32(firstTokens(kp, tokens)),
          f32(firstTokens(kn, tokens)),
          f32(kcb),
          u32(firstTokens(vp, tokens)),
          f32(firstTokens(vn, tokens)),
          f32(vcb),
          keyBits,
          valueBits,
          kw,
          vw,
          tokens};
}

std::vector<std::pair<std::string, int>> pass1Templates(const CodedInputs& in, int dim,
                                                        int blockSize) {
  return {{"KeyBits", in.keyBits},   {"ValueBits", in.valueBits}, {"Dim", dim},
          {"KeyPackedWidth", in.kw}, {"ValuePackedWidth", in.vw}, {"BlockSize", blockSize}};
}

// Picks and registers the pass-1 kernel of a two-pass launch (one row or NR0 rows per group).
void registerPass1(const CodedInputs& in, int dim, int blockSize, int nr0, int rows, int repeat,
                   bool causal) {
  const auto cont = joined({str(in.keyBits), str(in.valueBits), str(dim)});
  if (nr0 >= 2 && rows >= nr0 && rows % nr0 == 0 && repeat % nr0 == 0) {
    auto t = pass1Templates(in, dim, blockSize);
    t.push_back({"NR0", nr0});
    const std::string stem = causal ? "flash_p1_nr0_causal_" : "flash_p1_nr0_";
    (void)fetch(TurboKernelTable::flashPass1NR0, stem, "turbo_" + stem, joined({cont, str(nr0)}),
                t);
  } else {
    const std::string stem = causal ? "flash_p1_causal_" : "flash_p1_";
    (void)fetch(TurboKernelTable::flashPass1, stem, "turbo_" + stem, cont,
                pass1Templates(in, dim, blockSize));
  }
}

}  // namespace

Array turboFlashPass2(const Array& o, const Array& m, const Array& l, int dim, int numBlocks,
                      int rows, const std::optional<Array>& valueRotation) {
  checkParam(numBlocks);
  const bool fused = valueRotation.has_value();
  (void)fetch(TurboKernelTable::flashPass2, fused ? "flash_p2_fused_" : "flash_p2_",
              fused ? "turbo_flash_p2_fused_" : "turbo_flash_p2_", str(dim), {{"Dim", dim}});
  return mergeBlocks(o, m, l, dim, numBlocks, rows, valueRotation);
}

Array turboFlashDecodeAttention(const Array& queries, const Array& keyPacked, const Array& keyNorms,
                                const Array& keyCodebook, const Array& valuePacked,
                                const Array& valueNorms, const Array& valueCodebook, int tokenCount,
                                int repeatCount, int keyBits, int valueBits, int dim,
                                const std::optional<Array>& valueRotation,
                                std::optional<int> blockSize, std::optional<bool> singlePass,
                                std::optional<int> rowsPerGroup) {
  const auto in = codedInputs(queries, keyPacked, keyNorms, keyCodebook, valuePacked, valueNorms,
                              valueCodebook, tokenCount, keyBits, valueBits, dim);
  const int rows = queries.shape(0);
  const auto keys = in.keys();
  const auto values = in.values();
  const float* q = in.q.data<float>();
  auto scoreOf = [&](int row, int kv, int t) {
    return keys.score(q + static_cast<std::int64_t>(row) * dim, kv, t, dim);
  };
  const bool widthsFit = keyBits >= 2 && keyBits <= 4 && valueBits >= 2 && valueBits <= 4;
  const bool single = !blockSize && tokenCount >= 1 && widthsFit && dim >= 1 && dim <= 256 &&
                      (singlePass ? *singlePass : tokenCount <= 128);
  if (single) {
    const bool rotate = valueRotation.has_value();
    auto t = pass1Templates(in, dim, tokenCount);
    t.pop_back();  // no block size in the single pass
    t.push_back({"ApplyRotation", rotate ? 1 : 0});
    (void)fetch(TurboKernelTable::flashSingle, "flash_single_", "turbo_flash_single_",
                joined({str(keyBits), str(valueBits), str(dim), rotate ? "true" : "false"}), t);
    // Pass 1's loop over every token as one block, then pass 2's normalisation and rotation.
    const Pass1Shape s{rows, dim, tokenCount, repeatCount, 1, tokenCount, 1, 0, false};
    const auto p = runPass1(s, values, scoreOf);
    return mergeBlocks(p.o, p.m, p.l, dim, 1, rows, valueRotation);
  }
  const int bs = blockSize.value_or(64);
  const int numBlocks = (tokenCount + bs - 1) / bs;
  int nr0 = 2;
  if (rowsPerGroup)
    nr0 = *rowsPerGroup;
  else if (auto o = turboFlashNR0Override())
    nr0 = *o;
  else if (tokenCount >= 129 && tokenCount <= 256 && rows >= 16 && rows <= 32 &&
           (dim == 64 || dim == 128))
    nr0 = 1;
  registerPass1(in, dim, bs, nr0, rows, repeatCount, false);
  const Pass1Shape s{rows, dim, tokenCount, repeatCount, numBlocks, bs, 1, 0, false};
  const auto p = runPass1(s, values, scoreOf);
  return turboFlashPass2(p.o, p.m, p.l, dim, numBlocks, rows, valueRotation);
}

Array turboFlashCausalAttention(const Array& queries, const Array& keyPacked, const Array& keyNorms,
                                const Array& keyCodebook, const Array& valuePacked,
                                const Array& valueNorms, const Array& valueCodebook, int tokenCount,
                                int repeatCount, int keyBits, int valueBits, int dim,
                                int queryLength, int qOffset,
                                const std::optional<Array>& valueRotation,
                                std::optional<int> blockSize) {
  const auto in = codedInputs(queries, keyPacked, keyNorms, keyCodebook, valuePacked, valueNorms,
                              valueCodebook, tokenCount, keyBits, valueBits, dim);
  const int rows = queries.shape(0);
  const auto keys = in.keys();
  const auto values = in.values();
  const float* q = in.q.data<float>();
  const int bs = blockSize.value_or(64);
  const int numBlocks = (tokenCount + bs - 1) / bs;
  const int nr0 = turboFlashNR0Override().value_or(2);
  registerPass1(in, dim, bs, nr0, rows, repeatCount, true);
  const Pass1Shape s{rows, dim, tokenCount, repeatCount, numBlocks, bs, queryLength, qOffset, true};
  const auto p = runPass1(s, values, [&](int row, int kv, int t) {
    return keys.score(q + static_cast<std::int64_t>(row) * dim, kv, t, dim);
  });
  return turboFlashPass2(p.o, p.m, p.l, dim, numBlocks, rows, valueRotation);
}

TurboFlashPartials turboFlashPass1RawKeys(const Array& queries, const Array& rawKeys,
                                          const Array& valuePacked, const Array& valueNorms,
                                          const Array& valueCodebook, int tokenCount,
                                          int repeatCount, int valueBits, int dim) {
  const int vw = turboPackedWidth(valueBits, dim);
  checkCodedShapes(valuePacked, valueNorms, tokenCount, vw, "value");
  const std::string type(tensor::dtype_name(rawKeys.dtype()));
  (void)fetch(
      TurboKernelTable::flashPass1, "flash_p1_rawk_", "turbo_flash_p1_rawk_",
      joined({str(valueBits), str(dim), type}),
      {{"ValueBits", valueBits}, {"Dim", dim}, {"ValuePackedWidth", vw}, {"BlockSize", 64}});
  const Array q = f32(queries), k = f32(firstTokens(rawKeys, tokenCount));
  const Array vp = u32(firstTokens(valuePacked, tokenCount)),
              vn = f32(firstTokens(valueNorms, tokenCount)), vcb = f32(valueCodebook);
  const ValueStore values{
      vp.data<std::uint32_t>(), vn.data<float>(), vcb.data<float>(), valueBits, vw, tokenCount};
  const float* pq = q.data<float>();
  const float* pk = k.data<float>();
  const Pass1Shape s{
      queries.shape(0), dim, tokenCount, repeatCount, (tokenCount + 63) / 64, 64, 1, 0, false};
  return runPass1(s, values, [&](int row, int kv, int t) {
    const float* qr = pq + static_cast<std::int64_t>(row) * dim;
    const float* kr = pk + (static_cast<std::int64_t>(kv) * tokenCount + t) * dim;
    float acc = 0.0f;
    for (int d = 0; d < dim; ++d) acc += qr[d] * kr[d];
    return acc;
  });
}

TurboFlashPartials turboFlashPass1AffineKeys(const Array& queries, const Array& keyWeights,
                                             const Array& keyScales, const Array& keyBiases,
                                             const Array& valuePacked, const Array& valueNorms,
                                             const Array& valueCodebook, int tokenCount,
                                             int repeatCount, int valueBits, int dim,
                                             int keyGroupSize) {
  const int vw = turboPackedWidth(valueBits, dim);
  checkCodedShapes(valuePacked, valueNorms, tokenCount, vw, "value");
  (void)fetch(TurboKernelTable::flashPass1, "flash_p1_affk_", "turbo_flash_p1_affk_",
              joined({str(valueBits), str(dim), str(keyGroupSize),
                      std::string(tensor::dtype_name(keyScales.dtype())),
                      std::string(tensor::dtype_name(keyBiases.dtype()))}),
              {{"ValueBits", valueBits},
               {"Dim", dim},
               {"ValuePackedWidth", vw},
               {"BlockSize", 64},
               {"KGroup", keyGroupSize}});
  const Array q = f32(queries), w = u32(firstTokens(keyWeights, tokenCount)),
              sc = f32(firstTokens(keyScales, tokenCount)),
              bi = f32(firstTokens(keyBiases, tokenCount));
  const Array vp = u32(firstTokens(valuePacked, tokenCount)),
              vn = f32(firstTokens(valueNorms, tokenCount)), vcb = f32(valueCodebook);
  const ValueStore values{
      vp.data<std::uint32_t>(), vn.data<float>(), vcb.data<float>(), valueBits, vw, tokenCount};
  const int groups = dim / keyGroupSize, words = dim / 4;
  const float* pq = q.data<float>();
  const Pass1Shape s{
      queries.shape(0), dim, tokenCount, repeatCount, (tokenCount + 63) / 64, 64, 1, 0, false};
  return runPass1(s, values, [&](int row, int kv, int t) {
    const float* qr = pq + static_cast<std::int64_t>(row) * dim;
    const std::int64_t token = static_cast<std::int64_t>(kv) * tokenCount + t;
    const std::uint32_t* wr = w.data<std::uint32_t>() + token * words;
    const float* sr = sc.data<float>() + token * groups;
    const float* br = bi.data<float>() + token * groups;
    float acc = 0.0f;
    for (int d = 0; d < dim; ++d) {
      const float code = static_cast<float>((wr[d / 4] >> (8 * (d % 4))) & 0xffu);
      const int g = d / keyGroupSize;
      acc += qr[d] * (sr[g] * code + br[g]);
    }
    return acc;
  });
}

Array turboScore(const Array& queries, const Array& packed, const Array& norms,
                 const Array& codebook, int tokenCount, int repeatCount, int chunkLength, int bits,
                 int dim) {
  checkParam(tokenCount), checkParam(repeatCount), checkParam(chunkLength);
  const int W = turboPackedWidth(bits, dim);
  checkCodedShapes(packed, norms, tokenCount, W, "key");
  (void)fetch(TurboKernelTable::score, "", "turbo_score_", joined({str(bits), str(dim)}),
              {{"Bits", bits}, {"Dim", dim}, {"PackedWidth", W}});
  const Array q = f32(queries), kp = u32(firstTokens(packed, tokenCount)),
              kn = f32(firstTokens(norms, tokenCount)), cb = f32(codebook);
  const CodedKeys keys{
      kp.data<std::uint32_t>(), kn.data<float>(), cb.data<float>(), bits, W, tokenCount};
  const int rows = queries.shape(0);
  Array out = Array::allocate({rows, tokenCount}, Dtype::Float32);
  for (int r = 0; r < rows; ++r) {
    const int kv = (r / chunkLength) / repeatCount;
    for (int t = 0; t < tokenCount; ++t)
      out.data<float>()[static_cast<std::int64_t>(r) * tokenCount + t] =
          keys.score(q.data<float>() + static_cast<std::int64_t>(r) * dim, kv, t, dim);
  }
  return out;
}

Array turboValue(const Array& weights, const Array& packed, const Array& norms,
                 const Array& codebook, int tokenCount, int repeatCount, int chunkLength, int bits,
                 int dim) {
  checkParam(tokenCount), checkParam(repeatCount), checkParam(chunkLength);
  const int W = turboPackedWidth(bits, dim);
  checkCodedShapes(packed, norms, tokenCount, W, "value");
  (void)fetch(TurboKernelTable::value, "", "turbo_value_", joined({str(bits), str(dim)}),
              {{"Bits", bits}, {"Dim", dim}, {"PackedWidth", W}});
  const Array w = f32(weights), vp = u32(firstTokens(packed, tokenCount)),
              vn = f32(firstTokens(norms, tokenCount)), cb = f32(codebook);
  const int rows = weights.shape(0);
  Array out = Array::allocate({rows, dim}, Dtype::Float32);
  const float* pw = w.data<float>();
  for (int r = 0; r < rows; ++r) {
    const int kv = (r / chunkLength) / repeatCount;
    float* dst = out.data<float>() + static_cast<std::int64_t>(r) * dim;
    std::fill(dst, dst + dim, 0.0f);
    for (int t = 0; t < tokenCount; ++t) {
      const float wt = pw[static_cast<std::int64_t>(r) * tokenCount + t];
      if (wt < 1e-6f) continue;
      const std::int64_t token = static_cast<std::int64_t>(kv) * tokenCount + t;
      const std::uint32_t* row = vp.data<std::uint32_t>() + token * W;
      const float n = vn.data<float>()[token];
      for (int d = 0; d < dim; ++d)
        dst[d] += wt * n * cb.data<float>()[turboUnpackIndex(row, d, bits)];
    }
  }
  return out;
}

}  // namespace corvane
