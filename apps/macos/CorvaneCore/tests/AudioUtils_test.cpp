#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <filesystem>
#include <fstream>
#include <numbers>

#include "CorvaneCore/Audio/AudioUtils.h"
#include "Platform/Foundation/Audio/AudioFormat.h"
#include "Platform/Foundation/Audio/WavFile.h"
#include "Tensor/OpsCreation.h"

namespace fs = std::filesystem;
using corvane::AudioUtils;
using corvane::StreamingWAVWriter;
using corvane::StreamingWAVWriterError;
using Errors = corvane::AudioUtils::AudioUtilsErrors;

namespace {

class AudioUtilsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("corvane-audio-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A float WAV file with the given channels (each the same length).
  fs::path writeChannels(const std::string& name, double rate,
                         const std::vector<std::vector<float>>& channels) {
    const auto path = dir_ / name;
    auto writer = kestro::AudioFileWriter::create(
        path, {rate, static_cast<std::uint32_t>(channels.size()), kestro::WavEncoding::float32});
    EXPECT_TRUE(writer.ok());
    const auto frames = static_cast<std::uint32_t>(channels[0].size());
    auto buffer = kestro::PcmBuffer::create(
        kestro::AudioFormat::standard(rate, static_cast<std::uint32_t>(channels.size())),
        std::max(frames, 1u));
    buffer->setFrameLength(frames);
    for (std::uint32_t c = 0; c < channels.size(); ++c) {
      std::copy(channels[c].begin(), channels[c].end(), buffer->floatChannelData(c));
    }
    if (frames > 0) {
      EXPECT_TRUE(writer->write(*buffer).ok());
    }
    EXPECT_TRUE(writer->close().ok());
    return path;
  }

  static std::vector<float> values(const tensor::Array& a) {
    EXPECT_EQ(a.ndim(), 1);
    EXPECT_EQ(a.dtype(), tensor::Dtype::Float32);
    return std::vector<float>(a.data<float>(), a.data<float>() + a.size());
  }

  static std::vector<float> readBack(const fs::path& path, double* rate = nullptr) {
    auto reader = kestro::AudioFileReader::open(path);
    EXPECT_TRUE(reader.ok());
    if (rate) *rate = reader->fileFormat().sampleRate;
    EXPECT_EQ(reader->fileFormat().encoding, kestro::WavEncoding::float32);
    EXPECT_EQ(reader->fileFormat().channelCount, 1u);
    auto buffer = kestro::PcmBuffer::create(reader->processingFormat(),
                                            std::max<std::uint32_t>(reader->length(), 1));
    EXPECT_TRUE(reader->read(*buffer).ok());
    return buffer->channelSamples(0);
  }

  fs::path dir_;
};

std::vector<float> ramp(std::size_t n, float scale = 0.001f) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<float>(i % 997) * scale - 0.4f;
  return v;
}

TEST_F(AudioUtilsTest, LoadsMonoAsIsAndAveragesChannels) {
  const std::vector<float> left = {0.5f, -0.25f, 1.0f, 0.125f};
  const std::vector<float> right = {0.25f, 0.25f, -1.0f, 0.375f};
  const auto [monoRate, mono] = corvane::loadAudioArray(writeChannels("m.wav", 16000, {left}));
  EXPECT_EQ(monoRate, 16000);
  EXPECT_EQ(values(mono), left);

  const auto [rate, stereo] =
      corvane::loadAudioArray(writeChannels("s.wav", 22050, {left, right}), 22050);
  EXPECT_EQ(rate, 22050);
  EXPECT_EQ(values(stereo), (std::vector<float>{0.375f, 0.0f, 0.0f, 0.25f}));

  // Longer than one read chunk, three channels.
  const auto a = ramp(70000), b = ramp(70000, 0.0005f), c = ramp(70000, 0.0002f);
  const auto [_, three] = corvane::loadAudioArray(writeChannels("t.wav", 8000, {a, b, c}));
  const auto got = values(three);
  ASSERT_EQ(got.size(), 70000u);
  for (std::size_t i = 0; i < got.size(); i += 6999) {
    EXPECT_FLOAT_EQ(got[i], (a[i] + b[i] + c[i]) / 3.0f) << i;
  }
}

