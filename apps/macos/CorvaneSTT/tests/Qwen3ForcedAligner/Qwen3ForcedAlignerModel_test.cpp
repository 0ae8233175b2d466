// The forced aligner through its loader against the plain-torch reference of
// tests/data/make_qwen3asr_fixtures.py (its "models" folders, written into the build tree once).

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "CorvaneCore/tests/FakeHubTestSupport.h"
#include "CorvaneSTT/Qwen3ForcedAligner/Qwen3ForcedAlignerModel.h"
#include "CorvaneSTT/tests/Qwen3ASR/Qwen3ASRFixtures.h"
#include "Platform/Testing/LoopbackServer.h"
#include "Tensor/Safetensors.h"
#include "Tensor/Tensor.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tensor::Array;

using qwen3asr_testing::models;

json expected() {
  std::ifstream in(models() / "expected.json");
  return json::parse(in)["aligner"];
}

Array shortAudio() {
  return tensor::load_safetensors((models() / "expected.safetensors").string())
      .arrays.at("audio.short");
}

TEST(Qwen3ForcedAlignerModel, AlignsLikeTheReference) {
  auto m = Qwen3ForcedAlignerModel::fromDirectory(models() / "aligner");
  EXPECT_TRUE(m->config.isForcedAligner());
  EXPECT_EQ(m->lmHead->weight.shape(), (tensor::Shape{64, 32}));
  EXPECT_EQ(m->timestampTokenId(), 151705);
  const json want = expected();
  const ForcedAlignResult r = m->generate(shortAudio(), "the speech, hello world", "English");
  EXPECT_EQ(r.promptTokens, static_cast<int64_t>(want["prompt"].size()));
  ASSERT_EQ(r.items.size(), want["items"].size());
  for (std::size_t i = 0; i < r.items.size(); ++i) {
    EXPECT_EQ(r.items[i].text, want["items"][i]["text"].get<std::string>());
    EXPECT_DOUBLE_EQ(r.items[i].startTime, want["items"][i]["start"].get<double>());
    EXPECT_DOUBLE_EQ(r.items[i].endTime, want["items"][i]["end"].get<double>());
  }
  EXPECT_EQ(r.text(), "the speech hello world");
  // The raw classes at the timestamp positions: the arg-max of the scores there.
  const auto input = m->preprocessAudio(shortAudio());
  EXPECT_EQ(input.numAudioTokens, 38);
  const auto prompt = want["prompt"].get<std::vector<int32_t>>();
  const Array scores =
      (*m)(Array(prompt, {1, static_cast<int>(prompt.size())}, tensor::Dtype::Int32),
           input.features, input.featureAttentionMask);
  ASSERT_EQ(scores.shape(), (tensor::Shape{1, static_cast<int>(prompt.size()), 64}));
  const auto best = tensor::argmax(scores, -1).astype(tensor::Dtype::Int32).to_vector<int32_t>();
  std::vector<int> classes;
  for (std::size_t i = 0; i < prompt.size(); ++i)
    if (prompt[i] == m->timestampTokenId()) classes.push_back(best[i]);
  EXPECT_EQ(classes, want["classes"].get<std::vector<int>>());
  EXPECT_EQ(classes.size(), 2 * r.items.size());
  // An empty transcript: two timestamp positions and no items.
  EXPECT_TRUE(m->generate(shortAudio(), "", "English").items.empty());
}

TEST(Qwen3ForcedAlignerModel, FromPretrainedLoadsTheHubsSnapshot) {
  kestro::testing::LoopbackServer server;
  testing::FakeHub hub(server, "acme/aligner");
  int files = 0;
  for (const auto& e : fs::directory_iterator(models() / "aligner")) {
    std::ifstream in(e.path(), std::ios::binary);
    hub.addFile(e.path().filename().string(),
                std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
    ++files;
  }
  hub.publish();
  const fs::path dir = fs::temp_directory_path() / ("aligner-hub-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  const auto m =
      Qwen3ForcedAlignerModel::fromPretrained("acme/aligner", HubCache{dir, {}, server.url()});
  EXPECT_EQ(hub.count("/aligner/resolve/"), files);
  const auto want = Qwen3ForcedAlignerModel::fromDirectory(models() / "aligner")->parameters();
  const auto got = m->parameters();
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].first, want[i].first);
    EXPECT_EQ(tensor::all(tensor::equal(got[i].second, want[i].second)).item<bool>(), true)
        << got[i].first;
  }
  EXPECT_TRUE(m->tokenizer);
  fs::remove_all(dir);
}

TEST(Qwen3ForcedAlignerModel, DefaultsSanitizeAndFailures) {
  Qwen3ASRConfig c = qwen3asr_testing::tinyConfig();
  auto m = tensor::nn::make<Qwen3ForcedAlignerModel>(c);
  EXPECT_EQ(m->lmHead->weight.shape(), (tensor::Shape{5000, 16}));
  EXPECT_EQ(m->timestampTokenId(), 151705);
  EXPECT_FLOAT_EQ(m->segmentTime() * 12 / 1000, 0.96f);
  try {
    m->generate(tensor::zeros({1600}), "a", "English");
    ADD_FAILURE();
  } catch (const STTError& e) {
    EXPECT_EQ(std::string(e.what()), "Model not initialized: Tokenizer not loaded");
  }
  for (const char* id : {"owner", "owner/"}) {
    try {
      Qwen3ForcedAlignerModel::fromPretrained(id, HubCache{});
      ADD_FAILURE();
    } catch (const Qwen3ASRModelError& e) {
      EXPECT_EQ(std::string(e.what()), std::string("Invalid repository ID: ") + id);
      EXPECT_EQ(e.domain(), "Qwen3ForcedAlignerModel");
    }
  }
  const std::map<std::string, Array> raw = {
      {"thinker.lm_head.weight", tensor::zeros({4, 2})},
      {"thinker.audio_tower.conv2d1.weight", tensor::zeros({2, 1, 3, 3})}};
  const auto clean = Qwen3ForcedAlignerModel::sanitize(raw);
  EXPECT_EQ(clean.at("lm_head.weight").shape(), (tensor::Shape{4, 2}));
  EXPECT_EQ(clean.at("audio_tower.conv2d1.weight").shape(), (tensor::Shape{2, 3, 3, 1}));
}

}  // namespace
}  // namespace corvane
