// Blocked attention (query blocks, key tiles, running softmax) for every mask kind, and the
// fused relative-position attention, against float64 numpy written from the definitions, the
// unfused forms and the earlier path that holds whole score rows.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <hwy/targets.h>

#include "Tensor/Fast.h"
#include "Tensor/NN/Attention.h"
#include "Tensor/Tensor.h"
#include "Tensor/backend/cpu/fast.h"
#include "Tensor/tests/Oracle.h"

namespace tensor {
namespace {

using testing::max_abs_diff;
using testing::run_oracle;
using testing::test_array;

// Visibility from the mask definitions, with query i at p = i + Lk - Lq; rows that see no key
// take float32's lowest value everywhere (so they are uniform), as the attention defines.
const char* kNumpyMasked = R"(
def visible(kind, Lq, Lk, a, b):
    p = np.arange(Lq)[:, None] + (Lk - Lq)
    j = np.arange(Lk)[None, :]
    if kind == 'none': return np.ones((Lq, Lk), bool)
    if kind == 'causal': return j <= p
    if kind == 'band': return (j >= p - a) & (j <= p + b)
    chunk = max(b + 1, 1)
    lc = 1000000 if a < 0 else a // chunk
    d = p // chunk - j // chunk
    return (d >= 0) & (d <= lc)

def attend(s, v, vis, sinks=None):
    s = np.where(vis, s, np.finfo(np.float32).min)
    if sinks is not None:
        col = np.broadcast_to(sinks.astype(np.float64)[None, :, None, None], s.shape[:3] + (1,))
        s = np.concatenate([col, s], -1)
    s = s - s.max(-1, keepdims=True)
    w = np.exp(s); w = w / w.sum(-1, keepdims=True)
    if sinks is not None: w = w[..., 1:]
    return w @ v

def sdpa(q, k, v, scale, kind, a, b, sinks=None):
    q, k, v = (x.astype(np.float64) for x in (q, k, v))
    rep = q.shape[1] // k.shape[1]
    k = np.repeat(k, rep, axis=1); v = np.repeat(v, rep, axis=1)
    s = scale * q @ np.swapaxes(k, -1, -2)
    return attend(s, v, visible(kind, q.shape[2], k.shape[2], a, b), sinks)

# The same in torch at float32, as a second reference of the masking and the softmax.
import torch
def torch_sdpa(q, k, v, scale, kind, a, b, sinks=None):
    q, k, v = (torch.from_numpy(x).float() for x in (q, k, v))
    rep = q.shape[1] // k.shape[1]
    k = k.repeat_interleave(rep, dim=1); v = v.repeat_interleave(rep, dim=1)
    s = torch.matmul(q * scale, k.transpose(-1, -2))
    vis = torch.from_numpy(visible(kind, q.shape[2], k.shape[2], a, b))
    s = s.masked_fill(~vis, torch.finfo(torch.float32).min)
    if sinks is not None:
        col = torch.from_numpy(sinks).float()[None, :, None, None].expand(*s.shape[:3], 1)
        s = torch.cat([col, s], -1)
    w = torch.softmax(s, -1)
    if sinks is not None: w = w[..., 1:]
    return torch.matmul(w, v).numpy()

# Transformer-XL relative attention: pos row r holds what query i meets at key j when
# r = Lq - 1 - i + j (the relative shift of the position scores), written out directly.
def relpos(qu, qv, k, v, pos, scale, kind, a, b, add=None):
    qu, qv, k, v, pos = (x.astype(np.float64) for x in (qu, qv, k, v, pos))
    Lq, Lk = qu.shape[2], k.shape[2]
    pos = np.broadcast_to(pos, (qu.shape[0],) + pos.shape[1:])
    r = (Lq - 1) - np.arange(Lq)[:, None] + np.arange(Lk)[None, :]
    ps = np.einsum('bhid,bhijd->bhij', qv, pos[:, :, r, :])
    s = scale * qu @ np.swapaxes(k, -1, -2) + scale * ps
    if add is not None: s = s + add
    return attend(s, v, visible(kind, Lq, Lk, a, b))
)";

fast::AttentionMask mask_of(const std::string& kind, int a, int b) {
  if (kind == "causal") return fast::AttentionMask::causal();
  if (kind == "band") return fast::AttentionMask::band(a, b);
  if (kind == "chunked") return fast::AttentionMask::chunked_limited(a, b);
  return {};
}

// The kernel called directly: by default the earlier path, which forms a whole row of scores
// per query (the blocked one must agree), or blocks of chunks grouped to `group_lanes` lanes.
Array whole_rows(const Array& q, const Array& k, const Array& v, float scale,
                 const fast::AttentionMask& mask, const std::optional<Array>& sinks,
                 int64_t group_lanes = 0, const std::optional<Array>& slopes = std::nullopt) {
  Array out = Array::allocate({q.shape(0), q.shape(1), q.shape(2), v.shape(3)}, q.dtype());
  cpu::AttentionArgs args{scale, {}};
  const cpu::KeyRange kinds[] = {{}, {cpu::KeyRange::Kind::Causal}};
  args.range = kinds[0];
  if (mask.kind == fast::AttentionMask::Kind::Causal) args.range = kinds[1];
  if (mask.kind == fast::AttentionMask::Kind::Band) {
    args.range.kind = cpu::KeyRange::Kind::Band;
    args.range.left = mask.left;
    args.range.right = mask.right;
  }
  if (mask.kind == fast::AttentionMask::Kind::ChunkedLimited) {
    args.range.kind = cpu::KeyRange::Kind::Chunked;
    args.range.chunk = mask.chunk;
    args.range.left_chunks = mask.left_chunks;
  }
  std::optional<Array> s;
  if (sinks) s = contiguous(astype(*sinks, Dtype::Float32));
  args.sinks = s ? &*s : nullptr;
  std::optional<Array> sl;
  if (slopes) sl = contiguous(astype(*slopes, Dtype::Float32));
  args.slopes = sl ? &*sl : nullptr;
  args.whole_rows = group_lanes == 0;
  args.group_lanes = group_lanes;
  cpu::attention(contiguous(q), contiguous(k), contiguous(v), args, out);
  return out;
}

TEST(BlockedAttention, EveryMaskKindMatchesNumpyAndTheWholeRowPath) {
  struct Case {
    const char* name;
    int Hq, Hkv, Lq, Lk, D;
    const char* kind;
    int a, b;  // band: left, right; chunked: left, right frames
    bool sinks;
  };
  const Case cases[] = {
      {"one key", 2, 1, 9, 1, 8, "none", 0, 0, false},
      {"17 keys, causal, grouped", 6, 2, 17, 17, 8, "causal", 0, 0, true},
      {"513 keys, causal after a cache", 2, 2, 40, 513, 8, "causal", 0, 0, false},
      {"more queries than keys", 2, 1, 70, 17, 4, "causal", 0, 0, true},
      {"band", 4, 2, 300, 300, 8, "band", 37, 5, false},
      {"band after a cache", 2, 1, 65, 513, 8, "band", 100, 0, true},
      {"chunked, Part defaults", 2, 2, 513, 513, 8, "chunked", 56, 13, false},
      {"chunked, single frames", 4, 1, 200, 200, 8, "chunked", 20, 0, true},
      {"chunked, every earlier chunk", 2, 2, 100, 100, 4, "chunked", -1, 6, false},
      {"4097 keys, band", 2, 1, 33, 4097, 8, "band", 700, 3, false},
  };
  std::map<std::string, Array> in;
  std::string script = kNumpyMasked;
  std::vector<std::string> outs;
  const float scale = 0.4f;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const std::string n = std::to_string(i);
    const uint32_t seed = 900 + 10 * static_cast<uint32_t>(i);
    in["q" + n] = test_array({1, c.Hq, c.Lq, c.D}, seed) * Array(2.0f);
    in["k" + n] = test_array({1, c.Hkv, c.Lk, c.D}, seed + 1) * Array(2.0f);
    in["v" + n] = test_array({1, c.Hkv, c.Lk, c.D}, seed + 2);
    in["s" + n] = test_array({c.Hq}, seed + 3);
    script += "r" + n + " = sdpa(q" + n + ", k" + n + ", v" + n + ", " + std::to_string(scale) +
              ", '" + c.kind + "', " + std::to_string(c.a) + ", " + std::to_string(c.b) + ", " +
              (c.sinks ? "s" + n : std::string("None")) + ")\n";
    script += "t" + n + " = torch_sdpa(q" + n + ", k" + n + ", v" + n + ", " + std::to_string(scale) +
              ", '" + c.kind + "', " + std::to_string(c.a) + ", " + std::to_string(c.b) + ", " +
              (c.sinks ? "s" + n : std::string("None")) + ")\n";
    outs.push_back("r" + n);
    outs.push_back("t" + n);
  }
  auto ref = run_oracle(in, script, outs);
  ASSERT_EQ(ref.size(), 2 * std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string n = std::to_string(i);
    const Array &q = in.at("q" + n), &k = in.at("k" + n), &v = in.at("v" + n);
    const auto mask = mask_of(c.kind, c.a, c.b);
    std::optional<Array> sinks;
    if (c.sinks) sinks = in.at("s" + n);
    Array got = fast::scaled_dot_product_attention(q, k, v, scale, mask, sinks);
    EXPECT_LT(max_abs_diff(got, ref.at("r" + n)), 2e-5);
    EXPECT_LT(max_abs_diff(got, ref.at("t" + n)), 2e-5);
    EXPECT_LT(max_abs_diff(got, whole_rows(q, k, v, scale, mask, sinks)), 2e-5);
    if (c.Lk <= 513) {
      EXPECT_LT(max_abs_diff(fast::unfused::scaled_dot_product_attention(q, k, v, scale, mask, sinks),
                             ref.at("r" + n)),
                2e-5);
    }
    // bfloat16 inputs: scores and the output round to bfloat16, so a few of its steps.
    const Dtype bf = Dtype::BFloat16;
    std::optional<Array> sb;
    if (sinks) sb = astype(*sinks, bf);
    Array h = fast::scaled_dot_product_attention(astype(q, bf), astype(k, bf), astype(v, bf), scale,
                                                 mask, sb);
    EXPECT_EQ(h.dtype(), bf);
    EXPECT_LT(max_abs_diff(h, ref.at("r" + n)), 3e-2);
    EXPECT_LT(max_abs_diff(h, whole_rows(astype(q, bf), astype(k, bf), astype(v, bf), scale, mask, sb)),
              2e-2);
  }
}

