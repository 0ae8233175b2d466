// The Moonshine recogniser against the reference folders of tests/data/make_moonshine_fixtures.py:
// checkpoint clean-up, loading, greedy recognition, the stream and the registry row.

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "CorvaneCore/Audio/AudioUtils.h"
#include "CorvaneSTT/Moonshine/MoonshineModel.h"
#include "CorvaneSTT/Registry/STT.h"
#include "Platform/Foundation/Paths.h"
#include "Tensor/Safetensors.h"
#include "Tensor/Tensor.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using tensor::Array;
using tensor::Shape;

const fs::path kData = fs::path(KESTRO_TEST_DATA_DIR) / "moonshine";

const nlohmann::json& expected() {
  static const nlohmann::json json = [] {
    std::ifstream in(kData / "expected.json");
    return nlohmann::json::parse(in);
  }();
  return json;
}

std::shared_ptr<MoonshineModel> fixture(const std::string& folder) {
  static std::map<std::string, std::shared_ptr<MoonshineModel>> models;
  auto& m = models[folder];
  if (!m) m = MoonshineModel::fromDirectory(kData / folder);
  return m;
}

Array recording() {
  return loadAudioArray(kData / "short.wav").second;
}

STTGenerateParameters parameters(const MoonshineModel& m) {
  auto p = m.defaultGenerationParameters();
  p.maxTokens = expected().at("max_tokens").get<int64_t>();
  return p;
}

TEST(MoonshineModel, SanitizeRules) {
  struct Case {
    std::string key;
    Shape shape;
    bool tied;
    std::optional<std::string> want;
    Shape wantShape;
  };
  const Case cases[] = {
      {"model.encoder.conv1.weight", {64, 1, 127}, true, "encoder.conv1.weight", {64, 127, 1}},
      {"model.encoder.conv2.weight", {128, 64, 7}, true, "encoder.conv2.weight", {128, 7, 64}},
      {"model.encoder.conv2.bias", {128}, true, "encoder.conv2.bias", {128}},
      {"model.encoder.groupnorm.weight", {64}, true, "encoder.groupnorm.weight", {64}},
      {"model.decoder.embed_tokens.weight",
       {64, 64},
       true,
       "decoder.embed_tokens.weight",
       {64, 64}},
      {"model.decoder.layers.0.encoder_attn.q_proj.weight",
       {64, 64},
       true,
       "decoder.layers.0.encoder_attn.q_proj.weight",
       {64, 64}},
      {"proj_out.weight", {64, 64}, true, std::nullopt, {}},
      {"proj_out.weight", {64, 64}, false, "proj_out.weight", {64, 64}},
      {"model.other.weight", {2}, true, "model.other.weight", {2}},
      {"x.conv.weight", {4, 5}, true, "x.conv.weight", {4, 5}},
      {"x.conv.scales", {4, 5, 6}, true, "x.conv.scales", {4, 5, 6}},
      {"x.conv.weight", {4, 5, 6}, true, "x.conv.weight", {4, 6, 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + (c.tied ? " tied" : " untied"));
    const auto out = MoonshineModel::sanitize({{c.key, tensor::zeros(c.shape)}}, c.tied);
    if (!c.want) {
      EXPECT_TRUE(out.empty());
      continue;
    }
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out.begin()->first, *c.want);
    EXPECT_EQ(out.begin()->second.shape(), c.wantShape);
  }
}

TEST(MoonshineModel, GreedyRecognitionMatchesTheReference) {
  for (const std::string folder : {"tied", "untied"}) {
    SCOPED_TRACE(folder);
    auto m = fixture(folder);
    ASSERT_TRUE(m->tokenizer);
    EXPECT_EQ(static_cast<bool>(m->projOut), folder == "untied");
    const auto ids = expected().at(folder + ".ids").get<std::vector<int64_t>>();
    const STTOutput out = m->generate(recording(), parameters(*m));
    EXPECT_EQ(out.text, expected().at(folder + ".text").get<std::string>());
    EXPECT_EQ(out.text, m->decode(ids));
    EXPECT_EQ(out.generationTokens, static_cast<int64_t>(ids.size()));
    EXPECT_EQ(out.totalTokens, out.generationTokens + 1);
    EXPECT_EQ(out.promptTokens, 0);
    EXPECT_FALSE(out.language);
    ASSERT_TRUE(out.segments);
    ASSERT_EQ(out.segments->size(), 1u);
    EXPECT_EQ(std::get<std::string>(out.segments->front().at("text")), out.text);
    EXPECT_EQ(std::get<double>(out.segments->front().at("start")), 0.0);
    // Stereo is averaged: the same text as its mono mix.
    const Array stereo = tensor::stack({recording(), recording() * Array(0.5f)}, 1);
    EXPECT_EQ(m->generate(stereo, parameters(*m)).text,
              m->generate(recording() * Array(0.75f), parameters(*m)).text);
  }
  // The tied head is the embedding used as a linear layer.
  auto m = fixture("tied");
  const Array h = tensor::ones({1, 1, 64});
  EXPECT_EQ(m->logitsForHidden(h).shape(), (Shape{1, 1, 64}));
  EXPECT_LT(tensor::max(
                tensor::abs(m->logitsForHidden(h) -
                            tensor::matmul(h, tensor::transpose(m->decoder->embedTokens->weight))))
                .item<float>(),
            1e-5);
}

