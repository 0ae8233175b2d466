// The Qwen3-TTS voice end to end against the plain-torch reference: prompts of each route,
// frames and samples at temperature 0, streams against one-shot generation, the loader's folder
// rules and printed lines, in-context cloning, the tokenizer document, and the refusals of outside
// input.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>

#include <thread>

#include "CorvaneCore/tests/FakeHubTestSupport.h"
#include "CorvaneTTS/Qwen3TTS/Qwen3TTSModel.h"
#include "CorvaneTTS/Registry/TTS.h"
#include "Tensor/Quantized.h"
#include "Tensor/Safetensors.h"
#include "Platform/Foundation/VirtualScheduler.h"
#include "Platform/Testing/LoopbackServer.h"
#include "CorvaneTTS/Qwen3TTS/Qwen3TTSTokenizerFiles.h"
#include "CorvaneTTS/tests/EchoTestSupport.h"
#include "CorvaneTTS/tests/Qwen3TTSModelTestSupport.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using tensor::Array;
using testing::qwen3TTSExpectNear;
using testing::qwen3TTSModelReference;
using testing::qwen3TTSModelWant;

// A writable copy of a reference folder (the fixtures are shared and only read).
struct Qwen3TTSScratch {
  fs::path root;
  explicit Qwen3TTSScratch(const std::string& from) {
    root = fs::temp_directory_path() /
           ("qwen3tts-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
    fs::create_directories(root);
    fs::copy(qwen3TTSModelReference() / from, root / "m", fs::copy_options::recursive);
  }
  ~Qwen3TTSScratch() {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
  fs::path folder() const { return root / "m"; }
  static std::atomic<int>& counter() {
    static std::atomic<int> n{0};
    return n;
  }
};

std::shared_ptr<Qwen3TTSModel> qwen3TTSLoaded(const std::string& name) {
  static std::mutex mutex;
  static std::map<std::string, std::shared_ptr<Qwen3TTSModel>> loaded;
  std::lock_guard lock(mutex);
  auto& slot = loaded[name];
  if (!slot) slot = testing::runBlocking(Qwen3TTSModel::fromModelDirectory(qwen3TTSModelReference() / name));
  return slot;
}

GenerateParameters qwen3TTSGreedy(int maxTokens = 8) {
  GenerateParameters p;
  p.temperature = 0;
  p.maxTokens = maxTokens;
  p.repetitionPenalty = 1.05f;
  return p;
}

std::string qwen3TTSInvalid(const std::function<void()>& call) {
  try {
    call();
  } catch (const AudioGenerationError& e) {
    EXPECT_EQ(e.kind(), AudioGenerationError::Kind::invalidInput) << e.what();
    return e.message();
  }
  ADD_FAILURE() << "accepted";
  return "";
}

TEST(Qwen3TTSModel, EachRouteAssemblesTheReferencePrompt) {
  auto base = qwen3TTSLoaded("full");
  auto custom = qwen3TTSLoaded("custom");
  EXPECT_EQ(base->tokenizer->encode("Hi there."), qwen3TTSModelWant("text_tokens").to_vector<int>());
  struct Case {
    std::string route;
    std::shared_ptr<Qwen3TTSModel> model;
    std::string language;
    std::optional<std::string> instruct, speaker;
    bool reference;
    std::string printed;
  };
  const std::vector<Case> cases{
      {"design", base, "auto", "A calm voice", {}, false, ""},
      {"design_en", base, "English", {}, {}, false, ""},
      {"ann", custom, "auto", {}, "Ann", false,
       "[Qwen3TTS] CustomVoice: speaker 'Ann' \u2192 spkId=5\n"
       "[Qwen3TTS] CustomVoice: codec prefix length = 6\n"},
      {"bob", custom, "chinese", "happy", "Bob", false,
       "[Qwen3TTS] CustomVoice: speaker 'Bob' \u2192 spkId=6\n"
       "[Qwen3TTS] CustomVoice: codec prefix length = 7\n"},
      {"cara", custom, "auto", {}, "Cara", false,
       "[Qwen3TTS] CustomVoice: speaker 'Cara' \u2192 spkId=0\n"
       "[Qwen3TTS] CustomVoice: dialect override 'sichuan_dialect' langId=82\n"
       "[Qwen3TTS] CustomVoice: codec prefix length = 7\n"},
      {"nobody", custom, "auto", {}, "Dan", false,
       "[Qwen3TTS] CustomVoice: WARNING - speaker 'Dan' not found in spkId map\n"},
      // Reference audio with a speaker encoder: the speaker name is ignored.
      {"clone", base, "auto", {}, "Ann", true, "[Qwen3TTS] CustomVoice: codec prefix length = 6\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.route);
    std::optional<Array> ref;
    if (c.reference) ref = qwen3TTSModelWant("ref_signal");
    ::testing::internal::CaptureStdout();
    const auto a = c.model->assembleRequest("Hi there.", c.language, c.instruct, c.speaker, ref);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.printed);
    qwen3TTSExpectNear(a.inputEmbeddings, qwen3TTSModelWant("route_" + c.route + "_embeds"), "embeds");
  }
  qwen3TTSExpectNear(*base->extractSpeakerEmbedding(qwen3TTSModelWant("ref_signal")),
                     qwen3TTSModelWant("ref_embedding"), "speaker embedding");
  // Mono clips [N], [1, N] and [1, 1, N] give the same embedding.
  const Array signal = qwen3TTSModelWant("ref_signal");
  const int n = signal.shape(0);
  const auto flat = testing::values(*base->extractSpeakerEmbedding(signal));
  EXPECT_EQ(testing::values(*base->extractSpeakerEmbedding(tensor::reshape(signal, {1, n}))), flat);
  EXPECT_EQ(testing::values(*base->extractSpeakerEmbedding(tensor::reshape(signal, {1, 1, n}))), flat);
  EXPECT_FALSE(custom->extractSpeakerEmbedding(signal));
}

TEST(Qwen3TTSModel, FramesAndSamplesMatchAtTemperatureZero) {
  struct Case {
    std::string route, folder;
    std::optional<std::string> voice;
    bool reference;
  };
  for (const Case& c : {Case{"design", "full", "A calm voice", false}, Case{"ann", "custom", "Ann", false},
                        Case{"clone", "full", std::nullopt, true}}) {
    SCOPED_TRACE(c.route);
    auto model = qwen3TTSLoaded(c.folder);
    std::optional<Array> ref;
    if (c.reference) ref = qwen3TTSModelWant("ref_signal");
    ::testing::internal::CaptureStdout();
    const Array audio = testing::runBlocking(model->generate("Hi there.", c.voice, ref, std::nullopt, std::nullopt,
                                        qwen3TTSGreedy()));
    auto stream = model->generateStream("Hi there.", c.voice, ref, std::nullopt, std::nullopt,
                                        qwen3TTSGreedy(), 0.24);
    const auto events = testing::drainEvents(stream);
    ::testing::internal::GetCapturedStdout();
    ASSERT_EQ(events.error, "");
    qwen3TTSExpectNear(tensor::expand_dims(audio, 0), qwen3TTSModelWant("route_" + c.route + "_audio"),
                       "samples", 1e-3);
    EXPECT_EQ(events.tokens, qwen3TTSModelWant("route_" + c.route + "_tokens").to_vector<int>());
    // Streams yield token events, audio as chunks of 3 frames fill, info, then the rest.
    ASSERT_EQ(events.info.size(), 1u);
    EXPECT_EQ(events.info[0].generationTokenCount, 8);
    EXPECT_EQ(events.audio.size(), 3u);
    EXPECT_EQ(events.kinds[events.kinds.size() - 2], AudioGeneration::Kind::info);
    EXPECT_EQ(events.kinds.back(), AudioGeneration::Kind::audio);
    const Array joined = tensor::concatenate(events.audio, 0);
    ASSERT_EQ(joined.shape(0), audio.shape(0));
    EXPECT_LT(tensor::testing::max_abs_diff(joined, audio), 1e-4);
  }
}

TEST(Qwen3TTSModel, CapsChunksSettingsAndVoices) {
  for (const auto& [tokens, maxTokens, cap] :
       std::vector<std::tuple<int, int, int>>{{0, 4096, 75}, {20, 4096, 120}, {20, 100, 100}, {0, 0, 0}})
    EXPECT_EQ(Qwen3TTSModel::frameCap(tokens, maxTokens), cap) << tokens << " " << maxTokens;
  for (const auto& [interval, frames] : std::vector<std::pair<double, int>>{
           {2.0, 25}, {0.4, 5}, {0.05, 1}, {0.0, 1}, {-1.0, 1}, {1e300, 1000000000}})
    EXPECT_EQ(Qwen3TTSModel::chunkFrames(interval), frames) << interval;
  EXPECT_NE(qwen3TTSInvalid([] { Qwen3TTSModel::chunkFrames(std::nan("")); }), "");

  const auto s = Qwen3TTSModel::settings(GenerateParameters{}, std::nullopt);
  EXPECT_EQ(s.language, "auto");
  EXPECT_EQ(s.maxTokens, 4096);
  EXPECT_FLOAT_EQ(s.repetitionPenalty, 1.05f);
  const auto d = qwen3TTSLoaded("full")->defaultGenerationParameters();
  EXPECT_EQ(d.maxTokens, 4096);
  EXPECT_FLOAT_EQ(d.temperature, 0.9f);
  EXPECT_EQ(d.topK, 0);
  EXPECT_FLOAT_EQ(*d.repetitionPenalty, 1.05f);
  const auto refuse = [](const std::function<void(GenerateParameters&)>& change) {
    GenerateParameters p;
    change(p);
    return qwen3TTSInvalid([&] { Qwen3TTSModel::settings(p, std::nullopt); });
  };
  const float inf = std::numeric_limits<float>::infinity();
  EXPECT_NE(refuse([](auto& p) { p.maxTokens = -1; }).find("maxTokens"), std::string::npos);
  EXPECT_NE(refuse([&](auto& p) { p.temperature = inf; }).find("temperature"), std::string::npos);
  EXPECT_NE(refuse([](auto& p) { p.topP = std::nanf(""); }).find("topP"), std::string::npos);
  EXPECT_NE(refuse([&](auto& p) { p.minP = -inf; }).find("minP"), std::string::npos);
  for (const float penalty : {0.0f, -1.0f, inf})
    EXPECT_NE(refuse([&](auto& p) { p.repetitionPenalty = penalty; }).find("repetitionPenalty"),
              std::string::npos);

  using Voice = std::pair<std::optional<std::string>, std::optional<std::string>>;
  const std::vector<std::pair<std::optional<std::string>, Voice>> voices{
      {std::nullopt, {}},
      {"  \n", {}},
      {" Ann ", {"Ann", std::nullopt}},
      {"  Ann ,  speak softly  ", {"Ann", "speak softly"}},
      {"Ann,", {"Ann", std::nullopt}},
      {", speak softly", {", speak softly", std::nullopt}},
      {"Ann, a, b", {"Ann", "a, b"}},
  };
  for (const auto& [voice, want] : voices)
    EXPECT_EQ(Qwen3TTSModel::parseCustomVoice(voice), want) << voice.value_or("(none)");
}

TEST(Qwen3TTSModel, EndCodeFirstAndZeroCapYieldNoAudio) {
  auto model = qwen3TTSLoaded("full");
  ::testing::internal::CaptureStdout();
  const Array none = testing::runBlocking(model->generate("Hi there.", std::string("A calm voice"), std::nullopt,
                                     std::nullopt, std::nullopt, qwen3TTSGreedy(0)));
  auto stream = model->generateStream("Hi there.", std::string("A calm voice"), std::nullopt,
                                      std::nullopt, std::nullopt, qwen3TTSGreedy(0), 2.0);
  const auto events = testing::drainEvents(stream);
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(none.shape(), (tensor::Shape{1}));
  EXPECT_EQ(testing::values(none), (std::vector<float>{0.0f}));
  EXPECT_TRUE(events.kinds.empty());
  EXPECT_EQ(events.error, "");
}

TEST(Qwen3TTSModel, RefusesOutsideInput) {
  auto model = qwen3TTSLoaded("full");
  ::testing::internal::CaptureStdout();
  auto bad = GenerateParameters{};
  bad.maxTokens = -3;
  auto stream = model->generateStream("Hi", std::nullopt, std::nullopt, std::nullopt, std::nullopt, bad, 2.0);
  EXPECT_NE(testing::drainEvents(stream).error.find("maxTokens"), std::string::npos);
  auto nanStream = model->generateStream("Hi", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                         qwen3TTSGreedy(), std::nan(""));
  EXPECT_NE(testing::drainEvents(nanStream).error.find("interval"), std::string::npos);
  EXPECT_NE(qwen3TTSInvalid([&] { model->extractSpeakerEmbedding(tensor::zeros({100})); }).find("shorter"),
            std::string::npos);
  EXPECT_NE(qwen3TTSInvalid([&] { model->extractSpeakerEmbedding(tensor::zeros({0})); }).find("empty"),
            std::string::npos);
  ::testing::internal::GetCapturedStdout();

  // A prompt whose length plus frame cap passes the talker's positions, naming both numbers.
  auto shortConfig = model->config;
  shortConfig.talkerConfig->maxPositionEmbeddings = 60;
  auto cramped = std::make_shared<Qwen3TTSModel>(shortConfig);
  cramped->tokenizer = model->tokenizer;
  cramped->speechTokenizer = model->speechTokenizer;
  const std::string tooLong = qwen3TTSInvalid([&] {
    testing::runBlocking(cramped->generate("Hi there.", std::string("A calm voice"), std::nullopt,
                                           std::nullopt, std::nullopt, qwen3TTSGreedy()));
  });
  EXPECT_NE(tooLong.find("54 positions plus 8 frames"), std::string::npos) << tooLong;
  EXPECT_NE(tooLong.find("60"), std::string::npos) << tooLong;
  EXPECT_NE(qwen3TTSInvalid([] {
              testing::runBlocking(Qwen3TTSModel::fromPretrained("not a repo id", HubCache{}));
            }).find("not a repo id"),
            std::string::npos);

  // No tokenizers: each entry point names what is missing.
  auto bare = std::make_shared<Qwen3TTSModel>(model->config);
  try {
    testing::runBlocking(bare->generate("Hi", std::nullopt, std::nullopt, std::nullopt, std::nullopt, qwen3TTSGreedy()));
    ADD_FAILURE();
  } catch (const AudioGenerationError& e) {
    EXPECT_EQ(e.message(), "Speech tokenizer not loaded");
  }
  bare->speechTokenizer = model->speechTokenizer;
  auto s = bare->generateStream("Hi", std::nullopt, std::nullopt, std::nullopt, std::nullopt, qwen3TTSGreedy());
  EXPECT_NE(testing::drainEvents(s).error.find("Text tokenizer not loaded"), std::string::npos);
}

TEST(Qwen3TTSModel, LoaderFolderRules) {
  // Only vocab.json and merges.txt (a comment line, CRLF endings): tokenizer.json is written,
  // byte for byte the document of the reference, atomically.
  {
    Qwen3TTSScratch scratch("custom");
    fs::remove(scratch.folder() / "tokenizer.json");
    ::testing::internal::CaptureStdout();
    auto model = testing::runBlocking(Qwen3TTSModel::fromModelDirectory(scratch.folder()));
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out,
              "Generated tokenizer.json from vocab.json + merges.txt\n"
              "Loaded speech tokenizer decoder\n"
              "Loaded Qwen3-TTS model (custom_voice)\n");
    EXPECT_EQ(testing::readFile(scratch.folder() / "tokenizer.json"),
              testing::readFile(qwen3TTSModelReference() / "tokenizer_expected.json"));
    ASSERT_TRUE(model->tokenizer);
    EXPECT_EQ(model->tokenizer->encode("<|im_start|>a<|im_end|>"), (std::vector<int>{500, 97, 501}));
    EXPECT_FALSE(model->speakerEncoder);
  }
  // Base checkpoint: the speaker encoder is loaded; no speech tokenizer folder warns.
  {
    Qwen3TTSScratch scratch("full");
    fs::remove_all(scratch.folder() / "speech_tokenizer");
    ::testing::internal::CaptureStdout();
    auto model = testing::runBlocking(Qwen3TTSModel::fromModelDirectory(scratch.folder()));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "Warning: speech_tokenizer directory not found, speech decoding unavailable\n"
              "Loaded speaker encoder\n"
              "Loaded Qwen3-TTS model (base)\n");
    EXPECT_TRUE(model->speakerEncoder);
    EXPECT_FALSE(model->speechTokenizer);
  }
  // "speech_tokenizer" as a file outside the cache: refused, nothing deleted.
  {
    Qwen3TTSScratch scratch("full");
    fs::remove_all(scratch.folder() / "speech_tokenizer");
    std::ofstream(scratch.folder() / "speech_tokenizer") << "x";
    ::testing::internal::CaptureStdout();
    try {
      testing::runBlocking(Qwen3TTSModel::fromModelDirectory(scratch.folder()));
      ADD_FAILURE();
    } catch (const AudioGenerationError& e) {
      EXPECT_EQ(e.kind(), AudioGenerationError::Kind::modelNotInitialized);
      EXPECT_NE(e.message().find("speech_tokenizer is not a directory: "), std::string::npos);
    }
    ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(fs::exists(scratch.folder() / "config.json"));
    // The folder fromPretrained resolved: deleted, so the next load downloads it again.
    ::testing::internal::CaptureStdout();
    try {
      Qwen3TTSModel::loadFolder(scratch.folder(), scratch.folder());
      ADD_FAILURE();
    } catch (const AudioGenerationError& e) {
      EXPECT_EQ(e.message(),
                "Model cache was corrupted (speech_tokenizer). It has been cleared. Please try "
                "loading again.");
    }
    EXPECT_NE(::testing::internal::GetCapturedStdout().find(
                  "speech_tokenizer is not a directory (stale cache), clearing model cache..."),
              std::string::npos);
    EXPECT_FALSE(fs::exists(scratch.folder()));
  }
  // A base checkpoint without speaker-encoder tensors: no encoder on random weights.
  {
    Qwen3TTSScratch scratch("full");
    for (const auto& entry : fs::directory_iterator(scratch.folder()))
      if (entry.path().extension() == ".safetensors") {
        auto arrays = tensor::load_safetensors(entry.path().string()).arrays;
        std::erase_if(arrays, [](const auto& kv) { return kv.first.starts_with("speaker_encoder."); });
        tensor::save_safetensors(entry.path().string(), arrays);
      }
    ::testing::internal::CaptureStdout();
    auto model = testing::runBlocking(Qwen3TTSModel::fromModelDirectory(scratch.folder()));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "Loaded speech tokenizer decoder\n"
              "Warning: no speaker encoder weights in checkpoint, speaker embedding unavailable\n"
              "Loaded Qwen3-TTS model (base)\n");
    EXPECT_FALSE(model->speakerEncoder);
    EXPECT_FALSE(model->extractSpeakerEmbedding(qwen3TTSModelWant("ref_signal")));
  }
  // No weights at all.
  {
    Qwen3TTSScratch scratch("custom");
    for (const auto& entry : fs::directory_iterator(scratch.folder()))
      if (entry.path().extension() == ".safetensors") fs::remove(entry.path());
    ::testing::internal::CaptureStdout();
    EXPECT_THROW(testing::runBlocking(Qwen3TTSModel::fromModelDirectory(scratch.folder())), AudioGenerationError);
    ::testing::internal::GetCapturedStdout();
  }
}

