// Canary's checkpoint key rewriting, its quantization filter and its loading refusals.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "CorvaneSTT/Canary/CanaryModel.h"
#include "CorvaneSTT/tests/Canary/CanaryFixtures.h"
#include "Tensor/NN/Quantized.h"
#include "Tensor/Safetensors.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using tensor::Array;
using Weights = std::map<std::string, Array>;

Array zerosOf(tensor::Shape shape) {
  return tensor::zeros(shape);
}

struct Rewrite {
  const char* from;
  tensor::Shape shape;
  std::optional<std::string> to;  // none: dropped
  tensor::Shape outShape;
};

void expectRewrites(const Weights& extra, const std::vector<Rewrite>& rows) {
  Weights in = extra;
  for (const auto& r : rows) in.insert_or_assign(r.from, zerosOf(r.shape));
  const Weights out = CanaryModel::sanitize(in);
  size_t kept = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.from);
    if (!r.to) continue;
    ++kept;
    ASSERT_TRUE(out.count(*r.to)) << *r.to;
    EXPECT_EQ(out.at(*r.to).shape(), r.outShape);
  }
  // Nothing else comes out: the dropped rows are gone.
  EXPECT_EQ(out.size(), kept + extra.size());
}

TEST(CanarySanitize, TheNemoLayout) {
  const std::vector<Rewrite> rows = {
      {"encoder.pre_encode.conv.0.weight",
       {256, 1, 3, 3},
       "encoder.conformer.pre_encode.conv0.weight",
       {256, 3, 3, 1}},
      {"encoder.pre_encode.conv.2.bias",
       {256},
       "encoder.conformer.pre_encode.depthwise_layers.0.bias",
       {256}},
      // Depthwise and pointwise stages turn channels-last like the first convolution.
      {"encoder.pre_encode.conv.2.weight",
       {256, 1, 3, 3},
       "encoder.conformer.pre_encode.depthwise_layers.0.weight",
       {256, 3, 3, 1}},
      {"encoder.pre_encode.conv.6.weight",
       {256, 256, 1, 1},
       "encoder.conformer.pre_encode.pointwise_layers.1.weight",
       {256, 1, 1, 256}},
      {"encoder.pre_encode.conv.4.weight", {2}, std::nullopt, {}},
      {"encoder.pre_encode.out.weight", {8, 4}, "encoder.conformer.pre_encode.out.weight", {8, 4}},
      {"encoder.layers.0.self_attn.pos_bias_u",
       {8, 128},
       "encoder.conformer.layers.0.self_attn.posBiasU",
       {8, 128}},
      {"encoder.layers.0.self_attn.pos_bias_v",
       {8, 128},
       "encoder.conformer.layers.0.self_attn.posBiasV",
       {8, 128}},
      {"encoder.layers.0.conv.depthwise_conv.weight",
       {1024, 1, 9},
       "encoder.conformer.layers.0.conv.depthwise_conv.weight",
       {1024, 9, 1}},
      {"encoder.layers.0.conv.batch_norm.num_batches_tracked", {}, std::nullopt, {}},
      {"encoder.layers.0.attn_dropout.p", {}, std::nullopt, {}},
      {"transf_decoder._decoder.layers.3.first_sub_layer.query_net.weight",
       {4, 4},
       "decoder.blocks.3.self_attn.q_proj.weight",
       {4, 4}},
      {"transf_decoder._decoder.layers.3.second_sub_layer.out_projection.bias",
       {4},
       "decoder.blocks.3.cross_attn.out_proj.bias",
       {4}},
      {"transf_decoder._decoder.layers.3.third_sub_layer.dense_out.weight",
       {4, 8},
       "decoder.blocks.3.ff2.weight",
       {4, 8}},
      {"transf_decoder._decoder.layers.3.third_sub_layer.dense_in.weight",
       {8, 4},
       "decoder.blocks.3.ff1.weight",
       {8, 4}},
      {"transf_decoder._decoder.layers.3.layer_norm_2.weight",
       {4},
       "decoder.blocks.3.cross_attn_norm.weight",
       {4}},
      {"transf_decoder._decoder.layers.3.layer_norm_1.bias",
       {4},
       "decoder.blocks.3.self_attn_norm.bias",
       {4}},
      {"transf_decoder._decoder.layers.3.layer_norm_3.bias",
       {4},
       "decoder.blocks.3.ff_norm.bias",
       {4}},
      {"transf_decoder._decoder.layers.7", {4}, std::nullopt, {}},
      {"transf_decoder._embedding.token_embedding.weight",
       {10, 4},
       "decoder.embedding.weight",
       {10, 4}},
      {"transf_decoder._embedding.position_embedding.pos_enc", {1024, 4}, std::nullopt, {}},
      {"transf_decoder._embedding.layer_norm.weight",
       {4},
       "decoder.embedding_layer_norm.weight",
       {4}},
      {"transf_decoder._decoder.final_layer_norm.bias", {4}, "decoder.final_norm.bias", {4}},
      {"log_softmax.mlp.layer0.bias", {10}, "decoder.output_proj.bias", {10}},
      {"log_softmax.mlp.log_softmax", {1}, std::nullopt, {}},
      {"encoder_decoder_proj.weight", {4, 2}, std::nullopt, {}},
      {"extra.scale", {3}, "extra.scale", {3}},
  };
  expectRewrites({}, rows);
}

