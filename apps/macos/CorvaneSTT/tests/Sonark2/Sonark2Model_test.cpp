// The generated Sonark-2 release of data/make_sonark2_model.py converted and run against the
// torch reference on the dense weights its codes stand for.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>

#include "CorvaneCore/Audio/AudioUtils.h"
#include "CorvaneCore/tests/FakeHubTestSupport.h"
#include "CorvaneSTT/Parakeet/NemoUtilities.h"
#include "CorvaneSTT/Parakeet/ParakeetModel.h"
#include "CorvaneSTT/Registry/STT.h"
#include "CorvaneSTT/Sonark2/Sonark2Checkpoint.h"
#include "CorvaneSTT/Sonark2/Sonark2Config.h"
#include "CorvaneSTT/Sonark2/Sonark2Model.h"
#include "CorvaneSTT/tests/Sonark2/Sonark2Fixtures.h"
#include "Platform/Foundation/Uuid.h"
#include "Tensor/Safetensors.h"
#include "Tensor/Tensor.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using tensor::Array;
using tensor::Dtype;
using testing::TempFolder;

const fs::path kModelFolder = fs::path(KESTRO_TEST_DATA_DIR) / "sonark2" / "model";

const nlohmann::json& expected() {
  static const nlohmann::json json = nlohmann::json::parse(readFileText(kModelFolder / "expected.json"));
  return json;
}

const Array& expectedArray(const std::string& name) {
  static const auto arrays = tensor::load_safetensors((kModelFolder / "expected.safetensors").string()).arrays;
  return arrays.at(name);
}

Array speech() { return loadAudioArray(kModelFolder / "speech.wav").second; }

std::vector<std::string> modelNamesIn(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

double maxAbsDiff(const Array& a, const Array& b) {
  EXPECT_EQ(a.shape(), b.shape());
  if (a.shape() != b.shape()) return 1e9;
  return tensor::max(tensor::abs(tensor::astype(a, Dtype::Float32) - tensor::astype(b, Dtype::Float32))).item<float>();
}

std::vector<std::vector<int64_t>> traceOf(ParakeetModel& m, const Array& audio) {
  std::vector<std::vector<int64_t>> trace;
  m.tdtTraceEmitter = [&](const ParakeetModel::TDTTraceStep& s) {
    trace.push_back({s.time, s.newSymbols, s.token, s.decisionIndex, s.committedState ? 1 : 0});
  };
  m.generate(audio, std::nullopt);
  m.tdtTraceEmitter = nullptr;
  return trace;
}

// One converted folder for the whole suite: conversion is the slow part.
class Sonark2ModelTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    work_ = new TempFolder;
    cache_ = new HubCache{work_->path / "cache", {}};
    converted_ = new fs::path(resolveSonark2Checkpoint(kModelFolder / "release", *cache_));
  }
  static void TearDownTestSuite() {
    delete converted_;
    delete cache_;
    delete work_;
  }
  static TempFolder* work_;
  static HubCache* cache_;
  static fs::path* converted_;
};
TempFolder* Sonark2ModelTest::work_ = nullptr;
HubCache* Sonark2ModelTest::cache_ = nullptr;
fs::path* Sonark2ModelTest::converted_ = nullptr;

TEST_F(Sonark2ModelTest, ConvertedFolderRunsTheReferenceInFloat32) {
  auto m = ParakeetModel::fromDirectory(*converted_, Dtype::Float32);
  EXPECT_TRUE(m->usesSonark2Frontend);
  EXPECT_FALSE(m->usesReduxDecoding);
  EXPECT_EQ(m->variant, ParakeetVariant::tdt);
  std::map<std::string, Array> params;
  for (const auto& [name, array] : m->parameters()) params.insert_or_assign(name, array);
  EXPECT_EQ(params.at("encoder.layers.0.self_attn.linear_q.row_lo").dtype(), Dtype::Float16);  // kept, not cast
  EXPECT_EQ(params.at("encoder.layers.0.self_attn.linear_q.base_q").dtype(), Dtype::UInt32);
  EXPECT_EQ(params.at("encoder.layers.0.self_attn.linear_q.bias").dtype(), Dtype::Float32);
  EXPECT_EQ(params.count("encoder.layers.0.self_attn.linear_pos.bias"), 0u);

  const Array audio = speech();
  EXPECT_LT(maxAbsDiff(m->extractFeatures(audio), expectedArray("features")), 1e-4);
  auto [encoded, lengths] = m->encode(tensor::expand_dims(expectedArray("features"), 0));
  EXPECT_EQ(lengths.item<int32_t>(), expected().at("length").get<int>());
  EXPECT_LT(maxAbsDiff(tensor::squeeze(encoded, 0), expectedArray("encoded")), 5e-4);
  EXPECT_EQ(traceOf(*m, audio), expected().at("trace").get<std::vector<std::vector<int64_t>>>());
  EXPECT_EQ(m->generate(audio, std::nullopt).text, expected().at("text").get<std::string>());
}

