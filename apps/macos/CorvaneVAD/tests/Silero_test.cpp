#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>

#include "CorvaneCore/Configuration/Decoding.h"
#include "CorvaneCore/tests/FakeHubTestSupport.h"
#include "CorvaneVAD/Silero/SileroVAD.h"
#include "CorvaneVAD/tests/VADTestSupport.h"
#include "Platform/Testing/LoopbackServer.h"
#include "Tensor/NN/Module.h"

namespace {

namespace fs = std::filesystem;
using corvane::SileroVAD;
using corvane::SileroVADBranchConfig;
using corvane::SileroVADConfig;
using corvane::SileroVADError;
using corvane::SileroVADTimestamp;
using corvane::testing::loadArrays;
using corvane::testing::maxDiff;
using corvane::testing::messageOf;
using tensor::Array;

constexpr double kTolerance = 2e-5;

fs::path sileroFolder() {
  static const fs::path dir = corvane::testing::vadReference("silero");
  return dir;
}

const std::map<std::string, Array>& sileroExpected() {
  static const auto arrays = loadArrays(sileroFolder() / "expected.safetensors");
  return arrays;
}

std::shared_ptr<SileroVAD> plainModel() {
  static const auto model = SileroVAD::fromModelDirectory(sileroFolder() / "silero_plain");
  return model;
}

// ---- configuration ------------------------------------------------------------------------

TEST(SileroVADConfigTest, EmptyDocumentAndNullsTakeEveryDefault) {
  for (const char* text : {"{}", R"({"threshold": null, "branch_16k": null, "speech_pad_ms": null})"}) {
    const SileroVADConfig c = SileroVADConfig::decode(nlohmann::json::parse(text));
    EXPECT_EQ(c, SileroVADConfig{}) << text;
    EXPECT_FLOAT_EQ(c.threshold, 0.5f);
    EXPECT_EQ(c.minSpeechDurationMs, 250);
    EXPECT_EQ(c.minSilenceDurationMs, 100);
    EXPECT_EQ(c.speechPadMs, 30);
    EXPECT_EQ(c.branch16k, SileroVADBranchConfig::default16k);
    EXPECT_EQ(c.branch8k, SileroVADBranchConfig::default8k);
  }
  EXPECT_EQ(SileroVADBranchConfig::default8k,
            (SileroVADBranchConfig{8000, 128, 64, 32, 65, 32, 256}));
}

TEST(SileroVADConfigTest, EncodingWritesEveryKeyAndDecodesBack) {
  SileroVADConfig c;
  c.threshold = 0.25f;
  c.branch8k.chunkSize = 300;
  const nlohmann::json encoded = c.encode();
  EXPECT_EQ(encoded.size(), 9u);
  EXPECT_EQ(encoded["branch_16k"].size(), 7u);
  EXPECT_EQ(SileroVADConfig::decode(encoded), c);
}

TEST(SileroVADConfigTest, RefusesBranchesThatCannotScoreTheirWindow) {
  using K = corvane::DecodingError::Kind;
  const auto branch = [](const char* key, nlohmann::json value) {
    nlohmann::json b = SileroVADBranchConfig::default16k.encode();
    if (value.is_null()) {
      b.erase(key);
    } else {
      b[key] = value;
    }
    return nlohmann::json{{"branch_16k", b}};
  };
  struct Case {
    nlohmann::json document;
    K kind;
    std::string path;
  } cases[] = {
      {branch("cutoff", nullptr), K::keyNotFound, "branch_16k"},
      {branch("hop_length", 0), K::dataCorrupted, "branch_16k.hop_length"},
      {branch("cutoff", -3), K::dataCorrupted, "branch_16k.cutoff"},
      {branch("chunk_size", std::int64_t{1} << 40), K::dataCorrupted, "branch_16k.chunk_size"},
      {branch("context_size", 600), K::dataCorrupted, "branch_16k.context_size"},
      {branch("pad", 576), K::dataCorrupted, "branch_16k.pad"},
      {branch("filter_length", 1000), K::dataCorrupted, "branch_16k.filter_length"},
      {branch("pad", "64"), K::typeMismatch, "branch_16k.pad"},
      {nlohmann::json{{"threshold", "high"}}, K::typeMismatch, "threshold"},
  };
  for (const auto& c : cases) {
    try {
      SileroVADConfig::decode(c.document);
      ADD_FAILURE() << c.document.dump();
    } catch (const corvane::DecodingError& e) {
      EXPECT_EQ(e.kind(), c.kind) << c.document.dump();
      EXPECT_EQ(e.codingPath(), c.path) << e.what();
    }
  }
}

TEST(SileroVADConfigTest, LoaderRefusalNamesTheFileAndTheField) {
  const fs::path folder = corvane::testing::scratchFolder("silero-bad-config");
  corvane::testing::writeText(folder / "config.json", R"({"branch_8k": {"sample_rate": 8000,
      "filter_length": 128, "hop_length": 64, "pad": 32, "cutoff": 65, "context_size": 300,
      "chunk_size": 256}})");
  const std::string message = messageOf([&] { SileroVAD::fromModelDirectory(folder); });
  EXPECT_NE(message.find("config.json"), std::string::npos) << message;
  EXPECT_NE(message.find("branch_8k.context_size"), std::string::npos) << message;
}