TEST(CanarySanitize, TheProjectionLoadsOnlyIntoAModelWithOneOfItsShape) {
  const Weights in = {{"encoder_decoder_proj.weight", zerosOf({64, 48})},
                      {"encoder_decoder_proj.bias", zerosOf({64})},
                      {"log_softmax.mlp.layer0.bias", zerosOf({10})}};
  const Weights fits = CanaryModel::sanitize(in, std::make_pair(64, 48));
  EXPECT_EQ(fits.at("encoder.projection.weight").shape(), (tensor::Shape{64, 48}));
  EXPECT_EQ(fits.at("encoder.projection.bias").shape(), (tensor::Shape{64}));
  EXPECT_EQ(CanaryModel::sanitize(in, std::make_pair(64, 32)).count("encoder.projection.weight"),
            0u);
  EXPECT_EQ(CanaryModel::sanitize(in).size(), 1u);
}

TEST(CanarySanitize, TheFlattenedLayout) {
  const std::vector<Rewrite> rows = {
      {"head.classifier.weight", {10, 4}, "decoder.output_proj.weight", {10, 4}},
      {"transf_decoder.layers.0.first_sub_layer.linear_out.weight",
       {4, 4},
       "decoder.blocks.0.self_attn.out_proj.weight",
       {4, 4}},
      {"transf_decoder.layers.0.second_sub_layer.linear_k.bias",
       {4},
       "decoder.blocks.0.cross_attn.k_proj.bias",
       {4}},
      {"transf_decoder.layers.0.third_sub_layer.linear1.bias",
       {8},
       "decoder.blocks.0.ff1.bias",
       {8}},
      {"transf_decoder.layers.0.third_sub_layer.linear2.weight",
       {4, 8},
       "decoder.blocks.0.ff2.weight",
       {4, 8}},
      {"transf_decoder.layers.0.layer_norm_3.weight", {4}, "decoder.blocks.0.ff_norm.weight", {4}},
      {"transf_decoder.token_embedding.weight", {10, 4}, "decoder.embedding.weight", {10, 4}},
      {"transf_decoder.embedding_layer_norm.bias", {4}, "decoder.embedding_layer_norm.bias", {4}},
      {"transf_decoder.final_layer_norm.weight", {4}, "decoder.final_norm.weight", {4}},
      // Convolutions keep their (MLX) shapes; statistics stay.
      {"encoder.pre_encode.conv.0.weight",
       {16, 3, 3, 1},
       "encoder.conformer.pre_encode.conv0.weight",
       {16, 3, 3, 1}},
      {"encoder.pre_encode.conv.3.weight",
       {16, 1, 1, 16},
       "encoder.conformer.pre_encode.pointwise_layers.0.weight",
       {16, 1, 1, 16}},
      {"encoder.pre_encode.conv.7.weight", {1}, std::nullopt, {}},
      {"encoder.layers.1.conv.depthwise_conv.weight",
       {64, 5, 1},
       "encoder.conformer.layers.1.conv.depthwise_conv.weight",
       {64, 5, 1}},
      {"encoder.layers.1.self_attn.pos_bias_u",
       {2, 32},
       "encoder.conformer.layers.1.self_attn.posBiasU",
       {2, 32}},
      {"encoder.layers.1.conv.batch_norm.num_batches_tracked",
       {},
       "encoder.conformer.layers.1.conv.batch_norm.num_batches_tracked",
       {}},
      {"extra.scale", {3}, std::nullopt, {}},
      {"transf_decoder.layers.7", {4}, std::nullopt, {}},
  };
  expectRewrites({}, rows);
  // Chosen by a decoder layer key alone, too.
  const Weights out =
      CanaryModel::sanitize({{"transf_decoder.layers.1.layer_norm_1.weight", zerosOf({4})},
                             {"extra.scale", zerosOf({3})}});
  EXPECT_EQ(out.size(), 1u);
  EXPECT_TRUE(out.count("decoder.blocks.1.self_attn_norm.weight"));
}

