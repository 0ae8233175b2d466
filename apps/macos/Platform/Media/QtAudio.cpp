#include "Platform/Media/QtAudio.h"

#include <QtCore/QIODevice>
#include <QtCore/QObject>
#include <QtCore/QThread>
#include <QtMultimedia/QAudioDevice>
#include <QtMultimedia/QAudioFormat>
#include <QtMultimedia/QAudioSink>
#include <QtMultimedia/QAudioSource>
#include <QtMultimedia/QMediaDevices>

#include <cstring>
#include <deque>
#include <map>
#include <mutex>

#include "Platform/Foundation/Audio/AudioConverter.h"

namespace kestro {

namespace {

// A thread with an event loop and a QObject living on it, to run work there.
class AudioThread {
 public:
  AudioThread() {
    thread_.setObjectName("com.kestro.mac.audio");
    thread_.start();
    context_ = new QObject;
    context_->moveToThread(&thread_);
  }
  ~AudioThread() {
    run([this] { delete context_; });
    thread_.quit();
    thread_.wait();
  }

  // Runs `work` on the thread and waits for it.
  void run(const std::function<void()>& work) {
    if (QThread::currentThread() == &thread_) {
      work();
    } else {
      QMetaObject::invokeMethod(context_, work, Qt::BlockingQueuedConnection);
    }
  }
  QObject* context() const { return context_; }

 private:
  QThread thread_;
  QObject* context_ = nullptr;
};

std::string idOf(const QAudioDevice& d) { return d.id().toStdString(); }

QAudioDevice findInput(const std::string& id) {
  if (id.empty()) return QMediaDevices::defaultAudioInput();
  for (const auto& d : QMediaDevices::audioInputs()) {
    if (idOf(d) == id) return d;
  }
  return {};
}

// The device's own rate and channels, in float when it takes float, else int16; interleaved.
QAudioFormat captureFormat(const QAudioDevice& device) {
  QAudioFormat f = device.preferredFormat();
  f.setSampleFormat(QAudioFormat::Float);
  if (!device.isFormatSupported(f)) f.setSampleFormat(QAudioFormat::Int16);
  return f;
}

AudioFormat toAudioFormat(const QAudioFormat& f) {
  return {static_cast<double>(f.sampleRate()), static_cast<std::uint32_t>(f.channelCount()),
          f.sampleFormat() == QAudioFormat::Float ? SampleFormat::float32 : SampleFormat::int16, true};
}

// MARK: Device list

class QtAudioDeviceList final : public AudioDeviceList {
 public:
  QtAudioDeviceList() {
    thread_.run([this] {
      devices_ = new QMediaDevices(thread_.context());
      QObject::connect(devices_, &QMediaDevices::audioInputsChanged, thread_.context(), [this] { notify(); });
    });
  }
  ~QtAudioDeviceList() override {
    thread_.run([this] { delete devices_; });
  }

  std::vector<AudioInputDevice> inputDevices() override {
    std::vector<AudioInputDevice> out;
    thread_.run([&] {
      for (const auto& d : QMediaDevices::audioInputs()) out.push_back({idOf(d), d.description().toStdString()});
    });
    return out;
  }

  std::string defaultInputId() override {
    std::string id;
    thread_.run([&] { id = idOf(QMediaDevices::defaultAudioInput()); });
    return id;
  }

  AnyCancellable onInputDevicesChanged(std::function<void()> changed) override {
    std::lock_guard lock(mutex_);
    const int id = next_++;
    subscribers_[id] = std::move(changed);
    return AnyCancellable([this, id] {
      std::lock_guard lock(mutex_);
      subscribers_.erase(id);
    });
  }

 private:
  void notify() {
    std::vector<std::function<void()>> calls;
    {
      std::lock_guard lock(mutex_);
      for (auto& [id, f] : subscribers_) calls.push_back(f);
    }
    for (auto& f : calls) f();
  }

  AudioThread thread_;
  QMediaDevices* devices_ = nullptr;
  std::mutex mutex_;
  std::map<int, std::function<void()>> subscribers_;
  int next_ = 0;
};

// MARK: Input

class QtAudioInput final : public AudioInput {
 public:
  ~QtAudioInput() override { stop(); }

  Result<AudioFormat> inputFormat(const std::string& deviceId) override {
    Result<AudioFormat> out = Error("");
    thread_.run([&] {
      const QAudioDevice device = findInput(deviceId);
      if (device.isNull()) {
        out = Error(deviceId.empty() ? "there is no audio input device" : "no audio input device \"" + deviceId + "\"");
      } else {
        out = toAudioFormat(captureFormat(device));
      }
    });
    return out;
  }

