#include "Platform/Foundation/Audio/TimeStretcher.h"

#include <algorithm>
#include <cmath>

namespace kestro {

TimeStretcher::TimeStretcher(double sampleRate, std::uint32_t channels, double rate)
    : channels_(channels), rate_(std::clamp(rate, 0.25, 4.0)) {
  // 30 ms windows at half overlap, similarity searched within 8 ms: speech keeps its pitch
  // periods aligned without audible echo.
  frame_ =
      std::max<std::size_t>(16, static_cast<std::size_t>(sampleRate * 0.030) & ~std::size_t{1});
  hop_ = frame_ / 2;
  search_ = static_cast<std::size_t>(sampleRate * 0.008);
  window_.resize(frame_);
  for (std::size_t i = 0; i < frame_; ++i) {
    window_[i] =
        static_cast<float>(0.5 - 0.5 * std::cos(2 * M_PI * static_cast<double>(i) / frame_));
  }
  reset();
}

void TimeStretcher::setRate(double rate) {
  rate_ = std::clamp(rate, 0.25, 4.0);
}

void TimeStretcher::reset() {
  input_.assign(channels_, {});
  overlap_.assign(channels_, std::vector<float>(hop_, 0.0f));
  previous_.assign(channels_, {});
  position_ = 0;
  started_ = false;
}

// One window: find the input segment near the analysis position that best continues the last
// one, overlap-add it, and emit one hop of finished output.
bool TimeStretcher::step(std::vector<std::vector<float>>& out, bool endOfStream) {
  const std::size_t available = input_[0].size();
  const auto nominal = static_cast<std::ptrdiff_t>(std::llround(position_));
  const std::size_t need = static_cast<std::size_t>(nominal) + search_ + frame_ + hop_;
  if (!endOfStream && available < need) return false;
  if (endOfStream && static_cast<std::size_t>(nominal) >= available) return false;

  auto at = [&](std::uint32_t c, std::ptrdiff_t i) -> float {
    return i >= 0 && static_cast<std::size_t>(i) < input_[c].size()
               ? input_[c][static_cast<std::size_t>(i)]
               : 0.0f;
  };
  std::ptrdiff_t best = nominal;
  if (started_) {
    double bestScore = -1e300;
    const auto lo = std::max<std::ptrdiff_t>(0, nominal - static_cast<std::ptrdiff_t>(search_));
    const auto hi = nominal + static_cast<std::ptrdiff_t>(search_);
    for (std::ptrdiff_t s = lo; s <= hi; ++s) {
      double score = 0, energy = 1e-9;
      for (std::uint32_t c = 0; c < channels_; ++c) {
        for (std::size_t i = 0; i < hop_; i += 2) {
          const double x = at(c, s + static_cast<std::ptrdiff_t>(i));
          score += x * previous_[c][i];
          energy += x * x;
        }
      }
      score /= std::sqrt(energy);
      if (score > bestScore) {
        bestScore = score;
        best = s;
      }
    }
  }
  for (std::uint32_t c = 0; c < channels_; ++c) {
    std::vector<float> finished(hop_);
    for (std::size_t i = 0; i < hop_; ++i) {
      finished[i] = overlap_[c][i] + window_[i] * at(c, best + static_cast<std::ptrdiff_t>(i));
    }
    for (std::size_t i = 0; i < hop_; ++i) {
      overlap_[c][i] = window_[hop_ + i] * at(c, best + static_cast<std::ptrdiff_t>(hop_ + i));
    }
    out[c].insert(out[c].end(), finished.begin(), finished.end());
    previous_[c].resize(hop_);
    for (std::size_t i = 0; i < hop_; ++i)
      previous_[c][i] = at(c, best + static_cast<std::ptrdiff_t>(hop_ + i));
  }
  started_ = true;
  position_ += static_cast<double>(hop_) * rate_;
  // Drop input no later window can reach.
  const auto keep = std::min<std::ptrdiff_t>(
      std::max<std::ptrdiff_t>(0,
                               std::llround(position_) - static_cast<std::ptrdiff_t>(search_) - 1),
      static_cast<std::ptrdiff_t>(input_[0].size()));
  if (keep > 0) {
    for (auto& in : input_) in.erase(in.begin(), in.begin() + keep);
    position_ -= static_cast<double>(keep);
  }
  return true;
}

std::vector<std::vector<float>> TimeStretcher::process(
    const std::vector<std::vector<float>>& input) {
  std::vector<std::vector<float>> out(channels_);
  if (rate_ == 1.0 && !started_ && input_[0].empty()) {
    return input;  // nothing to change and nothing pending
  }
  for (std::uint32_t c = 0; c < channels_; ++c)
    input_[c].insert(input_[c].end(), input[c].begin(), input[c].end());
  while (step(out, false)) {
  }
  return out;
}

std::vector<std::vector<float>> TimeStretcher::flush() {
  std::vector<std::vector<float>> out(channels_);
  if (started_ || !input_[0].empty()) {
    while (step(out, true)) {
    }
    for (std::uint32_t c = 0; c < channels_; ++c)
      out[c].insert(out[c].end(), overlap_[c].begin(), overlap_[c].end());
  }
  reset();
  return out;
}

}  // namespace kestro