TEST(CanarySanitize, PreEncodeIndicesAndTheOwnLayout) {
  const std::vector<Rewrite> rows = {
      {"encoder.pre_encode.conv.1.weight", {2}, "encoder.conformer.pre_encode.conv.1.weight", {2}},
      {"encoder.pre_encode.conv.+5.bias",
       {2},
       "encoder.conformer.pre_encode.depthwise_layers.1.bias",
       {2}},
      {"encoder.pre_encode.conv.-2.bias", {2}, "encoder.conformer.pre_encode.conv.-2.bias", {2}},
      {"encoder.pre_encode.conv.10.bias", {2}, std::nullopt, {}},
      {"encoder.pre_encode.conv.x.bias", {2}, "encoder.conformer.pre_encode.conv.x.bias", {2}},
      {"encoder.pre_encode.conv.8.weight.extra",
       {2},
       "encoder.conformer.pre_encode.depthwise_layers.2.weight.extra",
       {2}},
  };
  expectRewrites({}, rows);
  // Any key under "decoder.blocks." marks the model's own layout, returned untouched.
  const Weights own = {{"decoder.blocks.0.ff1.weight", zerosOf({8, 4})},
                       {"encoder.layers.0.x", zerosOf({1})}};
  const Weights same = CanaryModel::sanitize(own);
  ASSERT_EQ(same.size(), own.size());
  for (const auto& [key, value] : own) {
    ASSERT_TRUE(same.count(key)) << key;
    EXPECT_EQ(same.at(key).shape(), value.shape());
  }
}

TEST(CanaryQuantizationFilter, QuantizesLayersWithScalesUnderTheSettingThatApplies) {
  CanaryConfig config = CanaryConfig::decode(nlohmann::json::parse(
      R"({"model_type": "canary", "quantization": {"group_size": 32, "bits": 4,
                                 "decoder.blocks.0.ff2": {"group_size": 64, "bits": 8}}})"));
  const Weights weights = {{"decoder.blocks.0.ff1.scales", zerosOf({1})},
                           {"decoder.blocks.0.ff2.scales", zerosOf({1})}};
  const auto filter = canaryQuantizationFilter(weights, config);
  const tensor::nn::Linear layer(4, 4);
  const auto ff1 = filter("decoder.blocks.0.ff1", layer);
  ASSERT_TRUE(ff1);
  EXPECT_EQ(ff1->group_size, 32);
  EXPECT_EQ(ff1->bits, 4);
  EXPECT_EQ(ff1->mode, "affine");
  const auto ff2 = filter("decoder.blocks.0.ff2", layer);
  ASSERT_TRUE(ff2);
  EXPECT_EQ(ff2->group_size, 64);
  EXPECT_EQ(ff2->bits, 8);
  EXPECT_FALSE(filter("decoder.blocks.1.ff1", layer));
  config.quantization.reset();
  config.perLayerQuantization.reset();
  EXPECT_FALSE(canaryQuantizationFilter(weights, config)("decoder.blocks.0.ff1", layer));
}

class CanaryLoadingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("canary-load-" +
            std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    fs::copy_file(testing::kCanaryData / "own" / "config.json", dir_ / "config.json");
    weights_ =
        tensor::load_safetensors((testing::kCanaryData / "own" / "model.safetensors").string())
            .arrays;
  }
  void TearDown() override { fs::remove_all(dir_); }
  void save(const std::string& name, const Weights& w) {
    tensor::save_safetensors((dir_ / name).string(), w);
  }
  std::string loadError() {
    try {
      CanaryModel::fromDirectory(dir_);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }
  fs::path dir_;
  Weights weights_;
};

