#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "CorvaneCore/Configuration/Decoding.h"
#include "CorvaneCore/tests/FakeHubTestSupport.h"
#include "CorvaneTTS/Registry/TTS.h"
#include "CorvaneTTS/Registry/TTSModelError.h"
#include "CorvaneTTS/tests/FixtureSupport.h"
#include "CorvaneTTS/tests/LongCatTestSupport.h"
#include "Tensor/NN/Module.h"
#include "Tensor/NN/Quantized.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace corvane::testing;
using nlohmann::json;
using tensor::Array;

class LongCatLoading : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("longcat-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  /// A copy of a reference folder.
  fs::path copy(const std::string& name) {
    const fs::path dir = root_ / (name + std::to_string(copies_++));
    fs::copy(longCatReference() / name, dir, fs::copy_options::recursive);
    return dir;
  }
  static void writeTokenizer(const fs::path& file, int eosAt, int pieces) {
    json vocab = json::array();
    for (int i = 0; i < pieces; ++i) vocab.push_back({"p" + std::to_string(i), -1.0});
    vocab[0] = {"<pad>", 0.0};
    vocab[eosAt] = {"</s>", 0.0};
    std::ofstream(file) << json{{"version", "1.0"},
                                {"model", {{"type", "Unigram"}, {"unk_id", 0}, {"vocab", vocab}}}}
                               .dump();
  }

  fs::path root_;
  int copies_ = 0;
};

TEST_F(LongCatLoading, LaterWeightFileWinsAndLayersAreQuantizedWhereStored) {
  auto model = longCatModel("base");
  const auto second =
      tensor::load_safetensors(
          (longCatReference() / "base" / "model-00002-of-00002.safetensors").string())
          .arrays;
  EXPECT_EQ(tensor::testing::max_abs_diff(*model->transformer->projection->bias,
                                          second.at("transformer.proj_out.bias")),
            0.0);
  EXPECT_FALSE(model->training());
  auto quantized = longCatModel("quant");
  EXPECT_NE(dynamic_cast<tensor::nn::QuantizedLinear*>(
                quantized->transformer->blocks[0].ffn->ff.shared(0).get()),
            nullptr);
  EXPECT_EQ(dynamic_cast<tensor::nn::QuantizedLinear*>(
                quantized->transformer->blocks[0].selfAttention->value.get()),
            nullptr);
  auto perLayer = longCatModel("perlayer");
  auto* wide = dynamic_cast<tensor::nn::QuantizedLinear*>(
      perLayer->transformer->blocks[0].ffn->ff.shared(0).get());
  ASSERT_NE(wide, nullptr);
  EXPECT_EQ(wide->bits(), 8);
  EXPECT_EQ(dynamic_cast<tensor::nn::QuantizedLinear*>(
                perLayer->transformer->blocks[1].ffn->ff.shared(1).get()),
            nullptr);
}

TEST_F(LongCatLoading, TokenizerLocations) {
  // The subfolder's file wins over a top-level one without "</s>".
  EXPECT_NO_THROW(loadLongCat(longCatReference() / "subtokenizer"));

  kestro::testing::LoopbackServer server;
  FakeHub hub(server, "acme/umt5-tiny");
  hub.addFile("tokenizer.json", readFile(longCatReference() / "hub_tokenizer.json"));
  hub.publish();
  HubCache cache = longCatCache();
  cache.directory = root_ / "cache";
  cache.endpoint = server.url();
  auto model = longCatBlocking(
      LongCatModel::fromModelDirectory(longCatReference() / "hubtokenizer", cache, "main"));
  EXPECT_EQ(model->tokenizer->tokenID("<extra_id_0>"), 47);
  EXPECT_EQ(hub.count("tokenizer.json"), 1);

  // A textEncoderModel that is no identifier fails before any weight is read.
  const fs::path bad = copy("badhub");
  std::ofstream(bad / "model-00001-of-00002.safetensors") << "not safetensors";
  try {
    loadLongCat(bad);
    ADD_FAILURE() << "loaded";
  } catch (const TTSModelError& e) {
    EXPECT_EQ(e.kind(), TTSModelError::Kind::invalidRepositoryID);
    EXPECT_EQ(e.payload(), "not a repository");
  }
}

