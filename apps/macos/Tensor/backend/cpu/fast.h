#pragma once

// Kernels of the fused ops (Tensor/Fast.h). Arguments are checked and laid out by the ops.

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "Tensor/Array.h"

namespace tensor::cpu {

/// x row-contiguous [rows, D] (any floating type); weight and bias null or row-contiguous [D]
/// of out's dtype; out row-contiguous like x.
void rms_norm(const Array& x, const Array* weight, float eps, Array& out);
void layer_norm(const Array& x, const Array* weight, const Array* bias, float eps, Array& out);

/// x and out row-contiguous [B, H, T, D] of one floating type. rates has dims/2 angular rates;
/// offsets has 1 or B entries.
void rope(const Array& x, int dims, bool traditional, const std::vector<float>& rates, float scale,
          const std::vector<int64_t>& offsets, Array& out);

/// The keys a query can see, as an interval per query: query i stands at p = i + Lk - Lq.
struct KeyRange {
  enum class Kind { All, Causal, Band, Chunked };
  Kind kind = Kind::All;
  int64_t left = 0, right = 0;         // Band
  int64_t chunk = 1, left_chunks = 0;  // Chunked
  /// Inclusive [first, last] within [0, Lk); empty when first > last.
  std::pair<int64_t, int64_t> at(int64_t i, int64_t Lq, int64_t Lk) const {
    const int64_t p = i + Lk - Lq;
    int64_t lo = 0, hi = Lk - 1;
    switch (kind) {
      case Kind::All:
        break;
      case Kind::Causal:
        hi = std::min(hi, p);
        break;
      case Kind::Band:
        lo = std::max<int64_t>(0, p - left);
        hi = std::min(hi, p + right);
        break;
      case Kind::Chunked: {
        const int64_t c = p >= 0 ? p / chunk : -((-p + chunk - 1) / chunk);
        lo = std::max<int64_t>(0, (c - left_chunks) * chunk);
        hi = std::min(hi, (c + 1) * chunk - 1);
        break;
      }
    }
    return {lo, hi};
  }
};

struct AttentionArgs {
  float scale;
  KeyRange range;
  // Broadcast views of shape [B, Hq, Lq, Lk] (any strides): a bool mask or a float32 addend.
  const Array* bool_mask = nullptr;
  const Array* add_mask = nullptr;
  const Array* sinks = nullptr;  // float32 [Hq]
  // Distance slopes, float32 [Hq]: slope_h · (j − p) is added in float32 to each score after
  // it is rounded to the compute type (never with array masks, sinks or positions).
  const Array* slopes = nullptr;
  // Relative positions: queries with the position bias [B, Hq, Lq, D] and the projected
  // position rows [1 or B, Hq, P, D], both row-contiguous of out's dtype, P >= Lq + Lk - 1.
  const Array* pos_q = nullptr;
  const Array* pos = nullptr;
  // The earlier many-query path, which holds every score of a head at once; tests compare.
  bool whole_rows = false;
  // The lanes a float32 block of chunks fills (0: one strip of the machine's score product);
  // tests set it to group chunks as a wider machine would.
  int64_t group_lanes = 0;
};

/// q [B, Hq, Lq, D] row-contiguous, k [B, Hkv, Lk, D], v [B, Hkv, Lk, Dv] strided with a
/// dense last axis, non-negative strides and rows at least a row apart; all of out's dtype;
/// out row-contiguous [B, Hq, Lq, Dv]. Many queries go through query blocks and key tiles with
/// a running maximum and sum, so the working memory per thread does not grow with the lengths.
void attention(const Array& q, const Array& k, const Array& v, const AttentionArgs& args,
               Array& out);

}  // namespace tensor::cpu

// Vector row primitives (float32) of the kernels above, picked for the machine at run time.
namespace tensor::cpu::simd {
float dot(const float* a, const float* b, int64_t n);
/// y += alpha · x
void axpy(float alpha, const float* x, float* y, int64_t n);
/// -inf for n == 0.
float max(const float* x, int64_t n);
/// x = exp(x − m) in place; returns Σ x, summed pairwise in blocks.
float exp_sub_sum(float* x, int64_t n, float m);
void scale(float* x, int64_t n, float s);
/// Σ x, summed pairwise in blocks: the rounding error grows with log n.
float sum(const float* x, int64_t n);
double sum(const double* x, int64_t n);
float centered_sumsq(const float* x, int64_t n, float mu);
/// out = ((x − mu) · inv) · w + b with w, b optional (null).
void norm_row(const float* x, float mu, float inv, const float* w, const float* b, float* out,
              int64_t n);
/// norm_row with each step rounded to bfloat16, as the unfused ops round; out holds the bits.
void norm_row_bf16(const float* x, float mu, float inv, const float* w, const float* b,
                   uint16_t* out, int64_t n);
/// y[i] = x[i]·c[i] − x[half+i]·s[i], y[half+i] = x[i]·s[i] + x[half+i]·c[i] for i < half.
void rope_halves(const float* x, const float* c, const float* s, float* y, int64_t half);

/// One query block of float32 attention: scores with the rows in vector lanes ([x][r] buffers,
/// r < row_pitch, a multiple of kRowAlign; lanes past `rows` are ignored), weighted values
/// row-major. Visits keys first..last in tiles of kKeyTile, folding each into the running
/// maximum m and sum l and into out (unnormalised). m and l hold their start (the sink, or
/// −inf and 0). Each vector of lanes only meets the keys its lanes see, so a block whose rows
/// see shifted windows (chunks of a chunked mask, one per vector) costs each row its own window.
struct FlashBlock {
  static constexpr int64_t kRowAlign = 16, kKeyTile = 256;
  int64_t rows, row_pitch, D, Dv;
  int64_t out_pitch;  // Dv rounded up to kRowAlign
  // Lane r holds the query row at q + lane_q[r] (−1: a padding lane, which is ignored) and
  // its normalised output goes to dst + lane_dst[r].
  const int64_t* lane_q;
  const int64_t* lane_dst;
  const float* q;
  float scale;
  float* dst;
  float* qt;  // [D][row_pitch] scratch: the scaled queries, rows in lanes
  const float* k;     // key j at k + j·ldk
  int64_t ldk;
  const float* v;  // value j at v + j·ldv
  int64_t ldv;
  int64_t first, last;                // keys any row sees (inclusive)
  const float* lo;                    // [row_pitch] each lane's first and last key
  const float* hi;
  // With distance slopes: each lane's slope and query position p (null otherwise); a score
  // gains slope · (j − p).
  const float* slope;
  const float* pos;
  float* m;
  float* l;
  float* corr;    // [row_pitch] scratch
  int64_t* spans;  // [4·row_pitch] scratch
  // What the next block reads first (its queries, the keys and values it meets past this
  // block's), fetched into cache a few lines at a time while this block works.
  struct Rows {
    const void* p;
    int64_t rows, pitch, bytes;  // rows of `bytes` bytes, `pitch` bytes apart
  };
  const Rows* fetch;
  int64_t fetch_count;
  float* scores;  // [kKeyTile][row_pitch] scratch
  float* values;  // [kKeyTile][out_pitch] scratch
  float* out;     // [rows][out_pitch]
};
void flash_block(const FlashBlock& block);
/// The query rows (lanes) that one strip of flash_block's score product holds on this machine.
int64_t flash_strip_lanes();
}  // namespace tensor::cpu::simd