TEST(Qwen3TTSTokenizerFiles, DocumentEdgeCases) {
  Qwen3TTSScratch scratch("custom");
  const fs::path f = scratch.folder();
  fs::remove(f / "tokenizer.json");
  const auto write = [&](const std::string& name, const std::string& text) {
    std::ofstream(f / name, std::ios::binary) << text;
  };
  const auto document = [&] {
    return nlohmann::json::parse(
        tokenizerJSONDocument(f / "vocab.json", f / "merges.txt", f / "tokenizer_config.json"));
  };
  write("merges.txt", "#version\nq z\rqz x\xE2\x80\xA8" "a b\xC2\x85" "c d\n");
  EXPECT_EQ(document()["model"]["merges"], nlohmann::json({"q z", "qz x", "a b", "c d"}));
  write("tokenizer_config.json",
        R"({"added_tokens_decoder": {"151645": {"content": "<|im_end|>"},
            "151644": {"content": "<|im_start|>", "lstrip": true, "special": false},
            "x1": {"content": "bad"}, "-4": {"content": "neg"}, "7": {"special": true},
            "99999999999": {"content": "wide"}}})");
  const auto added = document()["added_tokens"];
  ASSERT_EQ(added.size(), 2u);
  EXPECT_EQ(added[0]["id"], 151644);
  EXPECT_EQ(added[0]["lstrip"], true);
  EXPECT_EQ(added[0]["special"], false);
  EXPECT_EQ(added[1]["id"], 151645);
  EXPECT_EQ(added[1]["special"], true);
  EXPECT_EQ(added[1]["rstrip"], false);
  fs::remove(f / "tokenizer_config.json");
  EXPECT_TRUE(document()["added_tokens"].empty());
  const auto keys = [](const nlohmann::json& j) {
    std::vector<std::string> k;
    for (const auto& [key, value] : j.items()) k.push_back(key);
    return k;
  };
  EXPECT_EQ(keys(document()),
            (std::vector<std::string>{"added_tokens", "decoder", "model", "normalizer", "padding",
                                      "post_processor", "pre_tokenizer", "truncation", "version"}));
  EXPECT_EQ(document()["pre_tokenizer"]["pretokenizers"][0]["pattern"]["Regex"].get<std::string>().size(), 115u);
  // A vocabulary entry that is no id fails, naming the file and the entry; the loader warns.
  write("vocab.json", R"({"a": 1, "b": "two"})");
  try {
    document();
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("\"b\""), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("vocab.json"), std::string::npos) << e.what();
  }
  write("vocab.json", R"({"a": -1})");
  EXPECT_THROW(document(), std::runtime_error);
  ::testing::internal::CaptureStdout();
  auto model = testing::runBlocking(Qwen3TTSModel::fromModelDirectory(f));
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Warning: Failed to generate tokenizer.json: "), std::string::npos) << out;
  EXPECT_NE(out.find("Warning: Could not load tokenizer: "), std::string::npos) << out;
  EXPECT_FALSE(fs::exists(f / "tokenizer.json"));
  EXPECT_FALSE(model->tokenizer);
  fs::remove(f / "vocab.json");
  ::testing::internal::CaptureStdout();
  testing::runBlocking(Qwen3TTSModel::fromModelDirectory(f));
  EXPECT_NE(::testing::internal::GetCapturedStdout().find(
                "Warning: Cannot generate tokenizer.json \u2014 vocab.json: false, merges.txt: true"),
            std::string::npos);
}