// float32 blocks run with their rows in vector lanes: head sizes of whole vectors and not, value
// widths unlike the key width, more than one vector of rows, grouped chunks (packed, or a vector
// per chunk), many key tiles.
TEST(BlockedAttention, VectorLaneBlocksMatchNumpyAndTheWholeRowPath) {
  struct Case {
    const char* name;
    int Hq, Hkv, Lq, Lk, D, Dv;
    const char* kind;
    int a, b;
    bool sinks;
  };
  const Case cases[] = {
      {"head 128, chunks of 14 in pairs", 1, 1, 150, 150, 128, 128, "chunked", 56, 13, false},
      {"values 40 wide, causal over tiles, 64 rows", 4, 1, 300, 600, 24, 40, "causal", 0, 0, true},
      {"one row per head, band after a cache", 1, 1, 5, 1000, 16, 16, "band", 300, 0, false},
      {"grouped heads, odd widths, chunks of 4", 3, 1, 97, 97, 20, 7, "chunked", 10, 3, true},
      // Chunks of 14 each on a vector of their own, the first block starting inside a chunk;
      // a head size that is not a multiple of 4.
      {"grouped heads, chunks of 14 after a cache", 4, 2, 100, 135, 30, 24, "chunked", 56, 13, true},
  };
  std::map<std::string, Array> in;
  std::string script = kNumpyMasked;
  std::vector<std::string> outs;
  const float scale = 0.3f;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const std::string n = std::to_string(i);
    const uint32_t seed = 2100 + 10 * static_cast<uint32_t>(i);
    in["q" + n] = test_array({1, c.Hq, c.Lq, c.D}, seed) * Array(2.0f);
    in["k" + n] = test_array({1, c.Hkv, c.Lk, c.D}, seed + 1) * Array(2.0f);
    in["v" + n] = test_array({1, c.Hkv, c.Lk, c.Dv}, seed + 2);
    in["s" + n] = test_array({c.Hq}, seed + 3);
    script += "r" + n + " = sdpa(q" + n + ", k" + n + ", v" + n + ", " + std::to_string(scale) +
              ", '" + c.kind + "', " + std::to_string(c.a) + ", " + std::to_string(c.b) + ", " +
              (c.sinks ? "s" + n : std::string("None")) + ")\n";
    outs.push_back("r" + n);
  }
  auto ref = run_oracle(in, script, outs);
  ASSERT_EQ(ref.size(), std::size(cases));
  for (int64_t target : hwy::SupportedAndGeneratedTargets()) {
    hwy::SetSupportedTargetsForTest(target);
    SCOPED_TRACE(hwy::TargetName(target));
    for (size_t i = 0; i < std::size(cases); ++i) {
      const Case& c = cases[i];
      SCOPED_TRACE(c.name);
      const std::string n = std::to_string(i);
      const Array &q = in.at("q" + n), &k = in.at("k" + n), &v = in.at("v" + n);
      const auto mask = mask_of(c.kind, c.a, c.b);
      std::optional<Array> sinks;
      if (c.sinks) sinks = in.at("s" + n);
      Array got = fast::scaled_dot_product_attention(q, k, v, scale, mask, sinks);
      EXPECT_EQ(got.shape(), (Shape{1, c.Hq, c.Lq, c.Dv}));
      EXPECT_LT(max_abs_diff(got, ref.at("r" + n)), 2e-5);
      EXPECT_LT(max_abs_diff(got, whole_rows(q, k, v, scale, mask, sinks)), 2e-5);
      // Chunks grouped as a wider machine groups them: several on their own vectors in a block.
      if (std::string(c.kind) == "chunked") {
        EXPECT_LT(max_abs_diff(whole_rows(q, k, v, scale, mask, sinks, 64), ref.at("r" + n)), 2e-5);
      }
    }
  }
  hwy::SetSupportedTargetsForTest(0);
}

