#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "CorvaneCodecs/SpeakerEncoders/EcapaTdnn.h"
#include "CorvaneCodecs/tests/S3GenTestSupport.h"
#include "CorvaneCore/Configuration/Decoding.h"

namespace corvane {
namespace {

using tensor::Array;
using testing::relativeError;
namespace nn = tensor::nn;

std::filesystem::path ecapaFolder() { return testing::referenceFolder("ecapa_reference.py", "tiny"); }

TEST(EcapaTdnn, EmbeddingsMatchTheReferenceFromJSONConfigurations) {
  const auto e = testing::loadFile(ecapaFolder() / "expected.safetensors");
  for (const std::string name : {"context_reflect", "plain"}) {
    SCOPED_TRACE(name);
    std::ifstream in(ecapaFolder() / (name + ".json"));
    const auto config = EcapaTdnnConfig::fromJSON(nlohmann::json::parse(in));
    EcapaTdnnBackbone net(config);
    net.update(testing::loadFile(ecapaFolder() / (name + ".safetensors")), nn::Verify::All);
    net.eval();
    const Array emb = net(e.at("feats"));
    EXPECT_EQ(emb.shape(), (tensor::Shape{2, 6}));
    EXPECT_LT(relativeError(emb, e.at(name)), 1e-4);
    EXPECT_EQ(net(tensor::slice(e.at("feats"), {0, 0, 0}, {1, 20, 8})).shape(), (tensor::Shape{1, 6}));
  }
}

TEST(EcapaTdnn, ConfigurationListsMergeWithTheDefaults) {
  struct Case {
    const char* json;
    std::vector<int> kernels, dilations;
    bool context, reflect;
  };
  const std::vector<Case> cases = {
      {"{}", {5, 3, 3, 3, 1}, {1, 2, 3, 4, 1}, false, false},
      {R"({"kernelSizes": [7]})", {7, 3, 3, 3, 1}, {1, 2, 3, 4, 1}, false, false},
      {R"({"dilations": [1, 1]})", {5, 3, 3, 3, 1}, {1, 1, 3, 4, 1}, false, false},
      {R"({"kernelSizes": [1, 2, 3, 4, 5, 6, 7], "globalContext": true, "reflectPadding": true})",
       {1, 2, 3, 4, 5}, {1, 2, 3, 4, 1}, true, true},
  };
  for (const auto& c : cases) {
    const auto cfg = EcapaTdnnConfig::fromJSON(nlohmann::json::parse(c.json));
    EXPECT_EQ(cfg.kernelSizes, c.kernels) << c.json;
    EXPECT_EQ(cfg.dilations, c.dilations) << c.json;
    EXPECT_EQ(cfg.globalContext, c.context) << c.json;
    EXPECT_EQ(cfg.reflectPadding, c.reflect) << c.json;
    EXPECT_EQ(EcapaTdnnConfig::fromJSON(cfg.toJSON()).kernelSizes, cfg.kernelSizes);
  }
  const auto defaults = EcapaTdnnConfig::fromJSON(nlohmann::json::object());
  EXPECT_EQ(defaults.toJSON().dump(),
            R"({"attentionChannels":128,"channels":1024,"dilations":[1,2,3,4,1],"embedDim":256,"globalContext":false,)"
            R"("inputSize":60,"kernelSizes":[5,3,3,3,1],"reflectPadding":false,"res2netScale":8,"seChannels":128})");
  // Values that do not fit their field are refused naming the key, never converted.
  struct Refusal {
    const char* json;
    const char* path;
  };
  for (const Refusal r : {Refusal{R"({"channels": 1e20})", "channels"}, Refusal{R"({"embedDim": 2.5})", "embedDim"},
                          Refusal{R"({"kernelSizes": [3, 4294967299]})", "kernelSizes.1"},
                          Refusal{R"({"globalContext": 1})", "globalContext"}, Refusal{R"({"seChannels": "8"})", "seChannels"}}) {
    try {
      EcapaTdnnConfig::fromJSON(nlohmann::json::parse(r.json));
      ADD_FAILURE() << r.json;
    } catch (const DecodingError& e) {
      EXPECT_EQ(e.codingPath(), r.path) << r.json;
    }
  }
  EXPECT_THROW(EcapaTdnnConfig::fromJSON(nlohmann::json::array()), DecodingError);
}

TEST(EcapaTdnn, BlocksKeepFramesAndRefuseUnsplittableWidths) {
  tensor::random::seed(4);
  struct Case {
    int frames, kernel, dilation;
    bool reflect;
    int out;
  };
  // Zero padding keeps the frame count; a reflection is cut to frames - 1 per side.
  for (const Case c : {Case{10, 3, 2, false, 10}, Case{3, 5, 2, false, 3}, Case{10, 5, 1, true, 10},
                       Case{3, 3, 2, true, 3}, Case{4, 3, 4, true, 2}}) {
    TDNNBlock block(4, 4, c.kernel, c.dilation, c.reflect);
    block.eval();
    EXPECT_EQ(block(tensor::random::normal({1, c.frames, 4})).shape(1), c.out) << c.frames << " " << c.kernel;
  }
  Res2NetBlock identity(8, 1, 3, 1, false);
  EXPECT_TRUE(identity.parameters().empty());
  const Array x = tensor::random::normal({1, 5, 8});
  EXPECT_TRUE(tensor::array_equal(identity(x), x));
  EcapaTdnnConfig bad;
  bad.channels = 12;
  bad.res2netScale = 8;
  EXPECT_EQ(testing::failureOf([&] { EcapaTdnnBackbone net(bad); }),
            "[EcapaTdnn] channels (12) must be divisible by res2netScale (8).");
  bad.res2netScale = 0;
  EXPECT_NE(testing::failureOf([&] { EcapaTdnnBackbone net(bad); }), "no error");
  EcapaTdnnConfig small(8, 16, 6, {}, {}, 4, 4, 4, false, false);
  EcapaTdnnBackbone net(small);
  EXPECT_EQ(testing::failureOf([&] { net(tensor::zeros({1, 5, 9})); }),
            "[EcapaTdnn] Features must be [B, T, 8] with at least one frame.");
}

}  // namespace
}  // namespace corvane