  Result<void> start(const std::string& deviceId, std::uint32_t bufferFrames,
                     std::function<void(const PcmBuffer&)> tap) override {
    stop();
    Result<void> out;
    thread_.run([&] {
      const QAudioDevice device = findInput(deviceId);
      if (device.isNull()) {
        out = Error(deviceId.empty() ? "there is no audio input device" : "no audio input device \"" + deviceId + "\"");
        return;
      }
      const QAudioFormat qf = captureFormat(device);
      format_ = toAudioFormat(qf);
      frames_ = std::max<std::uint32_t>(bufferFrames, 1);
      tap_ = std::move(tap);
      pending_.clear();
      source_ = new QAudioSource(device, qf, thread_.context());
      io_ = source_->start();
      if (!io_ || source_->error() != QAudio::NoError) {
        out = Error("the audio input could not start (error " + std::to_string(int(source_->error())) + ")");
        delete source_;
        source_ = nullptr;
        io_ = nullptr;
        tap_ = nullptr;
        return;
      }
      QObject::connect(io_, &QIODevice::readyRead, thread_.context(), [this] { read(); });
    });
    return out;
  }

  void stop() override {
    thread_.run([this] {
      if (source_) {
        source_->stop();
        delete source_;
      }
      source_ = nullptr;
      io_ = nullptr;
      tap_ = nullptr;
      pending_.clear();
    });
  }

  bool isRunning() const override {
    bool running = false;
    const_cast<AudioThread&>(thread_).run([&] { running = source_ != nullptr; });
    return running;
  }

 private:
  // On the audio thread: cut what arrived into tap buffers of the asked size.
  void read() {
    if (!io_ || !tap_) return;
    const QByteArray bytes = io_->readAll();
    pending_.insert(pending_.end(), bytes.begin(), bytes.end());
    const std::size_t frameBytes = format_.bytesPerSample() * format_.channelCount;
    const std::size_t chunk = frameBytes * frames_;
    std::size_t at = 0;
    while (pending_.size() - at >= chunk) {
      auto buffer = *PcmBuffer::create(format_, frames_);
      void* target = format_.commonFormat == SampleFormat::float32 ? static_cast<void*>(buffer.floatData())
                                                                    : static_cast<void*>(buffer.int16Data());
      std::memcpy(target, pending_.data() + at, chunk);
      buffer.setFrameLength(frames_);
      at += chunk;
      tap_(buffer);
      if (!tap_) return;  // stopped from inside the tap
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(at));
  }

  AudioThread thread_;
  QAudioSource* source_ = nullptr;
  QIODevice* io_ = nullptr;
  AudioFormat format_;
  std::uint32_t frames_ = 1024;
  std::function<void(const PcmBuffer&)> tap_;
  std::vector<char> pending_;
};

// MARK: Output

// What the sink pulls from: queued bytes, then silence.
class PlayerDevice final : public QIODevice {
 public:
  struct Item {
    std::vector<char> bytes;
    std::size_t offset = 0;
    std::function<void()> played;
  };

  void push(Item item) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(item));
  }
  std::deque<Item> takeAll() {
    std::lock_guard lock(mutex_);
    return std::exchange(queue_, {});
  }
  bool empty() const {
    std::lock_guard lock(mutex_);
    return queue_.empty();
  }

 protected:
  qint64 readData(char* data, qint64 maxSize) override {
    std::vector<std::function<void()>> finished;
    {
      std::lock_guard lock(mutex_);
      qint64 at = 0;
      while (at < maxSize && !queue_.empty()) {
        Item& item = queue_.front();
        const auto n = std::min<qint64>(maxSize - at, static_cast<qint64>(item.bytes.size() - item.offset));
        std::memcpy(data + at, item.bytes.data() + item.offset, static_cast<std::size_t>(n));
        item.offset += static_cast<std::size_t>(n);
        at += n;
        if (item.offset == item.bytes.size()) {
          finished.push_back(std::move(item.played));
          queue_.pop_front();
        }
      }
      std::memset(data + at, 0, static_cast<std::size_t>(maxSize - at));
    }
    for (auto& f : finished) {
      if (f) f();
    }
    return maxSize;
  }
  qint64 writeData(const char*, qint64) override { return -1; }
  bool isSequential() const override { return true; }

 private:
  mutable std::mutex mutex_;
  std::deque<Item> queue_;
};

class QtAudioOutput final : public AudioOutput {
 public:
  QtAudioOutput(double rate, std::uint32_t channels) : format_(AudioFormat::standard(rate, channels)) {}
  ~QtAudioOutput() override {
    stop();
    thread_.run([this] {
      delete sink_;
      delete device_;
    });
  }

  AudioFormat format() const override { return format_; }