// Strided keys (a cache buffer's prefix) and broadcast boolean and additive masks go through the
// tiles too.
TEST(BlockedAttention, ArrayMasksAndStridedKeys) {
  const int Hq = 4, Hkv = 2, Lq = 37, Lk = 300, Cap = 320, D = 12;
  Array q = test_array({2, Hq, Lq, D}, 71) * Array(2.0f);
  Array kbuf = test_array({2, Hkv, Cap, D}, 72) * Array(2.0f), vbuf = test_array({2, Hkv, Cap, D}, 73);
  Array k = slice(kbuf, {0, 0, 0, 0}, {2, Hkv, Lk, D}), v = slice(vbuf, {0, 0, 0, 0}, {2, Hkv, Lk, D});
  ASSERT_FALSE(k.flags().row_contiguous);
  Array boolean = test_array({2, 1, Lq, Lk}, 74) > Array(-0.6f);
  Array additive = test_array({Lq, Lk}, 75) * Array(3.0f);
  for (const Array& m : {boolean, additive}) {
    const fast::AttentionMask mask(m);
    Array got = fast::scaled_dot_product_attention(q, k, v, 0.3f, mask);
    EXPECT_LT(max_abs_diff(got, fast::unfused::scaled_dot_product_attention(q, k, v, 0.3f, mask)), 2e-5);
  }
}