TEST_F(Sonark2ModelTest, PackedTensorsMustKeepTheirTypes) {
  const auto weights = tensor::load_safetensors((*converted_ / "model.safetensors").string()).arrays;
  struct Case {
    std::string name;
    Dtype dtype;
    std::string text;
  };
  const Case cases[] = {
      {"encoder.layers.1.feed_forward2.linear1.base_q", Dtype::Float16, " must remain uint32"},
      {"encoder.layers.0.conv.pointwise_conv2.residual_q", Dtype::Int32, " must remain uint32"},
      {"encoder.layers.0.self_attn.linear_k.row_hi", Dtype::Float32, " must remain float16"},
      {"encoder.layers.1.self_attn.linear_pos.row_lo", Dtype::BFloat16, " must remain float16"},
  };
  for (const auto& c : cases) {
    TempFolder folder;
    fs::copy_file(*converted_ / "config.json", folder.path / "config.json");
    auto changed = weights;
    changed.insert_or_assign(c.name, tensor::astype(weights.at(c.name), c.dtype));
    tensor::save_safetensors((folder.path / "model.safetensors").string(), changed);
    EXPECT_EQ(testing::sonark2ErrorText([&] { ParakeetModel::fromDirectory(folder.path); },
                                        Sonark2Error::Kind::invalidPackedWeight),
              c.name + c.text);
  }
  // A converted configuration is checked again when it is loaded.
  TempFolder folder;
  auto config = nlohmann::json::parse(readFileText(*converted_ / "config.json"));
  config["sonark2_modules"].erase(3);
  std::ofstream(folder.path / "config.json") << config.dump();
  EXPECT_EQ(testing::sonark2ErrorText([&] { ParakeetModel::fromDirectory(folder.path); },
                                      Sonark2Error::Kind::invalidConfiguration),
            "sonark2_modules must cover every encoder projection exactly once with matching shapes");
}

std::vector<STTGeneration> drain(STTGenerationStream stream) {
  std::vector<STTGeneration> events;
  while (auto e = stream.next().get()) events.push_back(*e);
  return events;
}

TEST_F(Sonark2ModelTest, TheApplicationsLoadInBfloat16GivesTheReferenceText) {
  TempFolder cache;
  const HubCache hub{cache.path, {}};
  auto model = Sonark2Model::fromDirectory(kModelFolder / "release", Dtype::BFloat16, hub);
  ASSERT_TRUE(Sonark2Model::isBuilt());
  EXPECT_EQ(modelNamesIn(cache.path / "corvane" / "sonark2"), std::vector<std::string>{expected().at("sha256")});
  EXPECT_EQ(model->computeDType(), Dtype::BFloat16);
  EXPECT_EQ(model->config.modules.size(), 22u);
  EXPECT_EQ(model->config.languages, (std::vector<std::string>{"en", "de"}));
  std::vector<std::string> children;
  for (const auto& [name, array] : model->parameters()) children.push_back(name.substr(0, name.find('.')));
  EXPECT_EQ(std::set<std::string>(children.begin(), children.end()), std::set<std::string>{"backbone"});

  const Array audio = speech();
  const STTGenerateParameters defaults = Sonark2Model::defaultGenerationParameters();
  EXPECT_EQ(defaults, model->backbone->defaultGenerationParameters());
  EXPECT_EQ(defaults.chunkDuration, 1200.0f);
  const STTOutput out = model->generate(audio, defaults);
  EXPECT_EQ(out.text, expected().at("text").get<std::string>());
  EXPECT_EQ(out.language, std::optional<std::string>("en"));
  const Array features = model->backbone->extractFeatures(audio);
  EXPECT_EQ(features.dtype(), Dtype::BFloat16);
  const Array encoded = tensor::squeeze(model->backbone->encode(tensor::expand_dims(features, 0)).first, 0);
  const double scale = tensor::max(tensor::abs(expectedArray("encoded"))).item<float>();
  EXPECT_LT(maxAbsDiff(encoded, expectedArray("encoded")), 0.05 * scale);

  // A stream of one chunk ends with the one-shot result; through the shared interface too.
  const auto events = drain(model->generateStream(audio, defaults));
  ASSERT_FALSE(events.empty());
  ASSERT_NE(events.back().output(), nullptr);
  EXPECT_EQ(events.back().output()->text, out.text);
  EXPECT_EQ(events.back().output()->segments, out.segments);
  EXPECT_EQ(model->recogniser()->generate(audio, std::nullopt).text, out.text);

  model->setComputeDType(Dtype::Float32);
  EXPECT_EQ(model->backbone->computeDType, Dtype::Float32);
  EXPECT_EQ(model->computeDType(), Dtype::Float32);
}

