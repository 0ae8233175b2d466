#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "CorvaneCore/Audio/PCMStreamConverter.h"

using corvane::PCMStreamConverter;
using corvane::PCMStreamConverterError;
using kestro::AudioFormat;
using kestro::PcmBuffer;

namespace {

std::vector<float> sine(int frames, double rate, double hz, int offset = 0) {
  std::vector<float> v(frames);
  for (int i = 0; i < frames; ++i) {
    v[i] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * hz * (i + offset) / rate));
  }
  return v;
}

std::uint32_t totalFrames(const std::vector<PcmBuffer>& buffers) {
  std::uint32_t n = 0;
  for (const auto& b : buffers) n += b.frameLength();
  return n;
}

void append(std::vector<float>& out, const std::vector<PcmBuffer>& buffers) {
  for (const auto& b : buffers) {
    EXPECT_GT(b.frameLength(), 0u);  // no empty buffers
    const auto samples = b.channelSamples(0);
    out.insert(out.end(), samples.begin(), samples.end());
  }
}

TEST(PCMStreamConverterTest, OutputBuffersAreSizedToTheRateRatioPlusHeadroom) {
  struct Case {
    double from, to;
    int frames;
    std::uint32_t capacity;
  };
  for (const auto& c : {Case{24000, 48000, 2400, 5312}, Case{48000, 16000, 1000, 845}}) {
    PCMStreamConverter converter(AudioFormat::standard(c.to, 1));
    const auto out = converter.push(PcmBuffer::mono(sine(c.frames, c.from, 440), c.from));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].frameCapacity(), c.capacity);
    EXPECT_EQ(out[0].format(), AudioFormat::standard(c.to, 1));
    EXPECT_LE(out[0].frameLength(), c.capacity);
  }
}

TEST(PCMStreamConverterTest, EmptyBuffersAndFinishWithoutInputYieldNothing) {
  PCMStreamConverter converter(AudioFormat::standard(48000, 2));
  EXPECT_TRUE(converter.finish().empty());
  EXPECT_TRUE(converter.push(PcmBuffer::mono({}, 24000)).empty());
  EXPECT_TRUE(converter.finish().empty());  // still no converter
}

// A stream cut into pieces comes out as one continuous resampled signal: the converter is kept
// and not flushed between buffers of one format.
TEST(PCMStreamConverterTest, StateRunsOnAcrossBuffersOfOneFormat) {
  PCMStreamConverter converter(AudioFormat::standard(48000, 1));
  std::vector<float> out;
  for (int piece = 0; piece < 10; ++piece) {
    append(out, converter.push(PcmBuffer::mono(sine(2400, 24000, 1000, piece * 2400), 24000)));
  }
  const auto tail = converter.finish();
  for (const auto& b : tail) EXPECT_EQ(b.frameCapacity(), 4096u);
  append(out, tail);
  ASSERT_NEAR(static_cast<double>(out.size()), 48000, 64);
  const auto expected = sine(48000, 48000, 1000);
  double worst = 0;
  for (int i = 500; i < 47500; ++i) worst = std::max(worst, std::abs(double(out[i]) - expected[i]));
  EXPECT_LT(worst, 2e-3);
}

TEST(PCMStreamConverterTest, NewInputFormatFlushesTheOldTailFirst) {
  PCMStreamConverter converter(AudioFormat::standard(48000, 1));
  const auto first = converter.push(PcmBuffer::mono(sine(2400, 24000, 500), 24000));
  // Interleaved 16-bit stereo at another rate.
  auto stereo = PcmBuffer::create({16000, 2, kestro::SampleFormat::int16, true}, 1600);
  ASSERT_TRUE(stereo.ok());
  stereo->setFrameLength(1600);
  for (std::uint32_t i = 0; i < 1600; ++i) {
    stereo->setSample(0, i, 0.5f);
    stereo->setSample(1, i, 0.25f);
  }
  const auto second = converter.push(*stereo);
  ASSERT_GE(second.size(), 2u);
  EXPECT_EQ(second.front().frameCapacity(), 4096u);  // the old converter's tail
  EXPECT_EQ(second.back().frameCapacity(), 4800u + 512u);
  const auto tail = converter.finish();
  EXPECT_NEAR(totalFrames(first) + totalFrames(second) + totalFrames(tail), 9600.0, 64);
  // The new format's audio is the channel mean.
  const auto last = second.back().channelSamples(0);
  EXPECT_NEAR(last[last.size() / 2], 0.375f, 2e-3);
}

TEST(PCMStreamConverterTest, ErrorsCarryTheirDescriptions) {
  PCMStreamConverter converter(AudioFormat{0, 1, kestro::SampleFormat::float32, false});
  try {
    converter.push(PcmBuffer::mono(sine(100, 16000, 440), 16000));
    FAIL();
  } catch (const PCMStreamConverterError& error) {
    EXPECT_EQ(error.kind(), PCMStreamConverterError::Kind::converterCreationFailed);
    EXPECT_STREQ(error.what(), "Unable to create audio converter.");
  }
  using Kind = PCMStreamConverterError::Kind;
  EXPECT_STREQ(PCMStreamConverterError(Kind::conversionFailed).what(), "Audio conversion failed.");
  EXPECT_STREQ(PCMStreamConverterError(Kind::flushFailed).what(), "Audio converter flush failed.");
  EXPECT_STREQ(PCMStreamConverterError(Kind::outputBufferCreationFailed).what(),
               "Unable to create output audio buffer.");
}

}  // namespace
