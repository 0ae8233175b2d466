#include "Platform/Foundation/Audio/AudioConverter.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace kestro {

namespace {

constexpr double kPassband = 0.95;     // fraction of the lower Nyquist frequency kept
constexpr double kZeroCrossings = 24;  // of the low-pass on each side
constexpr double kKaiserBeta = 8.0;
constexpr int kTableSteps = 512;  // kernel samples per input sample

double besselI0(double x) {
  double sum = 1, term = 1;
  for (int k = 1; k < 64; ++k) {
    term *= (x / (2 * k)) * (x / (2 * k));
    sum += term;
    if (term < 1e-12 * sum) break;
  }
  return sum;
}

// Band-limited interpolation of a sample stream at fractional positions.
class SincResampler {
 public:
  SincResampler(double inRate, double outRate, std::uint32_t channels)
      : step_(inRate / outRate), history_(channels) {
    const double cutoff = kPassband * std::min(1.0, outRate / inRate);
    halfWidth_ = kZeroCrossings / cutoff;
    const auto size = static_cast<std::size_t>(std::ceil(halfWidth_ * kTableSteps)) + 2;
    table_.resize(size);
    const double norm = besselI0(kKaiserBeta);
    for (std::size_t i = 0; i < size; ++i) {
      const double t = static_cast<double>(i) / kTableSteps;
      const double r = t / halfWidth_;
      const double window = r >= 1 ? 0 : besselI0(kKaiserBeta * std::sqrt(1 - r * r)) / norm;
      const double x = M_PI * cutoff * t;
      const double sinc = t == 0 ? 1 : std::sin(x) / x;
      table_[i] = static_cast<float>(cutoff * sinc * window);
    }
  }

  void reset() {
    for (auto& h : history_) h.clear();
    historyStart_ = 0;
    inputCount_ = 0;
    outputCount_ = 0;
  }

  // Appends input and returns the output frames whose filter support is now complete (all of
  // them, padding with silence, at the end of the stream).
  std::vector<std::vector<float>> process(const std::vector<std::vector<float>>& input,
                                          bool endOfStream) {
    const std::size_t frames = input.empty() ? 0 : input[0].size();
    for (std::size_t c = 0; c < history_.size(); ++c)
      history_[c].insert(history_[c].end(), input[c].begin(), input[c].end());
    inputCount_ += static_cast<std::int64_t>(frames);

    std::vector<std::vector<float>> out(history_.size());
    for (;;) {
      const double x = static_cast<double>(outputCount_) * step_;
      if (endOfStream ? x >= static_cast<double>(inputCount_)
                      : std::floor(x + halfWidth_) >= static_cast<double>(inputCount_)) {
        break;
      }
      for (std::size_t c = 0; c < history_.size(); ++c)
        out[c].push_back(interpolate(history_[c], x));
      ++outputCount_;
    }
    // Keep only what the next output's filter can still reach.
    const auto keepFrom = static_cast<std::int64_t>(
                              std::floor(static_cast<double>(outputCount_) * step_ - halfWidth_)) -
                          1;
    if (keepFrom > historyStart_) {
      const auto drop = static_cast<std::size_t>(std::min<std::int64_t>(
          keepFrom - historyStart_, static_cast<std::int64_t>(history_[0].size())));
      for (auto& h : history_) h.erase(h.begin(), h.begin() + static_cast<std::ptrdiff_t>(drop));
      historyStart_ += static_cast<std::int64_t>(drop);
    }
    if (endOfStream) reset();
    return out;
  }

 private:
  float interpolate(const std::vector<float>& h, double x) const {
    const auto first = static_cast<std::int64_t>(std::ceil(x - halfWidth_));
    const auto last = static_cast<std::int64_t>(std::floor(x + halfWidth_));
    const std::int64_t lo = std::max<std::int64_t>(first, historyStart_);
    const std::int64_t hi = std::min<std::int64_t>(last, inputCount_ - 1);
    double sum = 0;
    for (std::int64_t j = lo; j <= hi; ++j) {
      const double t = std::abs(x - static_cast<double>(j)) * kTableSteps;
      const auto i = static_cast<std::size_t>(t);
      const double frac = t - static_cast<double>(i);
      const double k = table_[i] + (table_[i + 1] - table_[i]) * frac;
      sum += k * h[static_cast<std::size_t>(j - historyStart_)];
    }
    return static_cast<float>(sum);
  }

