// The Confucius4 model: generation against the plain torch reference under a seed, the input
// and parameter rules, streams, cancellation, loading refusals and the registry row.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include <unistd.h>

#include "CorvaneCore/tests/FakeHubTestSupport.h"
#include "CorvaneTTS/Registry/TTS.h"
#include "CorvaneTTS/Registry/TTSModelError.h"
#include "CorvaneTTS/tests/Confucius4TestSupport.h"
#include "Platform/Foundation/Async.h"
#include "Platform/Testing/LoopbackServer.h"

namespace corvane::testing {
namespace {

namespace fs = std::filesystem;
using tensor::Array;
using K4 = AudioGenerationError::Kind;

Array confucius4Reference1D(const std::string& name) { return confucius4Expected("ref_" + name); }

/// The waveforms the reference renders from its stored front ends on the noise the model draws
/// for this seed (key split in two, the second half), in one oracle run.
std::map<std::string, Array> confucius4ExpectedWaves(const std::vector<std::string>& runs,
                                                     uint64_t seed) {
  std::map<std::string, Array> noises;
  std::string script = "import sys\nsys.path.insert(0, '" + std::string(KESTRO_TEST_DATA_DIR) +
                       "')\nimport confucius4_reference as r\n";
  std::vector<std::string> outputs;
  for (size_t i = 0; i < runs.size(); ++i) {
    const auto front = tensor::load_safetensors(
                           (confucius4Reference() / ("front_" + runs[i] + ".safetensors")).string())
                           .arrays;
    const int frames = front.at("sequence").shape(1);
    const auto keys = tensor::random::split(tensor::random::key(seed));
    const std::string n = std::to_string(i);
    noises["noise" + n] =
        tensor::random::normal({1, 80, frames}, tensor::Dtype::Float32, 0, 1, keys.second);
    script += "wave" + n + " = r.finish('" + confucius4Reference().string() + "', '" + runs[i] +
              "', noise" + n + ").astype(np.float32)\n";
    outputs.push_back("wave" + n);
  }
  const auto out = tensor::testing::run_oracle(noises, script, outputs);
  std::map<std::string, Array> waves;
  for (size_t i = 0; i < runs.size(); ++i) waves.emplace(runs[i], out.at(outputs[i]));
  return waves;
}

Array confucius4Generate(Confucius4Model& model, const Array& ref,
                         const Confucius4GenerationOptions& options,
                         std::optional<uint64_t> seed = 42) {
  return runBlocking(model.generate("Hello there.", ref, std::string("en"),
                                    confucius4Parameters(seed), options));
}

TEST(Confucius4Generation, WaveformsMatchTheReferenceUnderASeed) {
  // The protocol entry takes a [N] reference at the configuration's rate.
  const auto expected = confucius4ExpectedWaves(
      {"tiny@r22050", "tiny@r44100", "tiny@r16000", "tiny-q4@r22050", "tiny-g32@r22050",
       "tiny-g128@r22050"},
      42);
  const auto tiny = confucius4Model("tiny");
  const Array wave = runBlocking(tiny->generate("Hello there.", std::string("ignored voice"),
                                                confucius4Reference1D("r22050"),
                                                std::string("ignored transcript"),
                                                std::string("en"), confucius4Parameters(42)));
  EXPECT_EQ(wave.ndim(), 1);
  confucius4Close(wave, expected.at("tiny@r22050"), "22,050 Hz [N]");

  // [1, N] at 44,100 Hz and [N, 1] at 16,000 Hz through the options.
  const Array r44 = confucius4Reference1D("r44100");
  confucius4Close(confucius4Generate(*tiny, r44.reshape({1, -1}), {44100, 25, 0.7f}),
                  expected.at("tiny@r44100"), "44,100 Hz [1, N]");
  const Array r16 = confucius4Reference1D("r16000");
  confucius4Close(confucius4Generate(*tiny, r16.reshape({-1, 1}), {16000, 25, 0.7f}),
                  expected.at("tiny@r16000"), "16,000 Hz [N, 1]");

  // Stores at 4 bits and at group sizes 32 and 128.
  for (const char* folder : {"tiny-q4", "tiny-g32", "tiny-g128"}) {
    SCOPED_TRACE(folder);
    const auto model = confucius4Model(folder);
    confucius4Close(confucius4Generate(*model, confucius4Reference1D("r22050"), {}),
                    expected.at(std::string(folder) + "@r22050"), folder);
  }
}

TEST(Confucius4Generation, SeedsAndDefaults) {
  const auto tiny = confucius4Model("tiny");
  const Array ref = confucius4Reference1D("r22050");
  Confucius4GenerationOptions quick{std::nullopt, 2, 0.7f};
  const Array unseeded = confucius4Generate(*tiny, ref, quick, std::nullopt);
  EXPECT_EQ(tensor::testing::max_abs_diff(unseeded, confucius4Generate(*tiny, ref, quick, 0)), 0.0);
  EXPECT_GT(tensor::testing::max_abs_diff(unseeded, confucius4Generate(*tiny, ref, quick, 7)), 0.0);

  const auto d = tiny->defaultGenerationParameters();
  EXPECT_EQ(d.maxTokens, 512);
  EXPECT_FLOAT_EQ(d.temperature, 0.8f);
  EXPECT_FLOAT_EQ(d.topP, 0.8f);
  EXPECT_EQ(d.topK, 30);
  EXPECT_EQ(d.repetitionPenalty, 10.0f);
  EXPECT_FALSE(d.seed);
  EXPECT_EQ(tiny->sampleRate(), 22050);
  EXPECT_EQ(std::string(Confucius4Model::defaultRepositoryID),
            "mlx-community/Confucius4-TTS-mlx-int8");
}

TEST(Confucius4Generation, LanguagePrompts) {
  struct Case {
    std::optional<std::string> language;
    const char* instruction;
  } cases[] = {{std::nullopt, "请用越南语朗读接下来的文字"}, {"zh", "请用中文朗读接下来的文字"},
               {"en", "请用英文朗读接下来的文字"},        {"ja", "请用日语朗读接下来的文字"},
               {"ko", "请用韩语朗读接下来的文字"},        {"th", "请用泰语朗读接下来的文字"},
               {"vi", "请用越南语朗读接下来的文字"},      {"fr", "请用英文朗读接下来的文字"},
               {"EN", "请用英文朗读接下来的文字"},        {"en-US", "请用英文朗读接下来的文字"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.language.value_or("nil"));
    EXPECT_EQ(Confucius4Model::buildPrompt(" hi", c.language),
              std::string("You are a helpful assistant. ") + c.instruction + ": hi");
  }
}

TEST(Confucius4Generation, InputRefusals) {
  const auto tiny = confucius4Model("tiny");
  const Array ref = confucius4Reference1D("r22050");
  const std::string mono = "Confucius4 requires a finite mono reference waveform";
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> withNaN = ref.to_vector<float>();
  withNaN[100] = nan;
  struct Case {
    const char* what;
    std::string text;
    std::optional<Array> ref;
    std::string message;
  } cases[] = {
      {"empty text", " \n\t\u3000", ref, "Text must not be empty"},
      {"no reference", "Hi.", std::nullopt, mono},
      {"empty reference", "Hi.", tensor::zeros({0}), mono},
      {"scalar reference", "Hi.", Array(0.5f), mono},
      {"two channels", "Hi.", tensor::zeros({2, 4000}), mono},
      {"three axes", "Hi.", tensor::zeros({1, 4000, 1}), mono},
      {"not finite", "Hi.", Array(withNaN), mono},
      {"2,399 samples at 16 kHz", "Hi.", tensor::zeros({2399}),
       "Confucius4 reference must contain at least 0.15 seconds of audio"},
      {"past the text positions", std::string(200, 'a'), ref,
       "Confucius4 text exceeds its learned text positions or vocabulary"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto [kind, message] = confucius4Failure([&] {
      tiny->synthesize(c.text, c.ref, std::nullopt, confucius4Parameters(42), {16000, 25, 0.7f});
    });
    EXPECT_EQ(kind, K4::invalidInput);
    EXPECT_EQ(message, c.message);
  }
}

TEST(Confucius4Generation, ParameterRefusalsAndAcceptedEdges) {
  const auto tiny = confucius4Model("tiny");
  const Array ref = confucius4Reference1D("r22050");
  const float nan = std::numeric_limits<float>::quiet_NaN();
  using Change = std::function<void(GenerateParameters&, Confucius4GenerationOptions&)>;
  const std::pair<const char*, Change> refused[] = {
      {"maxTokens 1", [](auto& p, auto&) { p.maxTokens = 1; }},
      {"topP 0", [](auto& p, auto&) { p.topP = 0; }},
      {"topP 1.5", [](auto& p, auto&) { p.topP = 1.5f; }},
      {"topK -1", [](auto& p, auto&) { p.topK = -1; }},
      {"temperature NaN", [&](auto& p, auto&) { p.temperature = nan; }},
      {"temperature -1", [](auto& p, auto&) { p.temperature = -1; }},
      {"repetitionPenalty 0", [](auto& p, auto&) { p.repetitionPenalty = 0.0f; }},
      {"repetitionPenalty inf",
       [](auto& p, auto&) { p.repetitionPenalty = std::numeric_limits<float>::infinity(); }},
      {"diffusionSteps 0", [](auto&, auto& o) { o.diffusionSteps = 0; }},
      {"diffusionSteps 1001", [](auto&, auto& o) { o.diffusionSteps = 1001; }},
      {"guidance -0.1", [](auto&, auto& o) { o.guidance = -0.1f; }},
      {"guidance NaN", [&](auto&, auto& o) { o.guidance = nan; }},
      {"rate 0", [](auto&, auto& o) { o.referenceSampleRate = 0; }},
      // A prime rate reduces to nothing: its filter would need 2.7 · 10¹¹ taps.
      {"rate 2^31 - 1", [](auto&, auto& o) { o.referenceSampleRate = 2147483647; }},
  };
  for (const auto& [what, change] : refused) {
    SCOPED_TRACE(what);
    auto p = confucius4Parameters(42);
    Confucius4GenerationOptions o;
    change(p, o);
    EXPECT_EQ(confucius4Failure([&] { tiny->synthesize("Hi.", ref, "en", p, o); }),
              std::make_pair(K4::invalidInput, std::string("Invalid Confucius4 generation parameters")));
  }
  // Accepted: no token limit (the position table bounds it), topP 1, temperature 0, guidance 0,
  // a negative zero, and exactly 2,400 samples at 16 kHz.
  auto p = confucius4Parameters(42);
  p.maxTokens = std::nullopt;
  p.topP = 1;
  p.temperature = -0.0f;
  const auto [wave, promptTokens, codes] =
      tiny->synthesize("Hi.", ref, "en", p, {std::nullopt, 1, 0.0f});
  EXPECT_GT(wave.size(), 0);
  EXPECT_GT(codes, 0);
  EXPECT_LE(codes, 38);
  const auto [shortWave, n2, c2] = tiny->synthesize(
      "Hi.", tensor::take(confucius4Reference1D("r16000"), tensor::arange(0, 2400), 0), "en",
      confucius4Parameters(42), {16000, 1, 0.7f});
  EXPECT_GT(shortWave.size(), 0);
}

TEST(Confucius4Generation, StreamsGiveAudioThenInfo) {
  const auto tiny = confucius4Model("tiny");
  const Array ref = confucius4Reference1D("r22050");
  const auto p = confucius4Parameters(42);
  const Confucius4GenerationOptions quick{std::nullopt, 2, 0.7f};
  const Array whole = confucius4Generate(*tiny, ref, quick);
  const int ids = static_cast<int>(confucius4Meta()["tiny@r22050"]["ids"].size());
  const int codes = static_cast<int>(confucius4Meta()["tiny@r22050"]["codes"].size());
  for (const std::optional<double> interval : {std::optional<double>(), std::optional<double>(0.5)}) {
    AudioGenerationStream stream =
        interval ? tiny->generateStream("Hello there.", std::nullopt, ref, std::nullopt,
                                        std::string("en"), p, *interval)
                 : tiny->generateStream("Hello there.", std::nullopt, ref, std::nullopt,
                                        std::string("en"), p);
    const StreamEvents e = drainEvents(std::move(stream));
    EXPECT_EQ(e.error, "");
    ASSERT_EQ(e.kinds, (std::vector<AudioGeneration::Kind>{AudioGeneration::Kind::audio,
                                                           AudioGeneration::Kind::info}));
    EXPECT_EQ(e.info[0].promptTokenCount, ids);
    EXPECT_EQ(e.info[0].generationTokenCount, codes);
    EXPECT_EQ(e.info[0].prefillTime, 0);
    EXPECT_GT(e.info[0].generateTime, 0);
    EXPECT_GT(e.info[0].peakMemoryUsage, 0);
  }
  const StreamEvents own = drainEvents(
      tiny->generateStream("Hello there.", ref, std::string("en"), p, quick));
  ASSERT_EQ(own.audio.size(), 1u);
  EXPECT_EQ(tensor::testing::max_abs_diff(own.audio[0], whole), 0.0);
  EXPECT_EQ(drainEvents(tiny->generateStream("  ", ref, std::nullopt, p, quick)).error,
            "Invalid input: Text must not be empty");
}

TEST(Confucius4Generation, CancellationStopsAndLeavingEndsTheStream) {
  const auto tiny = confucius4Model("tiny");
  const Array ref = confucius4Reference1D("r22050");
  // Cancelled mid-run: the next checkpoint throws and nothing is returned.
  auto holder = std::make_shared<std::atomic<bool>>(false);
  auto task = kestro::runTask(kestro::ConcurrentQueue::global(),
                              [tiny, ref, holder]() -> kestro::Async<int> {
                                holder->store(true);
                                const auto r = tiny->synthesize("Hello there.", ref, "en",
                                                                confucius4Parameters(42),
                                                                {std::nullopt, 1000, 0.7f});
                                co_return static_cast<int>(std::get<0>(r).size());
                              });
  // Once the body has begun, cancellation reaches it at its next checkpoint.
  while (!holder->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const auto started = std::chrono::steady_clock::now();
  task.cancel();
  EXPECT_THROW(task.value(), kestro::CancellationError);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));

  // A consumer that leaves before the audio event ends its task early.
  {
    AudioGenerationStream stream = tiny->generateStream("Hello there.", ref, std::string("en"),
                                                        confucius4Parameters(42),
                                                        {std::nullopt, 1000, 0.7f});
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (tiny.use_count() > 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_LE(tiny.use_count(), 2);
}

// ---- loading ----------------------------------------------------------------------------------

class Confucius4Loading : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("confucius4-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  /// The tiny folder with links to its files, so one may be replaced.
  fs::path copy(const std::string& name) {
    const fs::path to = root_ / name;
    fs::create_directories(to / "checkpoints");
    const fs::path from = confucius4Reference() / "tiny";
    for (const auto& e : fs::recursive_directory_iterator(from)) {
      if (e.is_regular_file()) fs::create_symlink(e.path(), to / fs::relative(e.path(), from));
    }
    return to;
  }
  static void write(const fs::path& file, const std::string& text) {
    fs::remove(file);
    std::ofstream(file) << text;
  }
  static void npz(const fs::path& file, const std::map<std::string, Array>& arrays) {
    fs::remove(file);
    const auto dir = file.parent_path() / "npz-parts";
    fs::create_directories(dir);
    std::string names;
    for (const auto& [name, a] : arrays) {
      tensor::testing::write_npy(dir / (name + ".npy"), a);
      names += " " + name + ".npy";
    }
    const std::string cmd = "cd '" + dir.string() + "' && zip -q '" + file.string() + "'" + names;
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    fs::remove_all(dir);
  }

  fs::path root_;
};

TEST_F(Confucius4Loading, ConfigurationAndSideFileRefusals) {
  const std::string unsupported = "Unsupported Confucius4 configuration";
  for (const char* config : {R"({"quant_bits": 6})", R"({"quant_group_size": 96})",
                             R"({"sample_rate": 24000})"}) {
    SCOPED_TRACE(config);
    const auto dir = copy("config");
    write(dir / "config.json", config);
    EXPECT_EQ(confucius4Failure([&] { loadConfucius4(dir); }).second, unsupported);
    fs::remove_all(dir);
  }
  const auto bank = NumpyArchive::loadArrays(confucius4Reference() / "tiny" / "w2v_stats.npz");
  const Array mean = bank.at("mean"), std = bank.at("std");
  const std::string sidecars = "Invalid Confucius4 feature/statistics sidecars";
  std::vector<float> zero = std.to_vector<float>(), nan = zero;
  zero[3] = 0;
  nan[5] = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* what;
    const char* file;
    std::map<std::string, Array> arrays;
  } cases[] = {
      {"a zero std", "w2v_stats.npz", {{"mean", mean}, {"std", Array(zero)}}},
      {"a NaN std", "w2v_stats.npz", {{"mean", mean}, {"std", Array(nan)}}},
      {"no mean", "w2v_stats.npz", {{"std", std}}},
      {"a 512-value window", "fbank_filters.npz",
       {{"mel", loadConfucius4SideFilters().first}, {"window", tensor::ones({512})}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto dir = copy("side");
    npz(dir / c.file, c.arrays);
    EXPECT_EQ(confucius4Failure([&] { loadConfucius4(dir); }).second, sidecars);
    fs::remove_all(dir);
  }
  // Statistics stored [64, 1] are flattened, so they cannot broadcast the features to [64, L, 64].
  const auto dir = copy("column");
  npz(dir / "w2v_stats.npz", {{"mean", mean.reshape({64, 1})}, {"std", std.reshape({64, 1})}});
  const auto model = loadConfucius4(dir);
  EXPECT_EQ(model->mean.shape(), (tensor::Shape{64}));
  EXPECT_EQ(model->std.shape(), (tensor::Shape{64}));
  // An empty configuration object is the shipped one.
  EXPECT_EQ(model->config.quantBits, 8);
  EXPECT_EQ(model->config.quantGroupSize, 64);
}

// A Llama-style "tokenizer.json" of merges and byte pieces loads as the piece-list form does,
// with "<s>" first (the BPE reader's fixture and its reference's ids for the prompt).
TEST_F(Confucius4Loading, ReadsTheMergesFormOfTheTokenizer) {
  const fs::path data = fs::path(KESTRO_TEST_DATA_DIR) / ".." / ".." / ".." / "Platform" /
                        "Foundation" / "tests" / "data";
  auto dir = copy("bpe");
  fs::remove(dir / "checkpoints" / "tokenizer.json");
  fs::copy_file(data / "llama_bpe" / "tokenizer.json", dir / "checkpoints" / "tokenizer.json");
  const auto cases = nlohmann::json::parse(std::ifstream(data / "llama_bpe_cases.json"));
  const auto model = loadConfucius4(dir);
  EXPECT_EQ(model->tokenizer->encode(Confucius4Model::buildPrompt("hello world", "en"),
                                     kestro::AddSpecialTokens::yes),
            cases["prompt"]["ids_with_bos"].get<std::vector<int>>());
  EXPECT_EQ(cases["prompt"]["text"], Confucius4Model::buildPrompt("hello world", "en"));
  EXPECT_EQ(model->tokenizer->decode(cases["prompt"]["ids_with_bos"].get<std::vector<int>>(),
                                     kestro::SpecialTokens::skip),
            Confucius4Model::buildPrompt("hello world", "en"));
}

TEST_F(Confucius4Loading, TokenizerAndCheckpointErrors) {
  auto dir = copy("tok");
  write(dir / "checkpoints" / "tokenizer.json", "[1, 2]");
  EXPECT_EQ(confucius4Failure([&] { loadConfucius4(dir); }).second,
            "Invalid Confucius4 tokenizer JSON");
  write(dir / "checkpoints" / "tokenizer.json", "not json");
  EXPECT_THROW(loadConfucius4(dir), nlohmann::json::parse_error);
  // Missing files are named.
  for (const char* file : {"config.json", "checkpoints/tokenizer.json", "s2a_mlx.safetensors",
                           "fbank_filters.npz"}) {
    SCOPED_TRACE(file);
    const auto gone = copy("gone");
    fs::remove(gone / file);
    try {
      loadConfucius4(gone);
      ADD_FAILURE() << "loaded without " << file;
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(fs::path(file).filename().string()), std::string::npos)
          << e.what();
    }
    fs::remove_all(gone);
  }
  // The shipped sizes refuse the reduced stores by name.
  dir = copy("sizes");
  EXPECT_EQ(confucius4Failure([&] { runBlocking(Confucius4Model::fromModelDirectory(dir)); })
                .second.rfind("Incomplete Confucius4 W2V-BERT: missing encoder.layers.10.", 0),
            0u);
}

TEST_F(Confucius4Loading, RegistryRowReachesTheLoaderFromAFolderAndTheHub) {
  HubCache cache;
  cache.directory = root_ / "cache";
  const fs::path local = confucius4Reference() / "tiny";
  const auto viaFolder = [&] {
    runBlocking(TTS::loadModel(std::string("confucius4"),
                               ModelSource::localDirectory(local, "", cache), nullptr,
                               std::nullopt));
  };
  // The registry's loader checks the shipped sizes, which the reduced stores do not have.
  EXPECT_EQ(confucius4Failure(viaFolder).second.rfind("Incomplete Confucius4 W2V-BERT", 0), 0u);

  kestro::testing::LoopbackServer server;
  FakeHub hub(server, "acme/confucius4");
  for (const auto& e : fs::recursive_directory_iterator(local)) {
    if (e.is_regular_file()) {
      hub.addFile(fs::relative(e.path(), local).generic_string(), readFile(e.path()));
    }
  }
  hub.publish();
  cache.endpoint = server.url();
  const auto viaHub = [&] {
    runBlocking(TTS::loadModel(std::string("confucius4_tts"),
                               ModelSource::repository("acme/confucius4", cache), nullptr,
                               std::nullopt));
  };
  EXPECT_EQ(confucius4Failure(viaHub).second.rfind("Incomplete Confucius4 W2V-BERT", 0), 0u);
  EXPECT_GT(hub.count("w2v_stats.npz"), 0);
  EXPECT_GT(hub.count("checkpoints/tokenizer.json"), 0);
  // The snapshot holds what the reduced loader needs.
  const auto snapshot = ModelUtils::resolveOrDownloadModel(
      *RepoID::parse("acme/confucius4"), "safetensors", {"*.npz", "checkpoints/tokenizer.json"},
      std::nullopt, cache);
  EXPECT_NO_THROW(loadConfucius4(snapshot));

  const std::size_t before = server.requests().size();
  try {
    runBlocking(Confucius4Model::fromPretrained("acme", cache));
    ADD_FAILURE() << "an invalid identifier was accepted";
  } catch (const TTSModelError& e) {
    EXPECT_EQ(e.kind(), TTSModelError::Kind::invalidRepositoryID);
  }
  EXPECT_EQ(server.requests().size(), before);
}

}  // namespace
}  // namespace corvane::testing
