#include "CorvaneSTT/Qwen3ASR/Qwen3ASRStreaming.h"

#include <algorithm>

#include "Tensor/Tensor.h"

namespace corvane {

using tensor::Array;

namespace {

std::optional<Array> joined(const std::vector<Array>& parts) {
  if (parts.empty()) return std::nullopt;
  if (parts.size() == 1) return parts.front();
  return tensor::concatenate(parts, 0);
}

}  // namespace

StreamingEncoder::StreamingEncoder(std::shared_ptr<Qwen3ASRAudioEncoder> encoder,
                                   int64_t maxCachedWindows, int64_t overlapFrames)
    : encoder_(std::move(encoder)),
      windowSize_(encoder_->nWindowInfer),
      windowStride_(std::max<int64_t>(
          1, windowSize_ -
                 std::clamp<int64_t>(overlapFrames, 0, std::max<int64_t>(windowSize_ - 1, 0)))),
      maxCachedWindows_(maxCachedWindows) {}

Array StreamingEncoder::encode(const Array& frames) const {
  Array out = encoder_->encodeSingleWindow(frames);
  tensor::eval(out);
  return out;
}

void StreamingEncoder::evict() {
  if (static_cast<int64_t>(cachedWindows_.size()) > maxCachedWindows_ && !cachedWindows_.empty())
    cachedWindows_.erase(cachedWindows_.begin());
}

int64_t StreamingEncoder::feed(const Array& frames) {
  pendingFrames_ = pendingFrames_ ? tensor::concatenate({*pendingFrames_, frames}, 0) : frames;
  pendingFrameCount_ = pendingFrames_->shape(0);
  int64_t encoded = 0;
  while (pendingFrameCount_ >= windowSize_) {
    const int M = pendingFrames_->shape(1);
    const Array window =
        encode(tensor::slice(*pendingFrames_, {0, 0}, {static_cast<int>(windowSize_), M}));
    cachedWindows_.push_back(window);
    newlyEncodedWindows_.push_back(window);
    ++totalEncodedWindows_;
    ++encoded;
    if (windowStride_ < pendingFrameCount_) {
      pendingFrames_ = tensor::slice(*pendingFrames_, {static_cast<int>(windowStride_), 0},
                                     {static_cast<int>(pendingFrameCount_), M});
      pendingFrameCount_ -= windowStride_;
    } else {
      pendingFrames_.reset();
      pendingFrameCount_ = 0;
    }
    evict();
  }
  return encoded;
}

int64_t StreamingEncoder::flushPartial() {
  if (!pendingFrames_ || pendingFrameCount_ == 0) return 0;
  cachedWindows_.push_back(encode(*pendingFrames_));
  pendingFrames_.reset();
  pendingFrameCount_ = 0;
  evict();
  return 1;
}

std::optional<Array> StreamingEncoder::getCachedEncoderOutput() const {
  return joined(cachedWindows_);
}

std::optional<Array> StreamingEncoder::getCachedEncoderOutput(int64_t fromWindow) const {
  const std::size_t start = static_cast<std::size_t>(std::max<int64_t>(fromWindow, 0));
  if (start >= cachedWindows_.size()) return std::nullopt;
  return joined(std::vector<Array>(cachedWindows_.begin() + static_cast<std::ptrdiff_t>(start),
                                   cachedWindows_.end()));
}

std::optional<Array> StreamingEncoder::encodePending() const {
  if (!pendingFrames_ || pendingFrameCount_ == 0) return std::nullopt;
  return encode(*pendingFrames_);
}

std::optional<Array> StreamingEncoder::getFullEncoderOutput(
    std::optional<int64_t> fromWindow) const {
  const auto cached = fromWindow ? getCachedEncoderOutput(*fromWindow) : getCachedEncoderOutput();
  const auto pending = encodePending();
  if (cached && pending) return tensor::concatenate({*cached, *pending}, 0);
  return cached ? cached : pending;
}

std::vector<Array> StreamingEncoder::drainNewlyEncodedWindows() {
  std::vector<Array> out;
  out.swap(newlyEncodedWindows_);
  return out;
}

int64_t StreamingEncoder::totalCachedTokens() const {
  int64_t n = 0;
  for (const auto& w : cachedWindows_) n += w.shape(0);
  return n;
}

void StreamingEncoder::reset() {
  cachedWindows_.clear();
  newlyEncodedWindows_.clear();
  totalEncodedWindows_ = 0;
  pendingFrames_.reset();
  pendingFrameCount_ = 0;
}

StreamingConfig::StreamingConfig(double decodeInterval, double boundaryDecodeInterval,
                                 double boundaryBoost, double overlap, int64_t maxCached,
                                 DelayPreset delay, std::optional<std::string> lang, float temp,
                                 int64_t maxTokens, int64_t minAgreement,
                                 int64_t boundaryMinAgreement, int64_t maxDecode, bool finalize)
    : decodeIntervalSeconds(decodeInterval),
      boundaryDecodeIntervalSeconds(boundaryDecodeInterval),
      boundaryBoostSeconds(boundaryBoost),
      encoderWindowOverlapSeconds(overlap),
      maxCachedWindows(maxCached),
      delayPreset(delay),
      language(std::move(lang)),
      temperature(temp),
      maxTokensPerPass(maxTokens),
      minAgreementPasses(minAgreement),
      boundaryMinAgreementPasses(boundaryMinAgreement),
      maxDecodeWindows(maxDecode),
      finalizeCompletedWindows(finalize) {}

StreamingConfig::StreamingConfig(double decodeInterval, double boundaryDecodeInterval,
                                 double boundaryBoost, double overlap, int64_t maxCached,
                                 DelayPreset delay, float temp, int64_t maxTokens,
                                 int64_t minAgreement, int64_t boundaryMinAgreement,
                                 int64_t maxDecode, bool finalize)
    : StreamingConfig(decodeInterval, boundaryDecodeInterval, boundaryBoost, overlap, maxCached,
                      delay, std::nullopt, temp, maxTokens, minAgreement, boundaryMinAgreement,
                      maxDecode, finalize) {}

}  // namespace corvane