TEST(Qwen3TTSModel, OverlappingStreamsTakeTurnsAndCancellationLeavesTheModelFresh) {
  auto model = qwen3TTSLoaded("full");
  const Array want = qwen3TTSModelWant("route_design_audio");
  ::testing::internal::CaptureStdout();
  // Two streams at once: the gate runs them one after the other, each with its own decoder
  // state, so both equal the reference.
  auto first = model->generateStream("Hi there.", std::string("A calm voice"), std::nullopt,
                                     std::nullopt, std::nullopt, qwen3TTSGreedy(), 0.24);
  auto second = model->generateStream("Hi there.", std::string("A calm voice"), std::nullopt,
                                      std::nullopt, std::nullopt, qwen3TTSGreedy(), 0.24);
  testing::StreamEvents a, b;
  std::thread other([&] { b = testing::drainEvents(second); });
  a = testing::drainEvents(first);
  other.join();
  for (const auto* events : {&a, &b}) {
    ASSERT_EQ(events->error, "");
    qwen3TTSExpectNear(tensor::expand_dims(tensor::concatenate(events->audio, 0), 0), want,
                       "overlapping stream", 1e-3);
  }
  // A consumer that stops after the first events cancels the run; the next one is fresh.
  {
    auto stream = model->generateStream("Hi there.", std::string("A calm voice"), std::nullopt,
                                        std::nullopt, std::nullopt, qwen3TTSGreedy(), 0.24);
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(stream.next().get());
  }
  const Array again = testing::runBlocking(model->generate(
      "Hi there.", std::string("A calm voice"), std::nullopt, std::nullopt, std::nullopt,
      qwen3TTSGreedy()));
  ::testing::internal::GetCapturedStdout();
  qwen3TTSExpectNear(tensor::expand_dims(again, 0), want, "after cancellation", 1e-3);

  // A model released before its stream's task starts ends the stream with no event.
  auto orphan = std::make_shared<Qwen3TTSModel>(model->config);
  kestro::VirtualScheduler never;
  orphan->streamExecutor = &never;
  auto lost = orphan->generateStream("Hi", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                     qwen3TTSGreedy());
  orphan.reset();
  never.runUntilIdle();
  const auto none = testing::drainEvents(lost);
  EXPECT_TRUE(none.kinds.empty());
}

