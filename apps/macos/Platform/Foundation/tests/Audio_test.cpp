#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>

#include "Platform/Foundation/Audio/AudioConverter.h"
#include "Platform/Foundation/Audio/TimeStretcher.h"
#include "Platform/Foundation/Audio/WavFile.h"
#include "Platform/Foundation/Uuid.h"

namespace kestro {
namespace {

std::vector<float> sine(double frequency, double rate, std::size_t n, double amplitude = 0.5,
                        double phase = 0) {
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i)
    out[i] = static_cast<float>(amplitude * std::sin(2 * M_PI * frequency * i / rate + phase));
  return out;
}

class AudioFileTest : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories(dir_); }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path file(const std::string& name) { return dir_ / name; }

  // Runs the system Python with numpy on a script and returns what it prints.
  std::string python(const std::string& script) {
    const auto path = file("check.py");
    std::ofstream(path) << script;
    std::string out;
    if (FILE* p = popen((std::string(KESTRO_PYTHON) + " " + path.string()).c_str(), "r")) {
      char buf[4096];
      while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
      EXPECT_EQ(pclose(p), 0) << out;
    }
    return out;
  }

  std::filesystem::path dir_ =
      std::filesystem::temp_directory_path() / ("kestro-audio-" + Uuid::random().string());
};

TEST_F(AudioFileTest, RoundTripsEveryEncoding) {
  struct Case {
    WavEncoding encoding;
    double step;  // one quantization step
  };
  const Case cases[] = {{WavEncoding::int8, 1 / 128.0},      {WavEncoding::int16, 1 / 32768.0},
                        {WavEncoding::int24, 1 / 8388608.0}, {WavEncoding::int32, 1 / 2147483648.0},
                        {WavEncoding::float32, 0},           {WavEncoding::float64, 0}};
  for (std::uint32_t channels : {1u, 3u}) {
    for (const auto& c : cases) {
      auto buffer = *PcmBuffer::create(AudioFormat::standard(22050, channels), 1000);
      for (std::uint32_t ch = 0; ch < channels; ++ch) {
        auto s = sine(300 + 200 * ch, 22050, 1000, 0.9);
        std::copy(s.begin(), s.end(), buffer.floatChannelData(ch));
      }
      buffer.setFrameLength(1000);
      const auto path = file("t.wav");
      {
        auto w = AudioFileWriter::create(path, {22050, channels, c.encoding});
        ASSERT_TRUE(w.ok()) << w.error().message();
        // Two chunks, to check that the sizes add up.
        auto first = buffer;
        first.setFrameLength(400);
        ASSERT_TRUE(w->write(first).ok());
        // An empty chunk writes nothing and is not an error.
        ASSERT_TRUE(w->write(*PcmBuffer::create(buffer.format(), 0)).ok());
        auto rest = *PcmBuffer::create(buffer.format(), 600);
        for (std::uint32_t ch = 0; ch < channels; ++ch)
          std::copy_n(buffer.floatChannelData(ch) + 400, 600, rest.floatChannelData(ch));
        rest.setFrameLength(600);
        ASSERT_TRUE(w->write(rest).ok());
        EXPECT_EQ(w->framesWritten(), 1000);
        ASSERT_TRUE(w->close().ok());
      }
      auto r = AudioFileReader::open(path);
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(r->fileFormat(), (WavFileFormat{22050, channels, c.encoding}));
      EXPECT_EQ(r->length(), 1000);
      auto back = *PcmBuffer::create(r->processingFormat(), 4096);
      ASSERT_TRUE(r->read(back).ok());
      ASSERT_EQ(back.frameLength(), 1000u);
      double worst = 0;
      for (std::uint32_t ch = 0; ch < channels; ++ch) {
        for (std::uint32_t i = 0; i < 1000; ++i)
          worst = std::max(worst, std::abs(double(back.floatChannelData(ch)[i]) -
                                           buffer.floatChannelData(ch)[i]));
      }
      EXPECT_LE(worst, c.step * 0.5 + 1e-7) << int(c.encoding) << " channels " << channels;
      ASSERT_TRUE(r->read(back).ok());
      EXPECT_EQ(back.frameLength(), 0u);
    }
  }
}

