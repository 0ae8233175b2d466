#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "CorvaneCore/tests/FakeHubTestSupport.h"
#include "CorvaneTTS/Kitten/Kitten.h"
#include "CorvaneTTS/Registry/TTS.h"
#include "CorvaneTTS/tests/FixtureSupport.h"
#include "CorvaneTTS/tests/KokoroTestSupport.h"
#include "Tensor/Safetensors.h"
#include "Tensor/Tensor.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace corvane::testing;
using tensor::Array;

std::shared_ptr<KittenTTSModel> loadKitten(const fs::path& folder) {
  return runBlocking(KittenTTSModel::fromModelDirectory(folder, nullptr));
}

TEST(KittenSymbols, TableIdsOfTheExamples) {
  EXPECT_EQ(kittenSymbolIDs().size(), 177u);
  const struct {
    const char* text;
    std::vector<int> ids;
  } cases[] = {
      {"hɛˈloʊ", {50, 86, 156, 54, 57, 135}},
      {"h3ɛ", {50, 86}},
      {"\u2018\u0329", {174}},
      {"\u2018", {}},
      {"n\u0329", {}},
      {"\u2019ᵻ", {175, 176}},
      {"$Aa ", {0, 17, 43, 16}},
      {"ɑəˈˌː", {69, 83, 156, 157, 158}},
      {";\u201D", {1, 15}},
  };
  for (const auto& c : cases) EXPECT_EQ(kittenTokenize(c.text), c.ids) << c.text;
}

TEST(KittenReference, WaveformAndDurationsMatch) {
  for (const char* name : {"kitten_wide", "kitten_plain"}) {
    SCOPED_TRACE(name);
    const std::string file = std::string(name) + "_expected";
    auto model = loadKitten(kokoroReference() / name);
    feedDraws(*model, file);
    auto [ids, style, sigma] = model->prepareInputs("hi there", std::nullopt, std::nullopt, 1.0f);
    EXPECT_EQ(ids.reshape({-1}).to_vector<int>(), kokoroWant(file, "ids").to_vector<int>());
    EXPECT_EQ(sigma, 1.0f);
    EXPECT_EQ(maxDiff(style, model->voices.at("expr-voice-5-m")[{tensor::Slice(8, 9)}]), 0.0);
    const auto [audio, durations] = (*model)(ids, style, sigma);
    EXPECT_EQ(durations.to_vector<int>(), kokoroWant(file, "durations").to_vector<int>());
    EXPECT_LT(
        maxDiff(model->decoder->features(
                    tensor::matmul(kokoroWant(file, "text_encoder"),
                                   [&] {
                                     const auto per = durations.to_vector<int>();
                                     int frames = 0;
                                     for (int c : per) frames += c;
                                     std::vector<float> a(per.size() * frames, 0.0f);
                                     int j = 0;
                                     for (size_t i = 0; i < per.size(); ++i)
                                       for (int k = 0; k < per[i]; ++k, ++j)
                                         a[i * frames + j] = 1.0f;
                                     return Array(a, {1, static_cast<int>(per.size()), frames});
                                   }()),
                    kokoroWant(file, "F0"), kokoroWant(file, "N"),
                    style[{tensor::Slice(), tensor::Slice(0, 128)}]),
                kokoroWant(file, "decoder_features")),
        1e-3);
    EXPECT_LT(relativeDiff(audio.reshape({-1}), kokoroWant(file, "waveform")), 1e-3);
    const Array whole =
        runBlocking(model->generate("hi there", std::nullopt, std::nullopt, std::nullopt,
                                    std::nullopt, model->defaultGenerationParameters()));
    EXPECT_LT(relativeDiff(whole, kokoroWant(file, "waveform")), 1e-3);
  }
}