TEST(Qwen3TTSModel, InContextCloningMatchesTheReference) {
  auto model = qwen3TTSLoaded("full");
  using Conditioning = Qwen3TTSModel::Qwen3TTSReferenceConditioning;
  const Array ref = qwen3TTSModelWant("icl_ref_audio");
  const auto prepare = [&](const Array& audio, std::string& printed) {
    ::testing::internal::CaptureStdout();
    Conditioning c = model->prepareReferenceConditioning(audio, "Hello.", std::string("English"));
    printed = ::testing::internal::GetCapturedStdout();
    return c;
  };
  std::string printed;
  const Conditioning c = prepare(ref, printed);
  EXPECT_EQ(printed.rfind("Got audio ID: '", 0), 0u) << printed;
  EXPECT_EQ(printed.find("Returning cached context"), std::string::npos);
  EXPECT_EQ(testing::values(c.referenceSpeechCodes), testing::values(qwen3TTSModelWant("icl_ref_codes")));
  EXPECT_EQ(c.referenceTextTokenIDs.shape(), (tensor::Shape{1, 14}));
  EXPECT_EQ(c.referenceTextTokenIDs.to_vector<int>(),
            qwen3TTSModelWant("icl_transcript_ids").to_vector<int>());
  ASSERT_TRUE(c.speakerEmbedding);
  qwen3TTSExpectNear(*c.speakerEmbedding, qwen3TTSModelWant("icl_ref_embedding"), "speaker");
  EXPECT_EQ(c.resolvedLanguage, "english");
  EXPECT_EQ(c.codecLanguageID, std::optional<int>(80));

  // The same array again comes from the cache; a copy of its samples, or another layout of
  // them, is prepared again and gives the same codes.
  const Conditioning again = prepare(ref, printed);
  EXPECT_NE(printed.find("Got audio ID: '"), std::string::npos);
  EXPECT_NE(printed.find("Returning cached context"), std::string::npos);
  EXPECT_EQ(testing::values(again.referenceSpeechCodes), testing::values(c.referenceSpeechCodes));
  const int n = ref.shape(0);
  for (const Array& other : {ref + 0.0f, tensor::reshape(ref, {1, n}), tensor::reshape(ref, {1, 1, n})}) {
    const Conditioning fresh = prepare(other, printed);
    EXPECT_EQ(printed.find("Returning cached context"), std::string::npos);
    EXPECT_EQ(testing::values(fresh.referenceSpeechCodes), testing::values(c.referenceSpeechCodes));
  }
  {
    ::testing::internal::CaptureStdout();
    const Conditioning automatic = model->prepareReferenceConditioning(ref, "Hello.", std::string("AUTO"));
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(automatic.resolvedLanguage, "auto");
    EXPECT_FALSE(automatic.codecLanguageID);
  }

  // The prompt: transcript and text as one run, the codes after the codec BOS; without speaker
  // and language the prefix is two positions shorter.
  qwen3TTSExpectNear(model->assembleReferenceRequest("Hi there.", c).inputEmbeddings,
                     qwen3TTSModelWant("icl_embeds"), "embeds");
  const Conditioning bare(std::nullopt, c.referenceSpeechCodes, Array(std::vector<int>{}, {1, 0}),
                          "auto", std::nullopt);
  qwen3TTSExpectNear(model->assembleReferenceRequest("Hi there.", bare).inputEmbeddings,
                     qwen3TTSModelWant("icl_bare_embeds"), "bare embeds");

  // Reference audio with its transcript, or the prepared conditioning, clone the same way; the
  // whole-utterance audio drops the reference's share, a stream never decodes it.
  ::testing::internal::CaptureStdout();
  const Array fromAudio = testing::runBlocking(model->generate(
      "Hi there.", std::nullopt, ref, std::string("Hello."), std::string("English"), qwen3TTSGreedy()));
  const Array fromConditioning = testing::runBlocking(model->generate("Hi there.", c, qwen3TTSGreedy()));
  auto stream = model->generateStream("Hi there.", c, qwen3TTSGreedy(), 0.24);
  const auto events = testing::drainEvents(stream);
  ::testing::internal::GetCapturedStdout();
  qwen3TTSExpectNear(tensor::expand_dims(fromAudio, 0), qwen3TTSModelWant("icl_audio"), "samples", 1e-3);
  EXPECT_EQ(testing::values(fromConditioning), testing::values(fromAudio));
  ASSERT_EQ(events.error, "");
  EXPECT_EQ(events.tokens, qwen3TTSModelWant("icl_tokens").to_vector<int>());
  const int generated = qwen3TTSModelWant("icl_frames").shape(1);
  ASSERT_FALSE(events.audio.empty());
  EXPECT_EQ(tensor::concatenate(events.audio, 0).shape(0),
            generated * model->speechTokenizer->decodeUpsampleRate);

  // A speech tokenizer without an encoder cannot prepare a reference.
  auto custom = qwen3TTSLoaded("custom");
  EXPECT_EQ(qwen3TTSInvalid([&] { custom->prepareReferenceConditioning(ref, "Hello."); }),
            "Qwen3TTS reference conditioning requires a speech tokenizer encoder, but this "
            "checkpoint does not provide one.");
}

