#include "Tensor/backend/cpu/fast.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "Tensor/DtypeDispatch.h"
#include "Tensor/OpsShape.h"
#include "Tensor/backend/cpu/Parallel.h"
#include "Tensor/backend/cpu/gemm.h"
#include "Tensor/backend/cpu/gemms/gemv.h"

namespace tensor::cpu {

namespace {

// The value a T would hold, in its compute type (rounds for the half types).
template <typename T>
inline compute_type_t<T> as_t(compute_type_t<T> v) {
  if constexpr (is_half_v<T>) return static_cast<float>(T(v));
  else return v;
}

// Float32 and half rows share the vector loops: a half row is widened to float32 once, its
// statistics are the float32 ones, and its result is rounded to the output type at each step
// as the unfused ops round.
template <typename T>
constexpr bool vector_norm_v = std::is_same_v<T, float> || is_half_v<T>;

// p as float32: itself, or widened into buf.
template <typename T>
const float* as_f32(const T* p, int64_t n, std::vector<float>& buf) {
  if (!p) return nullptr;
  if constexpr (std::is_same_v<T, float>) {
    return p;
  } else {
    buf.resize(static_cast<size_t>(n));
    widen_to_f32(std::is_same_v<T, float16_t> ? GemvWeight::Float16 : GemvWeight::BFloat16, p,
                 buf.data(), n);
    return buf.data();
  }
}

// dst = ((x − mu) · inv) · w + b in To, w and b optional.
template <typename To>
void store_norm_row(const float* x, float mu, float inv, const float* w, const float* b, To* dst,
                    int64_t n) {
  if constexpr (std::is_same_v<To, float>) {
    simd::norm_row(x, mu, inv, w, b, dst, n);
  } else if constexpr (std::is_same_v<To, bfloat16_t>) {
    simd::norm_row_bf16(x, mu, inv, w, b, reinterpret_cast<uint16_t*>(dst), n);
  } else {
    for (int64_t i = 0; i < n; ++i) {
      To y = static_cast<To>((x[i] - mu) * inv);
      if (w) y = static_cast<To>(static_cast<float>(y) * w[i]);
      if (b) y = static_cast<To>(static_cast<float>(y) + b[i]);
      dst[i] = y;
    }
  }
}

template <typename Tx, typename To>
void rms_norm_typed(const Array& x, const Array* weight, float eps, Array& out) {
  const int64_t D = x.shape(-1), rows = D ? x.size() / D : 0;
  const Tx* xp = x.data<Tx>();
  const To* w = weight ? weight->data<To>() : nullptr;
  To* o = out.data<To>();
  const float inv_n = 1.0f / static_cast<float>(D);
  const int64_t grain = std::max<int64_t>(1, kParallelGrain / std::max<int64_t>(D, 1));
  if constexpr (vector_norm_v<Tx> && vector_norm_v<To>) {
    std::vector<float> wbuf;
    const float* wf = as_f32(w, D, wbuf);
    parallel_for(rows, [&](int64_t r0, int64_t r1) {
      std::vector<float> xbuf;
      for (int64_t r = r0; r < r1; ++r) {
        const float* row = as_f32(xp + r * D, D, xbuf);
        const float n = 1.0f / std::sqrt(simd::centered_sumsq(row, D, 0.0f) * inv_n + eps);
        store_norm_row(row, 0.0f, n, wf, nullptr, o + r * D, D);
      }
    }, grain);
    return;
  }
  parallel_for(rows, [&](int64_t r0, int64_t r1) {
    for (int64_t r = r0; r < r1; ++r) {
      const Tx* row = xp + r * D;
      float ss = 0.0f;
      for (int64_t i = 0; i < D; ++i) {
        const float v = static_cast<float>(row[i]);
        ss += v * v;
      }
      const float n = 1.0f / std::sqrt(ss * inv_n + eps);
      To* dst = o + r * D;
      for (int64_t i = 0; i < D; ++i) {
        const To y = static_cast<To>(static_cast<float>(row[i]) * n);
        dst[i] = w ? static_cast<To>(static_cast<compute_type_t<To>>(y) *
                                     static_cast<compute_type_t<To>>(w[i]))
                   : y;
      }
    }
  }, grain);
}

template <typename Tx, typename To>
void layer_norm_typed(const Array& x, const Array* weight, const Array* bias, float eps,
                      Array& out) {
  const int64_t D = x.shape(-1), rows = D ? x.size() / D : 0;
  const Tx* xp = x.data<Tx>();
  const To* w = weight ? weight->data<To>() : nullptr;
  const To* b = bias ? bias->data<To>() : nullptr;
  To* o = out.data<To>();
  const float inv_n = 1.0f / static_cast<float>(D);
  const int64_t grain = std::max<int64_t>(1, kParallelGrain / std::max<int64_t>(D, 1));
  if constexpr (vector_norm_v<Tx> && vector_norm_v<To>) {
    std::vector<float> wbuf, bbuf;
    const float* wf = as_f32(w, D, wbuf);
    const float* bf = as_f32(b, D, bbuf);
    parallel_for(rows, [&](int64_t r0, int64_t r1) {
      std::vector<float> xbuf;
      for (int64_t r = r0; r < r1; ++r) {
        const float* row = as_f32(xp + r * D, D, xbuf);
        const float mu = simd::sum(row, D) * inv_n;
        const float n = 1.0f / std::sqrt(simd::centered_sumsq(row, D, mu) * inv_n + eps);
        store_norm_row(row, mu, n, wf, bf, o + r * D, D);
      }
    }, grain);
    return;
  }
  parallel_for(rows, [&](int64_t r0, int64_t r1) {
    for (int64_t r = r0; r < r1; ++r) {
      const Tx* row = xp + r * D;
      float s = 0.0f;
      for (int64_t i = 0; i < D; ++i) s += static_cast<float>(row[i]);
      const float mu = s * inv_n;
      float ss = 0.0f;
      for (int64_t i = 0; i < D; ++i) {
        const float c = static_cast<float>(row[i]) - mu;
        ss += c * c;
      }
      const float n = 1.0f / std::sqrt(ss * inv_n + eps);
      To* dst = o + r * D;
      using C = compute_type_t<To>;
      for (int64_t i = 0; i < D; ++i) {
        To y = static_cast<To>((static_cast<float>(row[i]) - mu) * n);
        if (w) y = static_cast<To>(static_cast<C>(y) * static_cast<C>(w[i]));
        if (b) y = static_cast<To>(static_cast<C>(y) + static_cast<C>(b[i]));
        dst[i] = y;
      }
    }
  }, grain);
}

template <typename T>
void rope_typed(const Array& x, int dims, bool traditional, const std::vector<float>& rates,
                float scale, const std::vector<int64_t>& offsets, Array& out) {
  using C = compute_type_t<T>;
  const int B = x.shape(0), H = x.shape(1), L = x.shape(2), D = x.shape(3);
  const int half = dims / 2;
  const T* xp = x.data<T>();
  T* o = out.data<T>();
  // Positions (b, t) over the pool; each computes its angles once for all heads.
  const int64_t work = std::max<int64_t>(1, static_cast<int64_t>(H) * D + 8 * half);
  parallel_for(static_cast<int64_t>(B) * L, [&](int64_t p0, int64_t p1) {
    std::vector<C> cs(static_cast<size_t>(half)), sn(static_cast<size_t>(half));
    for (int64_t pt = p0; pt < p1; ++pt) {
      const int64_t b = pt / L, t = pt % L;
      const int64_t off = offsets.size() == 1 ? offsets[0] : offsets[static_cast<size_t>(b)];
      const float p = static_cast<float>(t + off) * scale;
      for (int i = 0; i < half; ++i) {
        const float theta = p * rates[static_cast<size_t>(i)];
        cs[static_cast<size_t>(i)] = as_t<T>(static_cast<C>(std::cos(theta)));
        sn[static_cast<size_t>(i)] = as_t<T>(static_cast<C>(std::sin(theta)));
      }
      for (int h = 0; h < H; ++h) {
        const int64_t base = ((b * H + h) * L + t) * D;
        const T* src = xp + base;
        T* dst = o + base;
        if constexpr (std::is_same_v<T, float>) {
          if (!traditional) {
            simd::rope_halves(src, cs.data(), sn.data(), dst, half);
            for (int i = dims; i < D; ++i) dst[i] = src[i];
            continue;
          }
        }
        for (int i = 0; i < half; ++i) {
          const int i1 = traditional ? 2 * i : i;
          const int i2 = traditional ? 2 * i + 1 : i + half;
          const C x1 = static_cast<C>(src[i1]), x2 = static_cast<C>(src[i2]);
          const C c = cs[static_cast<size_t>(i)], s = sn[static_cast<size_t>(i)];
          dst[i1] = static_cast<T>(as_t<T>(x1 * c) - as_t<T>(x2 * s));
          dst[i2] = static_cast<T>(as_t<T>(x1 * s) + as_t<T>(x2 * c));
        }
        for (int i = dims; i < D; ++i) dst[i] = src[i];
      }
    }
  }, std::max<int64_t>(1, kParallelGrain / work));
}

// The most negative finite value of T (numpy's finfo(T).min).
template <typename T>
double finfo_min() {
  if constexpr (std::is_same_v<T, float16_t>) return -65504.0;
  else if constexpr (std::is_same_v<T, bfloat16_t>) return static_cast<float>(bfloat16_t::from_bits(0xFF7F));
  else return static_cast<double>(std::numeric_limits<T>::lowest());
}

inline int64_t strided_offset(const Array& a, int64_t b, int64_t h, int64_t i) {
  const auto& s = a.strides();
  return b * s[0] + h * s[1] + i * s[2];
}

// Scores of one row after rounding to T and masking, in place.
template <typename T, typename C>
void mask_scores(C* s, int Lk, int64_t b, int64_t h, int64_t i, int Lq, const AttentionArgs& args,
                 C fill) {
  const bool* bm = args.bool_mask ? args.bool_mask->data<bool>() : nullptr;
  const float* am = args.add_mask ? args.add_mask->data<float>() : nullptr;
  const int64_t bo = bm ? strided_offset(*args.bool_mask, b, h, i) : 0;
  const int64_t bs = bm ? args.bool_mask->strides()[3] : 0;
  const int64_t ao = am ? strided_offset(*args.add_mask, b, h, i) : 0;
  const int64_t as = am ? args.add_mask->strides()[3] : 0;
  const auto [lo, hi] = args.range.at(i, Lq, Lk);
  const float* sl = args.slopes ? args.slopes->data<float>() : nullptr;
  const C slope = sl ? static_cast<C>(sl[h]) : C(0);
  const int64_t p = i + Lk - Lq;
  for (int j = 0; j < Lk; ++j) {
    C x = static_cast<C>(as_t<T>(s[j]));
    if (sl) x += slope * static_cast<C>(j - p);
    if (j < lo || j > hi) x = fill;
    if (bm && !bm[bo + j * bs]) x = fill;
    if (am) x = static_cast<C>(as_t<T>(x + am[ao + j * as]));
    s[j] = x;
  }
}

// Softmax of one row in C with the sink as an extra logit; weights rounded to T.
template <typename T, typename C>
void softmax_row(C* s, int Lk, const float* sinks, int64_t h) {
  const bool sink = sinks != nullptr;
  const C sv = sink ? static_cast<C>(as_t<T>(sinks[h])) : C(0);
  C m = sink ? sv : -std::numeric_limits<C>::infinity();
  C sum;
  if constexpr (std::is_same_v<C, float>) {
    m = std::max(m, simd::max(s, Lk));
    sum = simd::exp_sub_sum(s, Lk, m);
  } else {
    for (int j = 0; j < Lk; ++j) m = std::max(m, s[j]);
    sum = 0;
    for (int j = 0; j < Lk; ++j) {
      s[j] = std::exp(s[j] - m);
      sum += s[j];
    }
  }
  if (sink) sum += std::exp(sv - m);
  const C inv = C(1) / sum;
  if constexpr (std::is_same_v<T, float>) {
    simd::scale(s, Lk, inv);
  } else {
    for (int j = 0; j < Lk; ++j) s[j] = static_cast<C>(as_t<T>(s[j] * inv));
  }
}

// Queries in blocks of positions, each block with every query head of its kv head, so that the
// block's rows share their keys. Chunked masks cut blocks at chunk boundaries, so that the rows
// of a block see the same keys. With rows in vector lanes (`lanes` > 0) chunks are grouped to
// fill about `lanes` lanes, one strip of the score product (simd::flash_strip_lanes()): it
// broadcasts one key element per vector of rows, and a strip of one vector leaves it bound by
// broadcasts, while grouping more would only make the block's keys and scores outgrow the first
// cache levels. When a chunk nearly fills whole vectors it is given them (`chunk_pitch` lanes,
// else 0), so that each vector meets only its chunk's window.

std::vector<std::pair<int64_t, int64_t>> query_blocks(const KeyRange& r, int64_t Lq, int64_t Lk,
                                                      int rep, int64_t lanes, int64_t& chunk_pitch) {
  chunk_pitch = 0;
  int64_t bq = std::max<int64_t>(8, 64 / std::max(rep, 1));
  if (r.kind == KeyRange::Kind::Band) {
    bq = std::clamp<int64_t>((r.left + r.right + 1) / 4, 8, bq);
  }
  std::vector<std::pair<int64_t, int64_t>> blocks;
  if (r.kind == KeyRange::Kind::Chunked && r.chunk <= 4 * bq) {
    // One chunk per block when chunks are a few rows or more (every row then sees the same
    // keys); tiny chunks are grouped.
    int64_t per = r.chunk >= 8 ? r.chunk : std::max<int64_t>(1, bq / r.chunk) * r.chunk;
    if (lanes) {
      constexpr int64_t A = simd::FlashBlock::kRowAlign;
      const int64_t pitch = (per + A - 1) / A * A;
      if (per == r.chunk && 4 * (pitch - per) <= per) chunk_pitch = pitch;
      per *= std::max<int64_t>(1, lanes / ((chunk_pitch ? pitch : per) * std::max(rep, 1)));
    }
    // Position p = i + off; blocks start where p is a multiple of `per`.
    const int64_t off = Lk - Lq;
    int64_t i0 = 0;
    while (i0 < Lq) {
      const int64_t p = i0 + off;
      const int64_t next = p >= 0 ? (p / per + 1) * per : -((-p) / per) * per;
      const int64_t i1 = std::min(Lq, std::max(i0 + 1, next - off));
      blocks.emplace_back(i0, i1);
      i0 = i1;
    }
    return blocks;
  }
  for (int64_t i0 = 0; i0 < Lq; i0 += bq) blocks.emplace_back(i0, std::min(Lq, i0 + bq));
  return blocks;
}

constexpr int64_t kKeyTile = 256;

// Online softmax over key tiles: per row a running maximum m and sum l, the output rescaled by
// exp(m_old − m_new) whenever the maximum grows. Tiles a range mask rules out for the whole
// block are never touched; a position term (relative attention) adds q_v·pos[r]ᵀ for the rows
// r = Lq − 1 − i + j a tile can reach.
template <typename T>
void attention_blocked(const Array& q, const Array& k, const Array& v, const AttentionArgs& args,
                       Array& out) {
  using C = std::conditional_t<std::is_same_v<T, double>, double, float>;
  constexpr bool kConvert = !std::is_same_v<T, C>;
  const int64_t B = q.shape(0), Hq = q.shape(1), Lq = q.shape(2), D = q.shape(3);
  const int64_t Hkv = k.shape(1), Lk = k.shape(2), Dv = v.shape(3);
  const int rep = static_cast<int>(Hq / Hkv);
  const C fill = static_cast<C>(finfo_min<T>());
  const C scale = static_cast<C>(as_t<T>(static_cast<compute_type_t<T>>(args.scale)));
  const C neg_inf = -std::numeric_limits<C>::infinity();
  const KeyRange& range = args.range;
  const bool ranged = range.kind != KeyRange::Kind::All;
  const T* qp = q.data<T>();
  const T* kp = k.data<T>();
  const T* vp = v.data<T>();
  T* op = out.data<T>();
  const float* sinks = args.sinks ? args.sinks->data<float>() : nullptr;
  const T* pq = args.pos_q ? args.pos_q->data<T>() : nullptr;
  const T* pp = args.pos ? args.pos->data<T>() : nullptr;
  const int64_t P = args.pos ? args.pos->shape(2) : 0;
  const int64_t Bp = args.pos ? args.pos->shape(0) : 0;
  const Strides& ks = k.strides();
  const Strides& vs = v.strides();
  const bool* bm = args.bool_mask ? args.bool_mask->data<bool>() : nullptr;
  const float* am = args.add_mask ? args.add_mask->data<float>() : nullptr;
  const float* slopes = args.slopes ? args.slopes->data<float>() : nullptr;

  const bool lanes = std::is_same_v<T, float> && !bm && !am && !pq && Lk < (int64_t{1} << 24);
  int64_t chunk_pitch = 0;
  const int64_t group = !lanes ? 0 : args.group_lanes > 0 ? args.group_lanes : simd::flash_strip_lanes();
  const auto blocks = query_blocks(range, Lq, Lk, rep, group, chunk_pitch);
  int64_t max_n = 1;
  for (const auto& [i0, i1] : blocks) max_n = std::max(max_n, i1 - i0);
  const int64_t max_rows = rep * max_n, np_max = max_n + kKeyTile - 1;
  // Chunks on whole vectors: n rows span at most (n - 2) / chunk + 2 chunks.
  const int64_t max_lanes =
      chunk_pitch ? rep * std::min(max_n, max_n / range.chunk + 2) * chunk_pitch : max_rows;
  const int64_t nblocks = static_cast<int64_t>(blocks.size());

  // Blocks cost about alike, so fixed chunks would leave a thread waiting out the other's last.
  parallel_runs(B * Hkv * nblocks, 1, [&](int64_t t0, int64_t t1) {
    std::vector<C> Qs(static_cast<size_t>(max_rows * D)), S(static_cast<size_t>(max_rows * kKeyTile)),
        O(static_cast<size_t>(max_rows * Dv)), m(static_cast<size_t>(max_rows)),
        l(static_cast<size_t>(max_rows)),
        Qv(pq ? static_cast<size_t>(max_rows * D) : 0),
        QP(pq ? static_cast<size_t>(max_n * np_max) : 0),
        Pc(pq && kConvert ? static_cast<size_t>(np_max * D) : 0),
        Kc(kConvert ? static_cast<size_t>(kKeyTile * D) : 0),
        Vc(kConvert ? static_cast<size_t>(kKeyTile * Dv) : 0);
    std::vector<int64_t> lo(static_cast<size_t>(max_n)), hi(static_cast<size_t>(max_n));
    // float32 without array masks or positions: the block's rows go into vector lanes.
    using Flash = simd::FlashBlock;
    const int64_t rp = (max_lanes + Flash::kRowAlign - 1) / Flash::kRowAlign * Flash::kRowAlign;
    const int64_t opitch = (Dv + Flash::kRowAlign - 1) / Flash::kRowAlign * Flash::kRowAlign;
    std::vector<float> lane_buf(lanes ? static_cast<size_t>(rp * (D + Flash::kKeyTile + 7) +
                                                            opitch * (rp + Flash::kKeyTile))
                                      : 0);
    std::vector<int64_t> lane_q(lanes ? static_cast<size_t>(rp) : 0), lane_dst(lane_q.size()),
        spans(4 * lane_q.size());
    std::vector<Flash::Rows> fetch;
    auto lanes_block = [&](int64_t b, int64_t kh, int64_t i0, int64_t n, int64_t first,
                           int64_t last) {
      if constexpr (std::is_same_v<T, float>) {
        // Lane of row ii of head hh: heads one after another, and with chunk_pitch each chunk
        // of the block (the first from i0) on its own lanes.
        const int64_t p0 = i0 + Lk - Lq;
        auto chunk_of = [&](int64_t p) {
          const int64_t c = range.chunk;
          return p >= 0 ? p / c : -((-p + c - 1) / c);
        };
        const int64_t segs = chunk_pitch ? chunk_of(p0 + n - 1) - chunk_of(p0) + 1 : 1;
        const int64_t per_head = chunk_pitch ? segs * chunk_pitch : n;
        const int64_t used = rep * per_head;
        // The block's own pitch: the scratch of a block that uses fewer lanes than the largest
        // then stays smaller (its scores in the first-level cache).
        const int64_t bp = (used + Flash::kRowAlign - 1) / Flash::kRowAlign * Flash::kRowAlign;
        float* qt = lane_buf.data();
        float* st = qt + bp * D;
        float* mv = st + bp * Flash::kKeyTile;
        float* lv = mv + bp;
        float* cv = lv + bp;
        float* lov = cv + bp;
        float* hiv = lov + bp;
        float* slv = hiv + bp;
        float* psv = slv + bp;
        float* ot = psv + bp;
        float* vpad = ot + bp * opitch;
        std::fill(lane_q.begin(), lane_q.begin() + used, int64_t{-1});
        for (int64_t hh = 0; hh < rep; ++hh) {
          const int64_t h = kh * rep + hh;
          for (int64_t ii = 0; ii < n; ++ii) {
            int64_t lane = hh * per_head + ii;
            if (chunk_pitch) {
              const int64_t p = p0 + ii, s = chunk_of(p) - chunk_of(p0);
              lane = hh * per_head + s * chunk_pitch + (s == 0 ? ii : p - chunk_of(p) * range.chunk);
            }
            lane_q[static_cast<size_t>(lane)] = ((b * Hq + h) * Lq + i0 + ii) * D;
            lane_dst[static_cast<size_t>(lane)] = ((b * Hq + h) * Lq + i0 + ii) * Dv;
            lov[lane] = static_cast<float>(lo[static_cast<size_t>(ii)]);
            hiv[lane] = static_cast<float>(hi[static_cast<size_t>(ii)]);
            slv[lane] = slopes ? slopes[h] : 0.0f;
            psv[lane] = static_cast<float>(i0 + ii + Lk - Lq);
            mv[lane] = sinks ? sinks[h] : -std::numeric_limits<float>::infinity();
            lv[lane] = sinks ? 1.0f : 0.0f;
          }
        }
        for (int64_t r = 0; r < bp; ++r) {
          if (r < used && lane_q[static_cast<size_t>(r)] >= 0) continue;
          lov[r] = static_cast<float>(first);
          hiv[r] = static_cast<float>(last);
          slv[r] = 0.0f;
          psv[r] = 0.0f;
          mv[r] = -std::numeric_limits<float>::infinity();
          lv[r] = 1.0f;
        }
        float* const sl = slopes ? slv : nullptr;
        float* const ps = slopes ? psv : nullptr;
        Flash f{used, bp, D, Dv, opitch, lane_q.data(), lane_dst.data(), qp,
                static_cast<float>(scale), op, qt, kp + b * ks[0] + kh * ks[1], ks[2],
                vp + b * vs[0] + kh * vs[1], vs[2], first, last, lov, hiv, sl, ps, mv, lv, cv,
                spans.data(), fetch.data(), static_cast<int64_t>(fetch.size()), st, vpad, ot};
        simd::flash_block(f);
      }
    };
    // What block t reads first: its queries, and the keys and values past the previous
    // block's (a sliding window reads most of them from memory). Only for windows of one
    // tile: a block that meets more keys works long enough for the hardware to keep up, and
    // the fetched lines would only push its own tiles out of cache.
    auto next_reads = [&](int64_t t, int64_t b_prev, int64_t kh_prev, int64_t seen_last) {
      const int64_t b = t / (Hkv * nblocks), kh = (t / nblocks) % Hkv;
      const auto [i0, i1] = blocks[static_cast<size_t>(t % nblocks)];
      const int64_t first = range.at(i0, Lq, Lk).first, last = range.at(i1 - 1, Lq, Lk).second;
      if (last - first >= kKeyTile) return;
      for (int64_t hh = 0; hh < rep; ++hh) {
        fetch.push_back({qp + ((b * Hq + kh * rep + hh) * Lq + i0) * D, 1, 0,
                         static_cast<int64_t>((i1 - i0) * D * sizeof(T))});
      }
      const int64_t j0 = b == b_prev && kh == kh_prev ? std::max(first, seen_last + 1) : first;
      const int64_t nj = std::min(last, j0 + kKeyTile - 1) - j0 + 1;
      if (nj > 0) {
        fetch.push_back({kp + b * ks[0] + kh * ks[1] + j0 * ks[2], nj, static_cast<int64_t>(ks[2] * sizeof(T)),
                         static_cast<int64_t>(D * sizeof(T))});
        fetch.push_back({vp + b * vs[0] + kh * vs[1] + j0 * vs[2], nj, static_cast<int64_t>(vs[2] * sizeof(T)),
                         static_cast<int64_t>(Dv * sizeof(T))});
      }
    };
    for (int64_t t = t0; t < t1; ++t) {
      const int64_t b = t / (Hkv * nblocks), kh = (t / nblocks) % Hkv;
      const auto [i0, i1] = blocks[static_cast<size_t>(t % nblocks)];
      const int64_t n = i1 - i0, rows = rep * n;
      int64_t jlo = Lk, jhi = -1;
      bool any_empty = false;
      for (int64_t ii = 0; ii < n; ++ii) {
        auto [a, z] = range.at(i0 + ii, Lq, Lk);
        lo[static_cast<size_t>(ii)] = a;
        hi[static_cast<size_t>(ii)] = z;
        if (a > z) {
          any_empty = true;
          continue;
        }
        jlo = std::min(jlo, a);
        jhi = std::max(jhi, z);
      }
      if constexpr (std::is_same_v<T, float>) {
        if (lanes && !any_empty) {
          fetch.clear();
          if (t + 1 < t1) next_reads(t + 1, b, kh, jhi);
          lanes_block(b, kh, i0, n, jlo, jhi);
          continue;
        }
      }
      for (int hh = 0; hh < rep; ++hh) {
        const int64_t h = kh * rep + hh;
        const T* src = qp + ((b * Hq + h) * Lq + i0) * D;
        C* dst = Qs.data() + hh * n * D;
        for (int64_t x = 0; x < n * D; ++x) dst[x] = static_cast<C>(as_t<T>(scale * static_cast<C>(src[x])));
        if (pq) {
          const T* vsrc = pq + ((b * Hq + h) * Lq + i0) * D;
          C* vdst = Qv.data() + hh * n * D;
          for (int64_t x = 0; x < n * D; ++x) vdst[x] = static_cast<C>(vsrc[x]);
        }
      }
      for (int64_t r = 0; r < rows; ++r) {
        const int64_t h = kh * rep + r / n;
        const bool sink = sinks != nullptr;
        m[static_cast<size_t>(r)] = sink ? static_cast<C>(as_t<T>(sinks[h])) : neg_inf;
        l[static_cast<size_t>(r)] = sink ? C(1) : C(0);
      }
      std::fill(O.begin(), O.begin() + rows * Dv, C(0));
      const T* kb = kp + b * ks[0] + kh * ks[1];
      const T* vb = vp + b * vs[0] + kh * vs[1];
      for (int64_t j0 = jlo; j0 <= jhi; j0 += kKeyTile) {
        const int64_t nk = std::min(kKeyTile, jhi + 1 - j0);
        const C* kt;
        const C* vt;
        int64_t ldk = ks[2], ldv = vs[2];
        if constexpr (kConvert) {
          for (int64_t j = 0; j < nk; ++j) {
            for (int64_t d = 0; d < D; ++d) Kc[static_cast<size_t>(j * D + d)] = static_cast<C>(kb[(j0 + j) * ks[2] + d]);
            for (int64_t d = 0; d < Dv; ++d) Vc[static_cast<size_t>(j * Dv + d)] = static_cast<C>(vb[(j0 + j) * vs[2] + d]);
          }
          kt = Kc.data();
          vt = Vc.data();
          ldk = D;
          ldv = Dv;
        } else {
          kt = kb + j0 * ks[2];
          vt = vb + j0 * vs[2];
          if (nk <= 1) ldk = D, ldv = Dv;
        }
        matmul<C>(Qs.data(), kt, S.data(), rows, nk, D, false, D, true, ldk, kKeyTile, 1.0f, 0.0f);
        if (pq) {
          // Rows rbase .. rbase + n + nk − 2 of pos hold every distance of the tile.
          const int64_t rbase = Lq - i1 + j0, np = n + nk - 1;
          for (int hh = 0; hh < rep; ++hh) {
            const int64_t h = kh * rep + hh;
            const T* prow = pp + (((Bp == 1 ? 0 : b) * Hq + h) * P + rbase) * D;
            const C* pc;
            if constexpr (kConvert) {
              for (int64_t x = 0; x < np * D; ++x) Pc[static_cast<size_t>(x)] = static_cast<C>(prow[x]);
              pc = Pc.data();
            } else {
              pc = prow;
            }
            matmul<C>(Qv.data() + hh * n * D, pc, QP.data(), n, np, D, false, D, true, D, np, 1.0f,
                      0.0f);
            for (int64_t ii = 0; ii < n; ++ii) {
              C* s = S.data() + (hh * n + ii) * kKeyTile;
              const C* bd = QP.data() + ii * np + (n - 1 - ii);
              for (int64_t jj = 0; jj < nk; ++jj) {
                const C pos_term = static_cast<C>(as_t<T>(static_cast<C>(as_t<T>(bd[jj])) * scale));
                s[jj] = static_cast<C>(as_t<T>(static_cast<C>(as_t<T>(s[jj])) + pos_term));
              }
            }
          }
        }
        for (int64_t r = 0; r < rows; ++r) {
          const int64_t ii = r % n, h = kh * rep + r / n, i = i0 + ii;
          C* s = S.data() + r * kKeyTile;
          const int64_t a = lo[static_cast<size_t>(ii)], z = hi[static_cast<size_t>(ii)];
          const int64_t bo = bm ? strided_offset(*args.bool_mask, b, h, i) : 0;
          const int64_t bs = bm ? args.bool_mask->strides()[3] : 0;
          const int64_t ao = am ? strided_offset(*args.add_mask, b, h, i) : 0;
          const int64_t as = am ? args.add_mask->strides()[3] : 0;
          C mx = neg_inf;
          for (int64_t jj = 0; jj < nk; ++jj) {
            const int64_t j = j0 + jj;
            C x = pq ? s[jj] : static_cast<C>(as_t<T>(s[jj]));
            if (slopes) x += static_cast<C>(slopes[h]) * static_cast<C>(j - (i + Lk - Lq));
            if (ranged && (j < a || j > z)) x = neg_inf;
            if (bm && !bm[bo + j * bs]) x = fill;
            if (am) x = static_cast<C>(as_t<T>(x + am[ao + j * as]));
            s[jj] = x;
            mx = std::max(mx, x);
          }
          C& mr = m[static_cast<size_t>(r)];
          const C m_new = std::max(mr, mx);
          if (m_new == neg_inf) {
            std::fill(s, s + nk, C(0));
            continue;
          }
          const C corr = std::exp(mr - m_new);
          C sum = 0;
          if constexpr (std::is_same_v<C, float>) {
            sum = simd::exp_sub_sum(s, nk, m_new);
          } else {
            for (int64_t jj = 0; jj < nk; ++jj) {
              s[jj] = std::exp(s[jj] - m_new);
              sum += s[jj];
            }
          }
          l[static_cast<size_t>(r)] = l[static_cast<size_t>(r)] * corr + sum;
          mr = m_new;
          if (corr != C(1)) {
            C* o = O.data() + r * Dv;
            if constexpr (std::is_same_v<C, float>) {
              simd::scale(o, Dv, corr);
            } else {
              for (int64_t d = 0; d < Dv; ++d) o[d] *= corr;
            }
          }
        }
        matmul<C>(S.data(), vt, O.data(), rows, Dv, nk, false, kKeyTile, false, ldv, Dv, 1.0f, 1.0f);
      }
      // A query that sees no key at all: every score is the fill value, as in the unfused form,
      // so it weighs every key alike (and the sink, when there is one).
      std::vector<C> mean_v;
      if (any_empty && Lk > 0) {
        mean_v.assign(static_cast<size_t>(Dv), C(0));
        for (int64_t j = 0; j < Lk; ++j) {
          for (int64_t d = 0; d < Dv; ++d) mean_v[static_cast<size_t>(d)] += static_cast<C>(vb[j * vs[2] + d]);
        }
        for (auto& x : mean_v) x /= static_cast<C>(Lk);
      }
      for (int64_t r = 0; r < rows; ++r) {
        const int64_t ii = r % n, h = kh * rep + r / n, i = i0 + ii;
        T* dst = op + ((b * Hq + h) * Lq + i) * Dv;
        const C* o = O.data() + r * Dv;
        if (lo[static_cast<size_t>(ii)] > hi[static_cast<size_t>(ii)]) {
          C w = Lk > 0 ? C(1) : C(0);
          if (sinks && Lk > 0) {
            const C sv = static_cast<C>(as_t<T>(sinks[h]));
            const C mm = std::max(fill, sv);
            const C wk = static_cast<C>(Lk) * std::exp(fill - mm);
            w = wk / (wk + std::exp(sv - mm));
          }
          for (int64_t d = 0; d < Dv; ++d) dst[d] = static_cast<T>(Lk > 0 ? mean_v[static_cast<size_t>(d)] * w : C(0));
          continue;
        }
        const C inv = C(1) / l[static_cast<size_t>(r)];
        for (int64_t d = 0; d < Dv; ++d) dst[d] = static_cast<T>(o[d] * inv);
      }
    }
  });
}

// k [B, Hkv, Lk, D] and v [B, Hkv, Lk, Dv] may be strided views (a cache buffer's prefix); their
// last axis is dense and, for the product path, rows are at least a row apart.
template <typename T>
void attention_typed(const Array& q, const Array& k, const Array& v, const AttentionArgs& args,
                     Array& out) {
  // Scores and weights are formed in C (float32, or float64 for float64 inputs) and rounded to T
  // where the unfused form holds them in T.
  using C = std::conditional_t<std::is_same_v<T, double>, double, float>;
  const int B = q.shape(0), Hq = q.shape(1), Lq = q.shape(2), D = q.shape(3);
  const int Hkv = k.shape(1), Lk = k.shape(2), Dv = v.shape(3);
  const int rep = Hq / Hkv;
  const C fill = static_cast<C>(finfo_min<T>());
  const C scale = static_cast<C>(as_t<T>(static_cast<compute_type_t<T>>(args.scale)));
  const int64_t rows = static_cast<int64_t>(rep) * Lq;
  const T* qp = q.data<T>();
  const T* kp = k.data<T>();
  const T* vp = v.data<T>();
  T* op = out.data<T>();
  const float* sinks = args.sinks ? args.sinks->data<float>() : nullptr;
  const Strides& ks = k.strides();
  const Strides& vs = v.strides();
  constexpr bool kConvert = !std::is_same_v<T, C>;

  if constexpr (std::is_same_v<C, float>) {
    if (Lq <= 4 && !args.pos) {
      // Few queries (decoding): one query row at a time against the keys in place, heads over the
      // pool. Work per task is a row of scores and one weighted sum of the values.
      const int64_t tasks = static_cast<int64_t>(B) * Hq * Lq;
      const int64_t work = std::max<int64_t>(1, static_cast<int64_t>(Lk) * (D + Dv));
      parallel_for(tasks, [&](int64_t t0, int64_t t1) {
        std::vector<float> s(static_cast<size_t>(Lk)), qf(static_cast<size_t>(D)),
            o(static_cast<size_t>(Dv)), row(kConvert ? static_cast<size_t>(std::max(D, Dv)) : 0);
        for (int64_t t = t0; t < t1; ++t) {
          const int64_t b = t / (static_cast<int64_t>(Hq) * Lq), h = (t / Lq) % Hq, i = t % Lq;
          const int64_t kh = h / rep;
          const T* qr = qp + t * D;
          for (int d = 0; d < D; ++d) qf[static_cast<size_t>(d)] = static_cast<float>(as_t<T>(scale * static_cast<float>(qr[d])));
          const T* kb = kp + b * ks[0] + kh * ks[1];
          const T* vb = vp + b * vs[0] + kh * vs[1];
          for (int j = 0; j < Lk; ++j) {
            const T* kr = kb + j * ks[2];
            if constexpr (kConvert) {
              for (int d = 0; d < D; ++d) row[static_cast<size_t>(d)] = static_cast<float>(kr[d]);
              s[static_cast<size_t>(j)] = simd::dot(qf.data(), row.data(), D);
            } else {
              s[static_cast<size_t>(j)] = simd::dot(qf.data(), kr, D);
            }
          }
          mask_scores<T, float>(s.data(), Lk, b, h, i, Lq, args, fill);
          softmax_row<T, float>(s.data(), Lk, sinks, h);
          std::fill(o.begin(), o.end(), 0.0f);
          for (int j = 0; j < Lk; ++j) {
            const T* vr = vb + j * vs[2];
            if constexpr (kConvert) {
              for (int d = 0; d < Dv; ++d) row[static_cast<size_t>(d)] = static_cast<float>(vr[d]);
              simd::axpy(s[static_cast<size_t>(j)], row.data(), o.data(), Dv);
            } else {
              simd::axpy(s[static_cast<size_t>(j)], vr, o.data(), Dv);
            }
          }
          T* orow = op + t * Dv;
          for (int d = 0; d < Dv; ++d) orow[d] = static_cast<T>(o[static_cast<size_t>(d)]);
        }
      }, std::max<int64_t>(1, (int64_t{1} << 15) / work));
      return;
    }
  }

  if (!args.whole_rows || args.pos) {
    attention_blocked<T>(q, k, v, args, out);
    return;
  }
  // Many queries: two products per kv head, the heads over the pool (each product then runs on
  // its thread alone).
  const int64_t groups = static_cast<int64_t>(B) * Hkv;
  const int64_t work = std::max<int64_t>(1, rows * Lk * (D + Dv));
  parallel_for(groups, [&](int64_t g0, int64_t g1) {
    std::vector<C> qs(static_cast<size_t>(rows * D)), kbuf(kConvert ? static_cast<size_t>(Lk) * D : 0),
        vbuf(kConvert ? static_cast<size_t>(Lk) * Dv : 0), S(static_cast<size_t>(rows * Lk)),
        O(static_cast<size_t>(rows * Dv));
    for (int64_t g = g0; g < g1; ++g) {
      const int64_t b = g / Hkv, kh = g % Hkv;
      const T* qb = qp + (b * Hq + kh * rep) * static_cast<int64_t>(Lq) * D;
      for (int64_t i = 0; i < rows * D; ++i) {
        qs[static_cast<size_t>(i)] = static_cast<C>(as_t<T>(scale * static_cast<C>(qb[i])));
      }
      // Keys and values are read in place when they already have the compute type.
      const T* kb = kp + b * ks[0] + kh * ks[1];
      const T* vb = vp + b * vs[0] + kh * vs[1];
      const C* kc;
      const C* vc;
      int64_t ldk = ks[2], ldv = vs[2];
      if constexpr (!kConvert) {
        kc = kb;
        vc = vb;
        if (Lk <= 1) ldk = D, ldv = Dv;
      } else {
        for (int64_t j = 0; j < Lk; ++j) {
          for (int d = 0; d < D; ++d) kbuf[static_cast<size_t>(j * D + d)] = static_cast<C>(kb[j * ks[2] + d]);
          for (int d = 0; d < Dv; ++d) vbuf[static_cast<size_t>(j * Dv + d)] = static_cast<C>(vb[j * vs[2] + d]);
        }
        kc = kbuf.data();
        vc = vbuf.data();
        ldk = D;
        ldv = Dv;
      }
      matmul<C>(qs.data(), kc, S.data(), rows, Lk, D, false, D, true, ldk, Lk, 1.0f, 0.0f);
      for (int64_t r = 0; r < rows; ++r) {
        const int64_t h = kh * rep + r / Lq, i = r % Lq;
        C* s = S.data() + r * Lk;
        mask_scores<T, C>(s, Lk, b, h, i, Lq, args, fill);
        softmax_row<T, C>(s, Lk, sinks, h);
      }
      matmul<C>(S.data(), vc, O.data(), rows, Dv, Lk, false, Lk, false, ldv, Dv, 1.0f, 0.0f);
      T* ob = op + (b * Hq + kh * rep) * static_cast<int64_t>(Lq) * Dv;
      for (int64_t i = 0; i < rows * Dv; ++i) ob[i] = static_cast<T>(O[static_cast<size_t>(i)]);
    }
  }, std::max<int64_t>(1, (int64_t{1} << 16) / work));
}

}  // namespace

void rms_norm(const Array& x, const Array* weight, float eps, Array& out) {
  dispatch_float_types(x.dtype(), "rms_norm", [&](auto tx) {
    dispatch_float_types(out.dtype(), "rms_norm", [&](auto to) {
      rms_norm_typed<typename decltype(tx)::type, typename decltype(to)::type>(x, weight, eps, out);
    });
  });
}

void layer_norm(const Array& x, const Array* weight, const Array* bias, float eps, Array& out) {
  dispatch_float_types(x.dtype(), "layer_norm", [&](auto tx) {
    dispatch_float_types(out.dtype(), "layer_norm", [&](auto to) {
      layer_norm_typed<typename decltype(tx)::type, typename decltype(to)::type>(x, weight, bias,
                                                                                 eps, out);
    });
  });
}

void rope(const Array& x, int dims, bool traditional, const std::vector<float>& rates, float scale,
          const std::vector<int64_t>& offsets, Array& out) {
  dispatch_float_types(x.dtype(), "rope", [&](auto tag) {
    rope_typed<typename decltype(tag)::type>(x, dims, traditional, rates, scale, offsets, out);
  });
}

void attention(const Array& q, const Array& k, const Array& v, const AttentionArgs& args,
               Array& out) {
  dispatch_float_types(out.dtype(), "scaled_dot_product_attention", [&](auto tag) {
    attention_typed<typename decltype(tag)::type>(q, k, v, args, out);
  });
}

}  // namespace tensor::cpu