TEST(MoonshineModel, NothingToDecode) {
  auto m = fixture("untied");
  auto p = parameters(*m);
  for (int64_t maxTokens : {0, -3}) {
    p.maxTokens = maxTokens;
    const STTOutput out = m->generate(recording(), p);
    EXPECT_EQ(out.text, "");
    EXPECT_EQ(out.generationTokens, 0);
    EXPECT_EQ(out.totalTokens, 1);
  }
  const STTOutput quiet = m->generate(tensor::zeros({894}), parameters(*m));
  EXPECT_EQ(quiet.text, "");
  EXPECT_EQ(quiet.generationTokens, 0);
  EXPECT_EQ(quiet.totalTokens, 1);
  EXPECT_EQ(m->generate(tensor::zeros({0}), parameters(*m)).generationTokens, 0);
}

TEST(MoonshineModel, DecodingWithoutATokenizer) {
  MoonshineConfig c;
  c.vocabSize = 512;
  c.hiddenSize = 64;
  c.intermediateSize = 64;
  c.encoderNumHiddenLayers = c.decoderNumHiddenLayers = 1;
  const MoonshineModel m(c, nullptr);
  EXPECT_EQ(m.decode({72, 105, 300}), "Hi<300>");
  EXPECT_EQ(m.decode({}), "");
}

std::vector<STTGeneration> drain(STTGenerationStream stream) {
  std::vector<STTGeneration> events;
  while (auto e = stream.next().get()) events.push_back(*e);
  return events;
}

TEST(MoonshineModel, TheStreamYieldsTheTextThenTheResult) {
  auto m = fixture("untied");
  const STTOutput once = m->generate(recording(), parameters(*m));
  const auto events = drain(m->generateStream(recording(), parameters(*m)));
  ASSERT_EQ(events.size(), 2u);
  ASSERT_TRUE(events[0].tokenText());
  EXPECT_EQ(*events[0].tokenText(), once.text);
  ASSERT_TRUE(events[1].output());
  EXPECT_EQ(events[1].output()->text, once.text);
  EXPECT_EQ(events[1].output()->generationTokens, once.generationTokens);
  // The tied model's text is empty: the result alone.
  const auto quiet =
      drain(fixture("tied")->generateStream(recording(), parameters(*fixture("tied"))));
  ASSERT_EQ(quiet.size(), 1u);
  ASSERT_TRUE(quiet[0].output());
}

fs::path editedFolder(const std::string& name, const std::function<void(const fs::path&)>& edit) {
  const fs::path folder = fs::temp_directory_path() / ("moonshine-" + name);
  fs::remove_all(folder);
  fs::copy(kData / "tied", folder);
  edit(folder);
  return folder;
}

TEST(MoonshineModel, LoadingRules) {
  const auto refuses = [](const fs::path& folder, const std::string& part) {
    SCOPED_TRACE(folder.string());
    try {
      MoonshineModel::fromDirectory(folder);
      ADD_FAILURE() << "loaded";
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(part), std::string::npos) << e.what();
    }
  };
  auto weights = tensor::load_safetensors((kData / "tied" / "model.safetensors").string()).arrays;
  // A key of "model." outside the two networks names no parameter.
  refuses(editedFolder("extra",
                       [&](const fs::path& f) {
                         auto w = weights;
                         w.insert_or_assign("model.other.weight", tensor::zeros({2}));
                         tensor::save_safetensors((f / "model.safetensors").string(), w);
                       }),
          "model.other.weight");
  // Convolution weights already in [out, kernel, in]: transposed once more, they fail the shape
  // check.
  refuses(editedFolder("layout",
                       [&](const fs::path& f) {
                         auto w = weights;
                         w.insert_or_assign(
                             "model.encoder.conv2.weight",
                             tensor::transpose(w.at("model.encoder.conv2.weight"), {0, 2, 1}));
                         tensor::save_safetensors((f / "model.safetensors").string(), w);
                       }),
          "encoder.conv2.weight");
  refuses(editedFolder("missing",
                       [&](const fs::path& f) {
                         auto w = weights;
                         w.erase("model.decoder.norm.weight");
                         tensor::save_safetensors((f / "model.safetensors").string(), w);
                       }),
          "decoder.norm.weight");
  refuses(
      editedFolder("noweights", [&](const fs::path& f) { fs::remove(f / "model.safetensors"); }),
      "No safetensors files found in");
  refuses(editedFolder("config",
                       [&](const fs::path& f) {
                         std::ofstream(f / "config.json")
                             << R"({"vocab_size": 64, "eos_token_id": 64})";
                       }),
          "eos_token_id");
  // An unusable tokenizer.json is no tokenizer.
  const fs::path broken = editedFolder(
      "tokenizer", [&](const fs::path& f) { std::ofstream(f / "tokenizer.json") << "{not json"; });
  EXPECT_FALSE(MoonshineModel::fromDirectory(broken)->tokenizer);
  try {
    MoonshineModel::fromPretrained("not a repository", HubCache{});
    ADD_FAILURE() << "accepted";
  } catch (const STTError& e) {
    EXPECT_EQ(e.kind(), STTError::Kind::invalidInput);
    EXPECT_EQ(e.payload(), "Invalid Moonshine repository ID: not a repository");
  }
}

TEST(MoonshineModel, RowTwentyLoadsTheFolderThroughTheRegistry) {
  HubCache cache;
  cache.directory = fs::temp_directory_path() / "moonshine-registry-cache";
  const STTModelPointer model =
      STT::loadModel((kData / "untied").string(), std::nullopt, std::nullopt, cache);
  ASSERT_TRUE(std::dynamic_pointer_cast<MoonshineModel>(model));
  auto p = model->defaultGenerationParameters();
  p.maxTokens = expected().at("max_tokens").get<int64_t>();
  EXPECT_EQ(model->generate(recording(), p).text, expected().at("untied.text").get<std::string>());
}

}  // namespace
}  // namespace corvane