TEST_F(AudioFileTest, IntegerFilesMatchPythonsWaveReader) {
  auto buffer = *PcmBuffer::create(AudioFormat::standard(16000, 2), 64);
  for (std::uint32_t i = 0; i < 64; ++i) {
    buffer.floatChannelData(0)[i] = -1.0f + i / 32.0f;
    buffer.floatChannelData(1)[i] = 0.25f;
  }
  buffer.setFrameLength(64);
  for (auto [encoding, width] :
       {std::pair{WavEncoding::int16, 2}, std::pair{WavEncoding::int24, 3}}) {
    const auto path = file("p.wav");
    {
      auto w = AudioFileWriter::create(path, {16000, 2, encoding});
      ASSERT_TRUE(w->write(buffer).ok());
    }  // closed by the destructor
    const std::string out = python(R"(
import wave, numpy as np
w = wave.open(')" + path.string() + R"(')
raw = np.frombuffer(w.readframes(w.getnframes()), dtype=np.uint8).reshape(-1, w.getsampwidth())
v = np.zeros(len(raw), dtype=np.int64)
for k in range(w.getsampwidth()): v |= raw[:, k].astype(np.int64) << (8 * k)
bits = 8 * w.getsampwidth(); v = np.where(v >= 1 << (bits - 1), v - (1 << bits), v)
x = v.reshape(-1, w.getnchannels()) / float(1 << (bits - 1))
print(w.getframerate(), w.getnchannels(), w.getsampwidth(), w.getnframes(), '%.6f %.6f %.6f' % (x[0, 0], x[63, 0], x[10, 1]))
)");
    EXPECT_EQ(out, "16000 2 " + std::to_string(width) + " 64 -1.000000 0.968750 0.250000\n");
  }
}

