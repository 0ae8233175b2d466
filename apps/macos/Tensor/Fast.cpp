#include "Tensor/Fast.h"

#include <cmath>
#include <string>
#include <vector>

#include "Tensor/Linalg.h"
#include "Tensor/OpsCommon.h"
#include "Tensor/OpsCreation.h"
#include "Tensor/OpsElementwise.h"
#include "Tensor/OpsIndexing.h"
#include "Tensor/OpsReduce.h"
#include "Tensor/OpsShape.h"
#include "Tensor/backend/cpu/fast.h"

namespace tensor::fast {

namespace {

using detail::fail;

std::string dt(Dtype t) { return std::string(dtype_name(t)); }

Dtype norm_type(const char* op, const Array& x, const std::optional<Array>& weight,
                const std::optional<Array>& bias) {
  if (x.ndim() == 0) fail(op, "Input must have at least 1 dimension but got input with 0 dimensions.");
  Dtype t = x.dtype();
  for (const auto* p : {&weight, &bias}) {
    if (!*p) continue;
    if ((*p)->ndim() != 1 || (*p)->shape(0) != x.shape(-1)) {
      fail(op, std::string(p == &weight ? "weight" : "bias") + " must have shape (" +
                   std::to_string(x.shape(-1)) + ") to match the last axis of input with shape " +
                   shape_to_string(x.shape()) + " but has shape " + shape_to_string((*p)->shape()) +
                   ".");
    }
    t = promote_types(t, (*p)->dtype());
  }
  if (!is_floating(t)) fail(op, "Received unsupported type " + dt(t) + ".");
  return t;
}

// The rotation rates of the pairs: base^(-2i/dims), or 1/freqs_i.
std::vector<float> rope_rates(int dims, std::optional<float> base, const std::optional<Array>& freqs) {
  if (base && freqs) fail("rope", "Only one of base or freqs can have a value.");
  if (!base && !freqs) fail("rope", "Neither base nor freqs has a value.");
  const int half = dims / 2;
  std::vector<float> rates(static_cast<size_t>(half));
  if (base) {
    const float coef = -std::log(*base) / static_cast<float>(half);
    for (int i = 0; i < half; ++i) rates[static_cast<size_t>(i)] = std::exp(static_cast<float>(i) * coef);
  } else {
    if (freqs->ndim() != 1 || freqs->shape(0) != half) {
      fail("rope", "freqs must be one dimensional with size " + std::to_string(half) +
                       " but got shape " + shape_to_string(freqs->shape()) + ".");
    }
    auto f = astype(*freqs, Dtype::Float32).to_vector<float>();
    for (int i = 0; i < half; ++i) rates[static_cast<size_t>(i)] = 1.0f / f[static_cast<size_t>(i)];
  }
  return rates;
}

void check_rope(const Array& x, int dims) {
  if (x.ndim() < 3) {
    fail("rope", "Input must have at least 3 dimensions but got input with " +
                     std::to_string(x.ndim()) + " dimensions.");
  }
  if (!is_floating(x.dtype())) fail("rope", "Input must be a floating type but got " + dt(x.dtype()) + ".");
  if (dims <= 0 || dims % 2 != 0 || dims > x.shape(-1)) {
    fail("rope", "dims must be positive, even and at most the feature size " +
                     std::to_string(x.shape(-1)) + " but got " + std::to_string(dims) + ".");
  }
}

std::vector<int64_t> rope_offsets(const Array& x, const Array& offset) {
  if (!is_integral(offset.dtype()) || offset.dtype() == Dtype::Bool) {
    fail("rope", "offset must be an integer but got type " + dt(offset.dtype()) + ".");
  }
  if (offset.ndim() > 1 || (offset.size() != 1 && offset.size() != x.shape(0))) {
    fail("rope", "offset must be a scalar or have one entry per batch row (" +
                     std::to_string(x.shape(0)) + ") but has shape " +
                     shape_to_string(offset.shape()) + ".");
  }
  return offset.to_vector<int64_t>();
}

// x viewed as [B, H, T, D]: batch first, positions second to last, the rest merged.
Shape rope_shape(const Array& x) {
  const int nd = x.ndim();
  int h = 1;
  for (int d = 1; d < nd - 2; ++d) h *= x.shape(d);
  return {x.shape(0), h, x.shape(-2), x.shape(-1)};
}

}  // namespace

Array rms_norm(const Array& x, const std::optional<Array>& weight, float eps) {
  const Dtype t = norm_type("rms_norm", x, weight, std::nullopt);
  Array xc = contiguous(is_floating(x.dtype()) ? x : astype(x, t));
  Array out = Array::allocate(x.shape(), t);
  std::optional<Array> w;
  if (weight) w = contiguous(astype(*weight, t));
  cpu::rms_norm(xc, w ? &*w : nullptr, eps, out);
  return out;
}

Array layer_norm(const Array& x, const std::optional<Array>& weight,
                 const std::optional<Array>& bias, float eps) {
  const Dtype t = norm_type("layer_norm", x, weight, bias);
  Array xc = contiguous(is_floating(x.dtype()) ? x : astype(x, t));
  Array out = Array::allocate(x.shape(), t);
  std::optional<Array> w, b;
  if (weight) w = contiguous(astype(*weight, t));
  if (bias) b = contiguous(astype(*bias, t));
  cpu::layer_norm(xc, w ? &*w : nullptr, b ? &*b : nullptr, eps, out);
  return out;
}

Array rope(const Array& x, int dims, bool traditional, std::optional<float> base, float scale,
           const Array& offset, const std::optional<Array>& freqs) {
  check_rope(x, dims);
  auto rates = rope_rates(dims, base, freqs);
  auto offsets = rope_offsets(x, offset);
  Array xc = reshape(contiguous(x), rope_shape(x));
  Array out = Array::allocate(xc.shape(), x.dtype());
  cpu::rope(xc, dims, traditional, rates, scale, offsets, out);
  return reshape(out, x.shape());
}

Array rope(const Array& x, int dims, bool traditional, std::optional<float> base, float scale,
           int offset, const std::optional<Array>& freqs) {
  return rope(x, dims, traditional, base, scale, Array(offset), freqs);
}

namespace {

// The most negative finite value of a floating type, as a scalar of that type.
Array finfo_min(Dtype t) {
  switch (t) {
    case Dtype::Float16: return Array(-65504.0f, t);
    case Dtype::BFloat16: return Array(-3.3895313892515355e38f, t);
    case Dtype::Float64: return Array(-1.7976931348623157e308, t);
    default: return Array(-3.4028234663852886e38f, Dtype::Float32);
  }
}

cpu::KeyRange key_range(const AttentionMask& mask) {
  cpu::KeyRange r;
  switch (mask.kind) {
    case AttentionMask::Kind::Causal:
      r.kind = cpu::KeyRange::Kind::Causal;
      break;
    case AttentionMask::Kind::Band:
      r.kind = cpu::KeyRange::Kind::Band;
      r.left = mask.left;
      r.right = mask.right;
      break;
    case AttentionMask::Kind::ChunkedLimited:
      r.kind = cpu::KeyRange::Kind::Chunked;
      r.chunk = mask.chunk;
      r.left_chunks = mask.left_chunks;
      break;
    case AttentionMask::Kind::None:
    case AttentionMask::Kind::Array:
      break;
  }
  return r;
}

// [1, 1, Lq, Lk] true where a range kind lets query i see key j.
Array visible_keys_array(const AttentionMask& mask, int Lq, int Lk) {
  const cpu::KeyRange r = key_range(mask);
  std::vector<int32_t> lo(static_cast<size_t>(Lq)), hi(static_cast<size_t>(Lq));
  for (int i = 0; i < Lq; ++i) {
    auto [a, z] = r.at(i, Lq, Lk);
    lo[static_cast<size_t>(i)] = static_cast<int32_t>(a);
    hi[static_cast<size_t>(i)] = static_cast<int32_t>(z);
  }
  Array j = reshape(arange(0, Lk), {1, Lk});
  Array first = reshape(Array(lo, {Lq}), {Lq, 1}), last = reshape(Array(hi, {Lq}), {Lq, 1});
  return reshape(logical_and(j >= first, j <= last), {1, 1, Lq, Lk});
}

Dtype check_attention(const Array& q, const Array& k, const Array& v, const AttentionMask& mask,
                      const std::optional<Array>& sinks,
                      const char* op = "scaled_dot_product_attention") {
  if (q.ndim() != 4 || k.ndim() != 4 || v.ndim() != 4) {
    fail(op, "queries, keys and values must be 4-D but got shapes " + shape_to_string(q.shape()) +
                 ", " + shape_to_string(k.shape()) + " and " + shape_to_string(v.shape()) + ".");
  }
  if (q.shape(0) != k.shape(0) || k.shape(0) != v.shape(0)) {
    fail(op, "queries, keys and values must have the same batch size but got shapes " +
                 shape_to_string(q.shape()) + ", " + shape_to_string(k.shape()) + " and " +
                 shape_to_string(v.shape()) + ".");
  }
  if (k.shape(1) != v.shape(1) || k.shape(2) != v.shape(2)) {
    fail(op, "keys " + shape_to_string(k.shape()) + " and values " + shape_to_string(v.shape()) +
                 " must have the same number of heads and length.");
  }
  if (k.shape(1) == 0 || q.shape(1) % k.shape(1) != 0) {
    fail(op, "n_heads must be a multiple of n_kv_heads, found n_heads " +
                 std::to_string(q.shape(1)) + " for n_kv_heads " + std::to_string(k.shape(1)) + ".");
  }
  if (q.shape(-1) != k.shape(-1)) {
    fail(op, "query and key last dimensions must match but got shapes " +
                 shape_to_string(q.shape()) + " and " + shape_to_string(k.shape()) + ".");
  }
  const Dtype t = promote_types(promote_types(q.dtype(), k.dtype()), v.dtype());
  if (!is_floating(t)) fail(op, "Received unsupported type " + dt(t) + ".");
  if (mask.kind == AttentionMask::Kind::Array) {
    const Array& m = *mask.array;
    if (m.ndim() > 4) fail(op, "The mask must have at most 4 dimensions but has shape " + shape_to_string(m.shape()) + ".");
    if (m.dtype() != Dtype::Bool && promote_types(m.dtype(), t) != t) {
      fail(op, "Mask type must promote to output type " + dt(t) + " but got " + dt(m.dtype()) + ".");
    }
    const Shape full = {q.shape(0), q.shape(1), q.shape(2), k.shape(2)};
    Shape b;
    try {
      b = broadcast_shapes(m.shape(), full);
    } catch (const std::invalid_argument&) {
    }
    if (b != full) {
      fail(op, "The mask with shape " + shape_to_string(m.shape()) +
                   " cannot be broadcast to the scores' shape " + shape_to_string(full) + ".");
    }
  }
  if (sinks) {
    if (sinks->ndim() != 1 || sinks->shape(0) != q.shape(1)) {
      fail(op, "sinks must have shape (" + std::to_string(q.shape(1)) + ") but got " +
                   shape_to_string(sinks->shape()) + ".");
    }
    if (promote_types(sinks->dtype(), t) != t) {
      fail(op, "Type of sinks must promote to output type " + dt(t) + " but got " + dt(sinks->dtype()) + ".");
    }
  }
  return t;
}

// Keys and values are read where they lie when each row is dense and rows do not overlap (a
// cache's prefix view), so attending over a cache does not copy it.
Array rows_in_place(const Array& a) {
  const auto& s = a.strides();
  const bool ok = (a.shape(3) <= 1 || s[3] == 1) && (a.shape(2) <= 1 || s[2] >= a.shape(3)) &&
                  s[0] >= 0 && s[1] >= 0;
  return ok ? a : contiguous(a);
}

Array attend(const Array& q, const Array& k, const Array& v, float scale, const AttentionMask& mask,
             const std::optional<Array>& sinks, const std::optional<Array>& pos_q,
             const std::optional<Array>& pos, Dtype t,
             const std::optional<Array>& slopes = std::nullopt) {
  Array qc = contiguous(astype(q, t)), kc = rows_in_place(astype(k, t)), vc = rows_in_place(astype(v, t));
  Array out = Array::allocate({q.shape(0), q.shape(1), q.shape(2), v.shape(3)}, t);
  cpu::AttentionArgs args{scale, key_range(mask)};
  const Shape full = {q.shape(0), q.shape(1), q.shape(2), k.shape(2)};
  std::optional<Array> m, s;
  if (mask.kind == AttentionMask::Kind::Array) {
    const bool boolean = mask.array->dtype() == Dtype::Bool;
    m = broadcast_to(contiguous(astype(*mask.array, boolean ? Dtype::Bool : Dtype::Float32)), full);
    (boolean ? args.bool_mask : args.add_mask) = &*m;
  }
  if (sinks) {
    s = contiguous(astype(*sinks, Dtype::Float32));
    args.sinks = &*s;
  }
  if (pos_q) {
    args.pos_q = &*pos_q;
    args.pos = &*pos;
  }
  std::optional<Array> sl;
  if (slopes) {
    sl = contiguous(astype(*slopes, Dtype::Float32));
    args.slopes = &*sl;
  }
  cpu::attention(qc, kc, vc, args, out);
  return out;
}

Dtype check_slopes(const Array& q, const Array& k, const Array& v, const Array& slopes,
                   const AttentionMask& mask) {
  const char* op = "slope_attention";
  const Dtype t = check_attention(q, k, v, mask, std::nullopt, op);
  if (mask.kind == AttentionMask::Kind::Array) {
    fail(op,
         "An array mask does not combine with distance slopes; add the bias to the mask instead.");
  }
  if (slopes.ndim() != 1 || slopes.shape(0) != q.shape(1)) {
    fail(op, "slopes must have shape (" + std::to_string(q.shape(1)) +
                 "), one per query head, but got " + shape_to_string(slopes.shape()) + ".");
  }
  if (!is_floating(slopes.dtype())) {
    fail(op, "slopes must be floating but got type " + dt(slopes.dtype()) + ".");
  }
  return t;
}

Dtype check_relative(const Array& q_u, const Array& q_v, const Array& k, const Array& v,
                     const Array& pos, const AttentionMask& mask) {
  const char* op = "relative_position_attention";
  const Dtype t0 = check_attention(q_u, k, v, mask, std::nullopt);
  if (q_v.shape() != q_u.shape()) {
    fail(op, "the queries with the position bias " + shape_to_string(q_v.shape()) +
                 " must have the shape of the queries " + shape_to_string(q_u.shape()) + ".");
  }
  const int B = q_u.shape(0), H = q_u.shape(1), Lq = q_u.shape(2), Lk = k.shape(2);
  if (pos.ndim() != 4 || (pos.shape(0) != 1 && pos.shape(0) != B) || pos.shape(1) != H ||
      pos.shape(3) != q_u.shape(3) || static_cast<int64_t>(pos.shape(2)) < int64_t{Lq} + Lk - 1) {
    fail(op, "the position rows must have shape (1 or " + std::to_string(B) + ", " +
                 std::to_string(H) + ", at least " + std::to_string(int64_t{Lq} + Lk - 1) + ", " +
                 std::to_string(q_u.shape(3)) + ") but got " + shape_to_string(pos.shape()) + ".");
  }
  const Dtype t = promote_types(t0, promote_types(q_v.dtype(), pos.dtype()));
  if (!is_floating(t)) fail(op, "Received unsupported type " + dt(t) + ".");
  return t;
}

}  // namespace

Array scaled_dot_product_attention(const Array& q, const Array& k, const Array& v, float scale,
                                   const AttentionMask& mask, const std::optional<Array>& sinks) {
  const Dtype t = check_attention(q, k, v, mask, sinks);
  return attend(q, k, v, scale, mask, sinks, std::nullopt, std::nullopt, t);
}

Array slope_attention(const Array& q, const Array& k, const Array& v, float scale,
                      const Array& slopes, const AttentionMask& mask) {
  const Dtype t = check_slopes(q, k, v, slopes, mask);
  return attend(q, k, v, scale, mask, std::nullopt, std::nullopt, std::nullopt, t, slopes);
}

Array relative_position_attention(const Array& q_u, const Array& q_v, const Array& k,
                                  const Array& v, const Array& pos, float scale,
                                  const AttentionMask& mask) {
  const Dtype t = check_relative(q_u, q_v, k, v, pos, mask);
  return attend(q_u, k, v, scale, mask, std::nullopt, contiguous(astype(q_v, t)),
                contiguous(astype(pos, t)), t);
}

AttentionMask AttentionMask::band(int left, int right) {
  if (left < 0 || right < 0) {
    fail("AttentionMask", "A band needs non-negative widths but got left " + std::to_string(left) +
                              " and right " + std::to_string(right) + ".");
  }
  AttentionMask m;
  m.kind = Kind::Band;
  m.left = left;
  m.right = right;
  return m;
}

AttentionMask AttentionMask::chunked_limited(int left, int right) {
  AttentionMask m;
  m.kind = Kind::ChunkedLimited;
  m.chunk = std::max(right + 1, 1);
  m.left_chunks = left < 0 ? 1000000 : left / m.chunk;
  return m;
}

std::pair<int64_t, int64_t> AttentionMask::visible_keys(int64_t i, int64_t Lq, int64_t Lk) const {
  return key_range(*this).at(i, Lq, Lk);
}

namespace unfused {

Array rms_norm(const Array& x, const std::optional<Array>& weight, float eps) {
  const Dtype t = norm_type("rms_norm", x, weight, std::nullopt);
  Array xf = astype(x, Dtype::Float32);
  Array n = rsqrt(mean(square(xf), -1, true) + Array(eps));
  Array y = astype(xf * n, t);
  return weight ? y * *weight : y;
}

Array layer_norm(const Array& x, const std::optional<Array>& weight,
                 const std::optional<Array>& bias, float eps) {
  const Dtype t = norm_type("layer_norm", x, weight, bias);
  Array xf = astype(x, Dtype::Float32);
  Array xc = xf - mean(xf, -1, true);
  Array y = astype(xc * rsqrt(mean(square(xc), -1, true) + Array(eps)), t);
  if (weight) y = y * *weight;
  if (bias) y = y + *bias;
  return y;
}

Array rope(const Array& x, int dims, bool traditional, std::optional<float> base, float scale,
           const Array& offset, const std::optional<Array>& freqs) {
  check_rope(x, dims);
  auto rates_v = rope_rates(dims, base, freqs);
  rope_offsets(x, offset);
  const Dtype t = x.dtype();
  const Shape s4 = rope_shape(x);
  const int B = s4[0], L = s4[2], D = s4[3], half = dims / 2;
  Array x4 = reshape(x, s4);
  // Positions [B or 1, 1, L, 1] in float32.
  Array off = reshape(astype(offset, Dtype::Int32), {offset.size() == 1 ? 1 : B, 1, 1, 1});
  Array pos = astype(off + reshape(arange(0, L), {1, 1, L, 1}), Dtype::Float32) * Array(scale);
  Array theta = pos * reshape(Array(rates_v, {half}), {1, 1, 1, half});
  Array c = astype(cos(theta), t), s = astype(sin(theta), t);
  Array x1, x2;
  if (traditional) {
    x1 = slice(x4, {0, 0, 0, 0}, {s4[0], s4[1], L, dims}, {1, 1, 1, 2});
    x2 = slice(x4, {0, 0, 0, 1}, {s4[0], s4[1], L, dims}, {1, 1, 1, 2});
  } else {
    x1 = slice(x4, {0, 0, 0, 0}, {s4[0], s4[1], L, half});
    x2 = slice(x4, {0, 0, 0, half}, {s4[0], s4[1], L, dims});
  }
  Array y1 = x1 * c - x2 * s;
  Array y2 = x1 * s + x2 * c;
  Array rot = traditional ? reshape(stack({y1, y2}, -1), {s4[0], s4[1], L, dims})
                          : concatenate({y1, y2}, -1);
  Array y = dims < D ? concatenate({rot, slice(x4, {0, 0, 0, dims}, {s4[0], s4[1], L, D})}, -1) : rot;
  return reshape(y, x.shape());
}

Array scaled_dot_product_attention(const Array& q, const Array& k, const Array& v, float scale,
                                   const AttentionMask& mask, const std::optional<Array>& sinks) {
  const Dtype t = check_attention(q, k, v, mask, sinks);
  const int B = q.shape(0), Hq = q.shape(1), Lq = q.shape(2), Hkv = k.shape(1), Lk = k.shape(2);
  const int rep = Hq / Hkv;
  // Query heads grouped by the kv head they read: [B, Hkv, rep, L, D] against [B, Hkv, 1, L, D].
  Array qs = reshape(astype(Array(scale), t) * astype(q, t), {B, Hkv, rep, Lq, q.shape(3)});
  Array kk = expand_dims(astype(k, t), 2), vv = expand_dims(astype(v, t), 2);
  Array S = reshape(matmul(qs, swapaxes(kk, -1, -2)), {B, Hq, Lq, Lk});
  const Array lowest = finfo_min(t);
  if (mask.kind == AttentionMask::Kind::Causal) {
    Array visible = reshape(arange(0, Lk), {1, Lk}) <= reshape(arange(0, Lq), {Lq, 1}) + Array(Lk - Lq);
    S = where(visible, S, lowest);
  } else if (mask.kind == AttentionMask::Kind::Band ||
             mask.kind == AttentionMask::Kind::ChunkedLimited) {
    S = where(visible_keys_array(mask, Lq, Lk), S, lowest);
  } else if (mask.kind == AttentionMask::Kind::Array) {
    S = mask.array->dtype() == Dtype::Bool ? where(*mask.array, S, lowest) : S + *mask.array;
  }
  if (sinks) {
    Array col = broadcast_to(reshape(astype(*sinks, t), {1, Hq, 1, 1}), {B, Hq, Lq, 1});
    S = concatenate({col, S}, -1);
  }
  Array P = softmax(S, -1, true);
  if (sinks) P = slice(P, {0, 0, 0, 1}, {B, Hq, Lq, Lk + 1});
  Array O = matmul(reshape(P, {B, Hkv, rep, Lq, Lk}), vv);
  return reshape(O, {B, Hq, Lq, v.shape(3)});
}

Array slope_attention(const Array& q, const Array& k, const Array& v, float scale,
                      const Array& slopes, const AttentionMask& mask) {
  const Dtype t = check_slopes(q, k, v, slopes, mask);
  const Dtype c = t == Dtype::Float64 ? Dtype::Float64 : Dtype::Float32;
  const int B = q.shape(0), Hq = q.shape(1), Lq = q.shape(2), Hkv = k.shape(1), Lk = k.shape(2);
  const int rep = Hq / Hkv;
  Array qs = reshape(astype(Array(scale), t) * astype(q, t), {B, Hkv, rep, Lq, q.shape(3)});
  Array kk = expand_dims(astype(k, t), 2), vv = expand_dims(astype(v, t), 2);
  Array S = reshape(matmul(qs, swapaxes(kk, -1, -2)), {B, Hq, Lq, Lk});
  // d[i][j] = j − p with p = i + Lk − Lq.
  Array d = reshape(arange(0, Lk), {1, Lk}) - reshape(arange(0, Lq), {Lq, 1}) - Array(Lk - Lq);
  Array bias = reshape(astype(slopes, c), {1, Hq, 1, 1}) * reshape(astype(d, c), {1, 1, Lq, Lk});
  Array Sc = astype(S, c) + bias;
  if (mask.kind != AttentionMask::Kind::None) {
    Sc = where(visible_keys_array(mask, Lq, Lk), Sc, finfo_min(c));
  }
  Array P = astype(softmax(Sc, -1, true), t);
  Array O = matmul(reshape(P, {B, Hkv, rep, Lq, Lk}), vv);
  return reshape(O, {B, Hq, Lq, v.shape(3)});
}

Array rel_shift(const Array& x) {
  const int b = x.shape(0), h = x.shape(1), q = x.shape(2), p = x.shape(3);
  Array padded = pad(x, {{0, 0}, {0, 0}, {0, 0}, {1, 0}});
  Array rows = reshape(padded, {b, h, p + 1, q});
  return reshape(slice(rows, {0, 0, 1, 0}, {b, h, p + 1, q}), {b, h, q, p});
}

Array relative_position_attention(const Array& q_u, const Array& q_v, const Array& k,
                                  const Array& v, const Array& pos, float scale,
                                  const AttentionMask& mask) {
  const Dtype t = check_relative(q_u, q_v, k, v, pos, mask);
  const int B = q_u.shape(0), H = q_u.shape(1), Lq = q_u.shape(2), Lk = k.shape(2);
  Array p = broadcast_to(astype(pos, t), {B, H, pos.shape(2), pos.shape(3)});
  Array bd = rel_shift(matmul(astype(q_v, t), swapaxes(p, -1, -2)));
  bd = slice(bd, {0, 0, 0, 0}, {B, H, Lq, Lk}) * astype(Array(scale), t);
  if (mask.kind == AttentionMask::Kind::Array && mask.array->dtype() != Dtype::Bool) {
    return unfused::scaled_dot_product_attention(q_u, k, v, scale, AttentionMask(bd + *mask.array));
  }
  if (mask.kind == AttentionMask::Kind::None) {
    return unfused::scaled_dot_product_attention(q_u, k, v, scale, AttentionMask(bd));
  }
  // Boolean and range masks set the masked sums to the lowest value, as the plain attention.
  Array visible =
      mask.kind == AttentionMask::Kind::Array ? *mask.array : visible_keys_array(mask, Lq, Lk);
  const Array lowest = finfo_min(t);
  Array qs = astype(Array(scale), t) * astype(q_u, t);
  const int rep = H / k.shape(1);
  Array kk = expand_dims(astype(k, t), 2), vv = expand_dims(astype(v, t), 2);
  Array S = reshape(matmul(reshape(qs, {B, k.shape(1), rep, Lq, q_u.shape(3)}), swapaxes(kk, -1, -2)),
                    {B, H, Lq, Lk});
  S = where(visible, S + bd, lowest);
  Array P = softmax(S, -1, true);
  Array O = matmul(reshape(P, {B, k.shape(1), rep, Lq, Lk}), vv);
  return reshape(O, {B, H, Lq, v.shape(3)});
}

}  // namespace unfused

}  // namespace tensor::fast
