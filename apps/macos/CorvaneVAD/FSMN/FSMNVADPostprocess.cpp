#include "CorvaneVAD/FSMN/FSMNVADPostprocess.h"

#include <algorithm>
#include <cmath>

namespace corvane {

FSMNVADWindowDetector::FSMNVADWindowDetector(std::int64_t winSizeFrame,
                                             std::int64_t silToSpeechFrameCountThreshold,
                                             std::int64_t speechToSilFrameCountThreshold)
    : silToSpeechFrameCountThreshold_(silToSpeechFrameCountThreshold),
      speechToSilFrameCountThreshold_(speechToSilFrameCountThreshold),
      winState_(static_cast<size_t>(std::max<std::int64_t>(winSizeFrame, 1)), 0) {}

void FSMNVADWindowDetector::reset() {
  curWinPos_ = 0;
  winSum_ = 0;
  std::fill(winState_.begin(), winState_.end(), 0);
  previousFrameState_ = FSMNVADFrameState::silence;
}

FSMNVADWindowChange FSMNVADWindowDetector::observe(FSMNVADFrameState state) {
  const std::int64_t v = state == FSMNVADFrameState::speech ? 1 : 0;
  auto& slot = winState_[static_cast<size_t>(curWinPos_)];
  winSum_ += v - slot;
  slot = v;
  curWinPos_ = (curWinPos_ + 1) % static_cast<std::int64_t>(winState_.size());
  if (previousFrameState_ == FSMNVADFrameState::speech) {
    if (winSum_ <= speechToSilFrameCountThreshold_) {
      previousFrameState_ = FSMNVADFrameState::silence;
      return FSMNVADWindowChange::speechToSilence;
    }
    return FSMNVADWindowChange::speechToSpeech;
  }
  if (winSum_ >= silToSpeechFrameCountThreshold_) {
    previousFrameState_ = FSMNVADFrameState::speech;
    return FSMNVADWindowChange::silenceToSpeech;
  }
  return FSMNVADWindowChange::silenceToSilence;
}

FSMNVADPostprocess::FSMNVADPostprocess(const FSMNVADConfig& config)
    : config_(config),
      maxEndSilFrameCountThreshold_(config.maxEndSilenceTime - config.speechToSilTimeThres),
      startLatency_(config.windowSizeMs / config.frameInMs + config.windowSizeMs / config.frameInMs),
      endLookAhead_(config.windowSizeMs / config.frameInMs / 2),
      endLookBack_(std::max<std::int64_t>(
          0, maxEndSilFrameCountThreshold_ / config.frameInMs - endLookAhead_ - 1)),
      longestSegment_(60000 / config.frameInMs),
      samplesPerFrame_(config.frameInMs * config.sampleRate / 1000),
      samplesPerEnergyWindow_(config.frameLength * config.sampleRate / 1000),
      windowDetector_(config.windowSizeMs / config.frameInMs,
                      config.silToSpeechTimeThres / config.frameInMs,
                      config.speechToSilTimeThres / config.frameInMs) {}

std::vector<std::vector<std::int64_t>> FSMNVADPostprocess::process(
    const std::vector<std::vector<float>>& scores, std::span<const float> waveform) {
  appendDecibels(waveform);
  stats_.frameCount += static_cast<std::int64_t>(scores.size());
  for (const auto& row : scores) stats_.silence.push_back(silenceProbability(row));
  if (stats_.vadStateMachine != FSMNVADState::endPointDetected) {
    const std::int64_t held = static_cast<std::int64_t>(stats_.silence.size());
    for (std::int64_t i = held - 1; i >= 0; --i) {
      const std::int64_t frame = stats_.frameCount - 1 - i;
      advance(classifyFrame(frame - stats_.lastDropFrames), frame, i == 0);
    }
  }
  std::vector<std::vector<std::int64_t>> segments;
  for (auto i = static_cast<size_t>(stats_.outputDataBufOffset); i < stats_.outputDataBuf.size(); ++i) {
    ++stats_.outputDataBufOffset;
    segments.push_back({stats_.outputDataBuf[i].startMs, stats_.outputDataBuf[i].endMs});
  }
  return segments;
}

void FSMNVADPostprocess::appendDecibels(std::span<const float> waveform) {
  const auto n = static_cast<std::int64_t>(waveform.size());
  if (stats_.dataBufAllSamples == 0) {
    stats_.dataBufAllSamples = n;
    stats_.dataBufSamples = n;
  } else {
    stats_.dataBufAllSamples += n;
  }
  const std::int64_t w = samplesPerEnergyWindow_;
  for (std::int64_t o = 0; o + w <= n; o += samplesPerFrame_) {
    double energy = 0;
    for (std::int64_t k = 0; k < w; ++k) {
      const float s = waveform[static_cast<size_t>(o + k)];
      energy += static_cast<double>(s) * s;
    }
    stats_.decibel.push_back(10.0f * std::log10(static_cast<float>(energy) + 1e-6f));
  }
}

float FSMNVADPostprocess::silenceProbability(const std::vector<float>& row) const {
  const auto& ids = config_.silPdfIds;
  if (ids.empty()) return -1.0f;  // marks "no silence classes"
  const auto width = static_cast<std::int64_t>(row.size());
  float s = 0;
  if (ids.size() == 1) {
    s = ids[0] < width ? row[static_cast<size_t>(ids[0])] : 1e-7f;
  } else {
    for (std::int64_t id : ids) {
      if (id < width) s += row[static_cast<size_t>(id)];
    }
  }
  return std::clamp(s, 1e-7f, 0.9999999f);
}

FSMNVADFrameState FSMNVADPostprocess::classifyFrame(std::int64_t t) {
  if (t < 0 || t >= static_cast<std::int64_t>(stats_.decibel.size()) ||
      t >= static_cast<std::int64_t>(stats_.silence.size())) {
    return FSMNVADFrameState::silence;
  }
  const float d = stats_.decibel[static_cast<size_t>(t)];
  if (d < -100.0f) return FSMNVADFrameState::silence;
  const float s = stats_.silence[static_cast<size_t>(t)];
  float noise, speech;
  if (s < 0) {
    noise = std::exp(-16.118095f);
    speech = 0;
  } else {
    noise = std::exp(std::log(s));
    speech = std::exp(std::log(1.0f - s));
  }
  if (speech >= noise + config_.speechNoiseThres) {
    return d - stats_.noiseAverageDecibel >= -100.0f && d >= -100.0f ? FSMNVADFrameState::speech
                                                                     : FSMNVADFrameState::silence;
  }
  float& noiseLevel = stats_.noiseAverageDecibel;
  noiseLevel = noiseLevel < -99.9f ? d : (d + 99.0f * noiseLevel) / 100.0f;
  return FSMNVADFrameState::silence;
}

void FSMNVADPostprocess::dropDataBuffer(std::int64_t frame) {
  while (stats_.dataBufStartFrame < frame) {
    if (stats_.dataBufSamples < samplesPerFrame_) break;
    ++stats_.dataBufStartFrame;
    const std::int64_t from = (stats_.dataBufStartFrame - stats_.lastDropFrames) * samplesPerFrame_;
    stats_.dataBufSamples = from < 0 ? stats_.dataBufAllSamples
                                     : std::max<std::int64_t>(0, stats_.dataBufAllSamples - from);
  }
}

void FSMNVADPostprocess::emitFrames(std::int64_t start, std::int64_t count, bool opensSegment,
                                    bool closesSegment) {
  dropDataBuffer(start);
  if (stats_.outputDataBuf.empty() || opensSegment) {
    stats_.outputDataBuf.push_back({start * config_.frameInMs, start * config_.frameInMs, false});
  }
  stats_.dataBufStartFrame += count;
  auto& last = stats_.outputDataBuf.back();
  last.endMs = (start + count) * config_.frameInMs;
  if (closesSegment) last.containSegEndPoint = true;
}

void FSMNVADPostprocess::confirmSpeech(std::int64_t t) {
  stats_.latestConfirmedSpeechFrame = t;
  emitFrames(t, 1, false, false);
}

void FSMNVADPostprocess::confirmStart(std::int64_t frame) {
  if (stats_.confirmedStartFrame == -1) stats_.confirmedStartFrame = frame;
  emitFrames(stats_.confirmedStartFrame, 1, true, false);
}

void FSMNVADPostprocess::confirmEnd(std::int64_t frame, bool synthetic) {
  for (std::int64_t t = stats_.latestConfirmedSpeechFrame + 1; t < frame; ++t) confirmSpeech(t);
  if (stats_.confirmedEndFrame == -1) stats_.confirmedEndFrame = frame;
  if (!synthetic) emitFrames(stats_.confirmedEndFrame, 1, false, true);
  ++stats_.numberEndTimeDetected;
}

void FSMNVADPostprocess::confirmSilence(std::int64_t t) {
  stats_.latestConfirmedSilenceFrame = t;
  if (stats_.vadStateMachine == FSMNVADState::startPointNotDetected) dropDataBuffer(t);
}

void FSMNVADPostprocess::closeAt(std::int64_t frame) {
  confirmEnd(frame, false);
  stats_.vadStateMachine = FSMNVADState::endPointDetected;
}

void FSMNVADPostprocess::continueAt(std::int64_t frame, bool isFinal) {
  if (isFinal) {
    closeAt(frame);
  } else {
    confirmSpeech(frame);
  }
}

void FSMNVADPostprocess::advance(FSMNVADFrameState state, std::int64_t f, bool isFinal) {
  const FSMNVADWindowChange change = windowDetector_.observe(state);
  const auto tooLong = [&] { return f - stats_.confirmedStartFrame + 1 > longestSegment_; };
  FSMNVADState& machine = stats_.vadStateMachine;
  switch (change) {
    case FSMNVADWindowChange::speechToSpeech:
    case FSMNVADWindowChange::speechToSilence:
      stats_.continuousSilenceFrameCount = 0;
      if (machine == FSMNVADState::inSpeechSegment) {
        if (tooLong()) {
          closeAt(f);
        } else {
          continueAt(f, isFinal);
        }
      }
      break;
    case FSMNVADWindowChange::silenceToSpeech:
      stats_.continuousSilenceFrameCount = 0;
      if (machine == FSMNVADState::startPointNotDetected) {
        const std::int64_t start = std::max(stats_.dataBufStartFrame, f - startLatency_);
        confirmStart(start);
        machine = FSMNVADState::inSpeechSegment;
        for (std::int64_t t = start + 1; t <= f; ++t) confirmSpeech(t);
      } else if (machine == FSMNVADState::inSpeechSegment) {
        for (std::int64_t t = stats_.latestConfirmedSpeechFrame + 1; t < f; ++t) confirmSpeech(t);
        if (tooLong()) {
          closeAt(f);
        } else {
          continueAt(f, isFinal);
        }
      }
      break;
    case FSMNVADWindowChange::silenceToSilence:
      ++stats_.continuousSilenceFrameCount;
      if (machine == FSMNVADState::startPointNotDetected) {
        if (isFinal && stats_.numberEndTimeDetected == 0) {
          for (std::int64_t t = stats_.latestConfirmedSilenceFrame + 1; t < f; ++t) confirmSilence(t);
          if (stats_.confirmedStartFrame == -1) stats_.confirmedStartFrame = 0;
          confirmEnd(0, true);
          machine = FSMNVADState::endPointDetected;
        } else if (f >= startLatency_) {
          confirmSilence(f - startLatency_);
        }
      } else if (machine == FSMNVADState::inSpeechSegment) {
        if (stats_.continuousSilenceFrameCount * config_.frameInMs >= maxEndSilFrameCountThreshold_) {
          closeAt(f - endLookBack_);
        } else if (tooLong()) {
          closeAt(f);
        } else if (stats_.continuousSilenceFrameCount <= endLookAhead_) {
          continueAt(f, isFinal);
        } else if (isFinal) {
          closeAt(f);
        }
      }
      break;
  }
  if (machine == FSMNVADState::endPointDetected) restart();
}

void FSMNVADPostprocess::restart() {
  stats_.continuousSilenceFrameCount = 0;
  stats_.latestConfirmedSpeechFrame = 0;
  stats_.latestConfirmedSilenceFrame = -1;
  stats_.confirmedStartFrame = -1;
  stats_.confirmedEndFrame = -1;
  stats_.vadStateMachine = FSMNVADState::startPointNotDetected;
  windowDetector_.reset();
  if (stats_.outputDataBuf.empty() || !stats_.outputDataBuf.back().containSegEndPoint) return;
  const std::int64_t drop = stats_.outputDataBuf.back().endMs / config_.frameInMs;
  const std::int64_t real = std::max<std::int64_t>(0, drop - stats_.lastDropFrames);
  stats_.lastDropFrames = drop;
  stats_.dataBufAllSamples = std::max<std::int64_t>(0, stats_.dataBufAllSamples - real * samplesPerFrame_);
  const auto dropFront = [real](std::vector<float>& v) {
    v.erase(v.begin(), v.begin() + std::min<std::int64_t>(real, static_cast<std::int64_t>(v.size())));
  };
  dropFront(stats_.decibel);
  dropFront(stats_.silence);
}

}  // namespace corvane