TEST(KittenVoices, AliasesPriorsAndRows) {
  auto model = loadKitten(kokoroReference() / "kitten_wide");
  EXPECT_EQ(model->voices.at("expr-voice-2-f").shape(), (tensor::Shape{5, 256}));
  auto [ids, style, sigma] = model->prepareInputs("abc", "Bella", std::nullopt, 1.0f);
  EXPECT_EQ(sigma, 2.0f);
  EXPECT_EQ(maxDiff(style, model->voices.at("expr-voice-2-f")[{tensor::Slice(3, 4)}]), 0.0);
  auto [ids2, longStyle, s2] =
      model->prepareInputs("a long text of many characters", "other", std::nullopt, 1.0f);
  EXPECT_EQ(s2, 1.0f);
  EXPECT_EQ(maxDiff(longStyle, model->voices.at("other")[{tensor::Slice(2, 3)}]), 0.0);
  const struct {
    const char* voice;
    const char* message;
  } cases[] = {
      {"Ghost",
       "Invalid input: Voice 'nobody' not available. Choose from: expr-voice-2-f, expr-voice-5-m, "
       "other"},
      {"x",
       "Invalid input: Voice 'x' not available. Choose from: expr-voice-2-f, expr-voice-5-m, "
       "other"},
  };
  for (const auto& c : cases) {
    try {
      model->prepareInputs("a", c.voice, std::nullopt, 1.0f);
      ADD_FAILURE() << c.voice;
    } catch (const AudioGenerationError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  std::string tooLong(39, 'a');
  try {
    model->prepareInputs(tooLong, std::nullopt, std::nullopt, 1.0f);
    ADD_FAILURE();
  } catch (const AudioGenerationError& e) {
    EXPECT_EQ(std::string(e.what()), "Invalid input: Input too long: 39 tokens exceeds max 38");
  }
}

class KittenFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::path(KESTRO_TEST_BINARY_DIR) /
          ("kitten_folder_" + std::to_string(getpid()) + "_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::copy(kokoroReference() / "kitten_plain", dir, fs::copy_options::recursive);
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
};

TEST_F(KittenFolder, VoiceFilesOfEachKind) {
  fs::remove(dir / "voices.safetensors");
  try {
    loadKitten(dir);
    ADD_FAILURE();
  } catch (const AudioGenerationError& e) {
    EXPECT_STREQ(e.what(), "Invalid input: No voices file found in model directory");
  }
  std::ofstream(dir / "voices.npz") << "not an archive";
  try {
    loadKitten(dir);
    ADD_FAILURE();
  } catch (const AudioGenerationError& e) {
    EXPECT_STREQ(e.what(),
                 "Invalid input: voices.npz format not supported. Convert to safetensors using "
                 "scripts/convert_voices_npz.py");
  }
}

TEST_F(KittenFolder, VoicesFromTheNumPyArchiveTheConfigurationNames) {
  const auto safetensors = tensor::load_safetensors((dir / "voices.safetensors").string()).arrays;
  fs::remove(dir / "voices.safetensors");
  fs::copy_file(kokoroReference() / "kitten_plain_voices.npz", dir / "voices.npz");
  auto model = loadKitten(dir);
  ASSERT_EQ(model->voices.size(), safetensors.size());
  for (const auto& [name, v] : model->voices)
    EXPECT_EQ(maxDiff(v, voiceRows(safetensors.at(name), name)), 0.0) << name;
}

TEST_F(KittenFolder, OnlyTheExactVoicesFileIsSkippedAmongShards) {
  auto all = tensor::load_safetensors((dir / "model.safetensors").string()).arrays;
  fs::rename(dir / "model.safetensors", dir / "weights.safetensors");
  tensor::save_safetensors((dir / "my-voices.safetensors").string(),
                           {{"stray", tensor::zeros({2})}});
  EXPECT_TRUE(KittenTTSModel::loadWeights(dir).count("stray"));
  EXPECT_FALSE(KittenTTSModel::loadWeights(dir).count("expr-voice-5-m"));
  EXPECT_THROW(loadKitten(dir), std::exception);
  fs::remove(dir / "my-voices.safetensors");
  EXPECT_EQ(KittenTTSModel::loadWeights(dir).size(), all.size());
  const auto renamed =
      KittenTTSModel::sanitize({{"decoder.generator.resblocks.0.alpha1.0", tensor::zeros({1})},
                                {"a.alpha2.1", tensor::zeros({1})},
                                {"predictor.lstm.weight_ih_l0", tensor::zeros({1})}});
  std::vector<std::string> keys;
  for (const auto& [k, _] : renamed) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"a.alpha2_1", "decoder.generator.resblocks.0.alpha1_0",
                                            "predictor.lstm.weight_ih_l0"}));
}

