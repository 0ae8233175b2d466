#pragma once

#include <QtCore/QIODevice>

#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "Platform/Foundation/Audio/AudioConverter.h"
#include "Platform/Foundation/Audio/TimeStretcher.h"

namespace kestro {

// What the sink pulls from: the queued buffers, sped up or slowed down and converted to the
// device's format as they are pulled (so a new rate applies at once), then silence.
class PlayerDevice final : public QIODevice {
 public:
  PlayerDevice(const AudioFormat& player, const AudioFormat& device, AudioConverter converter)
      : player_(player),
        device_(device),
        converter_(std::move(converter)),
        stretcher_(player.sampleRate, player.channelCount) {}

  void push(PcmBuffer buffer, std::function<void()> played) {
    std::lock_guard lock(mutex_);
    queue_.push_back({std::move(buffer), 0, std::move(played)});
  }
  // Drops everything queued; returns the callbacks to report.
  std::vector<std::function<void()>> clear() {
    std::lock_guard lock(mutex_);
    std::vector<std::function<void()>> out;
    for (auto& item : queue_) out.push_back(std::move(item.played));
    queue_.clear();
    pending_.clear();
    stretcher_.reset();
    converter_.reset();
    consumed_ = 0;
    return out;
  }
  // Frames of the player's format taken from the queue since the last clear().
  std::int64_t consumedFrames() const {
    std::lock_guard lock(mutex_);
    return consumed_;
  }
  bool empty() const {
    std::lock_guard lock(mutex_);
    return queue_.empty() && pending_.empty();
  }
  void setRate(double rate) {
    std::lock_guard lock(mutex_);
    stretcher_.setRate(rate);
  }

 protected:
  qint64 readData(char* data, qint64 maxSize) override {
    std::vector<std::function<void()>> finished;
    {
      std::lock_guard lock(mutex_);
      while (static_cast<qint64>(pending_.size()) < maxSize && !queue_.empty()) {
        Item& item = queue_.front();
        const std::uint32_t n =
            std::min<std::uint32_t>(512, item.buffer.frameLength() - item.offset);
        std::vector<std::vector<float>> piece(player_.channelCount);
        for (std::uint32_t c = 0; c < player_.channelCount; ++c) {
          const float* p = item.buffer.floatChannelData(c) + item.offset;
          piece[c].assign(p, p + n);
        }
        item.offset += n;
        consumed_ += n;
        const bool last = item.offset >= item.buffer.frameLength();
        auto stretched = stretcher_.process(piece);
        const bool endOfQueue = last && queue_.size() == 1;
        if (endOfQueue) {
          // The end of what is queued: let the stretcher's and the converter's tails out too.
          auto tail = stretcher_.flush();
          for (std::uint32_t c = 0; c < player_.channelCount; ++c) {
            stretched[c].insert(stretched[c].end(), tail[c].begin(), tail[c].end());
          }
        }
        append(stretched);
        if (endOfQueue) {
          if (auto rest = converter_.flush()) appendConverted(*rest);
        }
        if (last) {
          finished.push_back(std::move(item.played));
          queue_.pop_front();
        }
      }
      const qint64 n = std::min<qint64>(maxSize, static_cast<qint64>(pending_.size()));
      std::memcpy(data, pending_.data(), static_cast<std::size_t>(n));
      pending_.erase(pending_.begin(), pending_.begin() + n);
      std::memset(data + n, 0, static_cast<std::size_t>(maxSize - n));
    }
    for (auto& f : finished) {
      if (f) f();
    }
    return maxSize;
  }
  qint64 writeData(const char*, qint64) override { return -1; }
  bool isSequential() const override { return true; }

 private:
  struct Item {
    PcmBuffer buffer;
    std::uint32_t offset;
    std::function<void()> played;
  };

  void append(const std::vector<std::vector<float>>& planar) {
    const auto frames = static_cast<std::uint32_t>(planar.empty() ? 0 : planar[0].size());
    if (frames == 0) return;
    auto buffer = *PcmBuffer::create(player_, frames);
    for (std::uint32_t c = 0; c < player_.channelCount; ++c) {
      std::copy(planar[c].begin(), planar[c].end(), buffer.floatChannelData(c));
    }
    buffer.setFrameLength(frames);
    if (auto converted = converter_.convert(buffer)) appendConverted(*converted);
  }

  void appendConverted(const PcmBuffer& converted) {
    const std::size_t bytes = static_cast<std::size_t>(converted.frameLength()) *
                              device_.channelCount * device_.bytesPerSample();
    const char* p = device_.commonFormat == SampleFormat::float32
                        ? reinterpret_cast<const char*>(converted.floatData())
                        : reinterpret_cast<const char*>(converted.int16Data());
    pending_.insert(pending_.end(), p, p + bytes);
  }

  const AudioFormat player_;
  const AudioFormat device_;
  mutable std::mutex mutex_;
  AudioConverter converter_;
  TimeStretcher stretcher_;
  std::deque<Item> queue_;
  std::vector<char> pending_;  // converted bytes not yet pulled
  std::int64_t consumed_ = 0;
};

}  // namespace kestro