TEST(Qwen3TTSModel, DecodedLengthCountsUpToTheLastVoicedFrame) {
  auto model = qwen3TTSLoaded("full");
  const int rate = model->speechTokenizer->decodeUpsampleRate;
  const auto frames = [](std::vector<int> first) {
    std::vector<int> codes;
    for (int c : first)
      for (int g = 0; g < 4; ++g) codes.push_back(g == 0 ? c : 3);
    return Array(codes, {1, static_cast<int>(first.size()), 4});
  };
  // A code-0 frame inside the speech is speech; trailing ones are cut.
  EXPECT_EQ(model->decodeCodes(frames({5, 0, 7})).shape(0), 3 * rate);
  EXPECT_EQ(model->decodeCodes(frames({5, 7, 0})).shape(0), 2 * rate);
  EXPECT_EQ(model->decodeCodes(frames({0, 0})).shape(0), 2 * rate);
}

TEST(Qwen3TTSModel, StoredQuantizedLayersLoadByTheScalesRule) {
  std::map<std::string, Array> weights;
  for (const auto& entry : fs::directory_iterator(qwen3TTSModelReference() / "full"))
    if (entry.path().extension() == ".safetensors")
      for (auto& [k, v] : tensor::load_safetensors(entry.path().string()).arrays)
        if (!(k == "talker.model.norm.weight" && entry.path().filename().string().find("00001") != std::string::npos))
          weights.insert_or_assign(k, v);
  // The codec head at the global 4 bits in groups of 32, one feed-forward layer at its own 8
  // bits in groups of 64; the other layers stay float though the global setting covers them.
  std::map<std::string, Array> packed = weights, dequantized = weights;
  const std::vector<std::tuple<std::string, int, int>> layers{
      {"talker.codec_head", 32, 4}, {"talker.model.layers.0.mlp.up_proj", 64, 8}};
  for (const auto& [layer, group, bits] : layers) {
    const auto q = tensor::quantize(weights.at(layer + ".weight"), group, bits);
    packed[layer + ".weight"] = q.wq;
    packed[layer + ".scales"] = q.scales;
    packed[layer + ".biases"] = *q.biases;
    dequantized[layer + ".weight"] = tensor::dequantize(q.wq, q.scales, q.biases, group, bits);
  }
  auto config = nlohmann::json::parse(testing::readFile(qwen3TTSModelReference() / "full" / "config.json"));
  config["quantization"] = {{"group_size", 32}, {"bits", 4},
                            {"model.layers.0.mlp.up_proj", {{"group_size", 64}, {"bits", 8}}}};
  std::vector<std::shared_ptr<Qwen3TTSModel>> models;
  ::testing::internal::CaptureStdout();
  for (const auto* tensors : {&packed, &dequantized}) {
    Qwen3TTSScratch scratch("full");
    for (const auto& entry : fs::directory_iterator(scratch.folder()))
      if (entry.path().extension() == ".safetensors") fs::remove(entry.path());
    tensor::save_safetensors((scratch.folder() / "model.safetensors").string(), *tensors);
    if (tensors == &packed) std::ofstream(scratch.folder() / "config.json") << config.dump();
    models.push_back(testing::runBlocking(Qwen3TTSModel::fromModelDirectory(scratch.folder())));
  }
  ::testing::internal::GetCapturedStdout();
  const Array embeds = qwen3TTSModelWant("prompt_embeds");
  const auto logits = [&](Qwen3TTSModel& m) { return (*m.talker->codecHead)((*m.talker->model)(embeds)); };
  qwen3TTSExpectNear(logits(*models[0]), logits(*models[1]), "quantized against dequantized", 1e-4);
  // Already packed layers offer no quantized form; float ones do.
  EXPECT_EQ(models[0]->talker->codecHead->to_quantized({32, 4, "affine"}), nullptr);
  EXPECT_NE(models[0]->talker->model->layers[1].mlp->downProj->to_quantized({32, 4, "affine"}), nullptr);
}