TEST(BlockedAttention, MaskKindsSeeTheKeysTheyDefine) {
  // Chunks of 14 frames seeing themselves and four before: frame 150 is in chunk 10.
  auto ch = fast::AttentionMask::chunked_limited(56, 13);
  EXPECT_EQ(ch.visible_keys(150, 600, 600), (std::pair<int64_t, int64_t>{84, 153}));
  // (70, 13): chunk 10 sees chunks 5 to 10; left -1: every earlier chunk; right 0: frames.
  EXPECT_EQ(fast::AttentionMask::chunked_limited(70, 13).visible_keys(140, 600, 600),
            (std::pair<int64_t, int64_t>{70, 153}));
  EXPECT_EQ(fast::AttentionMask::chunked_limited(-1, 13).visible_keys(140, 600, 600),
            (std::pair<int64_t, int64_t>{0, 153}));
  EXPECT_EQ(fast::AttentionMask::chunked_limited(3, 0).visible_keys(10, 20, 20),
            (std::pair<int64_t, int64_t>{7, 10}));
  // Aligned to the last key: the one query after a cache of 99 keys is at position 99.
  EXPECT_EQ(fast::AttentionMask::band(4, 0).visible_keys(0, 1, 100), (std::pair<int64_t, int64_t>{95, 99}));
  EXPECT_EQ(fast::AttentionMask::band(2, 3).visible_keys(0, 10, 10), (std::pair<int64_t, int64_t>{0, 3}));
  EXPECT_EQ(fast::AttentionMask::causal().visible_keys(0, 5, 3).second, -2);  // sees nothing
  EXPECT_THROW(fast::AttentionMask::band(-1, 0), std::invalid_argument);
}

