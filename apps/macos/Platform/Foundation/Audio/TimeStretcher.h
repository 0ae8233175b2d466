#pragma once

#include <cstdint>
#include <vector>

namespace kestro {

// Changes the speed of audio without changing its pitch (waveform-similarity overlap-add), for
// reading answers aloud faster or slower. It streams: feed input as it comes and read what is
// ready; a new rate takes effect from the next frame on, also in the middle of a stream.
class TimeStretcher {
 public:
  // rate 2 plays twice as fast (half the output), 0.5 half as fast; clamped to 0.25...4.
  TimeStretcher(double sampleRate, std::uint32_t channels, double rate = 1.0);

  void setRate(double rate);
  double rate() const { return rate_; }

  // Appends planar input (one vector per channel, equal lengths) and returns the planar output
  // that is complete.
  std::vector<std::vector<float>> process(const std::vector<std::vector<float>>& input);
  // End of stream: the rest of the output; the stretcher then starts over.
  std::vector<std::vector<float>> flush();
  void reset();

 private:
  bool step(std::vector<std::vector<float>>& out, bool endOfStream);

  std::uint32_t channels_;
  double rate_;
  std::size_t frame_;   // window length
  std::size_t hop_;     // output hop, half a window
  std::size_t search_;  // +- tolerance of the similarity search
  std::vector<float> window_;
  std::vector<std::vector<float>> input_;     // input not yet behind every future window
  std::vector<std::vector<float>> overlap_;   // the second half of the last window
  std::vector<std::vector<float>> previous_;  // what would naturally follow the last window
  double position_ = 0;                       // next analysis start, relative to input_[0]
  bool started_ = false;
};

}  // namespace kestro