TEST_F(AudioFileTest, ReaderHandlesOddHeadersAndRejectsGarbage) {
  auto writeBytes = [&](const std::string& name, const std::vector<unsigned char>& bytes) {
    std::ofstream(file(name), std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return file(name);
  };
  auto le = [](std::vector<unsigned char>& v, std::uint32_t x, int n) {
    for (int i = 0; i < n; ++i) v.push_back(static_cast<unsigned char>(x >> (8 * i)));
  };
  auto tag = [](std::vector<unsigned char>& v, const char* s) { v.insert(v.end(), s, s + 4); };

  // Extensible header, 24-bit mono, an odd-sized chunk before the data, and a data chunk that
  // claims more than the file holds.
  std::vector<unsigned char> x;
  tag(x, "RIFF");
  le(x, 0, 4);
  tag(x, "WAVE");
  tag(x, "LIST");
  le(x, 3, 4);
  x.insert(x.end(), {'a', 'b', 'c', 0});
  tag(x, "fmt ");
  le(x, 40, 4);
  le(x, 0xFFFE, 2);
  le(x, 1, 2);
  le(x, 8000, 4);
  le(x, 24000, 4);
  le(x, 3, 2);
  le(x, 24, 2);
  le(x, 22, 2);
  le(x, 24, 2);
  le(x, 4, 4);
  le(x, 1, 2);  // cbSize, valid bits, mask, sub-format tag PCM
  for (int i = 0; i < 14; ++i) x.push_back(0);
  tag(x, "data");
  le(x, 3000, 4);
  le(x, 0x400000, 3);
  le(x, 0xC00000, 3);  // +0.5, -0.5
  auto r = AudioFileReader::open(writeBytes("ext.wav", x));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->fileFormat(), (WavFileFormat{8000, 1, WavEncoding::int24}));
  EXPECT_EQ(r->length(), 2);
  auto b = *PcmBuffer::create(r->processingFormat(), 16);
  ASSERT_TRUE(r->read(b).ok());
  ASSERT_EQ(b.frameLength(), 2u);
  EXPECT_FLOAT_EQ(b.floatChannelData(0)[0], 0.5f);
  EXPECT_FLOAT_EQ(b.floatChannelData(0)[1], -0.5f);
  ASSERT_TRUE(r->seek(1).ok());
  ASSERT_TRUE(r->read(b).ok());
  EXPECT_EQ(b.frameLength(), 1u);
  EXPECT_FALSE(r->seek(3).ok());
  auto wrongFormat = *PcmBuffer::create(AudioFormat::standard(8000, 2), 16);
  EXPECT_FALSE(r->read(wrongFormat).ok());

  // ADPCM (format 2) is refused, as are non-WAV bytes, truncated headers and missing files.
  std::vector<unsigned char> adpcm;
  tag(adpcm, "RIFF");
  le(adpcm, 0, 4);
  tag(adpcm, "WAVE");
  tag(adpcm, "fmt ");
  le(adpcm, 16, 4);
  le(adpcm, 2, 2);
  le(adpcm, 1, 2);
  le(adpcm, 8000, 4);
  le(adpcm, 4000, 4);
  le(adpcm, 1, 2);
  le(adpcm, 4, 2);
  tag(adpcm, "data");
  le(adpcm, 0, 4);
  for (auto path :
       {writeBytes("adpcm.wav", adpcm), writeBytes("text.wav", {'h', 'e', 'l', 'l', 'o'}),
        writeBytes("cut.wav", std::vector<unsigned char>(x.begin(), x.begin() + 30)),
        file("missing.wav")}) {
    auto bad = AudioFileReader::open(path);
    EXPECT_FALSE(bad.ok()) << path;
  }
  EXPECT_FALSE(AudioFileWriter::create(file("z.wav"), {0, 1, WavEncoding::int16}).ok());
  EXPECT_FALSE(
      AudioFileWriter::create(dir_ / "no" / "such" / "dir.wav", {16000, 1, WavEncoding::int16})
          .ok());
}

