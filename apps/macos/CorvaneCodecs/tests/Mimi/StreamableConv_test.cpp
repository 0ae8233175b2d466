#include <gtest/gtest.h>

#include "CorvaneCodecs/Mimi/StreamableConv.h"
#include "CorvaneCodecs/tests/Mimi/MimiTestSupport.h"

namespace corvane {
namespace {

using tensor::Array;
using testing::maxDiff;
using testing::noise;
using testing::streamInChunks;

// The reference's padding rules, run by torch on our weights (converted back to torch layouts).
// Calls are collected and run in one interpreter, since starting torch dominates the test time.
class Reference {
 public:
  void conv(StreamableConv1d& layer, const Array& x) {
    auto& c = *layer.conv->conv;
    const std::string n = add(x, tensor::swapaxes(c.weight, 1, 2), c.bias);
    script_ += "out" + n + " = conv_stream(T(x" + n + "), T(w" + n + "), " + bias(n, c.bias) +
               ", stride=" + std::to_string(c.stride) + ", dilation=" + std::to_string(c.dilation) +
               ", causal=" + (layer.causal ? "True" : "False") + ", mode='" +
               (layer.padMode == tensor::PadMode::Edge ? "edge" : "constant") + "').numpy()\n";
  }
  void convTranspose(StreamableConvTranspose1d& layer, const Array& x) {
    auto& c = *layer.convtr->convtr;
    // Our [out, k, in/groups] back to torch's [in, out/groups, k].
    Array w =
        c.groups == 1 ? tensor::transpose(c.weight, {2, 0, 1}) : tensor::swapaxes(c.weight, 1, 2);
    const std::string n = add(x, w, c.bias);
    script_ += "out" + n + " = convtr_stream(T(x" + n + "), T(w" + n + "), " + bias(n, c.bias) +
               ", " + std::to_string(c.stride) + ", causal=" + (layer.causal ? "True" : "False") +
               ", groups=" + std::to_string(c.groups) + ").numpy()\n";
  }
  std::vector<Array> run() {
    std::vector<std::string> outs;
    for (int i = 0; i < count_; ++i) outs.push_back("out" + std::to_string(i));
    auto res = tensor::testing::run_oracle(
        inputs_, "exec(open('" + testing::referenceScript() + "').read())\n" + script_, outs);
    std::vector<Array> v;
    for (const auto& o : outs) v.push_back(res.count(o) ? res.at(o) : Array());
    return v;
  }