// ---- keys and loading ----------------------------------------------------------------------

TEST(SileroVADLoadingTest, SanitizeRenamesBranchPrefixesAndDropsValidationTensors) {
  const Array x = tensor::zeros({1});
  const corvane::vad::Weights in = {{"vad_16k.conv1.weight", x},
                                    {"vad_8k.lstm.Wx", x},
                                    {"val_sample", x},
                                    {"other.weight", x},
                                    {"vad_16kconv.weight", x}};
  std::vector<std::string> keys;
  for (const auto& [key, value] : SileroVAD::sanitize(in)) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"branch16k.conv1.weight", "branch8k.lstm.Wx",
                                            "other.weight", "vad_16kconv.weight"}));
}

TEST(SileroVADLoadingTest, ModelHoldsFourteenParametersPerBranch) {
  SileroVAD model;
  const auto parameters = model.parameters();
  EXPECT_EQ(parameters.size(), 28u);
  std::map<std::string, tensor::Shape> byKey;
  for (const auto& [key, a] : parameters) byKey[key] = a.shape();
  EXPECT_EQ(byKey["branch16k.stft_conv.weight"], (tensor::Shape{258, 256, 1}));
  EXPECT_EQ(byKey["branch8k.stft_conv.weight"], (tensor::Shape{130, 128, 1}));
  EXPECT_EQ(byKey["branch8k.conv1.weight"], (tensor::Shape{128, 3, 65}));
  EXPECT_EQ(byKey["branch16k.lstm.Wh"], (tensor::Shape{512, 128}));
  EXPECT_EQ(byKey["branch16k.final_conv.weight"], (tensor::Shape{1, 1, 128}));
}

// A copy of the reference folder with its weights edited.
fs::path editedSileroFolder(const std::string& name,
                      const std::function<void(std::map<std::string, Array>&)>& edit) {
  const fs::path folder = corvane::testing::scratchFolder(name);
  fs::copy_file(sileroFolder() / "silero_plain" / "config.json", folder / "config.json");
  auto weights = loadArrays(sileroFolder() / "silero_plain" / "model.safetensors");
  edit(weights);
  tensor::save_safetensors((folder / "model.safetensors").string(), weights);
  return folder;
}

TEST(SileroVADLoadingTest, CheckpointsThatDoNotMatchExactlyFailNamingTheKey) {
  struct Case {
    const char* name;
    std::function<void(std::map<std::string, Array>&)> edit;
    const char* key;
  } cases[] = {
      {"missing", [](auto& w) { w.erase("vad_8k.conv3.bias"); }, "branch8k.conv3.bias"},
      {"extra", [](auto& w) { w.emplace("other.weight", tensor::zeros({2})); }, "other.weight"},
      {"shape", [](auto& w) { w["vad_16k.conv1.weight"] = tensor::zeros({128, 129, 3}); },
       "branch16k.conv1.weight"},
  };
  for (const auto& c : cases) {
    const fs::path folder = editedSileroFolder(std::string("silero-") + c.name, c.edit);
    try {
      SileroVAD::fromModelDirectory(folder);
      ADD_FAILURE() << c.name;
    } catch (const tensor::nn::UpdateError& e) {
      EXPECT_NE(std::string(e.what()).find(c.key), std::string::npos) << e.what();
    }
  }
}

