#pragma once

#include <memory>
#include <span>
#include <vector>

#include "Platform/Foundation/Audio/AudioFormat.h"

namespace kestro {

// Converts PCM between formats: sample rate (a windowed-sinc resampler, Kaiser window, about
// 80 dB of stop-band rejection), sample type, channel count and layout. It streams: the
// resampler's state runs on from one input buffer to the next, so converting a stream in pieces
// gives the same samples as converting it whole, and flush() releases the frames held back at
// the end.
//
// Channels: equal counts map one to one; many to one averages; one to many copies; otherwise
// the first channels map and the rest are silent or dropped.
class AudioConverter {
 public:
  static Result<AudioConverter> create(const AudioFormat& input, const AudioFormat& output);
  AudioConverter(AudioConverter&&) noexcept;
  AudioConverter& operator=(AudioConverter&&) noexcept;
  ~AudioConverter();

  const AudioFormat& inputFormat() const;
  const AudioFormat& outputFormat() const;

  // The output that is ready after this buffer (possibly none). An error when the buffer is not
  // in the input format.
  Result<PcmBuffer> convert(const PcmBuffer& input);
  // End of stream: the rest of the output. The converter then starts a new stream.
  Result<PcmBuffer> flush();
  // Drops the state of the current stream.
  void reset();

 private:
  struct Impl;
  explicit AudioConverter(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Resamples mono samples in one go. Equal rates or no samples give the input back; a rate that
// is not positive is an error.
Result<std::vector<float>> resample(std::span<const float> samples, double fromRate, double toRate);

}  // namespace kestro