 private:
  std::string add(const Array& x, const Array& w, const std::optional<Array>& b) {
    const std::string n = std::to_string(count_++);
    inputs_.emplace("x" + n, x);
    inputs_.emplace("w" + n, w);
    if (b) inputs_.emplace("b" + n, *b);
    return n;
  }
  static std::string bias(const std::string& n, const std::optional<Array>& b) {
    return b ? "T(b" + n + ")" : "None";
  }
  std::map<std::string, Array> inputs_;
  std::string script_;
  int count_ = 0;
};

void randomize(tensor::nn::Module& m, std::uint64_t seed) {
  std::map<std::string, Array> w;
  for (const auto& [k, v] : m.parameters()) w.emplace(k, noise(v.shape(), seed++, 0.5f));
  m.update(w);
}

struct ConvCase {
  int in, out, k, s, d;
  bool causal;
  tensor::PadMode mode;
  int length;
  int frames;
};

// Whole-signal output against the reference, and the frame count of the padding rule.
TEST(StreamableConv1d, WholeSignalMatchesReferencePadding) {
  const ConvCase cases[] = {
      {2, 3, 7, 1, 1, true, tensor::PadMode::Constant, 20, 20},
      {2, 3, 7, 1, 1, false, tensor::PadMode::Constant, 20, 20},  // 3 each side
      {2, 3, 4, 1, 1, false, tensor::PadMode::Edge, 11, 11},      // 2 left, 1 right
      {3, 2, 3, 1, 2, false, tensor::PadMode::Constant, 9, 9},    // dilated, odd padding
      {2, 4, 8, 4, 1, true, tensor::PadMode::Constant, 10, 3},    // 2 samples of end padding
      {2, 4, 8, 4, 1, true, tensor::PadMode::Constant, 3, 1},
      {3, 3, 4, 2, 1, true, tensor::PadMode::Edge, 9, 5},
      {2, 2, 10, 5, 1, false, tensor::PadMode::Edge, 23, 5},
  };
  std::uint64_t seed = 1;
  Reference reference;
  std::vector<Array> ours;
  for (const auto& c : cases) {
    StreamableConv1d layer(c.in, c.out, c.k, c.s, c.d, 1, true, c.causal, c.mode);
    randomize(layer, seed += 10);
    Array x = noise({2, c.in, c.length}, seed);
    ours.push_back(layer(x));
    EXPECT_EQ(ours.back().shape(), (tensor::Shape{2, c.out, c.frames}));
    reference.conv(layer, x);
  }
  auto expected = reference.run();
  for (size_t i = 0; i < ours.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_LT(maxDiff(ours[i], expected[i]), 1e-5);
  }
}

// Any chunking of a stream gives the causal whole-signal frames; a reset starts over.
TEST(StreamableConv1d, StepsEqualCausalWholeSignal) {
  const ConvCase cases[] = {
      {2, 3, 7, 1, 1, true, tensor::PadMode::Constant, 24, 24},
      {2, 3, 3, 1, 4, true, tensor::PadMode::Constant, 24, 24},
      {3, 5, 8, 4, 1, true, tensor::PadMode::Edge, 24, 6},
      // A centred layer streams as a causal one.
      {2, 2, 4, 2, 1, false, tensor::PadMode::Edge, 24, 12},
  };
  const std::vector<std::vector<int>> chunkings{{1}, {5}, {24}, {3, 0, 7, 2}};
  std::uint64_t seed = 100;
  for (const auto& c : cases) {
    StreamableConv1d layer(c.in, c.out, c.k, c.s, c.d, 1, true, c.causal, c.mode);
    StreamableConv1d causal(c.in, c.out, c.k, c.s, c.d, 1, true, true, c.mode);
    randomize(layer, seed);
    randomize(causal, seed);
    Array x = noise({1, c.in, c.length}, seed++);
    Array whole = causal(x);
    for (const auto& sizes : chunkings) {
      SCOPED_TRACE(::testing::PrintToString(sizes));
      layer.resetState();
      Array streamed = streamInChunks(x, sizes, [&](const Array& ch) { return layer.step(ch); });
      EXPECT_LT(maxDiff(streamed, whole), 1e-5);
    }
  }
}

TEST(StreamableConv1d, HoldsOnlyTheContextItNeeds) {
  StreamableConv1d conv(1, 1, 7, 1, 1, 1, true, true);
  for (int n : {3, 1, 5}) {
    EXPECT_EQ(conv.step(noise({1, 1, n}, n)).shape(2), n);
    ASSERT_TRUE(conv.prevXs);
    EXPECT_EQ(conv.prevXs->shape(2), 6);
  }

  ConvDownsample1d down(2, 3, true);
  Array first = noise({1, 3, 2}, 5);
  EXPECT_EQ(down.step(first).shape(2), 1);
  ASSERT_TRUE(down.conv->prevXs);
  EXPECT_EQ(down.conv->prevXs->shape(2), 2);
  EXPECT_EQ(maxDiff(*down.conv->prevXs, first), 0.0);
  EXPECT_EQ(down.step(noise({1, 3, 1}, 6)).shape(2), 0);
  EXPECT_EQ(down.step(noise({1, 3, 1}, 7)).shape(2), 1);
}

TEST(StreamableConv1d, EmptyChunkChangesNothing) {
  StreamableConv1d conv(2, 3, 4, 2, 1, 1, true, true);
  Array empty = conv.step(tensor::zeros({2, 2, 0}));
  EXPECT_EQ(empty.shape(), (tensor::Shape{2, 3, 0}));
  EXPECT_FALSE(conv.leftPadApplied);
  EXPECT_FALSE(conv.prevXs);
  Array x = noise({1, 2, 8}, 9);
  Array streamed = conv.step(x);
  StreamableConv1d fresh(2, 3, 4, 2, 1, 1, true, true);
  fresh.update(conv.parameters());
  EXPECT_LT(maxDiff(streamed, fresh(x)), 1e-6);
}

TEST(StreamableConv1d, RefusesUnbuildableShapes) {
  struct Case {
    int k, s, d;
    const char* message;
  } cases[] = {
      {4, 0, 1, "stride must be at least 1, got 0"},
      {0, 1, 1, "kernel size must be at least 1, got 0"},
      {3, 1, 0, "dilation must be at least 1, got 0"},
      {2, 4, 1, "must not be shorter than the stride"},
  };
  for (const auto& c : cases) {
    try {
      StreamableConv1d conv(1, 1, c.k, c.s, c.d);
      ADD_FAILURE() << "built " << c.message;
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
  EXPECT_THROW(ConvDownsample1d(0, 4, true), std::invalid_argument);
  EXPECT_THROW(ConvTrUpsample1d(0, 4, true), std::invalid_argument);
}

struct TransposeCase {
  int in, out, k, s, groups;
  bool causal, bias;
};

TEST(StreamableConvTranspose1d, WholeSignalAndStepsMatchReference) {
  const TransposeCase cases[] = {
      {3, 2, 8, 4, 1, true, true},  {3, 2, 8, 4, 1, false, true},
      {2, 3, 5, 2, 1, false, true},  // k − s = 3: 2 trimmed on the left, 1 on the right
      {4, 4, 4, 2, 4, true, false},  // one filter per channel
      {4, 4, 6, 2, 4, false, true},
  };
  std::uint64_t seed = 200;
  Reference reference;
  std::vector<Array> ours;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::vector<int>{c.k, c.s, c.groups, c.causal}));
    StreamableConvTranspose1d layer(c.in, c.out, c.k, c.s, c.groups, c.bias, c.causal);
    randomize(layer, seed += 10);
    Array x = noise({2, c.in, 9}, seed);
    ours.push_back(layer(x));
    EXPECT_EQ(ours.back().shape(), (tensor::Shape{2, c.out, 9 * c.s}));
    reference.convTranspose(layer, x);

    StreamableConvTranspose1d causal(c.in, c.out, c.k, c.s, c.groups, c.bias, true);
    causal.update(layer.parameters());
    for (const auto& sizes : std::vector<std::vector<int>>{{1}, {2, 4, 3}}) {
      layer.resetState();
      Array streamed = streamInChunks(x, sizes, [&](const Array& ch) {
        Array out = layer.step(ch);
        EXPECT_EQ(out.shape(2), ch.shape(2) * c.s);
        EXPECT_EQ(layer.prevYs->shape(2), c.k - c.s);
        return out;
      });
      EXPECT_LT(maxDiff(streamed, causal(x)), 1e-5);
    }
  }
  auto expected = reference.run();
  for (size_t i = 0; i < ours.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_LT(maxDiff(ours[i], expected[i]), 1e-5);
  }
}

TEST(MimiConvTransposed1d, PerChannelWeightLayoutsAgreeAndOtherGroupsAreRefused) {
  MimiConvTransposed1d a(3, 3, 4, 2, 0, 3, false);
  MimiConvTransposed1d b(3, 3, 4, 2, 0, 3, false);
  a.weight = noise({3, 4, 1}, 11);
  b.weight = tensor::swapaxes(a.weight, 0, 2);  // [1, k, C]
  Array x = noise({1, 3, 5}, 12);
  EXPECT_LT(maxDiff(a(x), b(x)), 1e-6);
  // Each channel alone through a plain one-channel transposed convolution.
  for (int ch = 0; ch < 3; ++ch) {
    Array single = tensor::conv_transpose1d(
        tensor::swapaxes(tensor::slice(x, {0, ch, 0}, {1, ch + 1, 5}), 1, 2),
        tensor::slice(a.weight, {ch, 0, 0}, {ch + 1, 4, 1}), 2);
    EXPECT_LT(
        maxDiff(tensor::slice(a(x), {0, ch, 0}, {1, ch + 1, 12}), tensor::swapaxes(single, 1, 2)),
        1e-6);
  }

  MimiConvTransposed1d grouped(4, 4, 3, 1, 0, 2, true);
  try {
    grouped(noise({1, 4, 3}, 1));
    ADD_FAILURE() << "grouped transposed convolution ran";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "groups > 1 (non-depthwise) not supported in MimiConvTransposed1d");
  }
}

}  // namespace
}  // namespace corvane
