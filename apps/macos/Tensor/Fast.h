#pragma once

// Fused transformer ops. Each is one pass over its data on the CPU and has an unfused form in
// fast::unfused, built from ordinary ops, that defines the numbers: the fused kernels round
// wherever the unfused form does (low-precision inputs are normalised in float32, attention
// scores are rounded to the compute type before the float32 softmax).

#include <cstdint>
#include <optional>
#include <utility>

#include "Tensor/Array.h"

namespace tensor::fast {

/// y = T(f32(x) · rsqrt(mean(f32(x)²) + eps)) · weight over the last axis. T is
/// result_type(x, weight) (x's dtype without a weight) and must be floating; weight is 1-D of
/// size x.shape(-1).
Array rms_norm(const Array& x, const std::optional<Array>& weight, float eps);

/// y = T((x − μ) · rsqrt(var + eps)) · weight + bias over the last axis, statistics in float32
/// (biased variance). T is the result type of x and the given weight and bias.
Array layer_norm(const Array& x, const std::optional<Array>& weight,
                 const std::optional<Array>& bias, float eps);

/// Rotary position embedding of the first `dims` features of x (floating, ndim >= 3). Positions
/// run along axis -2 and the batch along axis 0: row b, step t sits at (t + offset_b) · scale.
/// Pair i turns at rate base^(-2i/dims), or 1/freqs_i when `freqs` (periods, dims/2 values) is
/// given; exactly one of base and freqs must be present. Traditional rotates adjacent pairs
/// (x_2i, x_2i+1); otherwise the halves (x_i, x_i+dims/2). Features past dims pass through.
Array rope(const Array& x, int dims, bool traditional, std::optional<float> base, float scale,
           int offset, const std::optional<Array>& freqs = std::nullopt);
/// The same with an integer offset array of size 1 or B (one offset per batch row).
Array rope(const Array& x, int dims, bool traditional, std::optional<float> base, float scale,
           const Array& offset, const std::optional<Array>& freqs = std::nullopt);

/// Which keys each query may see. The kinds other than Array are never materialised: the
/// kernels skip the keys they rule out. Query i stands at position p = i + (Lk - Lq), so that
/// the last query is aligned with the last key (queries after a cache).
struct AttentionMask {
  enum class Kind { None, Causal, Array, Band, ChunkedLimited };
  Kind kind = Kind::None;
  std::optional<tensor::Array> array;  // for Kind::Array
  int left = 0, right = 0;             // Band: keys p - left .. p + right
  int chunk = 1, left_chunks = 0;      // ChunkedLimited

  AttentionMask() = default;
  /// A boolean mask (true = attend) or an additive one; broadcast to [B, Hq, Lq, Lk].
  AttentionMask(tensor::Array mask) : kind(Kind::Array), array(std::move(mask)) {}
  /// Key j is visible to query i iff j <= p: the last query sees every key.
  static AttentionMask causal() {
    AttentionMask m;
    m.kind = Kind::Causal;
    return m;
  }
  /// Keys p - left .. p + right (both non-negative): a sliding window is band(window - 1, 0).
  static AttentionMask band(int left, int right);
  /// Frames in chunks of max(right + 1, 1); a query sees its own chunk and the left / chunk
  /// chunks before it (every earlier chunk when left < 0): key j is visible iff
  /// 0 <= c(p) - c(j) <= left_chunks with c(x) = x / chunk.
  static AttentionMask chunked_limited(int left, int right);

  /// The keys query i can see for this range kind (not Array) as an inclusive interval within
  /// [0, Lk), empty when first > last. None sees every key.
  std::pair<int64_t, int64_t> visible_keys(int64_t i, int64_t Lq, int64_t Lk) const;
};

/// softmax(scale · q · kᵀ + mask) · v per head. q [B, Hq, Lq, D], k [B, Hkv, Lk, D],
/// v [B, Hkv, Lk, Dv]; query head h reads kv head h / (Hq / Hkv). Masked-out scores become the
/// most negative finite value of the type (so a fully masked row is uniform). `sinks` [Hq] adds
/// one extra logit per head to every row's softmax. Result [B, Hq, Lq, Dv].
Array scaled_dot_product_attention(const Array& q, const Array& k, const Array& v, float scale,
                                   const AttentionMask& mask = {},
                                   const std::optional<Array>& sinks = std::nullopt);

/// Attention with a distance slope per head (ALiBi): softmax(scale · q·kᵀ + slopes[h]·(j − p))
/// · v over the keys `mask` leaves, query i standing at p = i + (Lk − Lq) (so j − i for
/// Lq = Lk). The scores are rounded to the compute type and the slope term is added in
/// float32 (float64 for float64 inputs), where the softmax runs too; the [Hq, Lq, Lk] bias is
/// never formed. Over AttentionMask::band(w, 0) each query sees itself and the w keys before
/// it. slopes: floating, [Hq]. Any mask kind but an array (fold the bias into an array mask
/// instead); a query that sees no key weighs every key alike. Shapes as above.
Array slope_attention(const Array& q, const Array& k, const Array& v, float scale,
                      const Array& slopes, const AttentionMask& mask = {});

/// Transformer-XL relative-position attention in one pass, its memory linear in the lengths:
/// softmax(scale · q_u·kᵀ + scale · q_v·pos[r]ᵀ + mask) · v with r = Lq - 1 - i + j, the
/// relative shift of the score against every position row. q_u and q_v [B, H, Lq, D] are the
/// queries with the content and position biases added, k [B, Hkv, Lk, D], v [B, Hkv, Lk, Dv],
/// pos [1 or B, H, P, D] with P >= Lq + Lk - 1 (a table of distances Lk - 1 down to -(Lk - 1)
/// for Lq = Lk). An Array mask is additive or boolean as above; bands and chunks are skipped.
Array relative_position_attention(const Array& q_u, const Array& q_v, const Array& k,
                                  const Array& v, const Array& pos, float scale,
                                  const AttentionMask& mask = {});

/// The definitions of the fused ops above, composed of ordinary ops (for tests and as the
/// fallback of a future accelerated path).
namespace unfused {
Array rms_norm(const Array& x, const std::optional<Array>& weight, float eps);
Array layer_norm(const Array& x, const std::optional<Array>& weight,
                 const std::optional<Array>& bias, float eps);
Array rope(const Array& x, int dims, bool traditional, std::optional<float> base, float scale,
           const Array& offset, const std::optional<Array>& freqs = std::nullopt);
Array scaled_dot_product_attention(const Array& q, const Array& k, const Array& v, float scale,
                                   const AttentionMask& mask = {},
                                   const std::optional<Array>& sinks = std::nullopt);
/// S = scale·q·kᵀ in the compute type T, then S + slopes[h]·(j − p) in float32 (float64 for
/// float64), keys outside the mask set to that type's lowest value, softmax, weights cast to T,
/// times v.
Array slope_attention(const Array& q, const Array& k, const Array& v, float scale,
                      const Array& slopes, const AttentionMask& mask = {});
/// bd = shift(q_v · posᵀ)[..., :Lk] · scale (+ an additive mask), then the attention of q_u
/// with bd as its additive mask; range kinds and boolean masks then mask the sum.
Array relative_position_attention(const Array& q_u, const Array& q_v, const Array& k,
                                  const Array& v, const Array& pos, float scale,
                                  const AttentionMask& mask = {});
/// The relative shift of x [b, h, q, p]: pad one zero in front of the last axis, view as
/// [b, h, p + 1, q], drop the first row, view as [b, h, q, p].
Array rel_shift(const Array& x);
}  // namespace unfused

}  // namespace tensor::fast
