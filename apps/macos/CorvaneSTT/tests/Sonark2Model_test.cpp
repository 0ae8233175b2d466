// The generated Sonark-2 release of data/make_sonark2_model.py converted and run against the
// torch reference on the dense weights its codes stand for.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "CorvaneCore/Audio/AudioUtils.h"
#include "CorvaneSTT/NemoUtilities.h"
#include "CorvaneSTT/ParakeetModel.h"
#include "CorvaneSTT/Sonark2Checkpoint.h"
#include "CorvaneSTT/Sonark2Config.h"
#include "CorvaneSTT/tests/Sonark2Fixtures.h"
#include "Tensor/Safetensors.h"
#include "Tensor/Tensor.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using tensor::Array;
using tensor::Dtype;
using testing::TempFolder;

const fs::path kModel = fs::path(KESTRO_TEST_DATA_DIR) / "sonark2" / "model";

const nlohmann::json& expected() {
  static const nlohmann::json json = nlohmann::json::parse(readFileBytes(kModel / "expected.json"));
  return json;
}

const Array& expectedArray(const std::string& name) {
  static const auto arrays = tensor::load_safetensors((kModel / "expected.safetensors").string()).arrays;
  return arrays.at(name);
}

Array speech() { return loadAudioArray(kModel / "speech.wav").second; }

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
    cache_ = new HubCache{work_->path / "cache"};
    converted_ = new fs::path(resolveSonark2Checkpoint(kModel / "release", *cache_));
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
  auto config = nlohmann::json::parse(readFileBytes(*converted_ / "config.json"));
  config["sonark2_modules"].erase(3);
  std::ofstream(folder.path / "config.json") << config.dump();
  EXPECT_EQ(testing::sonark2ErrorText([&] { ParakeetModel::fromDirectory(folder.path); },
                                      Sonark2Error::Kind::invalidConfiguration),
            "sonark2_modules must cover every encoder projection exactly once with matching shapes");
}

}  // namespace
}  // namespace corvane
