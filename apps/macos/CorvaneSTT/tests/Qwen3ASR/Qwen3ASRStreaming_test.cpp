// The streaming encoder's windows, cache and pending frames, and the streaming settings types.

#include <gtest/gtest.h>

#include "CorvaneSTT/Qwen3ASR/Qwen3ASRStreaming.h"
#include "Tensor/Tensor.h"

namespace corvane {
namespace {

using tensor::Array;

// Windows of 16 frames (n_window_infer), each two 8-frame chunks of one row.
std::shared_ptr<Qwen3ASRAudioEncoder> encoder() {
  static const auto e = [] {
    Qwen3AudioEncoderConfig c;
    c.numMelBins = 16;
    c.dModel = 16;
    c.encoderLayers = 1;
    c.encoderAttentionHeads = 2;
    c.encoderFfnDim = 16;
    c.downsampleHiddenSize = 2;
    c.nWindow = 4;
    c.nWindowInfer = 16;
    c.maxSourcePositions = 8;
    c.outputDim = 8;
    return tensor::nn::make<Qwen3ASRAudioEncoder>(c);
  }();
  return e;
}

Array frames(int n, int from = 0) {
  return tensor::reshape(tensor::sin(tensor::arange(static_cast<double>(from * 16),
                                                    static_cast<double>((from + n) * 16), 1.0,
                                                    tensor::Dtype::Float32) *
                                     Array(0.37f)),
                         {n, 16});
}

double diff(const Array& a, const Array& b) {
  return tensor::max(tensor::abs(a - b)).item<float>();
}

TEST(StreamingEncoder, StrideFollowsTheClampedOverlap) {
  for (const auto& [overlap, stride] :
       std::vector<std::pair<int64_t, int64_t>>{{0, 16}, {4, 12}, {5000, 1}, {-3, 16}}) {
    EXPECT_EQ(StreamingEncoder(encoder(), 4, overlap).windowStride(), stride) << overlap;
  }
  EXPECT_EQ(StreamingEncoder(encoder(), 4, 0).windowSize(), 16);
}

TEST(StreamingEncoder, FullWindowsOverlapAndThePartialOneIsCachedOnly) {
  StreamingEncoder s(encoder(), 8, 0);
  EXPECT_EQ(s.feed(frames(15)), 0);
  EXPECT_TRUE(s.hasPendingFrames());
  EXPECT_EQ(s.feed(frames(1, 15)), 1);
  EXPECT_FALSE(s.hasPendingFrames());

  StreamingEncoder o(encoder(), 8, 4);
  EXPECT_EQ(o.feed(frames(40)), 3);  // windows at 0, 12 and 24; 4 frames left
  EXPECT_TRUE(o.hasPendingFrames());
  const auto windows = o.drainNewlyEncodedWindows();
  ASSERT_EQ(windows.size(), 3u);
  EXPECT_LT(diff(windows[1], encoder()->encodeSingleWindow(frames(16, 12))), 1e-6);
  EXPECT_TRUE(o.drainNewlyEncodedWindows().empty());
  const auto pending = o.encodePending();
  ASSERT_TRUE(pending);
  EXPECT_LT(diff(*pending, encoder()->encodeSingleWindow(frames(4, 36))), 1e-6);
  const auto full = o.getFullEncoderOutput();
  ASSERT_TRUE(full);
  EXPECT_EQ(full->shape(0), o.totalCachedTokens() + pending->shape(0));

  EXPECT_EQ(o.flushPartial(), 1);
  EXPECT_EQ(o.encodedWindowCount(), 3);
  EXPECT_FALSE(o.hasPendingFrames());
  EXPECT_TRUE(o.drainNewlyEncodedWindows().empty());
  EXPECT_EQ(o.flushPartial(), 0);
  EXPECT_EQ(o.totalCachedTokens(), 3 * 2 + 1);
}

TEST(StreamingEncoder, TheCacheKeepsTheNewestWindows) {
  StreamingEncoder s(encoder(), 2, 0);
  EXPECT_EQ(s.feed(frames(80)), 5);
  EXPECT_EQ(s.encodedWindowCount(), 5);
  EXPECT_EQ(s.totalCachedTokens(), 4);
  const auto all = s.drainNewlyEncodedWindows();
  ASSERT_EQ(all.size(), 5u);
  EXPECT_TRUE(s.drainNewlyEncodedWindows().empty());
  const auto cached = s.getCachedEncoderOutput();
  ASSERT_TRUE(cached);
  EXPECT_LT(diff(*cached, tensor::concatenate({all[3], all[4]}, 0)), 1e-7);
  EXPECT_FALSE(s.getCachedEncoderOutput(7));
  EXPECT_LT(diff(*s.getCachedEncoderOutput(-3), *cached), 1e-7);
  EXPECT_LT(diff(*s.getCachedEncoderOutput(1), all[4]), 1e-7);
  s.reset();
  EXPECT_FALSE(s.getFullEncoderOutput());
  EXPECT_EQ(s.encodedWindowCount(), 0);
  EXPECT_EQ(s.windowStride(), 16);
  s.feed(frames(3));
  ASSERT_TRUE(s.getFullEncoderOutput());
  EXPECT_LT(diff(*s.getFullEncoderOutput(), encoder()->encodeSingleWindow(frames(3))), 1e-6);
}

TEST(StreamingTypes, DelaysAndRecords) {
  EXPECT_EQ(DelayPreset::realtime().delayMs(), 200);
  EXPECT_EQ(DelayPreset::agent().delayMs(), 480);
  EXPECT_EQ(DelayPreset::subtitle().delayMs(), 2400);
  EXPECT_EQ(DelayPreset::custom(1000).delayMs(), 1000);
  const StreamingConfig c(1.0, 0.5, 2.0, 0.4, 8, DelayPreset::agent(), 0.0f, 64, 2, 1, 4, true);
  EXPECT_FALSE(c.language);
  EXPECT_EQ(c.delayPreset, DelayPreset::agent());
  const TranscriptionEvent e{StreamingStats(3, 1.5, 20.0, 0.2, 0.1)};
  EXPECT_EQ(e.kind(), TranscriptionEvent::Kind::stats);
  EXPECT_EQ(TranscriptionEvent{TranscriptionEvent::Ended{"done"}}.kind(),
            TranscriptionEvent::Kind::ended);
}

}  // namespace
}  // namespace corvane
