// Streaming diarization of SortformerModel: one chunk at a time after the speaker cache and
// the FIFO of recent frames.

#include <charconv>
#include <cmath>
#include <cstdio>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "CorvaneVAD/Sortformer/SortformerFeatures.h"
#include "CorvaneVAD/Sortformer/SortformerModel.h"
#include "CorvaneVAD/Sortformer/SortformerNetworks.h"
#include "Platform/Foundation/Thread.h"
#include "Tensor/Tensor.h"

namespace corvane {

using tensor::Array;
using tensor::Dtype;

namespace {

Array frameRange(const Array& a, int from, int to) {
  return tensor::slice(a, {0, from, 0}, {a.shape(0), to, a.shape(2)});
}

std::string fixed(double value, int decimals) {
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
  return std::string(buffer, result.ptr);
}

std::int64_t distinctSpeakers(const std::vector<DiarizationSegment>& segments) {
  std::set<std::int64_t> speakers;
  for (const auto& s : segments) speakers.insert(s.speaker);
  return static_cast<std::int64_t>(speakers.size());
}

Array peakNormalised(const Array& audio) {
  return audio * (Array(1.0f) / (tensor::max(tensor::abs(audio)) + Array(0.001f)));
}

}  // namespace

// The workers of the model's streams. A stream's end and the model's destruction cancel a worker
// and wait until its task has returned, so that none runs on after its stream or its model.
struct SortformerModel::StreamWorkers {
  struct Job {
    std::mutex mutex;
    std::condition_variable started;
    std::optional<kestro::TaskHandle<void>> handle;  // guarded by mutex
    bool cancelled = false;                          // guarded by mutex
    std::thread::id thread;                          // guarded by mutex; the worker's, once running

    void attach(kestro::TaskHandle<void> task) {
      {
        std::lock_guard guard(mutex);
        handle = task;
        if (cancelled) task.cancel();
      }
      started.notify_all();
    }
    void enter() {
      std::lock_guard guard(mutex);
      thread = std::this_thread::get_id();
    }
    /// False when called on the worker's own thread, which cannot wait for itself.
    bool cancelAndAwait() {
      std::unique_lock lock(mutex);
      cancelled = true;
      if (handle) handle->cancel();
      // A consumer handed an element on the worker's thread ends the stream from inside it.
      if (thread == std::this_thread::get_id()) return false;
      started.wait(lock, [&] { return handle.has_value(); });
      const kestro::Future<void> result = handle->result();
      lock.unlock();
      try {
        result.get();
      } catch (...) {
        // The stream carries the worker's failure; here only its end matters.
      }
      return true;
    }
  };

  std::mutex mutex;
  std::vector<std::shared_ptr<Job>> jobs;  // guarded by mutex