// Distance-slope attention from its definition: bias slope_h · (j − i) in float32, pairs more
// than `window` steps back or in the future get −1e9 added, softmax over the keys; written for
// queries after a cache too (query i at p = i + Lk − Lq).
const char* kNumpySlopes = R"(
def slope_ref(q, k, v, scale, slopes, window, causal=True):
    q, k, v = (x.astype(np.float64) for x in (q, k, v))
    rep = q.shape[1] // k.shape[1]
    k = np.repeat(k, rep, axis=1); v = np.repeat(v, rep, axis=1)
    Lq, Lk = q.shape[2], k.shape[2]
    d = np.arange(Lk)[None, :] - (np.arange(Lq)[:, None] + (Lk - Lq))
    bias = slopes.astype(np.float64)[None, :, None, None] * d[None, None]
    masked = np.zeros(d.shape, bool)
    if causal: masked |= d > 0
    if window >= 0: masked |= d < -window
    s = scale * q @ np.swapaxes(k, -1, -2) + bias + np.where(masked, -1e9, 0.0)
    s = s - s.max(-1, keepdims=True)
    w = np.exp(s); w = w / w.sum(-1, keepdims=True)
    return w @ v

import torch
def slope_torch(q, k, v, scale, slopes, window, causal=True):
    q, k, v = (torch.from_numpy(x).float() for x in (q, k, v))
    rep = q.shape[1] // k.shape[1]
    k = k.repeat_interleave(rep, dim=1); v = v.repeat_interleave(rep, dim=1)
    Lq, Lk = q.shape[2], k.shape[2]
    d = torch.arange(Lk)[None, :] - (torch.arange(Lq)[:, None] + (Lk - Lq))
    s = torch.matmul(q, k.transpose(-1, -2)) * scale
    s = s + torch.from_numpy(slopes).float()[None, :, None, None] * d.float()
    masked = torch.zeros(d.shape, dtype=torch.bool)
    if causal: masked |= d > 0
    if window >= 0: masked |= d < -window
    s = s + masked.float() * -1e9
    return torch.matmul(torch.softmax(s, -1), v).numpy()
)";

// The Part's head slopes: 2^(-8k/n) for n a power of two.
Array power_of_two_slopes(int n) {
  std::vector<float> s;
  for (int k = 1; k <= n; ++k)
    s.push_back(std::pow(2.0f, -8.0f * static_cast<float>(k) / static_cast<float>(n)));
  return Array(s, {n});
}