TEST_F(Sonark2ModelTest, EmptyAudioNeverReachesTheBackbone) {
  TempFolder cache;
  auto model = Sonark2Model::fromDirectory(kModelFolder / "release", Dtype::Float32, HubCache{cache.path, {}});
  bool decoded = false;
  model->backbone->tdtTraceEmitter = [&](const ParakeetModel::TDTTraceStep&) { decoded = true; };
  auto parameters = Sonark2Model::defaultGenerationParameters();
  parameters.language = "de";
  EXPECT_EQ(model->generate(tensor::zeros({0}), parameters), STTOutput{});
  EXPECT_EQ(model->generate(tensor::zeros({0, 2}), parameters), STTOutput{});
  EXPECT_FALSE(decoded);
  auto stream = model->generateStream(tensor::zeros({0}), parameters);
  try {
    stream.next().get();
    ADD_FAILURE() << "the stream of empty audio ended without an error";
  } catch (const STTError& e) {
    EXPECT_EQ(e.kind(), STTError::Kind::invalidInput);
    EXPECT_EQ(std::string(e.what()), "Invalid input: Expected nonempty mono audio");
  }
}

TEST_F(Sonark2ModelTest, PathsRepositoriesAndTheRecogniserLoader) {
  TempFolder cache;
  const HubCache hub{cache.path, {}};
  // A path under the home folder written with a tilde.
  const std::string name = ".sonark2-test-" + kestro::Uuid::random().string();
  const fs::path home = fs::path(std::getenv("HOME")) / name;
  fs::copy(kModelFolder / "release", home);
  EXPECT_EQ(Sonark2Model::fromPretrained("~/" + name, Dtype::Float32, hub)->generate(speech(), std::nullopt).text,
            expected().at("text").get<std::string>());
  fs::remove_all(home);
  for (const std::string& text : std::vector<std::string>{"no-slash", "/no-namespace", "name/", ""}) {
    try {
      Sonark2Model::fromPretrained(text, Dtype::Float32, hub);
      ADD_FAILURE() << text;
    } catch (const STTModelError& e) {
      EXPECT_EQ(e.kind(), STTModelError::Kind::invalidRepositoryID) << text;
      EXPECT_EQ(e.payload(), std::optional<std::string>(text));
    }
  }
  // The recogniser loader's Sonark-2 row loads the folder for every one of its types.
  for (const char* type : {"sonark2", "sonark_2", "parakeet_tdt_five_value"}) {
    auto model = STT::loadModel((kModelFolder / "release").string(), std::string(type), std::nullopt, hub);
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(model->generate(speech(), std::nullopt).text, expected().at("text").get<std::string>()) << type;
  }
}

TEST_F(Sonark2ModelTest, RepositoriesDownloadWhatTheirMetadataNames) {
  const std::string archive = "sonark2-tiny.bps.tar.zst";
  struct Case {
    std::string label, metadataFolder;
    std::vector<std::string> files;
    std::string fetched, skipped;
  };
  const Case cases[] = {
      {"release", "release", {archive, "model.tessolv"}, archive, "model.tessolv"},
      {"container", "container", {"model.tessolv", "other.zst"}, "model.tessolv", "other.zst"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    kestro::testing::LoopbackServer server;
    testing::FakeHub fake(server);
    TempFolder cache;
    const HubCache hub{cache.path, {}, server.url()};
    fake.addFile("config.json", readFileText(kModelFolder / c.metadataFolder / "config.json"));
    for (const auto& file : c.files) {
      const fs::path source = fs::exists(kModelFolder / c.metadataFolder / file) ? kModelFolder / c.metadataFolder / file
                                                                            : kModelFolder / "container" / "model.tessolv";
      fake.addFile(file, readFileText(source));
    }
    fake.publish();
    auto model = Sonark2Model::fromPretrained("acme/voice", Dtype::Float32, hub);
    EXPECT_EQ(model->generate(speech(), std::nullopt).text, expected().at("text").get<std::string>());
    EXPECT_GE(fake.count("/resolve/" + testing::kCommit + "/" + c.fetched), 1);
    EXPECT_EQ(fake.count(c.skipped), 0);
  }
  // Metadata of no packed checkpoint downloads safetensors, which are then not a Sonark-2 model.
  kestro::testing::LoopbackServer server;
  testing::FakeHub fake(server);
  TempFolder cache;
  fake.addFile("config.json", R"({"model_type": "parakeet_tdt"})");
  fake.addFile("model.safetensors", readFileText(*converted_ / "model.safetensors"));
  fake.addFile(archive, "not fetched");
  fake.publish();
  EXPECT_ANY_THROW(Sonark2Model::fromPretrained("acme/voice", Dtype::Float32, HubCache{cache.path, {}, server.url()}));
  EXPECT_GE(fake.count("model.safetensors"), 1);
  EXPECT_EQ(fake.count(archive), 0);
}

}  // namespace
}  // namespace corvane