  std::shared_ptr<Job> add() {
    auto job = std::make_shared<Job>();
    std::lock_guard guard(mutex);
    jobs.push_back(job);
    return job;
  }
  void remove(const std::shared_ptr<Job>& job) {
    std::lock_guard guard(mutex);
    std::erase(jobs, job);
  }
};

std::shared_ptr<SortformerModel::StreamWorkers> SortformerModel::makeStreamWorkers() {
  return std::make_shared<StreamWorkers>();
}

void SortformerModel::cancelAndAwaitStreamWorkers(StreamWorkers& workers) {
  std::vector<std::shared_ptr<StreamWorkers::Job>> running;
  {
    std::lock_guard guard(workers.mutex);
    running = workers.jobs;
  }
  for (const auto& job : running) job->cancelAndAwait();
}

SortformerStreamingState SortformerModel::makeInitialState() const {
  const int d = static_cast<int>(config_.fcEncoderConfig.hiddenSize);
  const int s = static_cast<int>(config_.modulesConfig.numSpeakers);
  SortformerStreamingState state;
  state.spkcache = tensor::zeros({1, 0, d});
  state.fifo = state.spkcache;
  state.spkcachePreds = tensor::zeros({1, 0, s});
  state.fifoPreds = state.spkcachePreds;
  state.meanSilEmb = tensor::zeros({1, d});
  state.nSilFrames = tensor::zeros({1});
  return state;
}

StreamingState SortformerModel::initStreamingState() const {
  return StreamingState::make(makeInitialState());
}

Array SortformerModel::encodeFrames(const Array& frames) {
  const Array lengths(std::vector<std::int32_t>{frames.shape(1)});
  auto [encoded, passed] = (*fcEncoder_)(tensor::astype(frames, modelDtype()), lengths);
  const Array h = (*tfEncoder_)(sortformerModules_->encoderProj(tensor::transpose(encoded, {0, 2, 1})));
  return tensor::astype((*sortformerModules_)(h), Dtype::Float32);
}

std::pair<Array, SortformerStreamingState> SortformerModel::streamingStepCore(
    const Array& chunkFeatures, const Array& chunkLength, const SortformerStreamingState& st,
    const std::optional<Array>& rightContextEmbs) {
  const ModulesConfig& m = config_.modulesConfig;
  const std::int64_t lc = m.useAosc ? m.chunkLeftContext : 0;
  auto [embedded, lengths] = (*fcEncoder_->subsampling)(tensor::astype(chunkFeatures, modelDtype()), chunkLength);
  const int l = std::min(lengths.to_vector<std::int32_t>()[0], embedded.shape(1));
  const Array chunk = tensor::astype(frameRange(embedded, 0, l), Dtype::Float32);
  const int nc = st.spkcache.shape(1), nf = st.fifo.shape(1);
  int n = 0;
  std::vector<Array> parts;
  if (nc > 0) parts.push_back(st.spkcache);
  if (nf > 0) parts.push_back(st.fifo);
  if (lc >= 1 && nf >= 1) {
    n = static_cast<int>(std::min<std::int64_t>(nf, lc));
    parts.push_back(frameRange(st.fifo, nf - n, nf));
  }
  parts.push_back(chunk);
  if (rightContextEmbs && m.useAosc && m.chunkRightContext > 0 && rightContextEmbs->shape(1) >= 1) {
    parts.push_back(tensor::astype(*rightContextEmbs, Dtype::Float32));
  }
  const Array p = encodeFrames(tensor::concatenate(parts, 1));
  const int j = nc + nf + n;
  const Array chunkP = frameRange(p, j, j + l);
  SortformerStreamingState next = st;
  if (nc >= 1) next.spkcachePreds = frameRange(p, 0, nc);
  const Array base = nf >= 1 ? frameRange(p, nc, nc + nf) : st.fifoPreds;
  next.fifo = tensor::concatenate({st.fifo, chunk}, 1);
  next.fifoPreds = tensor::concatenate({base, chunkP}, 1);
  next.framesProcessed = st.framesProcessed + chunkP.shape(1);
  tensor::eval(chunkP, next.fifo, next.fifoPreds, next.spkcachePreds);
  return {tensor::take(chunkP, 0, 0), next};
}

std::pair<Array, StreamingState> SortformerModel::streamingStep(const Array& chunkFeatures, const Array& chunkLength,
                                                                const StreamingState& state,
                                                                const std::optional<Array>& rightContextEmbs) {
  SortformerStreamingState taken = state.takeState();
  try {
    auto [p, next] = streamingStepCore(chunkFeatures, chunkLength, taken, rightContextEmbs);
    return {p, StreamingState::make(std::move(next))};
  } catch (...) {
    state.restore(std::move(taken));
    throw;
  }
}

kestro::Future<std::pair<DiarizationOutput, StreamingState>> SortformerModel::feed(
    const Array& chunk, const StreamingState& state, std::int64_t sampleRate, float threshold, float minDuration,
    float mergeGap, std::int64_t spkcacheMax, std::int64_t fifoMax) {
  std::shared_ptr<SortformerModel> keep = weak_from_this().lock();
  return kestro::runTask(kestro::ConcurrentQueue::global(), [=, this] {
           SortformerStreamingState taken = state.takeState();
           try {
             const ProcessorConfig& p = config_.processorConfig;
             const ModulesConfig& m = config_.modulesConfig;
             Array audio = monoAtModelRate(chunk, sampleRate);
             if (audio.shape(0) == 0) {
               return std::pair{DiarizationOutput({}, std::nullopt, 0, 0), StreamingState::make(std::move(taken))};
             }
             if (!m.useAosc) audio = peakNormalised(audio);
             const int rate = static_cast<int>(p.samplingRate);
             const Array features = extractMelFeatures(
                 audio, rate, static_cast<int>(p.nFft), static_cast<int>(p.hopLength), static_cast<int>(p.winLength),
                 static_cast<int>(p.featureSize), p.preemphasis,
                 m.useAosc ? std::nullopt : std::optional<std::string>("per_feature"), 0);
             const Array length(std::vector<std::int32_t>{features.shape(2)});
             auto [probs, stepped] = streamingStepCore(features, length, taken, std::nullopt);
             const float frameDuration =
                 static_cast<float>(config_.fcEncoderConfig.subsamplingFactor * p.hopLength) / static_cast<float>(rate);
             auto segments = predsToSegments(probs, frameDuration, threshold, minDuration, mergeGap);
             const float shift = frameDuration * static_cast<float>(taken.framesProcessed);
             for (auto& s : segments) {
               s.start += shift;
               s.end += shift;
             }
             SortformerStreamingState updated = updateSpeakerCache(stepped, spkcacheMax, fifoMax, m);
             const std::int64_t speakers = distinctSpeakers(segments);
             return std::pair{DiarizationOutput(std::move(segments), probs, speakers, 0),
                              StreamingState::make(std::move(updated))};
           } catch (...) {
             state.restore(std::move(taken));
             throw;
           }
         })
      .result();
}

kestro::AsyncStream<DiarizationOutput> SortformerModel::generateStream(const Array& input, std::int64_t sampleRate,
                                                                       float chunkDuration, float threshold,
                                                                       float minDuration, float mergeGap,
                                                                       std::int64_t spkcacheMax, std::int64_t fifoMax,
                                                                       bool verbose) {
  const ProcessorConfig& p = config_.processorConfig;
  const std::int64_t sub = config_.fcEncoderConfig.subsamplingFactor;
  const float chunksPerEncoderFrame = chunkDuration * static_cast<float>(p.samplingRate) /
                                      static_cast<float>(p.hopLength) / static_cast<float>(sub);
  if (!std::isfinite(chunksPerEncoderFrame) || std::fabs(chunksPerEncoderFrame) > 1e9f) {
    throw std::invalid_argument("[SortformerModel.generateStream] chunkDuration " + std::to_string(chunkDuration) +
                                " does not give a frame count");
  }
  if (spkcacheMax < 0 || fifoMax < 0) {
    throw std::invalid_argument("[SortformerModel.generateStream] spkcacheMax and fifoMax must not be negative");
  }
  const std::int64_t chunkFrames = std::max<std::int64_t>(sub, sub * std::llround(chunksPerEncoderFrame));

  auto [stream, continuation] = kestro::AsyncStream<DiarizationOutput>::make();
  auto job = streamWorkers_->add();
  continuation.onTermination([job, workers = streamWorkers_](kestro::AsyncStreamTermination termination) {
    if (termination != kestro::AsyncStreamTermination::cancelled) return;
    // A worker still running (ended from its own thread) stays listed, so that the model
    // going away waits for it; it removes itself when it returns.
    if (job->cancelAndAwait()) workers->remove(job);  // also when cancelled before it ran
  });
  auto handle = kestro::runTask(kestro::ConcurrentQueue::global(), [=, this, workers = streamWorkers_,
                                                                    source = std::optional<Array>(input)]() mutable {
    job->enter();
    // Every array goes with this scope, before the stream ends and the owner may go on.
    auto run = [&] {
      const ModulesConfig& m = config_.modulesConfig;
      const int rate = static_cast<int>(p.samplingRate);
      Array audio = monoAtModelRate(*source, sampleRate);
      source.reset();
      float offset = 0;
      if (!m.useAosc && audio.shape(0) > 0) {
        auto [trimmed, leading] = trimSilence(audio, rate, 30, 0.01f, 0.5f);
        offset = static_cast<float>(leading) / static_cast<float>(rate);
        audio = peakNormalised(trimmed);
      }
      if (audio.shape(0) == 0) return;
      const Array features = extractMelFeatures(
          audio, rate, static_cast<int>(p.nFft), static_cast<int>(p.hopLength), static_cast<int>(p.winLength),
          static_cast<int>(p.featureSize), p.preemphasis,
          m.useAosc ? std::nullopt : std::optional<std::string>("per_feature"), m.useAosc ? 0 : 16);
      const int total = features.shape(2);
      std::optional<Array> embsAll;
      if (m.useAosc && m.chunkRightContext > 0) {
        embsAll = (*fcEncoder_->subsampling)(tensor::astype(features, modelDtype()),
                                            Array(std::vector<std::int32_t>{total}))
                      .first;
        tensor::eval(*embsAll);
      }
      if (verbose) {
        std::printf("Streaming: %ss audio in %lld chunks (%ss each)\n",
                    fixed(static_cast<float>(audio.shape(0)) / static_cast<float>(rate), 2).c_str(),
                    static_cast<long long>(std::ceil(static_cast<double>(total) / static_cast<double>(chunkFrames))),
                    fixed(chunkDuration, 1).c_str());
      }
      const float frameDuration = static_cast<float>(sub * p.hopLength) / static_cast<float>(rate);
      SortformerStreamingState st = makeInitialState();
      std::int64_t consumed = 0;
      int index = 0;
      for (std::int64_t f = 0; f < total; f += chunkFrames) {
        if (kestro::currentTaskIsCancelled()) throw kestro::CancellationError();
        const int end = static_cast<int>(std::min<std::int64_t>(f + chunkFrames, total));
        const Array chunk = tensor::slice(features, {0, 0, static_cast<int>(f)}, {1, features.shape(1), end});
        const Array length(std::vector<std::int32_t>{end - static_cast<int>(f)});
        std::optional<Array> right;
        if (embsAll) {
          float k = static_cast<float>(end - f);
          for (int pass = 0; pass < 3; ++pass) k = std::floor((k - 1.0f) * 0.5f) + 1.0f;
          consumed += static_cast<std::int64_t>(k);
          const std::int64_t hi = std::min<std::int64_t>(embsAll->shape(1), consumed + m.chunkRightContext);
          if (consumed < hi) right = frameRange(*embsAll, static_cast<int>(consumed), static_cast<int>(hi));
        }
        auto [probs, stepped] = streamingStepCore(chunk, length, st, right);
        const float chunkStart = static_cast<float>(p.hopLength * f) / static_cast<float>(rate);
        auto segments = predsToSegments(probs, frameDuration, threshold, minDuration, mergeGap);
        for (auto& s : segments) {
          s.start = offset + (chunkStart + s.start);
          s.end = offset + (chunkStart + s.end);
        }
        if (verbose) {
          std::printf("  Chunk %d: %ss-%ss  %zu segments, context=%d+%d frames\n", ++index,
                      fixed(offset + chunkStart, 2).c_str(),
                      fixed(offset + chunkStart + frameDuration * static_cast<float>(probs.shape(0)), 2).c_str(),
                      segments.size(), stepped.spkcache.shape(1), stepped.fifo.shape(1));
          std::fflush(stdout);
        }
        const std::int64_t speakers = distinctSpeakers(segments);
        if (!continuation.yield(DiarizationOutput(std::move(segments), probs, speakers, 0))) return;
        st = updateSpeakerCache(stepped, spkcacheMax, fifoMax, m);
      }
    };
    std::exception_ptr failure;
    try {
      run();
    } catch (...) {
      failure = std::current_exception();
    }
    workers->remove(job);
    continuation.finish(failure);
  });
  job->attach(handle);
  return std::move(stream);
}

}  // namespace corvane