TEST(Qwen3TTSModel, RegistryRowLoadsFromAFolderAndTheHub) {
  ::testing::internal::CaptureStdout();
  HubCache local;
  auto fromFolder = testing::runBlocking(TTS::loadModel(
      (qwen3TTSModelReference() / "full").string(), std::optional<std::string>("qwen3_tts"), nullptr, local));
  EXPECT_NE(dynamic_cast<Qwen3TTSModel*>(fromFolder.get()), nullptr);

  kestro::testing::LoopbackServer server;
  HubCache cache;
  cache.directory = fs::temp_directory_path() / ("qwen3tts-hub-" + std::to_string(::getpid()));
  cache.endpoint = server.url();
  const std::string repo = "acme/Qwen3-TTS-tiny";
  testing::FakeHub hub(server, repo);
  const fs::path root = qwen3TTSModelReference() / "full";
  for (const char* file : {"config.json", "model-00001-of-00002.safetensors",
                           "model-00002-of-00002.safetensors", "tokenizer.json",
                           "tokenizer_config.json", "vocab.json", "merges.txt",
                           "speech_tokenizer/config.json", "speech_tokenizer/model.safetensors"})
    hub.addFile(file, testing::readFile(root / file));
  hub.publish();
  auto model = testing::runBlocking(
      TTS::loadModel(repo, std::optional<std::string>("qwen3_tts"), nullptr, cache));
  auto* qwen = dynamic_cast<Qwen3TTSModel*>(model.get());
  ASSERT_NE(qwen, nullptr);
  const Array audio = testing::runBlocking(qwen->generate(
      "Hi there.", std::string("A calm voice"), std::nullopt, std::nullopt, std::nullopt,
      qwen3TTSGreedy()));
  qwen3TTSExpectNear(tensor::expand_dims(audio, 0), qwen3TTSModelWant("route_design_audio"),
                     "hub model", 1e-3);

  // The snapshot's "speech_tokenizer" turned into a file: cleared, downloaded again next time.
  const fs::path snapshot = ModelUtils::modelFolder(*RepoID::parse(repo), cache);
  EXPECT_TRUE(fs::is_directory(snapshot / "speech_tokenizer")) << snapshot;
  fs::remove_all(snapshot / "speech_tokenizer");
  std::ofstream(snapshot / "speech_tokenizer") << "damaged";
  EXPECT_EQ(hub.count("model-00001"), 1);
  try {
    // The folder loader as fromPretrained runs it, on the folder it resolved.
    Qwen3TTSModel::loadFolder(snapshot, ModelUtils::modelFolder(*RepoID::parse(repo), cache));
    ADD_FAILURE();
  } catch (const AudioGenerationError& e) {
    EXPECT_EQ(e.message(),
              "Model cache was corrupted (speech_tokenizer). It has been cleared. Please try "
              "loading again.");
  }
  EXPECT_FALSE(fs::exists(snapshot));
  auto reloaded = testing::runBlocking(Qwen3TTSModel::fromPretrained(repo, cache));
  EXPECT_EQ(hub.count("model-00001"), 2);
  EXPECT_TRUE(reloaded->speechTokenizer);
  const std::string printed = ::testing::internal::GetCapturedStdout();
  if (HasFailure()) std::cerr << printed;
  fs::remove_all(cache.directory);
}

}  // namespace
}  // namespace corvane