  double step_;
  double halfWidth_;
  std::vector<float> table_;
  std::vector<std::vector<float>> history_;
  std::int64_t historyStart_ = 0;  // stream index of history_[c][0]
  std::int64_t inputCount_ = 0;
  std::int64_t outputCount_ = 0;
};

}  // namespace

struct AudioConverter::Impl {
  AudioFormat input;
  AudioFormat output;
  std::unique_ptr<SincResampler> resampler;  // none when the rates are equal

  // The input's frames as float channels in the output's channel count.
  std::vector<std::vector<float>> mix(const PcmBuffer& b) const {
    const std::uint32_t inC = input.channelCount, outC = output.channelCount, n = b.frameLength();
    std::vector<std::vector<float>> out(outC, std::vector<float>(n, 0.0f));
    for (std::uint32_t f = 0; f < n; ++f) {
      if (outC == 1 && inC > 1) {
        float sum = 0;
        for (std::uint32_t c = 0; c < inC; ++c) sum += b.sample(c, f);
        out[0][f] = sum / static_cast<float>(inC);
      } else {
        for (std::uint32_t c = 0; c < outC; ++c) {
          if (inC == 1)
            out[c][f] = b.sample(0, f);
          else if (c < inC)
            out[c][f] = b.sample(c, f);
        }
      }
    }
    return out;
  }

  Result<PcmBuffer> pack(const std::vector<std::vector<float>>& channels) const {
    const auto n = static_cast<std::uint32_t>(channels.empty() ? 0 : channels[0].size());
    auto made = PcmBuffer::create(output, n);
    if (!made) return made.error();
    PcmBuffer& b = *made;
    for (std::uint32_t c = 0; c < output.channelCount; ++c) {
      for (std::uint32_t f = 0; f < n; ++f) b.setSample(c, f, channels[c][f]);
    }
    b.setFrameLength(n);
    return made;
  }
};

AudioConverter::AudioConverter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
AudioConverter::AudioConverter(AudioConverter&&) noexcept = default;
AudioConverter& AudioConverter::operator=(AudioConverter&&) noexcept = default;
AudioConverter::~AudioConverter() = default;

Result<AudioConverter> AudioConverter::create(const AudioFormat& input, const AudioFormat& output) {
  if (!input.isValid() || !output.isValid())
    return Error("unable to create an audio converter for an invalid format");
  auto impl = std::make_unique<Impl>();
  impl->input = input;
  impl->output = output;
  if (input.sampleRate != output.sampleRate) {
    impl->resampler =
        std::make_unique<SincResampler>(input.sampleRate, output.sampleRate, output.channelCount);
  }
  return AudioConverter(std::move(impl));
}

const AudioFormat& AudioConverter::inputFormat() const {
  return impl_->input;
}
const AudioFormat& AudioConverter::outputFormat() const {
  return impl_->output;
}

Result<PcmBuffer> AudioConverter::convert(const PcmBuffer& input) {
  if (input.format() != impl_->input)
    return Error("the buffer is not in the converter's input format");
  auto mixed = impl_->mix(input);
  if (!impl_->resampler) return impl_->pack(mixed);
  return impl_->pack(impl_->resampler->process(mixed, false));
}

Result<PcmBuffer> AudioConverter::flush() {
  std::vector<std::vector<float>> none(impl_->output.channelCount);
  if (!impl_->resampler) return impl_->pack(none);
  return impl_->pack(impl_->resampler->process(none, true));
}

void AudioConverter::reset() {
  if (impl_->resampler) impl_->resampler->reset();
}

Result<std::vector<float>> resample(std::span<const float> samples, double fromRate,
                                    double toRate) {
  if (!(fromRate > 0) || !(toRate > 0)) {
    return Error("cannot resample from " + std::to_string(fromRate) + " Hz to " +
                 std::to_string(toRate) + " Hz");
  }
  if (samples.empty() || fromRate == toRate)
    return std::vector<float>(samples.begin(), samples.end());
  SincResampler r(fromRate, toRate, 1);
  std::vector<std::vector<float>> in{std::vector<float>(samples.begin(), samples.end())};
  return std::move(r.process(in, true)[0]);
}

}  // namespace kestro
