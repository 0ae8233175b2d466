#include "CorvaneCodecs/Vocos/Vocos.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "CorvaneCodecs/Common/CodecFolder.h"
#include "CorvaneCodecs/tests/CodecReferenceSupport.h"
#include "CorvaneCore/Configuration/ModelUtils.h"
#include "CorvaneCore/tests/FakeHubTestSupport.h"
#include "Platform/Testing/LoopbackServer.h"

namespace corvane::vocos {
namespace {

namespace fs = std::filesystem;
using tensor::Array;
using testing::at;
using testing::maxDiff;

fs::path vocosReference() {
  static const fs::path dir = testing::codecReference("vocos_reference.py", "backbone_adaptive_expected.safetensors");
  return dir;
}


std::shared_ptr<Vocos> referenceVocos() {
  auto vocos = std::make_shared<Vocos>(
      std::make_shared<VocosBackbone>(6, 8, 12, 2, std::nullopt, std::nullopt, true, 7, 5),
      std::make_shared<ISTFTHead>(8, 16, 4));
  loadVerifiedWeights(*vocos, vocosReference() / "vocos.safetensors");
  return vocos;
}

TEST(VocosHead, MatchesTheTorchInverseSTFT) {
  auto vocos = referenceVocos();
  const auto want = testing::loadArrays(vocosReference() / "backbone_plain_expected.safetensors");
  EXPECT_LT(maxDiff(vocos->decode(at(want, "x")), at(want, "waveform")), 1e-4);
  EXPECT_LT(maxDiff(vocos->decodeAudio(at(want, "x")), at(want, "waveform")), 1e-4);
  EXPECT_FALSE(vocos->codecSampleRate());
  // One frame comes back whole and untrimmed, as a one-dimensional signal.
  const Array hidden = tensor::slice(at(want, "y"), {0, 0, 0}, {1, 1, 8});
  EXPECT_LT(maxDiff((*vocos->head)(hidden), at(want, "single")), 1e-4);
}

TEST(VocosHead, LengthsWindowAndRefusals) {
  ISTFTHead head(4, 1024, 256);
  EXPECT_EQ(head(tensor::zeros({1, 100, 4})).shape(), (tensor::Shape{25344}));
  EXPECT_EQ(head(tensor::zeros({2, 100, 4})).shape(), (tensor::Shape{2, 25344}));
  const std::vector<float> w = ISTFTHead(4, 8, 2).window();
  EXPECT_EQ(w[0], 0.0f);
  for (int i = 0; i < 8; ++i) EXPECT_NEAR(w[i], 0.5 - 0.5 * std::cos(2 * M_PI * i / 7), 1e-6) << i;
  // Log-magnitudes above ln 100 are clipped to it.
  ISTFTHead small(1, 4, 2);
  small.out->weight = tensor::zeros({6, 1});
  small.out->bias = Array({5.0f, 5.0f, 5.0f, 0.1f, 0.2f, 0.3f});
  const Array high = small(tensor::zeros({1, 3, 1}));
  small.out->bias = Array({std::log(100.0f), std::log(100.0f), std::log(100.0f), 0.1f, 0.2f, 0.3f});
  EXPECT_LT(maxDiff(high, small(tensor::zeros({1, 3, 1}))), 1e-3);
  EXPECT_THROW(ISTFTHead(4, 15, 4), std::invalid_argument);
  EXPECT_THROW(head.istft(tensor::zeros({0, 513, 3}), tensor::zeros({0, 513, 3})), std::invalid_argument);
  EXPECT_THROW(head.istft(tensor::zeros({513, 3}), tensor::zeros({513, 3})), std::invalid_argument);

  auto conditioned = std::make_shared<Vocos>(
      std::make_shared<VocosBackbone>(4, 8, 8, 1, std::nullopt, 2, true, 3, 3), std::make_shared<ISTFTHead>(8, 8, 2));
  try {
    conditioned->decodeAudio(tensor::zeros({1, 5, 4}));
    ADD_FAILURE() << "decoded";
  } catch (const VocosBackboneError& e) {
    EXPECT_STREQ(e.what(), "AdaLayerNorm requires bandwidthId");
  }
}

TEST(VocosEncodecFeatures, SumsTheCodebooksOfTheServedCodec) {
  const fs::path encodec = testing::codecReference("encodec_reference.py", "groupnorm_expected.safetensors") / "small";
  const fs::path root = testing::scratchFolder("vocos_features");
  kestro::testing::LoopbackServer server;
  HubCache cache;
  cache.directory = root / "hub";
  cache.endpoint = server.url();
  for (const std::string name : {"encodec_96khz", "Encodec_24khz"}) {
    try {
      EncodecFeatures::create(name, {0.5f}, false, cache);
      ADD_FAILURE() << name;
    } catch (const EncodecFeaturesError& e) {
      EXPECT_EQ(e.kind(), EncodecFeaturesError::Kind::unsupportedModel);
      EXPECT_EQ(e.model, name);
    }
  }
  EXPECT_TRUE(server.requests().empty());
  testing::FakeHub hub(server, "mlx-community/encodec-24khz-float32");
  hub.addFile("config.json", testing::readBytes(encodec / "config.json"));
  hub.addFile("model.safetensors", testing::readBytes(encodec / "model.safetensors"));
  hub.publish();
  auto features = EncodecFeatures::create("encodec_24khz", {0.5f, 1.0f, 2.0f}, false, cache);
  EXPECT_EQ(features->numQ, 4);
  EXPECT_EQ(features->codebookWeights.shape(), (tensor::Shape{128, 16}));

  const Array audio = tensor::random::normal({45}, tensor::Dtype::Float32, 0.0f, 0.3f, tensor::random::key(5));
  const Array codes = features->getEncodecCodes(audio, 1);
  EXPECT_EQ(codes.shape(), (tensor::Shape{2, 1, 6}));
  const Array f = features->getFeaturesFromCodes(codes);
  EXPECT_EQ(f.shape(), (tensor::Shape{1, 6, 16}));
  // The summed rows are the latent the Encodec decoder receives.
  EXPECT_LT(maxDiff(f, features->encodec->quantizer->decode(tensor::swapaxes(codes, 0, 1))), 1e-6);
  EXPECT_LT(maxDiff((*features)(tensor::reshape(audio, {1, 45}), 1), f), 1e-6);

  EXPECT_THROW(features->getEncodecCodes(audio, 3), EncodecError);
  EXPECT_THROW(features->getEncodecCodes(audio, -1), EncodecError);
  // A code of the codebook size would read the next level's rows.
  try {
    features->getFeaturesFromCodes(Array({0, 1, 2, 3, 4, 5, 0, 32, 0, 0, 0, 0}, {2, 1, 6}));
    ADD_FAILURE() << "accepted";
  } catch (const EncodecError& e) {
    EXPECT_STREQ(e.what(), "Code 32 at level 1, position 1 is outside the codebook of 32 entries");
  }
  EXPECT_THROW(features->getFeaturesFromCodes(tensor::zeros({5, 1, 6}, tensor::Dtype::Int32)), EncodecError);
  EXPECT_THROW(EncodecFeatures(features->encodec.shared(), {4.0f}), EncodecError);
  // No bandwidths keep the levels of 12.0 kbps, which this small codec lacks.
  EXPECT_THROW(EncodecFeatures(features->encodec.shared(), {}), EncodecError);
  fs::remove_all(root);
}

}  // namespace
}  // namespace corvane::vocos