  Result<void> start() override {
    Result<void> out;
    thread_.run([&] {
      if (sink_) return;
      const QAudioDevice device = QMediaDevices::defaultAudioOutput();
      if (device.isNull()) {
        out = Error("there is no audio output device");
        return;
      }
      QAudioFormat qf;
      qf.setSampleRate(static_cast<int>(format_.sampleRate));
      qf.setChannelCount(static_cast<int>(format_.channelCount));
      qf.setSampleFormat(QAudioFormat::Float);
      if (!device.isFormatSupported(qf)) qf = device.preferredFormat();
      std::lock_guard lock(mutex_);
      deviceFormat_ = toAudioFormat(qf);
      if (deviceFormat_.commonFormat != SampleFormat::float32 && qf.sampleFormat() != QAudioFormat::Int16) {
        out = Error("the audio output takes no sample format we can write");
        return;
      }
      auto converter = AudioConverter::create(format_, deviceFormat_);
      if (!converter) {
        out = converter.error();
        return;
      }
      converter_ = std::make_unique<AudioConverter>(std::move(*converter));
      device_ = new PlayerDevice;
      device_->open(QIODevice::ReadOnly);
      sink_ = new QAudioSink(device, qf);
      sink_->setVolume(volume_);
      sink_->start(device_);
      if (sink_->error() != QAudio::NoError) {
        out = Error("the audio output could not start (error " + std::to_string(int(sink_->error())) + ")");
        delete sink_;
        sink_ = nullptr;
      }
    });
    return out;
  }

  Result<void> schedule(PcmBuffer buffer, std::function<void()> played) override {
    if (buffer.format() != format_) return Error("the buffer is not in the output's format");
    std::lock_guard lock(mutex_);
    if (!sink_ || !converter_) return Error("the audio output is not started");
    auto converted = converter_->convert(buffer);
    if (!converted) return converted.error();
    PlayerDevice::Item item;
    const std::size_t bytes = static_cast<std::size_t>(converted->frameLength()) * deviceFormat_.channelCount *
                              deviceFormat_.bytesPerSample();
    const char* data = deviceFormat_.commonFormat == SampleFormat::float32
                           ? reinterpret_cast<const char*>(converted->floatData())
                           : reinterpret_cast<const char*>(converted->int16Data());
    item.bytes.assign(data, data + bytes);
    item.played = std::move(played);
    if (item.bytes.empty()) {
      // Held back by the resampler: reported once the next data plays.
      item.bytes.resize(deviceFormat_.bytesPerSample() * deviceFormat_.channelCount, 0);
    }
    device_->push(std::move(item));
    return {};
  }

  void stop() override {
    std::deque<PlayerDevice::Item> dropped;
    thread_.run([&] {
      std::lock_guard lock(mutex_);
      if (device_) dropped = device_->takeAll();
      if (sink_) sink_->stop();
      delete sink_;
      sink_ = nullptr;
      if (converter_) converter_->reset();
    });
    for (auto& item : dropped) {
      if (item.played) item.played();
    }
  }

  bool isPlaying() const override {
    std::lock_guard lock(mutex_);
    return sink_ && device_ && !device_->empty();
  }

  void setVolume(float volume) override {
    const float v = std::clamp(volume, 0.0f, 1.0f);
    thread_.run([&] {
      std::lock_guard lock(mutex_);
      volume_ = v;
      if (sink_) sink_->setVolume(v);
    });
  }

  float volume() const override {
    std::lock_guard lock(mutex_);
    return volume_;
  }

 private:
  const AudioFormat format_;
  mutable std::mutex mutex_;
  AudioFormat deviceFormat_;
  std::unique_ptr<AudioConverter> converter_;
  float volume_ = 1;
  AudioThread thread_;
  QAudioSink* sink_ = nullptr;
  PlayerDevice* device_ = nullptr;
};

class SystemCapturePermission final : public CapturePermission {
 public:
  CaptureAuthorization status() override { return CaptureAuthorization::granted; }
  void request(std::function<void(bool)> answer) override { answer(true); }
};

}  // namespace

std::unique_ptr<AudioDeviceList> makeQtAudioDeviceList() { return std::make_unique<QtAudioDeviceList>(); }
std::unique_ptr<AudioInput> makeQtAudioInput() { return std::make_unique<QtAudioInput>(); }
std::unique_ptr<AudioOutput> makeQtAudioOutput(double sampleRate, std::uint32_t channels) {
  return std::make_unique<QtAudioOutput>(sampleRate, channels);
}
std::unique_ptr<CapturePermission> makeSystemCapturePermission() {
  return std::make_unique<SystemCapturePermission>();
}

}  // namespace kestro
