#include "CorvaneCore/Audio/AudioUtils.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "CorvaneCore/Audio/AudioPlatformError.h"
#include "Platform/Foundation/Audio/AudioConverter.h"
#include "Platform/Foundation/Audio/AudioFormat.h"
#include "Platform/Foundation/Audio/WavFile.h"
#include "Tensor/OpsShape.h"

namespace fs = std::filesystem;

namespace corvane {
namespace {

constexpr std::uint32_t kReadChunkFrames = 65536;

template <typename T>
T orThrow(kestro::Result<T> result) {
  if (!result.ok()) throw AudioPlatformError(result.error());
  return std::move(result).value();
}

void orThrow(kestro::Result<void> result) {
  if (!result.ok()) throw AudioPlatformError(result.error());
}

bool isUsableRate(double rate) { return std::isfinite(rate) && rate > 0; }

tensor::Array toArray(const std::vector<float>& samples) {
  return tensor::Array(samples, tensor::Shape{static_cast<int>(samples.size())});
}

std::vector<float> toFloats(const tensor::Array& samples) {
  const auto flat = tensor::contiguous(tensor::flatten(tensor::astype(samples, tensor::Dtype::Float32)));
  const float* data = flat.data<float>();
  return std::vector<float>(data, data + flat.size());
}

}  // namespace

std::pair<int, tensor::Array> loadAudioArray(const fs::path& from, std::optional<int> sampleRate) {
  auto file = orThrow(kestro::AudioFileReader::open(from));
  const std::int64_t length = file.length();
  const auto capacity = static_cast<std::uint32_t>(
      std::min<std::int64_t>(std::max<std::int64_t>(length, 1), kReadChunkFrames));
  auto created = kestro::PcmBuffer::create(file.processingFormat(), capacity);
  if (!created.ok()) throw AudioUtils::AudioUtilsErrors::cannotCreateAudioBuffer();
  auto buffer = std::move(created).value();
  const std::uint32_t channels = buffer.format().channelCount;

  std::vector<float> samples;
  samples.reserve(static_cast<std::size_t>(std::max<std::int64_t>(length, 0)));
  while (file.framePosition() < length) {
    const std::int64_t before = file.framePosition();
    orThrow(file.read(buffer));
    const std::uint32_t frames = buffer.frameLength();
    if (frames == 0) break;
    const float* first = buffer.floatChannelData(0);
    if (first == nullptr) throw AudioUtils::AudioUtilsErrors::cannotReadFloatChannelData();
    const std::size_t start = samples.size();
    samples.insert(samples.end(), first, first + frames);
    if (channels > 1) {
      for (std::uint32_t c = 1; c < channels; ++c) {
        const float* channel = buffer.floatChannelData(c);
        if (channel == nullptr) throw AudioUtils::AudioUtilsErrors::cannotReadFloatChannelData();
        for (std::uint32_t i = 0; i < frames; ++i) samples[start + i] += channel[i];
      }
      const auto count = static_cast<float>(channels);
      for (std::uint32_t i = 0; i < frames; ++i) samples[start + i] /= count;
    }
    if (file.framePosition() <= before) break;
  }

  const int source = static_cast<int>(file.fileFormat().sampleRate);
  const int target = sampleRate.value_or(source);
  if (target < 1) throw AudioUtils::AudioUtilsErrors::invalidSampleRate(target);
  if (target != source) samples = resampleAudio(samples, source, target);
  return {target, toArray(samples)};
}

std::vector<float> resampleAudio(std::span<const float> samples, int from, int to) {
  if (samples.empty() || from == to) return std::vector<float>(samples.begin(), samples.end());
  if (from <= 0 || to <= 0) throw AudioUtils::AudioUtilsErrors::resamplingFailed();
  if (samples.size() > std::numeric_limits<std::uint32_t>::max()) {
    throw AudioUtils::AudioUtilsErrors::resamplingFailed();
  }
  auto converter = kestro::AudioConverter::create(kestro::AudioFormat::standard(from, 1),
                                                  kestro::AudioFormat::standard(to, 1));
  if (!converter.ok()) throw AudioUtils::AudioUtilsErrors::resamplingFailed();

  const auto input = kestro::PcmBuffer::mono(samples, from);
  auto converted = converter->convert(input);
  auto tail = converter->flush();
  if (!converted.ok() || !tail.ok()) throw AudioUtils::AudioUtilsErrors::resamplingFailed();

  // The whole output plus 64 frames of headroom, as one converter call would be given.
  const double expected = std::ceil(static_cast<double>(to) / from * static_cast<double>(samples.size()));
  const auto capacity = static_cast<std::size_t>(std::max(expected + 64, 1.0));
  std::vector<float> out;
  out.reserve(std::min(capacity, static_cast<std::size_t>(converted->frameLength() + tail->frameLength())));
  for (const auto* part : {&*converted, &*tail}) {
    const float* data = part->floatChannelData(0);
    if (data == nullptr) continue;
    const std::size_t take = std::min<std::size_t>(part->frameLength(), capacity - out.size());
    out.insert(out.end(), data, data + take);
  }
  return out;
}

tensor::Array resampleAudio(const tensor::Array& samples, int from, int to) {
  return toArray(resampleAudio(toFloats(samples), from, to));
}

void AudioUtils::writeWavFile(std::span<const float> samples, int sampleRate,
                              const fs::path& fileURL) {
  writeWavFile(samples, static_cast<double>(sampleRate), fileURL);
}

void AudioUtils::writeWavFile(std::span<const float> samples, double sampleRate,
                              const fs::path& fileURL) {
  if (!isUsableRate(sampleRate) || samples.size() > std::numeric_limits<std::uint32_t>::max()) {
    throw AudioUtilsErrors::cannotCreateAVAudioFormat();
  }
  auto file = orThrow(kestro::AudioFileWriter::create(
      fileURL, {sampleRate, 1, kestro::WavEncoding::float32}));
  if (!samples.empty()) orThrow(file.write(kestro::PcmBuffer::mono(samples, sampleRate)));
  orThrow(file.close());
}

StreamingWAVWriter::StreamingWAVWriter(fs::path url, double sampleRate)
    : url_(std::move(url)), sampleRate_(sampleRate) {
  if (!isUsableRate(sampleRate)) throw StreamingWAVWriterError(1, "Failed to create audio format");
  audioFile_ = std::make_unique<kestro::AudioFileWriter>(orThrow(
      kestro::AudioFileWriter::create(url_, {sampleRate, 1, kestro::WavEncoding::float32})));
}

StreamingWAVWriter::~StreamingWAVWriter() { finalize(); }

kestro::PcmBuffer& StreamingWAVWriter::reserveBuffer(std::uint32_t frameCount) {
  if (!reusableBuffer_ || reusableCapacity_ < frameCount) {
    auto created = kestro::PcmBuffer::create(kestro::AudioFormat::standard(sampleRate_, 1), frameCount);
    if (!created.ok()) throw StreamingWAVWriterError(3, "Failed to create audio buffer");
    reusableBuffer_ = std::make_unique<kestro::PcmBuffer>(std::move(created).value());
    reusableCapacity_ = frameCount;
  }
  return *reusableBuffer_;
}

void StreamingWAVWriter::writeChunkData(std::span<const std::byte> bytes, std::int64_t sampleCount) {
  if (!audioFile_) throw StreamingWAVWriterError(2, "Audio file not initialized or already finalized");
  if (sampleCount < 0) {
    throw StreamingWAVWriterError(4, "Invalid negative sample count: " + std::to_string(sampleCount));
  }
  if (sampleCount == 0) return;
  const auto needed = static_cast<std::uint64_t>(sampleCount) * sizeof(float);
  if (bytes.size() < needed) {
    throw StreamingWAVWriterError(5, "Insufficient sample data bytes (" + std::to_string(bytes.size()) +
                                         " < " + std::to_string(needed) + ")");
  }
  if (static_cast<std::uint64_t>(sampleCount) > std::numeric_limits<std::uint32_t>::max()) {
    throw StreamingWAVWriterError(3, "Failed to create audio buffer");
  }
  const auto frames = static_cast<std::uint32_t>(sampleCount);
  auto& buffer = reserveBuffer(frames);
  buffer.setFrameLength(frames);
  float* channel = buffer.floatChannelData(0);
  if (channel == nullptr) throw StreamingWAVWriterError(6, "Failed to access output channel data");
  std::memcpy(channel, bytes.data(), needed);
  orThrow(audioFile_->write(buffer));
  framesWritten_ += sampleCount;
}

void StreamingWAVWriter::writeChunk(std::span<const float> samples) {
  writeChunkData(std::as_bytes(samples), static_cast<std::int64_t>(samples.size()));
}

void StreamingWAVWriter::writeChunk(const tensor::Array& samples) {
  if (samples.size() == 0) return;
  const auto floats = toFloats(samples);
  writeChunk(std::span<const float>(floats));
}

const fs::path& StreamingWAVWriter::finalize() noexcept {
  if (audioFile_) {
    (void)audioFile_->close();
    audioFile_.reset();
  }
  reusableBuffer_.reset();
  reusableCapacity_ = 0;
  return url_;
}

}  // namespace corvane