TEST(SileroVADLoadingTest, SplitFolderReadsFilesInNameOrderAndItsExplicitConfiguration) {
  const auto split = SileroVAD::fromModelDirectory(sileroFolder() / "silero_split");
  EXPECT_FLOAT_EQ(split->config().threshold, 0.4f);
  EXPECT_EQ(split->config().speechPadMs, 20);
  // The stale bias of the first file would move every 8 kHz probability.
  const Array signal = tensor::take(sileroExpected().at("signal8k"), 0, 0);
  EXPECT_LT(maxDiff(split->predictProba(signal, 8000), plainModel()->predictProba(signal, 8000)), 1e-7);
}

TEST(SileroVADLoadingTest, FromPretrainedLoadsFromTheHubAndRefusesMalformedIdentifiers) {
  kestro::testing::LoopbackServer server;
  corvane::testing::FakeHub hub(server, "acme/silero");
  const fs::path source = sileroFolder() / "silero_plain";
  hub.addFile("config.json", corvane::testing::readText(source / "config.json"));
  hub.addFile("model.safetensors", corvane::testing::readText(source / "model.safetensors"));
  hub.publish();
  const corvane::HubCache cache{corvane::testing::scratchFolder("silero-hub"), {}, server.url()};
  const auto model = SileroVAD::fromPretrained("acme/silero", cache).get();
  const Array signal = tensor::take(sileroExpected().at("signal16k"), 0, 0);
  EXPECT_LT(maxDiff(model->predictProba(signal, 16000), plainModel()->predictProba(signal, 16000)), 1e-7);

  for (const std::string id : {"acme", "/silero", "acme/", "", "a/b/c/"}) {
    try {
      SileroVAD::fromPretrained(id, cache).get();
      if (id != "a/b/c/") ADD_FAILURE() << id;
    } catch (const SileroVADError& e) {
      EXPECT_EQ(e.kind(), SileroVADError::Case::invalidRepositoryID);
      EXPECT_EQ(std::string(e.what()), "Invalid repository ID: " + id);
      EXPECT_EQ(e.identifier(), id);
    } catch (const std::exception& e) {
      // "a/b/c/" is a well-formed identifier that the fake Hub does not serve.
      EXPECT_EQ(id, "a/b/c/") << e.what();
    }
  }
  EXPECT_EQ(hub.count("/a/b"), 0);
}

// ---- scoring against the torch reference ---------------------------------------------------

TEST(SileroVADScoringTest, WholeSignalProbabilitiesMatchTheReferenceAtBothRates) {
  for (const auto& [rate, tag] : {std::pair<std::int64_t, std::string>{16000, "16k"}, {8000, "8k"}}) {
    const Array signal = sileroExpected().at("signal" + tag);
    const Array probs = sileroExpected().at("probs" + tag);
    const Array batched = plainModel()->predictProba(signal, rate);
    EXPECT_EQ(batched.shape(), probs.shape()) << tag;
    EXPECT_LT(maxDiff(batched, probs), kTolerance) << tag;
    const Array row = plainModel()->predictProba(tensor::take(signal, 1, 0), rate, 3);
    EXPECT_LT(maxDiff(row, tensor::take(probs, 1, 0)), kTolerance) << tag;
  }
}

TEST(SileroVADScoringTest, FeedingChunksGivesTheReferenceProbabilitiesAndStates) {
  for (const auto& [rate, tag] : {std::pair<std::int64_t, std::string>{16000, "16k"}, {8000, "8k"}}) {
    const Array signal = sileroExpected().at("signal" + tag);
    const Array probs = sileroExpected().at("probs" + tag);
    const Array states = sileroExpected().at("states" + tag);
    const int chunk = rate == 16000 ? 512 : 256;
    const int chunks = probs.shape(1);
    const Array padded = tensor::pad(signal, {{0, 0}, {0, chunks * chunk - signal.shape(1)}});
    std::optional<corvane::SileroVADStreamingState> state;
    for (int k = 0; k < chunks; ++k) {
      const Array piece = tensor::slice(padded, {0, k * chunk}, {2, (k + 1) * chunk});
      auto [p, next] = plainModel()->feed(piece, state, rate);
      ASSERT_EQ(p.shape(), (tensor::Shape{2, 1}));
      EXPECT_LT(maxDiff(tensor::squeeze(p, 1), tensor::take(probs, k, 1)), kTolerance) << tag << k;
      ASSERT_TRUE(next.lstmState);
      EXPECT_LT(maxDiff(*next.lstmState, tensor::take(states, k, 0)), kTolerance) << tag << k;
      EXPECT_LT(maxDiff(next.context, tensor::slice(piece, {0, chunk - (rate == 16000 ? 64 : 32)},
                                                    {2, chunk})),
                0.0 + 1e-12);
      state = next;
    }
  }
}