TEST_F(LongCatLoading, Refusals) {
  const std::string vocabulary = "LongCat requires a compatible UMT5 vocabulary with EOS token 1";
  using Kind = AudioGenerationError::Kind;
  const struct {
    const char* name;
    std::function<void(const fs::path&)> edit;
    Kind kind;
    std::string message;
  } cases[] = {
      {"eos at 2", [](const fs::path& d) { writeTokenizer(d / "tokenizer.json", 2, 10); },
       Kind::invalidInput, vocabulary},
      {"vocabulary one larger",
       [](const fs::path& d) { writeTokenizer(d / "tokenizer.json", 1, 301); }, Kind::invalidInput,
       vocabulary},
      {"no weights",
       [](const fs::path& d) {
         for (const auto& e : fs::directory_iterator(d))
           if (e.path().extension() == ".safetensors") fs::remove(e.path());
         std::ofstream(d / "weights.safetensors.txt") << "";
       },
       Kind::modelNotInitialized, "LongCat safetensors weights are missing"},
      {"inconsistent architecture",
       [](const fs::path& d) {
         json c = json::parse(std::ifstream(d / "config.json"));
         c["dit_heads"] = 3;
         std::ofstream(d / "config.json") << c.dump();
         fs::remove(d / "tokenizer.json");
       },
       Kind::invalidInput, "Unsupported or inconsistent LongCat architecture configuration"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = copy("base");
    c.edit(dir);
    EXPECT_EQ(longCatFailure([&] { loadLongCat(dir); }), std::make_pair(c.kind, c.message));
  }
  // A writable vocabulary of exactly the encoder's size passes the check.
  const fs::path exact = copy("base");
  writeTokenizer(exact / "tokenizer.json", 1, 300);
  EXPECT_NO_THROW(loadLongCat(exact));
}

TEST_F(LongCatLoading, WeightsThatDoNotMatchAreRefused) {
  // Quantized VAE layers stay unquantized, so their ".scales" are unused keys; the decoder's last
  // convolution has no bias.
  for (const std::string name : {"vaescales", "decbias"}) {
    SCOPED_TRACE(name);
    EXPECT_THROW(loadLongCat(longCatReference() / name), tensor::nn::UpdateError);
  }
  const fs::path dir = copy("base");
  json c = json::parse(std::ifstream(dir / "config.json"));
  c.erase("model_type");
  std::ofstream(dir / "config.json") << c.dump();
  // The second decoding as the base configuration needs the model type.
  EXPECT_THROW(loadLongCat(dir), DecodingError);
  EXPECT_THROW(longCatBlocking(LongCatModel::fromPretrained("no slash", longCatCache())),
               TTSModelError);
}

TEST_F(LongCatLoading, RegistryRowLoadsFromAFolderAndTheHub) {
  const fs::path folder = copy("base");
  const auto local = longCatBlocking(TTS::loadModel(
      std::string("longcat_audiodit"), ModelSource::localDirectory(folder, "", longCatCache()),
      nullptr, std::nullopt));
  ASSERT_NE(std::dynamic_pointer_cast<LongCatModel>(local), nullptr);
  EXPECT_EQ(local->sampleRate(), 24000);

  kestro::testing::LoopbackServer server;
  FakeHub hub(server, "acme/longcat");
  for (const auto& e : fs::directory_iterator(folder))
    hub.addFile(e.path().filename().string(), readFile(e.path()));
  hub.publish();
  HubCache cache = longCatCache();
  cache.directory = root_ / "cache";
  cache.endpoint = server.url();
  const auto remote = longCatBlocking(TTS::loadModel(std::string("audiodit"),
                                                     ModelSource::repository("acme/longcat", cache),
                                                     nullptr, std::nullopt));
  auto model = std::dynamic_pointer_cast<LongCatModel>(remote);
  ASSERT_NE(model, nullptr);
  EXPECT_EQ(model->config.ditDim, 64);
  EXPECT_EQ(model->tokenizer->tokenID("</s>"), 1);
}

}  // namespace
}  // namespace corvane
