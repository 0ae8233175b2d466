#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "CorvaneTTS/Generation/SpeechGenerationModel.h"
#include "Platform/Foundation/Dispatch.h"
#include "Platform/Foundation/VirtualScheduler.h"
#include "Tensor/Tensor.h"

namespace corvane {
namespace {

using kestro::Async;
using tensor::Array;

// A voice whose stream plays a script of events, optionally then waits until cancelled.
class ScriptedVoice : public SpeechGenerationModel {
 public:
  using SpeechGenerationModel::generate;
  using SpeechGenerationModel::generateStream;

  int rate = 24000;
  std::vector<AudioGeneration> script;
  bool waitForever = false;
  std::optional<kestro::Promise<void>> proceed;  // when set, the synthesis waits for it
  std::atomic<bool> cancelled{false}, finished{false};
  std::optional<GenerateParameters> lastParameters;
  kestro::Executor* executor = nullptr;
  std::optional<AudioGenerationError> whenGone =
      AudioGenerationError::modelNotInitialized("Model deallocated");

  int sampleRate() const override { return rate; }
  GenerateParameters defaultGenerationParameters() const override {
    GenerateParameters p;
    p.maxTokens = 77;
    return p;
  }
  Async<Array> generate(const std::string&, const std::optional<std::string>&,
                        const std::optional<Array>&, const std::optional<std::string>&,
                        const std::optional<std::string>&, const GenerateParameters& p) override {
    lastParameters = p;
    co_return tensor::zeros({3});
  }
  AudioGenerationStream generateStream(const std::string&, const std::optional<std::string>&,
                                       const std::optional<Array>&,
                                       const std::optional<std::string>&,
                                       const std::optional<std::string>&,
                                       const GenerateParameters& p) override {
    lastParameters = p;
    auto self = std::static_pointer_cast<ScriptedVoice>(shared_from_this());
    return makeModelStream<ScriptedVoice>(
        self,
        [](std::shared_ptr<ScriptedVoice> voice,
           const AudioGenerationStream::Continuation& out) -> Async<void> {
          for (const auto& e : voice->script) out.yield(e);
          if (voice->waitForever || voice->proceed) {
            kestro::Promise<void> never;
            try {
              co_await (voice->proceed ? *voice->proceed : never).future();
            } catch (const kestro::CancellationError&) {
              voice->cancelled = true;
              throw;
            }
          }
          voice->finished = true;
        },
        whenGone, executor);
  }
};

std::shared_ptr<ScriptedVoice> voice(std::vector<AudioGeneration> script) {
  auto v = std::make_shared<ScriptedVoice>();
  v->script = std::move(script);
  return v;
}

template <class T>
std::vector<T> speechModelDrain(kestro::AsyncStream<T>& stream,
                                kestro::VirtualScheduler* main = nullptr) {
  std::vector<T> out;
  for (;;) {
    auto next = stream.next();
    while (!next.waitFor(std::chrono::milliseconds(1))) {
      if (main) main->runUntilIdle();
    }
    auto value = next.get();
    if (!value) return out;
    out.push_back(std::move(*value));
  }
}

bool eventually(const std::atomic<bool>& flag) {
  for (int i = 0; i < 2000 && !flag; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return flag;
}

std::vector<AudioGeneration> mixedScript() {
  return {AudioGeneration::info({}), AudioGeneration::token(5),
          AudioGeneration::audio(Array({1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f}, {2, 3})),
          AudioGeneration::progress(0.5), AudioGeneration::audio(Array({7.0f}, {1}))};
}

TEST(SpeechGenerationModel, IntervalStreamDefaultsToThePlainStream) {
  auto v = voice(mixedScript());
  for (double interval : {0.1, 60.0}) {
    auto stream = v->generateStream("hi", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                    GenerateParameters{}, interval);
    auto events = speechModelDrain(stream);
    ASSERT_EQ(events.size(), 5u);
    const AudioGeneration::Kind kinds[] = {
        AudioGeneration::Kind::info, AudioGeneration::Kind::token, AudioGeneration::Kind::audio,
        AudioGeneration::Kind::progress, AudioGeneration::Kind::audio};
    for (size_t i = 0; i < 5; ++i) EXPECT_EQ(events[i].kind(), kinds[i]);
  }
}

TEST(SpeechGenerationModel, GenerateWithoutParametersUsesTheDefaults) {
  auto v = voice({});
  kestro::runTask(kestro::ConcurrentQueue::global(), [v]() -> Async<void> {
    co_await v->generate("hi");
  }).value();
  ASSERT_TRUE(v->lastParameters);
  EXPECT_EQ(v->lastParameters->maxTokens, 77);
}

TEST(SpeechGenerationModel, SampleStreamFlattensAudioAndSkipsTheRest) {
  auto v = voice(mixedScript());
  auto stream = v->generateSamplesStream("hi");
  auto chunks = speechModelDrain(stream);
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0], (std::vector<float>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(chunks[1], (std::vector<float>{7}));
  EXPECT_EQ(v->lastParameters->maxTokens, 77);

  auto silent = voice({AudioGeneration::token(1), AudioGeneration::progress(1)});
  auto empty = silent->generateSamplesStream("hi");
  EXPECT_TRUE(speechModelDrain(empty).empty());
}

TEST(SpeechGenerationModel, StoppingTheSampleConsumerCancelsTheModel) {
  auto v = voice({AudioGeneration::audio(Array({1.0f}, {1}))});
  v->waitForever = true;
  auto stream = v->generateSamplesStream("hi");
  ASSERT_TRUE(stream.next().get());
  stream.cancel();
  EXPECT_TRUE(eventually(v->cancelled));
}

TEST(SpeechGenerationModel, BufferStreamMakesMonoBuffersOnTheMainQueue) {
  kestro::VirtualScheduler main;
  kestro::ScopedMainQueue scoped{main};
  auto v = voice(mixedScript());
  v->rate = 16000;
  auto stream = v->generatePCMBufferStream("hi");
  auto buffers = speechModelDrain(stream, &main);
  ASSERT_EQ(buffers.size(), 2u);
  EXPECT_EQ(buffers[0].frameLength(), 6u);
  EXPECT_EQ(buffers[0].format(), kestro::AudioFormat::standard(16000, 1));
  EXPECT_EQ(buffers[0].channelSamples(0), (std::vector<float>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(buffers[1].frameLength(), 1u);

  // A rate no audio format accepts ends the stream at the first chunk.
  v->rate = 0;
  auto refused = v->generatePCMBufferStream("hi");
  try {
    speechModelDrain(refused, &main);
    ADD_FAILURE() << "no error";
  } catch (const AudioGenerationError& e) {
    EXPECT_EQ(e.kind(), AudioGenerationError::Kind::audioDecodingFailed);
    EXPECT_EQ(e.message(), "Failed to create AVAudioPCMBuffer");
  }
}

TEST(SpeechGenerationModel, StoppingTheBufferConsumerLetsGenerationFinish) {
  kestro::VirtualScheduler main;
  kestro::ScopedMainQueue scoped{main};
  auto v = voice(mixedScript());
  v->proceed.emplace();
  {
    auto stream = v->generatePCMBufferStream("hi");
    stream.cancel();
  }
  for (int i = 0; i < 50; ++i) {
    main.runUntilIdle();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  v->proceed->setValue();
  for (int i = 0; i < 2000 && !v->finished; ++i) {
    main.runUntilIdle();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(v->finished);
  EXPECT_FALSE(v->cancelled);
  // The conversion ends on the main queue once the samples end; it must not outlive the queue.
  for (int i = 0; i < 200; ++i) {
    main.runUntilIdle();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

TEST(SpeechGenerationModel, AModelGoneBeforeItsTaskStartsEndsTheStream) {
  kestro::VirtualScheduler executor;
  for (bool quietly : {false, true}) {
    auto v = voice(mixedScript());
    v->executor = &executor;
    if (quietly) v->whenGone.reset();
    auto stream = v->generateStream("hi", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                    GenerateParameters{});
    v.reset();
    executor.runUntilIdle();
    if (quietly) {
      EXPECT_TRUE(speechModelDrain(stream).empty());
      continue;
    }
    try {
      speechModelDrain(stream);
      ADD_FAILURE() << "no error";
    } catch (const AudioGenerationError& e) {
      EXPECT_EQ(e.kind(), AudioGenerationError::Kind::modelNotInitialized);
      EXPECT_EQ(e.message(), "Model deallocated");
      EXPECT_STREQ(e.what(), "Model not initialized: Model deallocated");
    }
  }
}

}  // namespace
}  // namespace corvane
