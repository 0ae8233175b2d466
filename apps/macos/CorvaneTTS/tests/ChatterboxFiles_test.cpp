#include <gtest/gtest.h>

#include "CorvaneCore/tests/FakeHubTestSupport.h"
#include "CorvaneTTS/Chatterbox/ChatterboxModel.h"
#include "CorvaneTTS/tests/ChatterboxTestSupport.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Testing/LoopbackServer.h"
#include "Platform/Testing/ScopedEnvironment.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using tensor::Array;
using tensor::Dtype;

class ChatterboxFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::path(KESTRO_TEST_BINARY_DIR) /
            ("chatterbox_files_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::permissions(root_, fs::perms::owner_all, ec);
    fs::remove_all(root_);
  }
  void write(const std::string& name, const std::string& text) { kestro::writeFileAtomically(root_ / name, text); }
  fs::path root_;
};

fs::path chatterboxTokenizerData(const std::string& name) {
  return fs::path(KESTRO_TEST_DATA_DIR) / "chatterbox_tokenizer" / name;
}

using ChatterboxTokenizerFiles = ChatterboxFolderTest;

TEST_F(ChatterboxTokenizerFiles, WritesTheDocumentByteForByte) {
  for (const char* f : {"vocab.json", "merges.txt", "tokenizer_config.json"})
    fs::copy_file(chatterboxTokenizerData(f), root_ / f);
  ChatterboxModel::prepareTokenizerFiles(root_);
  EXPECT_EQ(testing::readFile(root_ / "tokenizer.json"), testing::readFile(chatterboxTokenizerData("expected_tokenizer.json")));
  // The existing configuration is left alone; a second preparation writes nothing.
  EXPECT_EQ(testing::readFile(root_ / "tokenizer_config.json"), testing::readFile(chatterboxTokenizerData("tokenizer_config.json")));
  const auto written = fs::last_write_time(root_ / "tokenizer.json");
  ChatterboxModel::prepareTokenizerFiles(root_);
  EXPECT_EQ(fs::last_write_time(root_ / "tokenizer.json"), written);
}

TEST_F(ChatterboxTokenizerFiles, EdgeCases) {
  // Only one of the two older files: no tokenizer.json, still the minimal configuration.
  write("vocab.json", R"({"a": 0})");
  ChatterboxModel::prepareTokenizerFiles(root_);
  EXPECT_FALSE(fs::exists(root_ / "tokenizer.json"));
  EXPECT_EQ(testing::readFile(root_ / "tokenizer_config.json"), R"({"tokenizer_class":"GPT2Tokenizer"})");
  // An existing tokenizer.json is never touched, whatever the other files say.
  fs::remove(root_ / "tokenizer_config.json");
  write("tokenizer.json", "kept");
  write("merges.txt", "a b\n");
  ChatterboxModel::prepareTokenizerFiles(root_);
  EXPECT_EQ(testing::readFile(root_ / "tokenizer.json"), "kept");
  // A directory of that name counts as present.
  fs::remove(root_ / "tokenizer.json");
  fs::create_directory(root_ / "tokenizer.json");
  ChatterboxModel::prepareTokenizerFiles(root_);
  EXPECT_TRUE(fs::is_directory(root_ / "tokenizer.json"));
  fs::remove(root_ / "tokenizer.json");

  // A vocabulary that is not an object of integers is empty; a broken configuration only
  // empties the added tokens.
  write("vocab.json", R"({"a": "x"})");
  write("tokenizer_config.json", "{not json");
  ChatterboxModel::synthesizeTokenizerJSON(root_ / "vocab.json", root_ / "merges.txt", root_ / "tokenizer_config.json",
                                           root_ / "out.json");
  const std::string out = testing::readFile(root_ / "out.json");
  EXPECT_NE(out.find(R"("added_tokens":[])"), std::string::npos);
  EXPECT_NE(out.find(R"("vocab":{})"), std::string::npos);
  EXPECT_NE(out.find(R"("merges":["a b"])"), std::string::npos);
  // Unreadable inputs end the synthesis with nothing written.
  write("merges.txt", std::string("a \xff b\n"));
  EXPECT_ANY_THROW(ChatterboxModel::synthesizeTokenizerJSON(root_ / "vocab.json", root_ / "merges.txt",
                                                            root_ / "none.json", root_ / "bad.json"));
  write("vocab.json", "{");
  EXPECT_ANY_THROW(ChatterboxModel::synthesizeTokenizerJSON(root_ / "vocab.json", root_ / "merges.txt",
                                                            root_ / "none.json", root_ / "bad.json"));
  EXPECT_FALSE(fs::exists(root_ / "bad.json"));
  // A read-only folder without a configuration fails the preparation.
  fs::remove(root_ / "tokenizer_config.json");
  fs::permissions(root_, fs::perms::owner_read | fs::perms::owner_exec);
  if (::geteuid() != 0) {
    EXPECT_ANY_THROW(ChatterboxModel::prepareTokenizerFiles(root_));
  }
}