TEST(SlopeAttention, MatchesTheDefinitionInNumpyAndTorchTheUnfusedFormAndTheWholeRowPath) {
  struct Case {
    const char* name;
    int Hq, Hkv, Lq, Lk, D;
    const char* kind;  // band: window keys back (and right 0); causal; none
    int window;
    bool alibi;  // the Part's slopes, else arbitrary ones of either sign
  };
  const Case cases[] = {
      {"window 2, eight heads", 8, 8, 70, 70, 16, "band", 2, true},
      {"window 16, head 128, many tiles", 4, 4, 600, 600, 128, "band", 16, true},
      {"window 8, grouped heads", 6, 2, 257, 257, 24, "band", 8, false},
      {"window 16 after a cache", 4, 2, 40, 300, 32, "band", 16, false},
      {"a few queries after a cache", 2, 1, 3, 200, 16, "band", 16, false},
      {"causal, no window", 2, 2, 300, 300, 8, "causal", -1, true},
      {"no mask, odd widths", 3, 1, 50, 50, 20, "none", -1, false},
  };
  std::map<std::string, Array> in;
  std::string script = kNumpySlopes;
  std::vector<std::string> outs;
  const float scale = 0.35f;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const std::string n = std::to_string(i);
    const uint32_t seed = 3100 + 10 * static_cast<uint32_t>(i);
    // Scores of like size whatever the head width, so that the half types' rounding of them
    // costs alike.
    const float qs = 2.0f / std::sqrt(std::max(1.0f, static_cast<float>(c.D) / 16.0f));
    in["q" + n] = test_array({1, c.Hq, c.Lq, c.D}, seed) * Array(qs);
    in["k" + n] = test_array({1, c.Hkv, c.Lk, c.D}, seed + 1) * Array(2.0f);
    in["v" + n] = test_array({1, c.Hkv, c.Lk, c.D}, seed + 2);
    in["s" + n] = c.alibi ? power_of_two_slopes(c.Hq) : test_array({c.Hq}, seed + 3) * Array(0.3f);
    const std::string args = "(q" + n + ", k" + n + ", v" + n + ", " + std::to_string(scale) +
                             ", s" + n + ", " + std::to_string(c.window) + ", " +
                             (std::string(c.kind) == "none" ? "False" : "True") + ")";
    script += "r" + n + " = slope_ref" + args + "\n";
    script += "t" + n + " = slope_torch" + args + "\n";
    outs.push_back("r" + n);
    outs.push_back("t" + n);
  }
  auto ref = run_oracle(in, script, outs);
  ASSERT_EQ(ref.size(), outs.size());
  auto mask_for = [](const Case& c) {
    if (std::string(c.kind) == "band") return fast::AttentionMask::band(c.window, 0);
    if (std::string(c.kind) == "causal") return fast::AttentionMask::causal();
    return fast::AttentionMask();
  };
  for (int64_t target : hwy::SupportedAndGeneratedTargets()) {
    hwy::SetSupportedTargetsForTest(target);
    SCOPED_TRACE(hwy::TargetName(target));
    for (size_t i = 0; i < std::size(cases); ++i) {
      const Case& c = cases[i];
      SCOPED_TRACE(c.name);
      const std::string n = std::to_string(i);
      const Array &q = in.at("q" + n), &k = in.at("k" + n), &v = in.at("v" + n),
                  &sl = in.at("s" + n);
      const auto mask = mask_for(c);
      Array got = fast::slope_attention(q, k, v, scale, sl, mask);
      EXPECT_EQ(got.shape(), (Shape{1, c.Hq, c.Lq, c.D}));
      EXPECT_LT(max_abs_diff(got, ref.at("r" + n)), 2e-5);
      EXPECT_LT(max_abs_diff(got, ref.at("t" + n)), 2e-5);
      EXPECT_LT(max_abs_diff(got, whole_rows(q, k, v, scale, mask, std::nullopt, 0, sl)), 2e-5);
    }
  }
  hwy::SetSupportedTargetsForTest(0);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string n = std::to_string(i);
    const Array &q = in.at("q" + n), &k = in.at("k" + n), &v = in.at("v" + n), &sl = in.at("s" + n);
    const auto mask = mask_for(c);
    // The unfused form is made of ordinary ops, so once on the best target is enough; every
    // target's kernel met the references above.
    EXPECT_LT(max_abs_diff(fast::slope_attention(q, k, v, scale, sl, mask),
                           fast::unfused::slope_attention(q, k, v, scale, sl, mask)),
              2e-5);
    // Half inputs: scores, weights and the output round to the type, the slope term and the
    // softmax stay in float32.
    struct Half {
      Dtype t;
      double to_reference, to_unfused;
    };
    for (const Half& h : {Half{Dtype::Float16, 4e-3, 2e-3}, Half{Dtype::BFloat16, 3e-2, 2e-2}}) {
      SCOPED_TRACE(std::string(dtype_name(h.t)));
      const Array qh = astype(q, h.t), kh = astype(k, h.t), vh = astype(v, h.t);
      Array got = fast::slope_attention(qh, kh, vh, scale, astype(sl, h.t), mask);
      EXPECT_EQ(got.dtype(), h.t);
      EXPECT_LT(max_abs_diff(got, ref.at("r" + n)), h.to_reference);
      EXPECT_LT(max_abs_diff(got, fast::unfused::slope_attention(qh, kh, vh, scale, sl, mask)),
                h.to_unfused);
    }
    Array d = fast::slope_attention(astype(q, Dtype::Float64), astype(k, Dtype::Float64),
                                    astype(v, Dtype::Float64), scale, sl, mask);
    EXPECT_LT(max_abs_diff(d, ref.at("r" + n)), 1e-6);
  }
}

// The bias of a long window is never formed: working memory stays near the output's size,
// where the bias alone would be Hq · L² floats.
TEST(SlopeAttention, LongWindowsNeedNoBiasArray) {
  const int H = 4, L = 4096, D = 32;
  Array q = test_array({1, H, L, D}, 61), k = test_array({1, H, L, D}, 62),
        v = test_array({1, H, L, D}, 63);
  Array sl = power_of_two_slopes(H);
  reset_peak_memory();
  const size_t base = get_active_memory();
  Array out = fast::slope_attention(q, k, v, 0.18f, sl, fast::AttentionMask::band(16, 0));
  const size_t bias_bytes = size_t{H} * L * L * sizeof(float);
  EXPECT_LT(get_peak_memory() - base, out.nbytes() + bias_bytes / 64);
  // Spot rows against the definition over their window only.
  for (int i : {0, 5, 17, 4095}) {
    Array w = slice(k, {0, 0, std::max(0, i - 16), 0}, {1, H, i + 1, D});
    Array wv = slice(v, {0, 0, std::max(0, i - 16), 0}, {1, H, i + 1, D});
    Array qi = slice(q, {0, 0, i, 0}, {1, H, i + 1, D});
    Array want = fast::unfused::slope_attention(qi, w, wv, 0.18f, sl);
    EXPECT_LT(max_abs_diff(slice(out, {0, 0, i, 0}, {1, H, i + 1, D}), want), 2e-5) << i;
  }
}