TEST(SileroVADScoringTest, DirectCallReturnsOneProbabilityPerRow) {
  auto& model = *plainModel();
  auto [p1, s1] = model(tensor::zeros({576}), std::nullopt, 16000);
  EXPECT_EQ(p1.shape(), (tensor::Shape{1, 1}));
  EXPECT_EQ(s1.shape(), (tensor::Shape{2, 1, 128}));
  auto [p3, s3] = model(tensor::zeros({3, 576}), std::nullopt, 16000);
  EXPECT_EQ(p3.shape(), (tensor::Shape{3, 1}));
  EXPECT_EQ(s3.shape(), (tensor::Shape{2, 3, 128}));
  // The first window of predictProba is the first chunk after 64 zeros.
  const Array signal = tensor::take(sileroExpected().at("signal16k"), 0, 0);
  const Array window = tensor::concatenate({tensor::zeros({64}), tensor::slice(signal, {0}, {512})});
  auto [p, s] = model(window, std::nullopt, 16000);
  EXPECT_LT(maxDiff(tensor::reshape(p, {1}), tensor::slice(sileroExpected().at("probs16k"), {0, 0}, {1, 1}).reshape({1})),
            kTolerance);
}

TEST(SileroVADScoringTest, SignalLengthsPadToWholeChunks) {
  auto& model = *plainModel();
  EXPECT_EQ(model.predictProba(tensor::zeros({1000}), 16000).shape(), (tensor::Shape{2}));
  EXPECT_EQ(model.predictProba(tensor::zeros({0}), 16000).shape(), (tensor::Shape{0}));
  EXPECT_EQ(model.predictProba(tensor::zeros({2, 0}), 8000).shape(), (tensor::Shape{2, 0}));
  EXPECT_TRUE(model.getSpeechTimestamps(tensor::zeros({0}), 16000).empty());
}

TEST(SileroVADScoringTest, ErrorsCarryTheirTexts) {
  auto& model = *plainModel();
  struct Case {
    std::function<void()> call;
    SileroVADError::Case kind;
    std::string text;
  } cases[] = {
      {[&] { model.feed(tensor::zeros({511}), std::nullopt, 16000); },
       SileroVADError::Case::unexpectedChunkSize, "Expected 512 samples per chunk, got 511"},
      {[&] { model.feed(tensor::zeros({512}), model.initialState(1, 8000), 16000); },
       SileroVADError::Case::stateSampleRateMismatch, "Streaming state is for 8000 Hz, got 16000 Hz"},
      {[&] { model(tensor::zeros({64}), std::nullopt, 16000); },
       SileroVADError::Case::insufficientReflectPadInput,
       "Reflect padding of 64 requires more than 64 samples (got 64)"},
      {[&] { model.feed(tensor::zeros({512}), std::nullopt, 44100); },
       SileroVADError::Case::unsupportedSampleRate,
       "Silero VAD supports 8000 Hz and 16000 Hz audio (got 44100)"},
      {[&] { model.predictProba(tensor::zeros({512}), 44100); },
       SileroVADError::Case::unsupportedSampleRate,
       "Silero VAD supports 8000 Hz and 16000 Hz audio (got 44100)"},
      {[&] { model.initialState(1, 44100); }, SileroVADError::Case::unsupportedSampleRate,
       "Silero VAD supports 8000 Hz and 16000 Hz audio (got 44100)"},
      {[&] { model.getSpeechTimestamps(tensor::zeros({512}), 44100); },
       SileroVADError::Case::unsupportedSampleRate,
       "Silero VAD supports 8000 Hz and 16000 Hz audio (got 44100)"},
  };
  for (const auto& c : cases) {
    try {
      c.call();
      ADD_FAILURE() << c.text;
    } catch (const SileroVADError& e) {
      EXPECT_EQ(e.kind(), c.kind);
      EXPECT_EQ(std::string(e.what()), c.text);
    }
  }
  EXPECT_EQ(SileroVADError::unexpectedChunkSize(512, 511).values(),
            (std::vector<std::int64_t>{512, 511}));
}