using ChatterboxWeightFiles = ChatterboxFolderTest;

TEST_F(ChatterboxWeightFiles, ShardOrderAndNames) {
  auto save = [&](const std::string& name, std::map<std::string, Array> arrays) {
    tensor::save_safetensors((root_ / name).string(), arrays);
  };
  save("conds.safetensors", {{"t3.speaker_emb", Array(1.0f)}});
  try {
    ChatterboxModel::loadWeights(root_);
    ADD_FAILURE();
  } catch (const AudioGenerationError& e) {
    EXPECT_EQ(e.message(), "No .safetensors files found in " + root_.string());
  }
  save("upper.SAFETENSORS", {{"u", Array(1.0f)}});
  EXPECT_THROW(ChatterboxModel::loadWeights(root_), AudioGenerationError);
  save("b.safetensors", {{"k", Array(2.0f)}, {"b", Array(2.0f)}});
  save(".a.safetensors", {{"k", Array(1.0f)}, {"a", Array(1.0f)}});
  auto merged = ChatterboxModel::loadWeights(root_);
  EXPECT_EQ(merged.size(), 3u);  // a hidden shard counts, conds and capitals do not
  EXPECT_EQ(merged.at("k").item<float>(), 2.0f);  // the later name wins
  save("model.safetensors", {{"m", Array(3.0f)}});
  merged = ChatterboxModel::loadWeights(root_);
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_EQ(merged.count("m"), 1u);
}

TEST(ChatterboxLoaderInputs, RepositoryIdentifiersAndToken) {
  kestro::testing::LoopbackServer server;
  HubCache cache{fs::temp_directory_path() / ("chatterbox-ids-" + std::to_string(::getpid())), {}, server.url()};
  for (const std::string id : {"noslash", "trailing/", "/leading", ""}) {
    try {
      ChatterboxModel::loadFromPretrained(id, testing::chatterboxTinySizes(), cache);
      ADD_FAILURE() << id;
    } catch (const AudioGenerationError& e) {
      EXPECT_EQ(e.message(), "Invalid repository ID: " + id);
    }
  }
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(RepoID::parse("a/b/c"));
  {
    kestro::testing::ScopedEnvironment env;
    env.set("HF_TOKEN", "");
    EXPECT_EQ(ChatterboxModel::hubToken(), std::optional<std::string>(""));
  }
  fs::remove_all(cache.directory);
}

std::map<std::string, std::string> chatterboxSanitized(const ChatterboxModel& m, const std::vector<std::string>& keys) {
  std::map<std::string, Array> in;
  for (size_t i = 0; i < keys.size(); ++i) in.emplace(keys[i], Array(static_cast<float>(i)));
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : m.sanitize(in)) out.emplace(k, keys[static_cast<size_t>(v.item<float>())]);
  return out;
}

