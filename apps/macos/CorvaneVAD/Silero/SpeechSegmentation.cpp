#include "CorvaneVAD/Silero/SpeechSegmentation.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "CorvaneVAD/Silero/SileroVAD.h"
#include "Tensor/Tensor.h"

namespace corvane {

namespace {

struct SpeechRun {
  std::int64_t startSample;
  std::int64_t endSample;
};

// Converting an out-of-range float to an integer is undefined, so a caller's setting is checked
// first.
std::int64_t truncated(float value, const char* name) {
  constexpr float kLimit = 9.0e18f;
  if (!std::isfinite(value) || std::fabs(value) >= kLimit) {
    throw std::invalid_argument(std::string("[segmentSpeech] ") + name + " does not fit a sample count");
  }
  return static_cast<std::int64_t>(value);
}

std::int64_t roundedUp(float value, const char* name) {
  return truncated(std::ceil(value), name);
}

// Window counts of the scan, held within [0, windows + 1] so that sums cannot overflow.
struct WindowSettings {
  std::int64_t padW, minSpeechW, minSilW;
};

WindowSettings windowSettings(const SpeechSegmentConfig& config, float secondsPerWindow,
                              std::int64_t windows) {
  const auto held = [windows](std::int64_t v) { return std::clamp<std::int64_t>(v, 0, windows + 1); };
  const float pad = static_cast<float>(config.speechPadMs) / 1000.0f / secondsPerWindow;
  const float speech = static_cast<float>(config.minSpeechMs) / 1000.0f / secondsPerWindow;
  const float silence = static_cast<float>(config.minSilenceMs) / 1000.0f / secondsPerWindow;
  return {held(truncated(pad, "speechPadMs")),
          held(std::max<std::int64_t>(1, roundedUp(speech, "minSpeechMs"))),
          held(std::max<std::int64_t>(1, roundedUp(silence, "minSilenceMs")))};
}

std::vector<SpeechRun> findSpeechRuns(const tensor::Array& mono, std::int64_t sampleRate,
                                      SileroVAD& model, const SpeechSegmentConfig& config) {
  const std::int64_t length = mono.shape(0);
  const std::vector<float> p =
      tensor::astype(model.predictProba(mono, sampleRate, 16), tensor::Dtype::Float32).to_vector<float>();
  const std::int64_t n = static_cast<std::int64_t>(p.size());
  if (n <= 7) return {};
  const std::int64_t windows = n / 8;
  std::vector<float> w(static_cast<size_t>(windows));
  for (std::int64_t i = 0; i < windows; ++i) {
    float quiet = 1.0f;
    for (int k = 0; k < 8; ++k) quiet *= 1.0f - p[static_cast<size_t>(8 * i + k)];
    w[static_cast<size_t>(i)] = 1.0f - quiet;
  }
  const std::int64_t J = sampleRate == 16000 ? 4096 : 2048;
  const float secondsPerWindow = static_cast<float>(J) / static_cast<float>(sampleRate);
  const WindowSettings s = windowSettings(config, secondsPerWindow, windows);
  const auto speech = [&](std::int64_t i) { return w[static_cast<size_t>(i)] >= config.threshold; };

  std::vector<SpeechRun> runs;
  std::int64_t start = 0, last = -1;
  const auto close = [&] {
    const std::int64_t endW = std::min(last + s.padW + 1, windows);
    if (endW - start < s.minSpeechW) return;
    const std::int64_t begin = start * J;
    // Speech lasting into the samples past the last whole window keeps them.
    const std::int64_t end = endW == windows ? length : std::min(length, endW * J);
    if (begin < end) runs.push_back({begin, end});
  };
  std::int64_t r = 0;
  while (true) {
    while (r < windows && !speech(r)) ++r;
    if (r == windows) break;
    start = std::max<std::int64_t>(r - s.padW, 0);
    last = r++;
    bool ended = false;
    while (!ended) {
      if (r >= windows) {
        close();
        return runs;
      }
      if (speech(r)) {
        last = r++;
        continue;
      }
      std::int64_t resumed = -1;
      for (std::int64_t j = r + 1; j < r + s.minSilW; ++j) {
        if (j >= windows) {
          close();
          return runs;
        }
        if (speech(j)) {
          resumed = j;
          break;
        }
      }
      if (resumed >= 0) {
        last = resumed;
        r = resumed + 1;
      } else {
        close();
        r += s.minSilW;
        ended = true;
      }
    }
  }
  return runs;
}

void appendSplit(std::vector<SpeechRun>& out, SpeechRun run, std::int64_t maxC) {
  while (run.endSample - run.startSample > maxC) {
    out.push_back({run.startSample, run.startSample + maxC});
    run.startSample += maxC;
  }
  out.push_back(run);
}

std::vector<SpeechRun> mergeAndSplitRuns(const std::vector<SpeechRun>& runs, std::int64_t maxC,
                                         std::int64_t gap) {
  std::vector<SpeechRun> out;
  if (runs.empty()) return out;
  appendSplit(out, runs.front(), maxC);
  for (size_t i = 1; i < runs.size(); ++i) {
    SpeechRun& previous = out.back();
    if (runs[i].startSample - previous.endSample <= gap &&
        runs[i].endSample - previous.startSample <= maxC) {
      previous.endSample = runs[i].endSample;
    } else {
      appendSplit(out, runs[i], maxC);
    }
  }
  return out;
}

}  // namespace

std::vector<std::pair<tensor::Array, float>> segmentSpeech(const tensor::Array& audio,
                                                           std::int64_t sampleRate,
                                                           SileroVAD& vadModel,
                                                           const SpeechSegmentConfig& config) {
  if (audio.ndim() < 1 || audio.ndim() > 2) {
    throw std::invalid_argument("[segmentSpeech] audio must be [N] or [N, C]");
  }
  tensor::Array mono = tensor::astype(audio, tensor::Dtype::Float32);
  if (mono.ndim() == 2) mono = tensor::mean(mono, 1);
  const float rate = static_cast<float>(sampleRate);
  const std::int64_t maxC = std::max<std::int64_t>(1, truncated(config.maxChunkS * rate, "maxChunkS"));
  const std::int64_t gap = truncated(config.mergeGapS * rate, "mergeGapS");
  if (sampleRate != 16000 && sampleRate != 8000) throw SileroVADError::unsupportedSampleRate(sampleRate);
  // Bad window settings fail before any scoring.
  windowSettings(config, static_cast<float>(sampleRate == 16000 ? 4096 : 2048) / rate, 0);
  const std::int64_t length = mono.shape(0);
  if (length == 0) return {};
  const auto runs = mergeAndSplitRuns(findSpeechRuns(mono, sampleRate, vadModel, config), maxC, gap);
  std::vector<std::pair<tensor::Array, float>> pieces;
  if (runs.empty()) {
    pieces.emplace_back(mono, 0.0f);
    return pieces;
  }
  for (const SpeechRun& run : runs) {
    pieces.emplace_back(tensor::slice(mono, {static_cast<int>(run.startSample)},
                                      {static_cast<int>(run.endSample)}),
                        static_cast<float>(run.startSample) / rate);
  }
  return pieces;
}

}  // namespace corvane