TEST(SileroVADScoringTest, CallerErrorsNameTheShapeOrValue) {
  auto& model = *plainModel();
  corvane::SileroVADStreamingState wrongBatch = model.initialState(2, 16000);
  corvane::SileroVADStreamingState wrongState = model.initialState(1, 16000);
  wrongState.lstmState = tensor::zeros({2, 1, 64});
  struct Case {
    std::function<void()> call;
    std::string part;
  } cases[] = {
      {[&] { model.feed(tensor::zeros({512}), wrongBatch, 16000); }, "[2, 64]"},
      {[&] { model.feed(tensor::zeros({512}), wrongState, 16000); }, "[2, 1, 64]"},
      {[&] { model(tensor::zeros({100}), std::nullopt, 16000); }, "100 samples"},
      {[&] { model(tensor::zeros({576}), tensor::zeros({2, 3, 128}), 16000); }, "[2, 3, 128]"},
      {[&] { model.predictProba(tensor::zeros({512}), 16000, 0); }, "evalEvery"},
      {[&] { model.predictProba(tensor::zeros({1, 2, 512}), 16000); }, "[1, 2, 512]"},
  };
  for (const auto& c : cases) {
    const std::string message = tensor::testing::error_of(c.call);
    EXPECT_NE(message.find(c.part), std::string::npos) << message;
  }
}

// ---- timestamp search ----------------------------------------------------------------------

std::vector<SileroVADTimestamp> search(const std::vector<float>& p, std::int64_t length,
                                       float threshold = 0.5f, std::int64_t minSpeech = 250,
                                       std::int64_t minSilence = 100, std::int64_t pad = 30,
                                       std::int64_t rate = 16000) {
  return SileroVAD::probsToTimestamps(Array(p), length, rate, threshold, minSpeech, minSilence, pad);
}

std::vector<float> runsOf(std::initializer_list<std::pair<int, float>> spans) {
  std::vector<float> p;
  for (auto [count, value] : spans) p.insert(p.end(), static_cast<size_t>(count), value);
  return p;
}

TEST(SileroVADTimestampTest, SearchFollowsThresholdsSilenceAndPadding) {
  using T = std::vector<SileroVADTimestamp>;
  struct Case {
    const char* name;
    T got, want;
  } cases[] = {
      {"closes after the minimum silence", search(runsOf({{1, 0.1f}, {20, 0.9f}, {5, 0.1f}}), 13312),
       T{{32, 11232}}},
      {"hovering between thresholds runs to the end",
       search(runsOf({{1, 0.1f}, {20, 0.9f}, {5, 0.45f}}), 13312), T{{32, 13312}}},
      {"padded runs that overlap merge",
       search(runsOf({{2, 0.0f}, {8, 0.9f}, {1, 0.0f}, {7, 0.9f}, {2, 0.0f}}), 10240, 0.5f, 200, 0),
       T{{544, 9696}}},
      {"an open run ends at the signal", search(runsOf({{4, 0.9f}}), 1800, 0.5f, 0, 100, 0),
       T{{0, 1800}}},
      {"short runs are dropped", search(runsOf({{1, 0.9f}, {6, 0.0f}}), 4000), T{}},
      {"the negative threshold floor is 0.01",
       search(runsOf({{2, 0.9f}, {10, 0.02f}}), 6144, 0.1f, 0, 0, 0), T{{0, 6144}}},
      {"8 kHz windows are 256 samples",
       search(runsOf({{2, 0.0f}, {10, 0.9f}}), 3072, 0.5f, 0, 0, 0, 8000), T{{512, 3072}}},
      {"a huge pad is held within the signal",
       search(runsOf({{3, 0.0f}, {4, 0.9f}}), 3584, 0.5f, 0, 0,
              std::numeric_limits<std::int64_t>::max() / 4),
       T{{0, 3584}}},
      {"no probabilities", search({}, 1000), T{}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
  // A batch contributes its first row only.
  const Array rows(std::vector<float>{0.9f, 0.9f, 0.0f, 0.0f}, {2, 2});
  EXPECT_EQ(SileroVAD::probsToTimestamps(rows, 1024, 16000, 0.5f, 0, 0, 0), (T{{0, 1024}}));
}

TEST(SileroVADTimestampTest, SpeechTimestampsSearchTheModelsProbabilities) {
  auto& model = *plainModel();
  const Array signal = tensor::take(sileroExpected().at("signal8k"), 1, 0);
  const Array probs = tensor::take(sileroExpected().at("probs8k"), 1, 0);
  const auto want = SileroVAD::probsToTimestamps(probs, signal.shape(0), 8000, 0.6f, 0, 0, 10);
  EXPECT_FALSE(want.empty());
  EXPECT_EQ(model.getSpeechTimestamps(signal, 8000, 0.6f, 0, 0, 10), want);
}

}  // namespace