TEST(ChatterboxConversion, KeyRulesOnTheRealNames) {
  const auto sizes = testing::chatterboxTinySizes();
  const ChatterboxModel llama(ChatterboxConfiguration::defaultConfiguration(), sizes);
  auto turboConfig = ChatterboxConfiguration::turbo();
  turboConfig.gpt2Config = testing::chatterboxTinyGPT2();
  const ChatterboxModel turbo(turboConfig, sizes);
  struct Case {
    std::string in, chatterbox, turbo;
  };
  const std::vector<Case> cases = {
      {"s3gen.tokenizer.x", "", ""},
      {"other.x", "", ""},
      {"s3gen.flow.decoder.x", "s3gen.decoder.x", "s3gen.decoder.x"},
      {"s3gen.mel2wav.conv_pre.weight", "s3gen.mel2wav.conv_pre.conv.weight", "s3gen.mel2wav.conv_pre.weight"},
      {"s3gen.flow.decoder.estimator.down_blocks_0.transformer_1.attn.query_proj.weight",
       "s3gen.decoder.estimator.down_blocks.0.transformer_blocks.1.attn1.to_q.weight",
       "s3gen.decoder.estimator.down_blocks_0.transformer_1.attn.query_proj.weight"},
      {"s3gen.flow.decoder.estimator.mid_blocks_3.transformer_0.ff.net.0.proj.weight",
       "s3gen.decoder.estimator.mid_blocks.3.transformer_blocks.0.ff.gelu_gate.proj.weight",
       "s3gen.decoder.estimator.mid_blocks_3.transformer_0.ff.gelu_gate.proj.weight"},
      {"s3gen.a.ff.net.2.weight", "s3gen.a.ff.net.2.weight", "s3gen.a.ff.net.2.weight"},
      {"s3gen.x.ff.net.1.weight", "s3gen.x.ff.out_proj.weight", "s3gen.x.ff.out_proj.weight"},
      {"s3gen.flow.decoder.estimator.up_blocks_0.resnet.block1.norm.weight",
       "s3gen.decoder.estimator.up_blocks.0.resnet.block1.block.1.weight",
       "s3gen.decoder.estimator.up_blocks_0.resnet.block1.norm.weight"},
      {"s3gen.d.res_conv.bias", "s3gen.d.res_conv.conv.bias", "s3gen.d.res_conv.bias"},
      {"s3gen.d.mlp_linear.weight", "s3gen.d.mlp.0.weight", "s3gen.d.mlp_linear.weight"},
      {"s3gen.mel2wav.ups.2.bias", "s3gen.mel2wav.ups.2.conv.bias", "s3gen.mel2wav.ups.2.bias"},
      {"s3gen.mel2wav.source_resblocks.1.convs2.0.weight", "s3gen.mel2wav.source_resblocks.1.convs2.0.conv.weight",
       "s3gen.mel2wav.source_resblocks.1.convs2.0.weight"},
      {"s3gen.mel2wav.resblocks.4.activations1.0.alpha", "s3gen.mel2wav.resblocks.4.activations1.0.alpha",
       "s3gen.mel2wav.resblocks.4.activations1.0.alpha"},
      {"s3gen.mel2wav.f0_predictor.condnet.0.weight", "s3gen.mel2wav.f0_predictor.condnet.0.conv.weight",
       "s3gen.mel2wav.f0_predictor.condnet.0.weight"},
      {"t3.tfmr.model.layers.0.self_attn.q_proj.weight", "t3.tfmr.layers.0.self_attn.q_proj.weight",
       "t3.tfmr.model.layers.0.self_attn.q_proj.weight"},
      {"t3.tfmr.lm_head.weight", "", "t3.tfmr.lm_head.weight"},
      {"t3.tfmr.h.0.attn.c_attn.weight", "t3.tfmr.h.0.attn.c_attn.weight", "t3.tfmr.h.0.attn.c_attn.weight"},
      {"ve.lstm.weight_ih_l0", "ve.lstm1.Wx", "ve.lstm1.Wx"},
      {"ve.similarity_weight", "ve.similarity_weight", "ve.similarity_weight"},
  };
  for (const auto* model : {&llama, &turbo}) {
    const bool isTurbo = model == &turbo;
    for (const auto& c : cases) {
      const auto out = chatterboxSanitized(*model, {c.in});
      const std::string& expected = isTurbo ? c.turbo : c.chatterbox;
      if (expected.empty()) {
        EXPECT_TRUE(out.empty()) << c.in;
      } else {
        ASSERT_EQ(out.size(), 1u) << c.in;
        EXPECT_EQ(out.begin()->first, expected) << c.in << (isTurbo ? " (turbo)" : "");
      }
    }
  }
  // The remaps leave converted keys alone.
  for (const auto& c : cases)
    if (!c.chatterbox.empty() && c.chatterbox.rfind("s3gen.", 0) == 0) {
      const std::string k = c.chatterbox.substr(6);
      EXPECT_EQ(ChatterboxModel::remapS3GenDecoderKey(k), k);
    }
  EXPECT_EQ(ChatterboxModel::remapS3GenDecoderKey("transformer_0.norm1.weight"), "transformer_blocks.0.norm1.weight");
  EXPECT_EQ(ChatterboxModel::remapS3GenDecoderKey("final_proj.weight"), "final_proj.conv.weight");
  EXPECT_EQ(ChatterboxModel::remapHiFTKey("conv_pre.weight"), "conv_pre.weight");
  // Speaker-encoder keys go to CAM++'s converter, which drops the batch counters.
  EXPECT_TRUE(chatterboxSanitized(llama, {"s3gen.speaker_encoder.head.bn1.num_batches_tracked"}).empty());
  // Colliding keys resolve the same way every time: the one that sorts last wins.
  const auto collided = chatterboxSanitized(llama, {"s3gen.a", "s3gen.flow.a"});
  ASSERT_EQ(collided.size(), 1u);
  EXPECT_EQ(collided.at("s3gen.a"), "s3gen.flow.a");
}

}  // namespace
}  // namespace corvane
