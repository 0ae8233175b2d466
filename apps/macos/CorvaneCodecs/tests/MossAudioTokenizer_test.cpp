#include "CorvaneCodecs/MossAudioTokenizer.h"

#include <gtest/gtest.h>

#include <set>

#include "CorvaneCodecs/tests/MossNemotronTestSupport.h"

namespace corvane {
namespace {

using namespace corvane::testing;
using tensor::Array;
using tensor::Dtype;
using nlohmann::json;

MossKwargs kwargs(const json& object) {
  MossKwargs out;
  for (const auto& [k, v] : object.items()) out.emplace(k, SendableValue(v));
  return out;
}

Array mossExpected(const std::string& key) {
  static const auto arrays = tensor::load_safetensors((mossNemotronFixtures() / "moss_expected.safetensors").string()).arrays;
  return arrays.at(key);
}

const json kQuantizer = {{"input_dim", 32}, {"rvq_dim", 16}, {"output_dim", 32},
                         {"num_quantizers", 4}, {"codebook_size", 16}, {"codebook_dim", 4}};

std::unique_ptr<MossResidualLFQ> referenceQuantizer() {
  auto q = std::make_unique<MossResidualLFQ>(kwargs(kQuantizer));
  std::map<std::string, Array> weights;
  for (const auto& [k, v] : tensor::load_safetensors((mossNemotronFixtures() / "moss_quantizer.safetensors").string()).arrays) {
    weights.emplace(k.substr(std::string("quantizer.").size()), v);
  }
  q->update(weights, tensor::nn::Verify::Strict);
  q->train(false);
  return q;
}

TEST(MossKwargs, ReaderRules) {
  const MossKwargs k = kwargs({{"int", 7}, {"real", 1920.9}, {"negreal", -2.7}, {"digits", "1920"}, {"signed", "+12"},
                               {"halfdigits", "1920.5"}, {"blank", " 2.5"}, {"text", "2.5"}, {"yes", "Yes"},
                               {"one", "1"}, {"no", "no"}, {"flag", false}, {"name", "rope"}, {"null", nullptr},
                               {"list", json::array()}});
  EXPECT_EQ(kwargInt("int", 0, k), 7);
  EXPECT_EQ(kwargInt("real", 0, k), 1920);
  EXPECT_EQ(kwargInt("negreal", 0, k), -2);
  EXPECT_EQ(kwargInt("digits", 0, k), 1920);
  EXPECT_EQ(kwargInt("signed", 0, k), 12);
  EXPECT_EQ(kwargInt("halfdigits", 3840, k), 3840);
  EXPECT_EQ(kwargInt("list", 5, k), 5);
  EXPECT_EQ(kwargInt("absent", 5, k), 5);
  EXPECT_FLOAT_EQ(kwargFloat("text", 10.0f, k), 2.5f);
  EXPECT_FLOAT_EQ(kwargFloat("blank", 10.0f, k), 10.0f);
  EXPECT_FLOAT_EQ(kwargFloat("int", 0.0f, k), 7.0f);
  EXPECT_FALSE(kwargOptionalFloat("name", k));
  EXPECT_FALSE(kwargOptionalFloat("absent", k));
  EXPECT_TRUE(kwargBool("yes", false, k));
  EXPECT_TRUE(kwargBool("one", false, k));
  EXPECT_FALSE(kwargBool("no", true, k));
  EXPECT_FALSE(kwargBool("name", true, k));
  EXPECT_FALSE(kwargBool("flag", true, k));
  EXPECT_TRUE(kwargBool("null", true, k));
  EXPECT_EQ(kwargString("name", "x", k), "rope");
  EXPECT_EQ(kwargString("int", "x", k), "x");
  // Integers beyond 64 bits are refused, naming the key, rather than wrapped or clamped.
  for (const json& big : {json(1e30), json("99999999999999999999"), json(18446744073709551615ull)}) {
    EXPECT_EQ(messageOf([&] { kwargInt("d_model", 0, kwargs({{"d_model", big}})); }),
              "Invalid MOSS audio tokenizer config: d_model is beyond 64 bits")
        << big.dump();
  }
}

TEST(MossConfig, FromDictionaryAndFile) {
  auto c = MossAudioTokenizerConfig::fromDictionary({{"sampling_rate", 24000}, {"enable_channel_interleave", "no"},
                                                     {"downsample_rate", "1920"}, {"causal_transformer_context_duration", "2.5"},
                                                     {"encoder_kwargs", {{{"module_type", "PatchedPretransform"}}, "x"}},
                                                     {"decoder_kwargs", {{{"module_type", "Transformer"}}}},
                                                     {"quantizer_kwargs", {{"num_quantizers", 4}}}});
  EXPECT_EQ(c.sampleRate, 24000);
  EXPECT_EQ(c.samplingRate, 24000);
  EXPECT_FALSE(c.enableChannelInterleave);
  EXPECT_EQ(c.downsampleRate, 1920);
  EXPECT_FLOAT_EQ(c.causalTransformerContextDuration, 2.5f);
  EXPECT_TRUE(c.encoderKwargs.empty());
  ASSERT_EQ(c.decoderKwargs.size(), 1u);
  EXPECT_EQ(kwargString("module_type", "", c.decoderKwargs[0]), "Transformer");
  EXPECT_EQ(kwargInt("num_quantizers", 0, c.quantizerKwargs), 4);
  const auto d = MossAudioTokenizerConfig::fromDictionary(json::object());
  EXPECT_EQ(d.sampleRate, 48000);
  EXPECT_EQ(d.downsampleRate, 3840);
  EXPECT_TRUE(d.enableChannelInterleave);
  EXPECT_EQ(d.quantizerType, "rlfq");
  EXPECT_EQ(std::string(mossDefaultAudioTokenizerRepo), "mlx-community/MOSS-Audio-Tokenizer-Nano");

  ScratchFolder dir;
  writeBytes(dir.path / "list.json", "[1]");
  EXPECT_EQ(messageOf([&] { MossAudioTokenizerConfig::fromFile(dir.path / "list.json"); }), "Invalid MOSS audio tokenizer config.");
  writeBytes(dir.path / "broken.json", "{");
  EXPECT_THROW(MossAudioTokenizerConfig::fromFile(dir.path / "broken.json"), json::parse_error);
  writeBytes(dir.path / "config.json", R"({"sample_rate": 16000, "number_channels": 2})");
  EXPECT_EQ(MossAudioTokenizerConfig::fromFile(dir.path / "config.json").numberChannels, 2);
  EXPECT_EQ(MossAudioTokenizerConfig::fromFile(dir.path / "config.json").samplingRate, 16000);
}

TEST(MossQuantizer, CodesAndDecodingMatchTheReference) {
  auto q = referenceQuantizer();
  const auto [codes, lengths] = q->encode(mossExpected("latent"), mossExpected("lengths"));
  EXPECT_EQ(codes.dtype(), Dtype::Int32);
  EXPECT_EQ(codes.to_vector<int32_t>(), mossExpected("codes").to_vector<int32_t>());
  EXPECT_EQ(lengths.to_vector<int32_t>(), mossExpected("lengths").to_vector<int32_t>());
  EXPECT_LT(maxDifference(q->decodeCodes(codes), mossExpected("decoded")), 1e-4);
}

TEST(MossQuantizer, CountsAndRows) {
  auto q = referenceQuantizer();
  const Array latent = mossExpected("latent"), lengths = mossExpected("lengths");
  const Array all = q->encode(latent, lengths).first;
  EXPECT_EQ(q->encode(latent, lengths, 9).first.to_vector<int32_t>(), all.to_vector<int32_t>());
  EXPECT_EQ(q->encode(latent, lengths, 2).first.shape(), (tensor::Shape{2, 2, 6}));
  const Array none = q->encode(latent, lengths, 0).first;
  EXPECT_EQ(none.shape(), (tensor::Shape{0, 2, 6}));
  // No rows decode to the output projection's bias at every step.
  const Array bias = tensor::broadcast_to(tensor::reshape(q->output_proj->bias, {1, 32, 1}), {2, 32, 6});
  EXPECT_LT(maxDifference(q->decodeCodes(none), bias), 1e-5);
  // Rows past the quantizers are ignored.
  const Array extra = tensor::concatenate({all, tensor::slice(all, {0, 0, 0}, {1, 2, 6})}, 0);
  EXPECT_LT(maxDifference(q->decodeCodes(extra), q->decodeCodes(all)), 1e-6);
  // A stage's choice depends on the direction of its projection only.
  const Array z = (*q->quantizers[0].in_proj)((*q->input_proj)(latent));
  EXPECT_EQ(q->quantizers[0].quantize(z * 3.0f).second.to_vector<uint32_t>(),
            q->quantizers[0].quantize(z).second.to_vector<uint32_t>());
}

TEST(MossQuantizer, OptionDefaultsAndRefusals) {
  const MossResidualLFQ defaults(kwargs({{"input_dim", 12}, {"num_quantizers", 1}, {"codebook_size", 4}}));
  EXPECT_EQ(defaults.rvqDim, 12);
  EXPECT_EQ(defaults.outputDim, 12);
  const MossResidualLFQ narrow(kwargs({{"input_dim", 12}, {"rvq_dim", 6}, {"num_quantizers", 1}, {"codebook_size", 4}}));
  EXPECT_EQ(narrow.outputDim, 12);
  struct Row {
    json options;
    const char* needle;
  };
  const std::vector<Row> rows{{{{"num_quantizers", -1}}, "num_quantizers -1"},
                              {{{"input_dim", 0}}, "input_dim 0"},
                              {{{"rvq_dim", -8}}, "rvq_dim -8"},
                              {{{"codebook_size", 0}}, "codebook_size 0"},
                              {{{"codebook_dim", 1 << 20}}, "codebook_dim"},
                              {{{"output_dim", 1LL << 40}}, "output_dim"}};
  for (const auto& row : rows) {
    const std::string message = messageOf([&] { MossResidualLFQ q(kwargs(row.options)); });
    EXPECT_NE(message.find(row.needle), std::string::npos) << row.options.dump() << ": " << message;
  }
  auto q = referenceQuantizer();
  const Array latent = mossExpected("latent"), lengths = mossExpected("lengths");
  EXPECT_NE(messageOf([&] { q->encode(latent, lengths, -1); }).find("must not be negative"), std::string::npos);
  auto codes = q->encode(latent, lengths).first;
  for (int bad : {-1, 16}) {
    Array broken = codes;
    broken.set({1, 1, 3}, Array(bad));
    EXPECT_EQ(messageOf([&] { q->decodeCodes(broken); }),
              "code " + std::to_string(bad) + " of quantizer 1 at item 1, step 3 is outside [0, 16)");
  }
  EXPECT_NE(messageOf([&] { q->decodeCodes(tensor::zeros({4, 2, 6})); }).find("[nq, batch, time]"), std::string::npos);
}

// ---- transformer stage

json stageOptions(const std::string& positional, bool causal) {
  return {{"module_type", "Transformer"}, {"input_dimension", 6}, {"output_dimension", 10}, {"d_model", 8},
          {"num_heads", 2}, {"num_layers", "2"}, {"dim_feedforward", 16}, {"layer_scale", 0.1},
          {"positional_embedding", positional}, {"causal", causal}};
}

std::map<std::string, Array> stageWeights() {
  const auto published = tensor::load_safetensors((mossNemotronFixtures() / "moss_stage.safetensors").string()).arrays;
  std::map<std::string, Array> weights;
  for (const auto& [k, v] : MLXMossAudioTokenizer::sanitizeWeightKeys(published)) {
    weights.emplace(k.substr(std::string("encoder.1.").size()), v);
  }
  return weights;
}

TEST(MossStage, MatchesTheReferenceForEachPositionScheme) {
  const auto expected = tensor::load_safetensors((mossNemotronFixtures() / "moss_stage_expected.safetensors").string()).arrays;
  struct Row {
    const char* name;
    const char* positional;
    bool causal;
  };
  for (const Row& row : {Row{"causal_sin_rope", "sin_rope", true}, Row{"bidirectional_rope", "rope", false},
                         Row{"causal_sin", "sin", true}}) {
    MossProjectedTransformer stage(kwargs(stageOptions(row.positional, row.causal)), 3);
    stage.update(stageWeights(), tensor::nn::Verify::Strict);
    stage.train(false);
    const auto [y, lengths] = stage.forward(expected.at("x"), expected.at("lengths"));
    EXPECT_LT(maxDifference(y, expected.at(row.name)), 1e-4) << row.name;
    EXPECT_EQ(lengths.to_vector<int32_t>(), (std::vector<int32_t>{7, 5}));
  }
}

TEST(MossStage, ParametersFollowTheOptions) {
  json equal = stageOptions("rope", true);
  equal["input_dimension"] = 8;
  equal["output_dimension"] = 8;
  equal.erase("layer_scale");
  MossProjectedTransformer stage(kwargs(equal), 4);
  std::set<std::string> keys;
  for (const auto& [k, v] : stage.parameters()) keys.insert(k);
  EXPECT_FALSE(keys.count("input_proj.weight"));
  EXPECT_FALSE(keys.count("output_proj.weight"));
  EXPECT_FALSE(keys.count("transformer.layers.0.layer_scale_1.scale"));
  EXPECT_TRUE(keys.count("transformer.layers.1.ffn.2.weight"));
  EXPECT_EQ(keys.size(), 2u * 8u);
  // A checkpoint that still carries a projection for equal widths fails the strict check.
  auto weights = stageWeights();
  EXPECT_THROW(stage.update(weights, tensor::nn::Verify::Strict), tensor::nn::UpdateError);
}

TEST(MossStage, ContextOneSeesOnlyItselfAndEmptyItemsGiveZeros) {
  json options = stageOptions("none", true);
  MossProjectedTransformer stage(kwargs(options), 1);
  stage.update(stageWeights(), tensor::nn::Verify::Strict);
  auto& attention = *stage.transformer->layers[0].self_attn;
  const Array x = tensor::testing::test_array({1, 5, 8}, 3);
  // With a one-step window each step's output is its own value row projected: no mixing.
  const Array full = attention(x, Array(std::vector<int32_t>{5}));
  for (int t = 0; t < 5; ++t) {
    const Array alone = attention(tensor::slice(x, {0, t, 0}, {1, t + 1, 8}), Array(std::vector<int32_t>{1}));
    EXPECT_LT(maxDifference(tensor::slice(full, {0, t, 0}, {1, t + 1, 8}), alone), 1e-5) << t;
  }
  const Array none = attention(x, Array(std::vector<int32_t>{0}));
  EXPECT_EQ(tensor::max(tensor::abs(none)).item<float>(), 0.0f);
}

TEST(MossStage, RefusedOptions) {
  struct Row {
    std::function<void(json&)> change;
    int64_t context;
    std::string message;
  };
  const std::string bad = "Invalid MOSS audio tokenizer config: transformer ";
  const std::vector<Row> rows{
      {[](json& o) { o["gating"] = "glu"; }, 3, "Unsupported MOSS audio tokenizer gating: glu"},
      {[](json& o) { o["norm"] = "rms_norm"; }, 3, "Unsupported MOSS audio tokenizer norm: rms_norm"},
      {[](json& o) { o.erase("d_model"); }, 3, bad + "d_model 0 is outside [1, 65536]"},
      {[](json& o) { o.erase("input_dimension"); }, 3, bad + "input_dimension 0 is outside [1, 65536]"},
      {[](json& o) { o["num_heads"] = 0; }, 3, bad + "num_heads 0 is outside [1, 8]"},
      {[](json& o) { o["num_heads"] = 3; }, 3, bad + "num_heads 3 does not divide d_model 8"},
      {[](json& o) { o["num_layers"] = -1; }, 3, bad + "num_layers -1 is outside [0, 256]"},
      {[](json& o) { o["d_model"] = 6; o["num_heads"] = 1; o["positional_embedding"] = "sin"; o["d_model"] = 7; }, 3,
       bad + "d_model 7 is odd for positional_embedding sin"},
      {[](json&) {}, int64_t{1} << 33, "Invalid MOSS audio tokenizer config: context_duration gives a context of 8589934592 steps"},
      {[](json&) {}, 0, "Invalid MOSS audio tokenizer config: context_duration gives a context of 0 steps"},
  };
  for (const auto& row : rows) {
    json options = stageOptions("sin_rope", true);
    row.change(options);
    EXPECT_EQ(messageOf([&] { MossProjectedTransformer stage(kwargs(options), row.context); }), row.message) << options.dump();
  }
  // Without layers any norm passes.
  json empty = stageOptions("rope", true);
  empty["num_layers"] = 0;
  empty["norm"] = "rms_norm";
  EXPECT_EQ(messageOf([&] { MossProjectedTransformer stage(kwargs(empty), 3); }), "none");
}

TEST(MossWeights, KeyRemapAndLaterFilesWin) {
  const Array a = tensor::zeros({1}), b = tensor::ones({1});
  const std::vector<std::pair<std::string, std::string>> rows{
      {"encoder.1.transformer.layers.0.self_attn.in_projs.0.weight", "encoder.1.transformer.layers.0.self_attn.in_proj.weight"},
      {"encoder.1.transformer.layers.0.self_attn.out_projs.0.weight", "encoder.1.transformer.layers.0.self_attn.out_proj.weight"},
      {"decoder.0.transformer.layers.3.linear2.weight", "decoder.0.transformer.layers.3.ffn.2.weight"},
      {"decoder.0.transformer.layers.3.linear1.weight", "decoder.0.transformer.layers.3.ffn.0.weight"},
      {"quantizer.quantizers.0.in_proj.bias", "quantizer.quantizers.0.in_proj.bias"},
      {"encoder.0.linear1.weight", "encoder.0.linear1.weight"},
  };
  std::map<std::string, Array> in;
  for (const auto& [from, to] : rows) in.emplace(from, a);
  const auto out = MLXMossAudioTokenizer::sanitizeWeightKeys(in);
  EXPECT_EQ(out.size(), rows.size());
  for (const auto& [from, to] : rows) EXPECT_TRUE(out.count(to)) << from;

  ScratchFolder dir;
  tensor::save_safetensors((dir.path / "b.safetensors").string(), {{"x", b}, {"only_b", b}});
  tensor::save_safetensors((dir.path / "a.safetensors").string(), {{"x", a}});
  writeBytes(dir.path / "c.txt", "not weights");
  const auto merged = MLXMossAudioTokenizer::loadWeights(dir.path);
  EXPECT_EQ(merged.size(), 2u);
  EXPECT_EQ(merged.at("x").item<float>(), 1.0f);
}

}  // namespace
}  // namespace corvane
