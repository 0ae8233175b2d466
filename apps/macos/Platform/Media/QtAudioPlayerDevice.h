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
// device's format as they are pulled (so a new rate applies at once), then silence. A buffer
// counts as played once the sink has played the stream past its last byte (playedUpTo), not
// when the sink takes it: the sink still holds what it took.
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
  // Drops everything queued or not yet played; returns the callbacks to report.
  std::vector<std::function<void()>> clear() {
    std::lock_guard lock(mutex_);
    std::vector<std::function<void()>> out;
    for (auto& taken : taken_) out.push_back(std::move(taken.played));
    for (auto& item : queue_) out.push_back(std::move(item.played));
    queue_.clear();
    taken_.clear();
    marks_.clear();
    pending_.clear();
    stretcher_.reset();
    converter_.reset();
    consumed_ = 0;
    played_ = 0;
    return out;
  }
  // Bytes of the device's stream handed to the sink since the last clear(), silence included.
  std::int64_t handedBytes() const {
    std::lock_guard lock(mutex_);
    return handed_;
  }
  // The sink has played the stream up to `position` bytes: returns the callbacks of the buffers
  // that ended there or before, oldest first.
  std::vector<std::function<void()>> playedUpTo(std::int64_t position) {
    std::lock_guard lock(mutex_);
    std::vector<std::function<void()>> out;
    while (!taken_.empty() && taken_.front().end <= position) {
      out.push_back(std::move(taken_.front().played));
      taken_.pop_front();
    }
    while (!marks_.empty() && marks_.front().end <= position) {
      played_ = marks_.front().frames;
      marks_.pop_front();
    }
    return out;
  }
  // Frames of the player's format that the sink has played since the last clear().
  std::int64_t playedFrames() const {
    std::lock_guard lock(mutex_);
    return played_;
  }
  bool empty() const {
    std::lock_guard lock(mutex_);
    return queue_.empty() && pending_.empty() && taken_.empty();
  }
  void setRate(double rate) {
    std::lock_guard lock(mutex_);
    stretcher_.setRate(rate);
  }

 protected:
  qint64 readData(char* data, qint64 maxSize) override {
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
        // Where this piece ends in the stream: what was handed so far and what waits.
        const std::int64_t end = handed_ + static_cast<std::int64_t>(pending_.size());
        marks_.push_back({end, consumed_});
        if (last) {
          taken_.push_back({end, std::move(item.played)});
          queue_.pop_front();
        }
      }
      const qint64 n = std::min<qint64>(maxSize, static_cast<qint64>(pending_.size()));
      std::memcpy(data, pending_.data(), static_cast<std::size_t>(n));
      pending_.erase(pending_.begin(), pending_.begin() + n);
      std::memset(data + n, 0, static_cast<std::size_t>(maxSize - n));
      handed_ += maxSize;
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
  // A buffer taken whole, waiting for the sink to play the stream to `end`.
  struct Taken {
    std::int64_t end;
    std::function<void()> played;
  };
  // The player's frames consumed once the stream is played to `end`.
  struct Mark {
    std::int64_t end;
    std::int64_t frames;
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
  std::deque<Taken> taken_;
  std::deque<Mark> marks_;
  std::int64_t consumed_ = 0;
  std::int64_t handed_ = 0;
  std::int64_t played_ = 0;
};

}  // namespace kestro