TEST_F(AudioUtilsTest, LoadEdgeCases) {
  const auto empty = writeChannels("empty.wav", 16000, {{}});
  const auto [rate, samples] = corvane::loadAudioArray(empty, 24000);
  EXPECT_EQ(rate, 24000);
  EXPECT_EQ(samples.size(), 0);

  const auto file = writeChannels("one.wav", 16000, {{0.1f, 0.2f}});
  for (int bad : {0, -5}) {
    try {
      corvane::loadAudioArray(file, bad);
      FAIL();
    } catch (const Errors& error) {
      EXPECT_EQ(error.kind(), Errors::Kind::invalidSampleRate);
      EXPECT_EQ(error.rate(), bad);
      EXPECT_EQ(error.errorDescription(), "Sample rate must be positive, got " + std::to_string(bad) + ".");
    }
  }
  EXPECT_ANY_THROW(corvane::loadAudioArray(dir_ / "missing.wav"));
  const auto [resampledRate, resampled] = corvane::loadAudioArray(writeChannels("r.wav", 16000, {ramp(1600)}), 8000);
  EXPECT_EQ(resampledRate, 8000);
  EXPECT_NEAR(resampled.size(), 800, 2);
}

TEST(ResampleTest, EmptyEqualAndInvalidRates) {
  EXPECT_TRUE(corvane::resampleAudio(std::vector<float>{}, 0, 16000).empty());
  const std::vector<float> x = {0.1f, 0.2f, 0.3f};
  EXPECT_EQ(corvane::resampleAudio(x, 16000, 16000), x);
  for (auto [from, to] : {std::pair{0, 16000}, std::pair{16000, 0}, std::pair{-1, 16000}}) {
    try {
      corvane::resampleAudio(x, from, to);
      FAIL();
    } catch (const Errors& error) {
      EXPECT_EQ(error.kind(), Errors::Kind::resamplingFailed);
      EXPECT_STREQ(error.what(), "Audio resampling failed.");
    }
  }
  const auto up = corvane::resampleAudio(std::vector<float>(16000, 0.25f), 16000, 24000);
  EXPECT_LE(up.size(), 24064u);
  EXPECT_GE(up.size(), 23900u);
}

// numpy's FFT resampling of a periodic multi-tone signal is the exact band-limited answer; the
// resampler must match it away from the edges.
TEST(ResampleTest, MatchesNumpyBandLimitedReference) {
  struct Case {
    int from, to;
    std::vector<double> tones;  // Hz; whole cycles in one second
  };
  const std::vector<Case> cases = {
      {16000, 24000, {440, 1000, 3000}},
      {48000, 16000, {440, 2000, 10000}},  // 10 kHz lies above the new Nyquist and must go
      {24000, 16000, {300, 5000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.from) + " -> " + std::to_string(c.to));
    std::string tones;
    for (double t : c.tones) tones += std::to_string(t) + ",";
    const auto out = fs::temp_directory_path() / ("corvane-resample-" + std::to_string(::getpid()));
    const std::string script =
        "import numpy as np\n"
        "fr, to = " + std::to_string(c.from) + ", " + std::to_string(c.to) + "\n"
        "tones = [" + tones + "]\n"
        "n = np.arange(fr)\n"
        "x = sum(0.2 * np.sin(2 * np.pi * f * n / fr) for f in tones)\n"
        "X = np.fft.rfft(x)\n"
        "Y = np.zeros(to // 2 + 1, dtype=complex)\n"
        "k = min(len(X), len(Y))\n"
        "Y[:k] = X[:k]\n"
        "if to < fr: Y[-1] = 0\n"
        "y = np.fft.irfft(Y, to) * to / fr\n"
        "y.astype(np.float32).tofile('" + out.string() + "')\n";
    const std::string command = std::string(KESTRO_PYTHON) + " -c \"" + script + "\"";
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::ifstream in(out, std::ios::binary);
    std::vector<float> reference(c.to);
    in.read(reinterpret_cast<char*>(reference.data()), c.to * sizeof(float));
    ASSERT_TRUE(in);
    fs::remove(out);

    std::vector<float> x(c.from);
    for (int i = 0; i < c.from; ++i) {
      double v = 0;
      for (double f : c.tones) v += 0.2 * std::sin(2 * std::numbers::pi * f * i / c.from);
      x[i] = static_cast<float>(v);
    }
    const auto y = corvane::resampleAudio(x, c.from, c.to);
    ASSERT_NEAR(static_cast<double>(y.size()), c.to, 64);
    double worst = 0;
    const int edge = c.to / 50;
    for (int i = edge; i < c.to - edge; ++i) worst = std::max(worst, std::abs(double(y[i]) - reference[i]));
    EXPECT_LT(worst, 2e-3);
  }
}

TEST(ResampleTest, ArrayOverloadFlattensAnyShape) {
  const auto grid = tensor::ones({2, 800}, tensor::Dtype::Float32);
  const auto y = corvane::resampleAudio(grid, 16000, 8000);
  EXPECT_EQ(y.ndim(), 1);
  EXPECT_NEAR(static_cast<double>(y.size()), 800, 40);
  EXPECT_NEAR(y.data<float>()[400], 1.0f, 1e-3);
}

