#include "Platform/Media/QtAudio.h"

#include <QtCore/QIODevice>
#include <QtCore/QObject>
#include <QtCore/QThread>
#include <QtMultimedia/QAudioDevice>
#include <QtMultimedia/QAudioFormat>
#include <QtCore/QTimer>
#include <QtMultimedia/QAudioSink>
#include <QtMultimedia/QAudioSource>
#include <QtMultimedia/QMediaDevices>

#include <cstring>
#include <deque>
#include <map>
#include <mutex>

#include "Platform/Foundation/Audio/AudioConverter.h"
#include "Platform/Media/QtAudioPlayerDevice.h"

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

std::string idOf(const QAudioDevice& d) {
  return d.id().toStdString();
}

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
          f.sampleFormat() == QAudioFormat::Float ? SampleFormat::float32 : SampleFormat::int16,
          true};
}

// MARK: Device list

class QtAudioDeviceList final : public AudioDeviceList {
 public:
  QtAudioDeviceList() {
    thread_.run([this] {
      devices_ = new QMediaDevices(thread_.context());
      QObject::connect(devices_, &QMediaDevices::audioInputsChanged, thread_.context(),
                       [this] { notify(); });
    });
  }
  ~QtAudioDeviceList() override {
    thread_.run([this] { delete devices_; });
  }