TEST(SlopeAttention, RefusesBadArguments) {
  Array q = zeros({1, 4, 6, 8}), kv = zeros({1, 2, 6, 8});
  const auto band = fast::AttentionMask::band(2, 0);
  struct Case {
    std::function<void()> call;
    const char* message;
  };
  const Case cases[] = {
      {[&] { fast::slope_attention(q, kv, kv, 1.0f, zeros({3}), band); },
       "[slope_attention] slopes must have shape (4), one per query head, but got (3)."},
      {[&] {
         fast::slope_attention(q, kv, kv, 1.0f, zeros({1, 4}), band);
       },
       "[slope_attention] slopes must have shape (4), one per query head, but got (1,4)."},
      {[&] {
         fast::slope_attention(q, kv, kv, 1.0f, Array({1, 2, 3, 4}), band);
       },
       "[slope_attention] slopes must be floating but got type int32."},
      {[&] {
         fast::slope_attention(q, kv, kv, 1.0f, zeros({4}), fast::AttentionMask(zeros({6, 6})));
       },
       "[slope_attention] An array mask does not combine with distance slopes; add the bias to the "
       "mask instead."},
      {[&] {
         fast::slope_attention(q, zeros({1, 3, 6, 8}), zeros({1, 3, 6, 8}), 1.0f, zeros({4}), band);
       },
       "[slope_attention] n_heads must be a multiple of n_kv_heads, found n_heads 4 for n_kv_heads "
       "3."},
  };
  for (const auto& c : cases) EXPECT_EQ(testing::error_of(c.call), c.message);
  // The unfused form checks alike.
  EXPECT_EQ(
      testing::error_of([&] { fast::unfused::slope_attention(q, kv, kv, 1.0f, zeros({3}), band); }),
      "[slope_attention] slopes must have shape (4), one per query head, but got (3).");
}