TEST_F(AudioUtilsTest, WritesWholeArraysAsFloatWav) {
  const auto samples = ramp(5000);
  const auto path = dir_ / "whole.wav";
  AudioUtils::writeWavFile(samples, 24000, path);
  double rate = 0;
  EXPECT_EQ(readBack(path, &rate), samples);
  EXPECT_EQ(rate, 24000);

  // Final RIFF size in the header: file length minus 8.
  std::ifstream in(path, std::ios::binary);
  char head[8];
  in.read(head, 8);
  std::uint32_t riff = 0;
  std::memcpy(&riff, head + 4, 4);
  EXPECT_EQ(std::string(head, 4), "RIFF");
  EXPECT_EQ(riff, fs::file_size(path) - 8);

  AudioUtils::writeWavFile(samples, 44100.0, dir_ / "double.wav");
  readBack(dir_ / "double.wav", &rate);
  EXPECT_EQ(rate, 44100);
  try {
    AudioUtils::writeWavFile(samples, 0, dir_ / "bad.wav");
    FAIL();
  } catch (const Errors& error) {
    EXPECT_STREQ(error.what(), "Failed to create AVAudioFormat.");
  }
  EXPECT_ANY_THROW(AudioUtils::writeWavFile(samples, 16000, dir_ / "no/such/dir/x.wav"));
}

TEST_F(AudioUtilsTest, StreamingWriterAppendsChunksAndCountsFrames) {
  const auto path = dir_ / "stream.wav";
  StreamingWAVWriter writer(path, 16000);
  const auto a = ramp(300), b = ramp(1000, 0.0003f), c = ramp(20);
  writer.writeChunk(a);
  writer.writeChunk(std::vector<float>{});
  writer.writeChunk(tensor::Array(b, tensor::Shape{10, 100}));
  writer.writeChunk(tensor::Array(std::vector<int>{1, -2}, tensor::Shape{2}));  // converted
  writer.writeChunkData(std::as_bytes(std::span<const float>(c)).subspan(0), 20);
  EXPECT_EQ(writer.framesWritten(), 1322);

  // A failed chunk changes nothing and later ones still land.
  const std::vector<std::byte> bytes(39);
  try {
    writer.writeChunkData(bytes, 10);
    FAIL();
  } catch (const StreamingWAVWriterError& error) {
    EXPECT_EQ(error.code(), 5);
    EXPECT_STREQ(error.what(), "Insufficient sample data bytes (39 < 40)");
    EXPECT_STREQ(StreamingWAVWriterError::domain(), "StreamingWAVWriter");
  }
  try {
    writer.writeChunkData(bytes, -1);
    FAIL();
  } catch (const StreamingWAVWriterError& error) {
    EXPECT_EQ(error.code(), 4);
    EXPECT_STREQ(error.what(), "Invalid negative sample count: -1");
  }
  writer.writeChunkData(bytes, 0);
  EXPECT_EQ(writer.framesWritten(), 1322);

  EXPECT_EQ(writer.finalize(), path);
  EXPECT_EQ(writer.finalize(), path);
  std::vector<float> expected = a;
  expected.insert(expected.end(), b.begin(), b.end());
  expected.push_back(1.0f);
  expected.push_back(-2.0f);
  expected.insert(expected.end(), c.begin(), c.end());
  EXPECT_EQ(readBack(path), expected);

  // After finalize the open-file check comes first, even for an empty chunk; the array overload
  // returns on no elements before any check.
  for (auto write : std::vector<std::function<void()>>{
           [&] { writer.writeChunk(std::vector<float>{}); },
           [&] { writer.writeChunk(std::vector<float>{0.5f}); }}) {
    try {
      write();
      FAIL();
    } catch (const StreamingWAVWriterError& error) {
      EXPECT_EQ(error.code(), 2);
      EXPECT_STREQ(error.what(), "Audio file not initialized or already finalized");
    }
  }
  EXPECT_NO_THROW(writer.writeChunk(tensor::zeros({0})));
}

TEST_F(AudioUtilsTest, StreamingWriterClosesOnDestructionAndRefusesBadRates) {
  {
    StreamingWAVWriter writer(dir_ / "dropped.wav", 8000);
    writer.writeChunk(std::vector<float>{0.25f, 0.5f});
  }
  EXPECT_EQ(readBack(dir_ / "dropped.wav"), (std::vector<float>{0.25f, 0.5f}));
  try {
    StreamingWAVWriter writer(dir_ / "bad.wav", 0);
    FAIL();
  } catch (const StreamingWAVWriterError& error) {
    EXPECT_EQ(error.code(), 1);
    EXPECT_STREQ(error.what(), "Failed to create audio format");
  }
  EXPECT_ANY_THROW(StreamingWAVWriter(dir_ / "no/dir/x.wav", 8000));
}

}  // namespace