TEST_F(AudioFileTest, ResampledSineKeepsFrequencyAndAmplitude) {
  struct Case {
    double from, to, frequency;
  };
  const Case cases[] = {
      {44100, 16000, 1000}, {48000, 16000, 3000}, {16000, 48000, 440}, {22050, 24000, 5000}};
  for (const auto& c : cases) {
    const auto n = static_cast<std::size_t>(c.from);  // one second
    auto out = resample(sine(c.frequency, c.from, n, 0.5), c.from, c.to);
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(out->size(), static_cast<std::size_t>(std::ceil(n * c.to / c.from)));
    // Away from the edges the output is the same sine sampled at the new rate.
    const auto expected = sine(c.frequency, c.to, out->size(), 0.5);
    double worst = 0;
    for (std::size_t i = out->size() / 10; i < out->size() * 9 / 10; ++i)
      worst = std::max(worst, std::abs(double((*out)[i]) - expected[i]));
    EXPECT_LT(worst, 2e-3) << c.from << " -> " << c.to;

    const auto raw = file("r.f32");
    std::ofstream(raw, std::ios::binary)
        .write(reinterpret_cast<const char*>(out->data()), out->size() * 4);
    const std::string result = python(R"(
import numpy as np
x = np.fromfile(')" + raw.string() + R"(', dtype=np.float32)[1000:-1000].astype(np.float64)
w = np.hanning(len(x)); spectrum = np.abs(np.fft.rfft(x * w))
k = int(np.argmax(spectrum))
# Parabolic interpolation of the peak; the amplitude of a pure tone from its RMS.
a, b, g = np.log(spectrum[k - 1:k + 2]); p = 0.5 * (a - g) / (a - 2 * b + g)
print('%.1f %.3f' % ((k + p) * )" + std::to_string(c.to) +
                                      R"( / len(x), np.sqrt(2) * np.sqrt(np.mean(x * x))))
)");
    double frequency = 0, amplitude = 0;
    ASSERT_EQ(std::sscanf(result.c_str(), "%lf %lf", &frequency, &amplitude), 2) << result;
    EXPECT_NEAR(frequency, c.frequency, 1.0) << c.from << " -> " << c.to;
    EXPECT_NEAR(amplitude, 0.5, 0.01) << c.from << " -> " << c.to;
  }
}

TEST_F(AudioFileTest, TimeStretchChangesDurationNotPitch) {
  const double rate = 24000;
  const auto input = sine(440, rate, 24000, 0.5);  // one second
  for (double speed : {0.5, 0.8, 1.5, 2.0}) {
    TimeStretcher stretcher(rate, 1, speed);
    std::vector<float> out;
    // Fed in tap-sized pieces, as the player does.
    for (std::size_t at = 0; at < input.size(); at += 1000) {
      std::vector<std::vector<float>> piece{std::vector<float>(
          input.begin() + at, input.begin() + std::min(input.size(), at + 1000))};
      auto o = stretcher.process(piece);
      out.insert(out.end(), o[0].begin(), o[0].end());
    }
    auto tail = stretcher.flush();
    out.insert(out.end(), tail[0].begin(), tail[0].end());
    EXPECT_NEAR(double(out.size()), input.size() / speed, 2 * 0.03 * rate) << speed;

    const auto raw = file("s.f32");
    std::ofstream(raw, std::ios::binary)
        .write(reinterpret_cast<const char*>(out.data()), out.size() * 4);
    const std::string result = python(R"(
import numpy as np
x = np.fromfile(')" + raw.string() + R"(', dtype=np.float32)[2400:-2400].astype(np.float64)
w = np.hanning(len(x)); spectrum = np.abs(np.fft.rfft(x * w)); k = int(np.argmax(spectrum))
a, b, g = np.log(spectrum[k - 1:k + 2]); p = 0.5 * (a - g) / (a - 2 * b + g)
# Energy away from the tone, fitted in 100 ms blocks at the measured frequency: echoes and
# clicks from badly joined windows show up here (integer alignment may shift the pitch slightly).
f = (k + p) * 24000.0 / len(x); n = np.arange(2400); basis = np.stack([np.sin(2 * np.pi * f * n / 24000.0), np.cos(2 * np.pi * f * n / 24000.0)], 1)
blocks = [x[i:i + 2400] for i in range(0, len(x) - 2400, 2400)]
fits = [np.linalg.lstsq(basis, b, rcond=None)[0] for b in blocks]
residual = np.sqrt(np.mean([np.mean((b - basis @ q) ** 2) for b, q in zip(blocks, fits)]))
fit = np.mean([np.hypot(*q) for q in fits]), 0
print('%.1f %.3f %.4f' % (f, fit[0], residual))
)");
    double frequency = 0, amplitude = 0, residual = 1;
    ASSERT_EQ(std::sscanf(result.c_str(), "%lf %lf %lf", &frequency, &amplitude, &residual), 3)
        << result;
    EXPECT_NEAR(frequency, 440, 1.0) << speed;
    EXPECT_NEAR(amplitude, 0.5, 0.02) << speed;
    EXPECT_LT(residual, 0.02) << speed;
  }
  // At normal speed the audio passes unchanged.
  TimeStretcher same(rate, 1, 1.0);
  EXPECT_EQ(same.process({input})[0], input);
}

TEST(AudioConverterTest, RemovesContentAboveTheNewNyquist) {
  // A 10 kHz tone cannot exist at 16 kHz: it must not fold back as an alias at 6 kHz.
  auto out = resample(sine(10000, 44100, 44100, 0.5), 44100, 16000);
  ASSERT_TRUE(out.ok());
  double energy = 0;
  for (std::size_t i = 1000; i < out->size() - 1000; ++i) energy += double((*out)[i]) * (*out)[i];
  const double rms = std::sqrt(energy / (out->size() - 2000));
  EXPECT_LT(rms, 0.5 * 1e-3);  // better than 60 dB down
}

TEST(AudioConverterTest, StreamingInPiecesEqualsOneShot) {
  const auto input = sine(700, 44100, 20000, 0.7);
  auto whole = resample(input, 44100, 16000);
  ASSERT_TRUE(whole.ok());

  auto c = AudioConverter::create(AudioFormat::standard(44100, 1), AudioFormat::standard(16000, 1));
  ASSERT_TRUE(c.ok());
  std::mt19937 random(7);
  for (int round = 0; round < 2; ++round) {  // the second round checks the reset after flush
    std::vector<float> streamed;
    for (std::size_t at = 0; at < input.size();) {
      const std::size_t n =
          std::min<std::size_t>(input.size() - at, round == 0 ? 1024 : 1 + random() % 3000);
      auto out = c->convert(PcmBuffer::mono(std::span(input).subspan(at, n), 44100));
      ASSERT_TRUE(out.ok());
      auto s = out->channelSamples(0);
      streamed.insert(streamed.end(), s.begin(), s.end());
      at += n;
    }
    auto tail = c->flush();
    ASSERT_TRUE(tail.ok());
    auto s = tail->channelSamples(0);
    streamed.insert(streamed.end(), s.begin(), s.end());
    EXPECT_EQ(streamed, *whole) << "round " << round;
  }
}

TEST(AudioConverterTest, ChannelsSampleTypesAndLayouts) {
  // Stereo int16 interleaved at 48 kHz -> mono float at 48 kHz: the channels are averaged.
  AudioFormat stereo16{48000, 2, SampleFormat::int16, true};
  auto in = *PcmBuffer::create(stereo16, 4);
  const float left[] = {0.5f, -1.0f, 0.25f, 0.0f};
  const float right[] = {0.0f, -1.0f, -0.25f, 0.5f};
  for (std::uint32_t i = 0; i < 4; ++i) {
    in.setSample(0, i, left[i]);
    in.setSample(1, i, right[i]);
  }
  in.setFrameLength(4);
  EXPECT_EQ(in.int16Data()[0], 16384);
  EXPECT_EQ(in.int16Data()[2], -32768);
  auto toMono = AudioConverter::create(stereo16, AudioFormat::standard(48000, 1));
  auto mono = toMono->convert(in);
  ASSERT_TRUE(mono.ok());
  EXPECT_EQ(mono->channelSamples(0), (std::vector<float>{0.25f, -1.0f, 0.0f, 0.25f}));

  // Mono float -> stereo int16: copied to both channels, clipped and rounded.
  auto up = AudioConverter::create(AudioFormat::standard(48000, 1), stereo16);
  const float loud[] = {1.5f, -2.0f, 0.1f};
  auto both = up->convert(PcmBuffer::mono(loud, 48000));
  ASSERT_TRUE(both.ok());
  const std::int16_t expected[] = {32767, 32767, -32768, -32768, 3277, 3277};
  EXPECT_TRUE(std::equal(expected, expected + 6, both->int16Data()));

  // A buffer in another format is an error, not a guess.
  EXPECT_FALSE(up->convert(in).ok());
  EXPECT_FALSE(AudioConverter::create(AudioFormat::standard(0, 1), stereo16).ok());
  EXPECT_FALSE(resample(std::vector<float>{1, 2}, 0, 16000).ok());
  EXPECT_EQ(*resample(std::vector<float>{1, 2}, 16000, 16000), (std::vector<float>{1, 2}));
}

}  // namespace
}  // namespace kestro