TEST(RelativePositionAttention, MatchesNumpyAndTheUnfusedComposition) {
  struct Case {
    const char* name;
    int B, Bp, H, Lq, Lk, D;
    const char* kind;
    int a, b;
    bool additive;
  };
  const Case cases[] = {
      {"square, no mask", 2, 1, 2, 9, 9, 8, "none", 0, 0, false},
      {"square, additive mask", 1, 1, 4, 17, 17, 8, "none", 0, 0, true},
      {"cached keys", 2, 2, 2, 5, 12, 4, "none", 0, 0, false},
      {"chunked over many tiles", 1, 1, 2, 600, 600, 8, "chunked", 56, 13, false},
      {"band", 1, 1, 2, 300, 300, 4, "band", 20, 20, false},
  };
  std::map<std::string, Array> in;
  std::string script = kNumpyMasked;
  std::vector<std::string> outs;
  const float scale = 0.35f;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const std::string n = std::to_string(i);
    const uint32_t seed = 1300 + 10 * static_cast<uint32_t>(i);
    const int P = 2 * c.Lk - 1;
    in["qu" + n] = test_array({c.B, c.H, c.Lq, c.D}, seed) * Array(2.0f);
    in["qv" + n] = test_array({c.B, c.H, c.Lq, c.D}, seed + 1) * Array(2.0f);
    in["k" + n] = test_array({c.B, c.H, c.Lk, c.D}, seed + 2) * Array(2.0f);
    in["v" + n] = test_array({c.B, c.H, c.Lk, c.D}, seed + 3);
    in["p" + n] = test_array({c.Bp, c.H, P, c.D}, seed + 4) * Array(2.0f);
    in["m" + n] = test_array({c.Lq, c.Lk}, seed + 5) * Array(3.0f);
    script += "r" + n + " = relpos(qu" + n + ", qv" + n + ", k" + n + ", v" + n + ", p" + n +
              ", " + std::to_string(scale) + ", '" + c.kind + "', " + std::to_string(c.a) + ", " +
              std::to_string(c.b) + (c.additive ? ", m" + n : std::string()) + ")\n";
    outs.push_back("r" + n);
  }
  auto ref = run_oracle(in, script, outs);
  ASSERT_EQ(ref.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string n = std::to_string(i);
    fast::AttentionMask mask = c.additive ? fast::AttentionMask(in.at("m" + n)) : mask_of(c.kind, c.a, c.b);
    const Array &qu = in.at("qu" + n), &qv = in.at("qv" + n), &k = in.at("k" + n),
                &v = in.at("v" + n), &p = in.at("p" + n);
    Array got = fast::relative_position_attention(qu, qv, k, v, p, scale, mask);
    EXPECT_EQ(got.shape(), (Shape{c.B, c.H, c.Lq, c.D}));
    EXPECT_LT(max_abs_diff(got, ref.at("r" + n)), 3e-5);
    Array unfused = fast::unfused::relative_position_attention(qu, qv, k, v, p, scale, mask);
    EXPECT_LT(max_abs_diff(unfused, ref.at("r" + n)), 3e-5);
    const Dtype bf = Dtype::BFloat16;
    Array h = fast::relative_position_attention(astype(qu, bf), astype(qv, bf), astype(k, bf),
                                                astype(v, bf), astype(p, bf), scale,
                                                c.additive ? fast::AttentionMask(astype(in.at("m" + n), bf)) : mask);
    EXPECT_EQ(h.dtype(), bf);
    EXPECT_LT(max_abs_diff(h, ref.at("r" + n)), 6e-2);
  }
  // Too few position rows for the lengths.
  Array q = zeros({1, 1, 4, 8}), kv = zeros({1, 1, 6, 8});
  EXPECT_THROW(fast::relative_position_attention(q, q, kv, kv, zeros({1, 1, 8, 8}), 1.0f),
               std::invalid_argument);
}

TEST(RelativePositionAttention, RelShiftFollowsItsSteps) {
  // x[i, c] = 10 i + c for q = 2, p = 3: pad a zero in front, view [4, 2], drop a row, view [2, 3].
  Array x = reshape(Array({0.f, 1.f, 2.f, 10.f, 11.f, 12.f}, {2, 3}), {1, 1, 2, 3});
  EXPECT_EQ(fast::unfused::rel_shift(x).to_vector<float>(),
            (std::vector<float>{1.f, 2.f, 0.f, 10.f, 11.f, 12.f}));
}

TEST(AdditiveCausalMask, RowsAfterCachedKeysMatchNumpy) {
  for (auto [n, offset] : std::vector<std::pair<int, int>>{{1, 0}, {4, 0}, {3, 2}, {1, 5}}) {
    auto ref = testing::run_oracle(
        {}, "import numpy as np\nn, o = " + std::to_string(n) + ", " + std::to_string(offset) +
                "\nout = ((np.arange(o, o + n)[:, None] < np.arange(o + n)[None]) * -1e9).astype(np.float32)\n",
        {"out"});
    Array mask = nn::create_additive_causal_mask(n, offset);
    ASSERT_EQ(mask.shape(), ref.at("out").shape()) << n << " " << offset;
    EXPECT_EQ(mask.to_vector<float>(), ref.at("out").to_vector<float>()) << n << " " << offset;
  }
  EXPECT_THROW(nn::create_additive_causal_mask(2, -1), std::invalid_argument);
}

TEST(AdditiveCausalMask, AboveTheDiagonalOnly) {
  Array m = nn::create_additive_causal_mask(3);
  EXPECT_EQ(m.dtype(), Dtype::Float32);
  EXPECT_EQ(m.to_vector<float>(), (std::vector<float>{0, -1e9f, -1e9f, 0, 0, -1e9f, 0, 0, 0}));
  const float lowest = std::numeric_limits<float>::lowest();
  Array h = nn::create_additive_causal_mask(2, 0, Dtype::BFloat16, lowest);
  EXPECT_EQ(h.dtype(), Dtype::BFloat16);
  auto hv = astype(h, Dtype::Float32).to_vector<float>();
  EXPECT_EQ(hv[0], 0.0f);
  EXPECT_EQ(hv[1], static_cast<float>(bfloat16_t(lowest)));
  EXPECT_EQ(hv[2], 0.0f);
}

}  // namespace
}  // namespace tensor