TEST_F(CanaryLoadingTest, RefusalsOfTheLoader) {
  HubCache cache;
  cache.directory = dir_ / "cache";
  for (const char* text : {"noslash-missing", "/lead-only", "trail-only/"}) {
    try {
      CanaryModel::fromPretrained(text, cache);
      ADD_FAILURE() << text;
    } catch (const STTError& e) {
      EXPECT_EQ(e.kind(), STTError::Kind::invalidInput);
      EXPECT_EQ(e.payload(), std::string("Invalid Canary repository ID: ") + text);
    }
  }
  save("model.SAFETENSORS", weights_);
  EXPECT_EQ(loadError(), "Model not initialized: No safetensors files found in " + dir_.string());

  Weights extra = weights_;
  extra.insert_or_assign("decoder.blocks.0.ff1.running_mean", zerosOf({4}));
  save("model.safetensors", extra);
  EXPECT_NE(loadError().find("decoder.blocks.0.ff1.running_mean"), std::string::npos);

  Weights missing = weights_;
  missing.erase("decoder.blocks.1.ff2.bias");
  save("model.safetensors", missing);
  EXPECT_NE(loadError().find("decoder.blocks.1.ff2.bias"), std::string::npos);

  Weights misshapen = weights_;
  misshapen.insert_or_assign("decoder.final_norm.weight", zerosOf({63}));
  save("model.safetensors", misshapen);
  EXPECT_NE(loadError().find("decoder.final_norm.weight"), std::string::npos);
}

TEST_F(CanaryLoadingTest, ALaterFileWinsAndATildePathLoadsFromDisk) {
  Weights a = weights_;
  a.insert_or_assign("decoder.final_norm.bias", tensor::full({64}, Array(5.0f)));
  save("a.safetensors", a);
  save("b.safetensors", {{"decoder.final_norm.bias", tensor::full({64}, Array(2.0f))}});
  auto m = CanaryModel::fromDirectory(dir_);
  EXPECT_EQ(tensor::max(m->decoder->finalNorm->bias.value()).item<float>(), 2.0f);

  // "~" is the home folder: a folder there loads without the Hub.
  const char* saved = std::getenv("HOME");
  const std::string home = saved ? saved : "";
  ::setenv("HOME", dir_.parent_path().c_str(), 1);
  HubCache cache;
  cache.directory = dir_ / "no-cache";
  std::shared_ptr<CanaryModel> fromHome;
  EXPECT_NO_THROW(fromHome = CanaryModel::fromPretrained("~/" + dir_.filename().string(), cache));
  if (saved)
    ::setenv("HOME", home.c_str(), 1);
  else
    ::unsetenv("HOME");
  EXPECT_TRUE(fromHome);
  EXPECT_FALSE(fs::exists(cache.directory));
}

TEST_F(CanaryLoadingTest, AMissingProjectionFailsTheLoad) {
  // An encoder narrower than the decoder has a projection, which the checkpoint must provide.
  auto json = nlohmann::json::parse(std::ifstream(dir_ / "config.json"));
  json["encoder"]["d_model"] = 48;
  std::ofstream(dir_ / "config.json") << json.dump();
  Weights nemoProj =
      tensor::load_safetensors((testing::kCanaryData / "nemo_proj" / "model.safetensors").string())
          .arrays;
  nemoProj.erase("encoder_decoder_proj.weight");
  nemoProj.erase("encoder_decoder_proj.bias");
  save("model.safetensors", nemoProj);
  const std::string error = loadError();
  EXPECT_NE(error.find("encoder.projection.weight"), std::string::npos) << error;
}

TEST_F(CanaryLoadingTest, PromptIdsOutsideTheVocabularyFailTheLoad) {
  std::ofstream(dir_ / "tokens.txt") << "<|de|> 96\n";
  save("model.safetensors", weights_);
  EXPECT_EQ(
      loadError(),
      "Invalid input: Token <|de|> of tokens.txt has id 96, outside the vocabulary of 96 entries");
  std::ofstream(dir_ / "tokens.txt") << "<|nodiarize|> -1\n";
  EXPECT_NE(loadError().find("<|nodiarize|> of tokens.txt has id -1"), std::string::npos);
}