class FailingPreparation : public TextProcessor {
 public:
  kestro::Async<void> prepare() override {
    ++calls;
    throw std::runtime_error("no resources");
    co_return;
  }
  std::string process(const std::string& t, const std::optional<std::string>&) override {
    return t;
  }
  int calls = 0;
};

TEST_F(KittenFolder, PreparationPrecedesTheWeightsInKittenAndFollowsThemInKokoro) {
  std::ofstream(dir / "model.safetensors") << "broken";
  auto failing = std::make_shared<FailingPreparation>();
  try {
    runBlocking(KittenTTSModel::fromModelDirectory(dir, failing));
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "no resources");
  }
  const fs::path kokoro = dir.string() + "_kokoro";
  fs::copy(kokoroReference() / "kokoro_groups", kokoro, fs::copy_options::recursive);
  std::ofstream(kokoro / "model.safetensors") << "broken";
  try {
    runBlocking(KokoroModel::fromModelDirectory(kokoro, failing));
    ADD_FAILURE();
  } catch (const std::exception& e) {
    EXPECT_STRNE(e.what(), "no resources");
  }
  EXPECT_EQ(failing->calls, 1);
  fs::remove_all(kokoro);
}

class Upper : public TextProcessor {
 public:
  std::string process(const std::string& t, const std::optional<std::string>&) override {
    return t + "!";
  }
};

TEST(KokoroKittenRegistry, RowsSixteenAndSeventeenBuildTheModels) {
  HubCache cache;
  cache.directory = fs::temp_directory_path() / ("kokoro-registry-" + std::to_string(getpid()));
  auto mine = std::make_shared<Upper>();
  const struct {
    const char* type;
    const char* folder;
    std::shared_ptr<TextProcessor> processor;
  } cases[] = {{"kokoro", "kokoro_groups", nullptr},
               {"kokoro_tts", "kokoro_minimal", mine},
               {"kitten_tts", "kitten_plain", mine},
               {"kitten", "kitten_wide", mine}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    const auto voice = runBlocking(TTS::loadModel(
        std::string(c.type), ModelSource::localDirectory(kokoroReference() / c.folder, "", cache),
        c.processor, std::nullopt));
    if (std::string(c.type).rfind("kokoro", 0) == 0) {
      auto* kokoro = dynamic_cast<KokoroModel*>(voice.get());
      ASSERT_NE(kokoro, nullptr);
      if (c.processor)
        EXPECT_EQ(kokoro->textProcessor(), c.processor);
      else
        EXPECT_NE(dynamic_cast<KokoroMultilingualProcessor*>(kokoro->textProcessor().get()),
                  nullptr);
    } else {
      ASSERT_NE(dynamic_cast<KittenTTSModel*>(voice.get()), nullptr);
    }
    EXPECT_EQ(voice->sampleRate(), 24000);
  }
  fs::remove_all(cache.directory);
}

TEST(KokoroKittenRegistry, BothVoicesLoadFromTheHub) {
  const struct {
    const char* type;
    const char* repo;
    const char* folder;
    std::vector<std::string> files;
  } cases[] = {{"kokoro",
                "acme/kokoro",
                "kokoro_groups",
                {"config.json", "model.safetensors", "voices/af_heart.safetensors"}},
               {"kitten_tts",
                "acme/kitten",
                "kitten_plain",
                {"config.json", "model.safetensors", "voices.safetensors"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    kestro::testing::LoopbackServer server;
    FakeHub hub(server, c.repo);
    for (const auto& f : c.files) hub.addFile(f, readFile(kokoroReference() / c.folder / f));
    hub.publish();
    HubCache cache;
    cache.directory =
        fs::temp_directory_path() / ("kokoro-hub-" + std::to_string(getpid()) + c.type);
    cache.endpoint = server.url();
    const auto voice =
        runBlocking(TTS::loadModel(std::string(c.type), ModelSource::repository(c.repo, cache),
                                   std::make_shared<Upper>(), std::nullopt));
    EXPECT_EQ(voice->sampleRate(), 24000);
    EXPECT_THROW(runBlocking(KokoroModel::fromPretrained("no-slash", nullptr, cache)),
                 AudioGenerationError);
    fs::remove_all(cache.directory);
  }
}

}  // namespace
}  // namespace corvane