  std::vector<AudioInputDevice> inputDevices() override {
    std::vector<AudioInputDevice> out;
    thread_.run([&] {
      for (const auto& d : QMediaDevices::audioInputs())
        out.push_back({idOf(d), d.description().toStdString()});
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
        out = Error(deviceId.empty() ? "there is no audio input device"
                                     : "no audio input device \"" + deviceId + "\"");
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
        out = Error(deviceId.empty() ? "there is no audio input device"
                                     : "no audio input device \"" + deviceId + "\"");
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
        out = Error("the audio input could not start (error " +
                    std::to_string(int(source_->error())) + ")");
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
      void* target = format_.commonFormat == SampleFormat::float32
                         ? static_cast<void*>(buffer.floatData())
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

class QtAudioOutput final : public AudioOutput {
 public:
  QtAudioOutput(double rate, std::uint32_t channels)
      : format_(AudioFormat::standard(rate, channels)) {}
  ~QtAudioOutput() override {
    stop();
    thread_.run([this] {
      delete poll_;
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
      if (!device.isFormatSupported(qf)) {
        qf = device.preferredFormat();
        if (qf.sampleFormat() != QAudioFormat::Float) qf.setSampleFormat(QAudioFormat::Int16);
      }
      if (!device.isFormatSupported(qf)) {
        out = Error("the audio output takes no sample format we can write");
        return;
      }
      if (!device_) {
        auto converter = AudioConverter::create(format_, toAudioFormat(qf));
        if (!converter) {
          out = converter.error();
          return;
        }
        device_ = new PlayerDevice(format_, toAudioFormat(qf), std::move(*converter));
        // Unbuffered: what the sink reads is what readData handed over, no read-ahead between.
        device_->open(QIODevice::ReadOnly | QIODevice::Unbuffered);
        device_->setRate(rate_);
      }
      sink_ = new QAudioSink(device, qf);
      sink_->setVolume(volume_);
      sink_->start(device_);
      if (sink_->error() != QAudio::NoError) {
        out = Error("the audio output could not start (error " +
                    std::to_string(int(sink_->error())) + ")");
        delete sink_;
        sink_ = nullptr;
      } else {
        if (!poll_) {
          poll_ = new QTimer(thread_.context());
          poll_->setInterval(20);
          QObject::connect(poll_, &QTimer::timeout, thread_.context(), [this] { reportPlayed(); });
        }
        poll_->start();
      }
      std::lock_guard lock(mutex_);
      started_ = sink_ != nullptr;
    });
    return out;
  }

  Result<void> schedule(PcmBuffer buffer, std::function<void()> played) override {
    if (buffer.format() != format_) return Error("the buffer is not in the output's format");
    std::lock_guard lock(mutex_);
    if (!started_) return Error("the audio output is not started");
    device_->push(std::move(buffer), std::move(played));
    return {};
  }

  void stop() override {
    std::vector<std::function<void()>> dropped;
    thread_.run([&] {
      {
        std::lock_guard lock(mutex_);
        started_ = false;
      }
      if (poll_) poll_->stop();
      if (device_) dropped = device_->clear();
      if (sink_) sink_->stop();
      delete sink_;
      sink_ = nullptr;
    });
    for (auto& played : dropped) {
      if (played) played();
    }
  }

  bool isPlaying() const override {
    std::lock_guard lock(mutex_);
    return started_ && !device_->empty();
  }

  void setVolume(float volume) override {
    const float v = std::clamp(volume, 0.0f, 1.0f);
    thread_.run([&] {
      {
        std::lock_guard lock(mutex_);
        volume_ = v;
      }
      if (sink_) sink_->setVolume(v);
    });
  }

  float volume() const override {
    std::lock_guard lock(mutex_);
    return volume_;
  }

  void setRate(float rate) override {
    const float r = std::clamp(rate, 0.5f, 2.0f);
    thread_.run([&] {
      {
        std::lock_guard lock(mutex_);
        rate_ = r;
      }
      if (device_) device_->setRate(r);
    });
  }

  float rate() const override {
    std::lock_guard lock(mutex_);
    return rate_;
  }

  void pause() override {
    thread_.run([&] {
      if (sink_) sink_->suspend();
    });
  }

  void resume() override {
    thread_.run([&] {
      if (sink_) sink_->resume();
    });
  }

  bool isRunning() const override {
    bool running = false;
    thread_.run([&] { running = sink_ && sink_->state() != QAudio::StoppedState; });
    return running;
  }

  std::optional<std::int64_t> playedFrames() const override {
    std::lock_guard lock(mutex_);
    if (!started_ || !device_) return std::nullopt;
    const std::int64_t frames = device_->playedFrames();
    if (frames == 0) return std::nullopt;
    return frames;
  }

  AnyCancellable onConfigurationChange(std::function<void()> changed) override {
    auto handler = std::make_shared<std::function<void()>>(std::move(changed));
    QMetaObject::Connection connection;
    thread_.run([&] {
      if (!devices_) devices_ = new QMediaDevices(thread_.context());
      connection = QObject::connect(devices_, &QMediaDevices::audioOutputsChanged,
                                    thread_.context(), [handler] { (*handler)(); });
    });
    return AnyCancellable([this, connection] {
      thread_.run([&] { QObject::disconnect(connection); });
    });
  }

 private:
  // On thread_: what the sink has played is what it was handed less what it still holds.
  void reportPlayed() {
    if (!sink_ || !device_) return;
    const qint64 held = std::max<qint64>(0, sink_->bufferSize() - sink_->bytesFree());
    for (auto& played : device_->playedUpTo(device_->handedBytes() - held)) {
      if (played) played();
    }
  }

  const AudioFormat format_;
  mutable std::mutex mutex_;
  bool started_ = false;  // guarded by mutex_
  float volume_ = 1;      // guarded by mutex_
  float rate_ = 1;        // guarded by mutex_
  mutable AudioThread thread_;
  QAudioSink* sink_ = nullptr;      // on thread_
  QTimer* poll_ = nullptr;          // on thread_: reports played buffers while the sink runs
  QMediaDevices* devices_ = nullptr;  // on thread_, a child of its context
  PlayerDevice* device_ = nullptr;  // created on thread_, then used by the sink and schedule()
};

class SystemCapturePermission final : public CapturePermission {
 public:
  CaptureAuthorization status() override { return CaptureAuthorization::granted; }
  void request(std::function<void(bool)> answer) override { answer(true); }
};

}  // namespace

std::unique_ptr<AudioDeviceList> makeQtAudioDeviceList() {
  return std::make_unique<QtAudioDeviceList>();
}
std::unique_ptr<AudioInput> makeQtAudioInput() {
  return std::make_unique<QtAudioInput>();
}
std::unique_ptr<AudioOutput> makeQtAudioOutput(double sampleRate, std::uint32_t channels) {
  return std::make_unique<QtAudioOutput>(sampleRate, channels);
}
std::unique_ptr<CapturePermission> makeSystemCapturePermission() {
  return std::make_unique<SystemCapturePermission>();
}

}  // namespace kestro