TEST(CanaryGeneration, EdgeInputsAndParameters) {
  auto m = CanaryModel::fromDirectory(testing::kCanaryData / "own");
  auto p = m->defaultGenerationParameters();
  const STTGenerateParameters expectedDefaults = [] {
    STTGenerateParameters d;
    d.maxTokens = 200;
    d.topP = 1.0f;
    d.language = "en";
    d.chunkDuration = 30.0f;
    d.minChunkDuration = 1.0f;
    d.repetitionPenalty = 1.0f;
    d.repetitionContextSize = 32;
    d.kvGroupSize = 64;
    d.task = "transcribe";
    return d;
  }();
  EXPECT_EQ(p, expectedDefaults);
  EXPECT_EQ(m->sampleRate(), 16000);
  p.maxTokens = 3;
  const Array audio = testing::canaryRecording("short");
  const STTOutput base = m->generate(audio, p);
  ASSERT_FALSE(base.text.empty());

  // Nothing to hear: one empty segment, no network run.
  for (const Array& empty : {tensor::zeros({0}), Array(0.5f), tensor::zeros({0, 80})}) {
    const STTOutput out = m->generate(empty, p);
    EXPECT_EQ(out.text, "");
    ASSERT_TRUE(out.segments);
    EXPECT_EQ(*out.segments,
              (std::vector<STTSegment>{{{"text", std::string()}, {"start", 0.0}, {"end", 0.0}}}));
    EXPECT_EQ(out.promptTokens, 0);
  }
  // No decoding step, but the prompt counts; a negative budget counts as none.
  for (int64_t budget : {0, -5}) {
    auto q = p;
    q.maxTokens = budget;
    const STTOutput out = m->generate(audio, q);
    EXPECT_EQ(out.text, "");
    EXPECT_EQ(out.promptTokens, 9);
    EXPECT_EQ(out.generationTokens, 0);
  }
  // Features [T, F] and stereo are never split and give one chunk.
  const Array features = tensor::squeeze(m->preprocessAudio(audio), 0);
  EXPECT_EQ(m->generate(features, p).text, base.text);
  EXPECT_EQ(m->generate(tensor::stack({audio, audio}, 1), p).text, base.text);
  // Settings Canary does not read change nothing; a language name maps to its code.
  auto other = p;
  other.topP = 0.3f;
  other.topK = 5;
  other.task = "translate";
  other.repetitionPenalty = 2.0f;
  other.language = std::nullopt;
  EXPECT_EQ(m->generate(audio, other).text, base.text);
  other.language = "English";
  EXPECT_EQ(m->generate(audio, other).language, std::optional<std::string>("en"));
  // A refused chunking gives the empty output, and the stream ends with the refusal.
  const Array longAudio = tensor::zeros({16000 * 3});
  auto bad = p;
  bad.chunkDuration = 1.0f;
  bad.minChunkDuration = 1e9f;
  EXPECT_EQ(m->generate(longAudio, bad), STTOutput{});
  auto stream = m->generateStream(longAudio, bad);
  EXPECT_THROW(stream.next().get(), STTError);
  // A positive temperature samples within the same budget.
  auto sampled = p;
  sampled.temperature = 0.7f;
  const STTOutput drawn = m->generate(audio, sampled);
  EXPECT_LE(drawn.generationTokens, 3);
  EXPECT_EQ(drawn.promptTokens, 9);
}

TEST(CanaryGeneration, WithoutATokenizerIdsAreShownInBrackets) {
  auto m = CanaryModel::fromDirectory(testing::kCanaryData / "own");
  m->tokenizer.reset();
  EXPECT_EQ(m->decode({5, 17}), "<5><17>");
  EXPECT_EQ(m->promptAndEnd("en"), (std::pair<std::vector<int64_t>, int64_t>{{3, 4, 5}, 6}));
  auto p = m->defaultGenerationParameters();
  p.maxTokens = 2;
  const STTOutput out = m->generate(testing::canaryRecording("short"), p);
  EXPECT_EQ(out.promptTokens, 3);
  EXPECT_EQ(out.text.front(), '<');
}

}  // namespace
}  // namespace corvane
