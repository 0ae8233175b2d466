#include "CorvaneCodecs/MossAudioTokenizer/MossAudioTokenizer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

#include "CorvaneCodecs/tests/MossNemotronTestSupport.h"
#include "CorvaneCore/Configuration/ModelUtils.h"
#include "CorvaneCore/tests/FakeHubTestSupport.h"
#include "Platform/Testing/LoopbackServer.h"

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
      {"decoder.2.transformer.layers.0.self_attn.in_projs.0.linear1.w", "decoder.2.transformer.layers.0.self_attn.in_proj.linear1.w"},
      {"decoder.2.transformer.layers.0.self_attn.in_proj.linear1.w", "decoder.2.transformer.layers.0.self_attn.in_proj.ffn.0.w"},
      {"encoder.0.linear1.weight", "encoder.0.linear1.weight"},
  };
  std::map<std::string, Array> in;
  for (const auto& [from, to] : rows) in.emplace(from, a);
  const auto out = MLXMossAudioTokenizer::sanitizeWeightKeys(in);
  EXPECT_EQ(out.size(), rows.size());
  for (const auto& [from, to] : rows) EXPECT_TRUE(out.count(to)) << from;
  // A renamed array replaces one already stored under its new key, in either sort order.
  const auto clash = MLXMossAudioTokenizer::sanitizeWeightKeys(
      {{"e.0.transformer.layers.0.ffn.0.w", a}, {"e.0.transformer.layers.0.linear1.w", b}});
  EXPECT_EQ(clash.size(), 1u);
  EXPECT_EQ(clash.at("e.0.transformer.layers.0.ffn.0.w").item<float>(), 1.0f);

  ScratchFolder dir;
  tensor::save_safetensors((dir.path / "b.safetensors").string(), {{"x", b}, {"only_b", b}});
  tensor::save_safetensors((dir.path / "a.safetensors").string(), {{"x", a}});
  writeBytes(dir.path / "c.txt", "not weights");
  const auto merged = MLXMossAudioTokenizer::loadWeights(dir.path);
  EXPECT_EQ(merged.size(), 2u);
  EXPECT_EQ(merged.at("x").item<float>(), 1.0f);
}

// ---- whole tokenizer

Array tokenizerExpected(const std::string& name, const std::string& key) {
  static std::map<std::string, std::map<std::string, Array>> cache;
  auto& arrays = cache[name];
  if (arrays.empty()) {
    arrays = tensor::load_safetensors((mossNemotronFixtures() / (name + "_expected.safetensors")).string()).arrays;
  }
  return arrays.at(key);
}

std::shared_ptr<MLXMossAudioTokenizer> loaded(const std::string& name) {
  static std::map<std::string, std::shared_ptr<MLXMossAudioTokenizer>> cache;
  auto& t = cache[name];
  if (!t) t = MLXMossAudioTokenizer::fromModelDirectory(mossNemotronFixtures() / name);
  return t;
}

json fixtureConfig(const std::string& name) {
  return json::parse(readBytes(mossNemotronFixtures() / name / "config.json"));
}

std::string errorOf(const std::function<void()>& f, MossAudioTokenizerError::Kind kind = MossAudioTokenizerError::Kind::invalidInput) {
  try {
    f();
  } catch (const MossAudioTokenizerError& e) {
    EXPECT_EQ(e.kind(), kind) << e.what();
    return e.what();
  }
  return "none";
}

TEST(MossTokenizer, EncoderStagesCodesAndWaveformMatchTheReference) {
  for (const std::string name : {"moss_mono", "moss_stereo"}) {
    SCOPED_TRACE(name);
    auto t = loaded(name);
    const Array audio = tokenizerExpected(name, "audio");
    auto [x, lengths] = t->batchWaveforms({t->prepareWaveform(audio)});
    std::tie(x, lengths) = t->padAndInterleave(x, lengths);
    for (size_t i = 0; i < t->encoder.size(); ++i) {
      std::tie(x, lengths) = dynamic_cast<const MossAudioTokenizerStage&>(t->encoder[i]).forward(x, lengths);
      EXPECT_LT(maxDifference(x, tokenizerExpected(name, "encoder_" + std::to_string(i))), 1e-4) << i;
    }
    const Array codes = t->encodeAudio(audio, 32);
    const Array expected = tokenizerExpected(name, "codes");
    EXPECT_EQ(codes.dtype(), Dtype::Int32);
    ASSERT_EQ(codes.shape(), expected.shape());
    EXPECT_EQ(codes.to_vector<int32_t>(), expected.to_vector<int32_t>());
    const Array all = tokenizerExpected(name, "waveform_q4");
    EXPECT_LT(maxDifference(t->decodeAudioCodes(codes, 4), all), 1e-4);
    EXPECT_LT(maxDifference(t->decodeAudioCodes(tensor::expand_dims(codes, 0), 9), all), 1e-4);
    // Columns past the requested count are ignored.
    EXPECT_LT(maxDifference(t->decodeAudioCodes(codes, 2), tokenizerExpected(name, "waveform_q2")), 1e-4);
  }
  // The second shard's copy of the repeated key won over the first's stale one.
  const auto weights = MLXMossAudioTokenizer::loadWeights(mossNemotronFixtures() / "moss_mono");
  EXPECT_NE(tensor::max(weights.at("decoder.0.input_proj.weight")).item<float>(), 7.0f);
}

TEST(MossTokenizer, WaveformPreparation) {
  MLXMossAudioTokenizer mono(MossAudioTokenizerConfig::fromDictionary(fixtureConfig("moss_mono")));
  MLXMossAudioTokenizer stereo(MossAudioTokenizerConfig::fromDictionary(fixtureConfig("moss_stereo")));
  auto ramp = [](int rows, int cols) {
    std::vector<float> v(static_cast<size_t>(rows) * cols);
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(i);
    return Array(v, {rows, cols});
  };
  struct Row {
    const MLXMossAudioTokenizer* tokenizer;
    Array audio;
    tensor::Shape shape;
    std::vector<float> values;  // channel-major
  };
  const std::vector<Row> rows{
      // Sample-major [5, 2] (a <= 8 but not below b): averaged pairs.
      {&mono, ramp(5, 2), {1, 5}, {0.5f, 2.5f, 4.5f, 6.5f, 8.5f}},
      // Channel-major [2, 5]: the two rows averaged.
      {&mono, ramp(2, 5), {1, 5}, {2.5f, 3.5f, 4.5f, 5.5f, 6.5f}},
      // [9, 2]: more than 8 rows, so samples.
      {&mono, ramp(9, 2), {1, 9}, {0.5f, 2.5f, 4.5f, 6.5f, 8.5f, 10.5f, 12.5f, 14.5f, 16.5f}},
      // Mono into stereo: copied.
      {&stereo, Array({1.0f, -2.0f, 3.0f}), {2, 3}, {1, -2, 3, 1, -2, 3}},
      {&stereo, ramp(3, 2), {2, 3}, {0, 2, 4, 1, 3, 5}},
      {&stereo, ramp(2, 3), {2, 3}, {0, 1, 2, 3, 4, 5}},
  };
  for (size_t i = 0; i < rows.size(); ++i) {
    const Array w = rows[i].tokenizer->prepareWaveform(rows[i].audio);
    EXPECT_EQ(w.dtype(), Dtype::Float32) << i;
    EXPECT_EQ(w.shape(), rows[i].shape) << i;
    EXPECT_EQ(w.to_vector<float>(), rows[i].values) << i;
  }
  // [9, 100] is 9 samples of 100 channels.
  EXPECT_EQ(mono.prepareWaveform(tensor::ones({9, 100})).shape(), (tensor::Shape{1, 9}));
  EXPECT_EQ(errorOf([&] { stereo.prepareWaveform(tensor::ones({20, 3})); }),
            "Unsupported reference audio channel conversion: 3 -> 2");
  EXPECT_EQ(errorOf([&] { mono.prepareWaveform(tensor::ones({1, 2, 3})); }), "Unsupported audio shape: [1, 2, 3]");

  EXPECT_EQ(errorOf([&] { mono.batchWaveforms({}); }), "waveforms must not be empty");
  EXPECT_EQ(errorOf([&] { mono.batchWaveforms({tensor::ones({2, 5})}); }), "Expected waveform shape [1, samples], got [2, 5]");
  const auto [batch, lengths] = mono.batchWaveforms({Array({1.0f, 2.0f}), Array({3.0f, 4.0f, 5.0f}, {1, 3})});
  EXPECT_EQ(batch.shape(), (tensor::Shape{2, 1, 3}));
  EXPECT_EQ(batch.to_vector<float>(), (std::vector<float>{1, 2, 0, 3, 4, 5}));
  EXPECT_EQ(lengths.to_vector<int32_t>(), (std::vector<int32_t>{2, 3}));
  // Padding to the down-sampling rate keeps the lengths; interleaving doubles them.
  const auto [padded, same] = mono.padAndInterleave(batch, lengths);
  EXPECT_EQ(padded.shape(), (tensor::Shape{2, 1, 8}));
  EXPECT_EQ(same.to_vector<int32_t>(), (std::vector<int32_t>{2, 3}));
  const auto [stream, doubled] = stereo.padAndInterleave(ramp(2, 3).reshape({1, 2, 3}), Array(std::vector<int32_t>{3}));
  EXPECT_EQ(stream.shape(), (tensor::Shape{1, 1, 16}));
  EXPECT_EQ(tensor::slice(stream, {0, 0, 0}, {1, 1, 8}).to_vector<float>(), (std::vector<float>{0, 3, 1, 4, 2, 5, 0, 0}));
  EXPECT_EQ(doubled.to_vector<int32_t>(), (std::vector<int32_t>{6}));
}

TEST(MossTokenizer, PatchStagesMoveStepsIntoChannelsAndBack) {
  const Array x = tensor::arange(12).astype(Dtype::Float32).reshape({1, 2, 6});
  const auto [down, shorter] = MossPatchedPretransform(3, true).forward(x, Array(std::vector<int32_t>{5}));
  // Channel c·p + j of frame f holds channel c at step f·p + j.
  EXPECT_EQ(down.shape(), (tensor::Shape{1, 6, 2}));
  EXPECT_EQ(down.to_vector<float>(), (std::vector<float>{0, 3, 1, 4, 2, 5, 6, 9, 7, 10, 8, 11}));
  EXPECT_EQ(shorter.to_vector<int32_t>(), (std::vector<int32_t>{1}));
  const auto [up, longer] = MossPatchedPretransform(3, false).forward(down, shorter);
  EXPECT_EQ(up.to_vector<float>(), x.to_vector<float>());
  EXPECT_EQ(longer.to_vector<int32_t>(), (std::vector<int32_t>{3}));
}

TEST(MossTokenizer, FramesCountsAndCodeShapes) {
  auto t = loaded("moss_mono");
  // 9 samples pad to 16 (2 frames inside), but only the frame wholly covered comes back.
  const Array noise = tensor::random::normal({9}, Dtype::Float32, 0.0f, 0.5f, tensor::random::key(3));
  EXPECT_EQ(t->encodeAudio(noise, 4).shape(), (tensor::Shape{1, 4}));
  EXPECT_EQ(t->encodeAudio(tensor::slice(noise, {0}, {7}), 4).shape(), (tensor::Shape{0, 4}));
  const Array audio = tokenizerExpected("moss_mono", "audio");
  const Array codes = t->encodeAudio(audio, 4);
  EXPECT_EQ(t->encodeAudio(audio, 2).to_vector<int32_t>(), tensor::slice(codes, {0, 0}, {5, 2}).to_vector<int32_t>());
  EXPECT_EQ(t->encodeAudio(audio, 0).shape(), (tensor::Shape{5, 0}));
  // No levels decode from the quantizer's zero latent.
  EXPECT_EQ(t->decodeAudioCodes(tensor::zeros({5, 0}, Dtype::Int32), 4).shape(), (tensor::Shape{40, 1}));
  EXPECT_LT(maxDifference(t->decodeAudioCodes(codes, 0), t->decodeAudioCodes(tensor::zeros({5, 4}, Dtype::Int32), 0)), 1e-6);
  EXPECT_EQ(t->decodeAudioCodes(tensor::zeros({0, 4}, Dtype::Int32), 4).shape(), (tensor::Shape{0, 1}));
  EXPECT_EQ(loaded("moss_stereo")->decodeAudioCodes(tensor::zeros({0, 4}, Dtype::Int32), 4).shape(), (tensor::Shape{0, 2}));

  // The Part's own case: a 3840-sample frame, 3841 samples give one frame, 3839 none.
  json big = {{"downsample_rate", 3840},
              {"encoder_kwargs", {{{"module_type", "PatchedPretransform"}, {"patch_size", 3840}}}},
              {"quantizer_kwargs", {{"input_dim", 3840}, {"rvq_dim", 4}, {"num_quantizers", 2}, {"codebook_size", 4}, {"codebook_dim", 2}}}};
  MLXMossAudioTokenizer wide(MossAudioTokenizerConfig::fromDictionary(big));
  const auto [internal, frameLengths] = wide.batchEncode(tensor::ones({3841}), std::nullopt, std::nullopt);
  EXPECT_EQ(internal.shape(), (tensor::Shape{2, 1, 2}));
  EXPECT_EQ(frameLengths.to_vector<int32_t>(), (std::vector<int32_t>{1}));
  EXPECT_EQ(wide.encodeAudio(tensor::ones({3841}), 5).shape(), (tensor::Shape{1, 2}));
  EXPECT_EQ(wide.encodeAudio(tensor::ones({3839}), 5).shape(), (tensor::Shape{0, 2}));
}

TEST(MossTokenizer, CodeBatchingAndDecodeRefusals) {
  auto t = loaded("moss_mono");
  const Array codes = t->encodeAudio(tokenizerExpected("moss_mono", "audio"), 4);
  using Kind = MossAudioTokenizerError::Kind;
  struct Row {
    std::function<void()> call;
    std::string message;
    Kind kind = Kind::invalidInput;
  };
  auto withCode = [&](int64_t value) {
    Array bad = codes.astype(Dtype::Int64);
    bad.set({3, 1}, Array(value, Dtype::Int64));
    return bad;
  };
  const std::vector<Row> rows{
      {[&] { t->decodeAudioCodes(tensor::zeros({2, 5, 4}, Dtype::Int32), 4); },
       "Batched MOSS audio-tokenizer decode is not implemented.", Kind::notImplemented},
      {[&] { t->decodeAudioCodes(tensor::zeros({5}, Dtype::Int32), 4); }, "Expected codes shape [frames, nq], got [5]"},
      {[&] { t->decodeAudioCodes(codes, -1); }, "numQuantizers=-1 must not be negative"},
      {[&] { t->encodeAudio(tokenizerExpected("moss_mono", "audio"), -2); }, "numQuantizers=-2 must not be negative"},
      // A padding code would otherwise wrap to the last codebook row; one past int32 would wrap to 3.
      {[&] { t->decodeAudioCodes(withCode(-1), 4); }, "code -1 of quantizer 1 at item 0, step 3 is outside [0, 16)"},
      {[&] { t->decodeAudioCodes(withCode(16), 4); }, "code 16 of quantizer 1 at item 0, step 3 is outside [0, 16)"},
      {[&] { t->decodeAudioCodes(withCode((int64_t{1} << 32) + 3), 4); },
       "code 4294967299 of quantizer 1 at item 0, step 3 is outside [0, 16)"},
      {[&] { t->batchCodes({}, std::nullopt); }, "codesList must not be empty"},
      {[&] { t->batchCodes({tensor::zeros({4, 3}, Dtype::Int32), tensor::zeros({3, 3}, Dtype::Int32)}, std::nullopt); },
       "numQuantizers=4 exceeds available quantizers"},
      {[&] { t->batchCodes({tensor::zeros({4, 3}, Dtype::Int32)}, 5); }, "numQuantizers=5 exceeds available quantizers"},
      {[&] { t->batchDecode(tensor::zeros({4, 5}, Dtype::Int32), std::nullopt); },
       "Expected codes shape [nq, batch, time], got [4, 5]"},
  };
  for (const auto& row : rows) EXPECT_EQ(errorOf(row.call, row.kind), row.message);
  // A column that holds no valid code is ignored when it is not asked for.
  EXPECT_EQ(errorOf([&] { t->decodeAudioCodes(withCode(99), 1); }), "none");

  const auto [batch, lengths] = t->batchCodes({Array({1, 2, 3, 4}, {2, 2}), Array({5, 6, 7, 8, 9, 10}, {2, 3})}, 1);
  EXPECT_EQ(batch.shape(), (tensor::Shape{1, 2, 3}));
  EXPECT_EQ(batch.to_vector<int32_t>(), (std::vector<int32_t>{1, 2, 0, 5, 6, 7}));
  EXPECT_EQ(lengths.to_vector<int32_t>(), (std::vector<int32_t>{2, 3}));
}

TEST(MossTokenizer, ConstructionRefusalsAndWindows) {
  struct Row {
    std::function<void(json&)> change;
    std::string message;
  };
  const std::string bad = "Invalid MOSS audio tokenizer config: ";
  const std::vector<Row> rows{
      {[](json& c) { c["encoder_kwargs"][0]["module_type"] = "Conv"; }, "Unsupported MOSS audio tokenizer module_type: Conv"},
      {[](json& c) { c["decoder_kwargs"][1].erase("module_type"); }, "Unsupported MOSS audio tokenizer module_type: "},
      {[](json& c) { c["quantizer_kwargs"]["quantizer_type"] = "rvq"; }, "Unsupported MOSS quantizer_type: rvq"},
      {[](json& c) { c["quantizer_kwargs"].erase("quantizer_type"); c["quantizer_type"] = "rvq"; },
       "Unsupported MOSS quantizer_type: rvq"},
      {[](json& c) { c["encoder_kwargs"][1]["gating"] = "glu"; }, "Unsupported MOSS audio tokenizer gating: glu"},
      {[](json& c) { c["downsample_rate"] = 0; }, bad + "downsample_rate 0 is outside [1, 16777216]"},
      {[](json& c) { c["encoder_kwargs"][2]["patch_size"] = 0; }, bad + "patch_size 0 is outside [1, 65536]"},
      {[](json& c) { c["decoder_kwargs"][3]["patch_size"] = -4; }, bad + "patch_size -4 is outside [1, 65536]"},
      {[](json& c) { c["number_channels"] = 0; }, bad + "number_channels 0 is outside [1, 64]"},
      {[](json& c) { c["sampling_rate"] = -16; }, bad + "sample_rate -16 is outside [1, 16777216]"},
      {[](json& c) { c["quantizer_kwargs"]["num_quantizers"] = -1; }, bad + "quantizer num_quantizers -1 is outside [0, 1024]"},
      {[](json& c) { c["encoder_kwargs"][1]["context_duration"] = 1e30; },
       bad + "context_duration 1000000015047466219876688855040.000000 gives a context beyond 64 bits"},
      {[](json& c) { c["encoder_kwargs"][1]["context_duration"] = 1e9; },
       bad + "context_duration gives a context of 4000000000 steps"},
  };
  for (const auto& row : rows) {
    json config = fixtureConfig("moss_mono");
    row.change(config);
    EXPECT_EQ(errorOf([&] { MLXMossAudioTokenizer t(MossAudioTokenizerConfig::fromDictionary(config)); }), row.message)
        << config.dump();
  }
  // A window is the stream's rate times its duration, rounded half away from zero; interleaved
  // channels multiply the rate of every stage before the first patch.
  struct Window {
    int channels;
    bool interleave;
    double duration;
    int context;
  };
  for (const Window& w : {Window{1, true, 0.15625, 3}, Window{2, true, 0.15625, 5}, Window{2, false, 0.15625, 3},
                          Window{2, true, 0.75, 24}}) {
    json config = fixtureConfig("moss_mono");
    config["number_channels"] = w.channels;
    config["enable_channel_interleave"] = w.interleave;
    config["encoder_kwargs"].insert(config["encoder_kwargs"].begin(),
                                    json::object({{"module_type", "Transformer"}, {"input_dimension", 1},
                                                  {"output_dimension", 1}, {"d_model", 4}}));
    config["encoder_kwargs"][0]["context_duration"] = w.duration;
    config["encoder_kwargs"][2]["context_duration"] = w.duration;
    MLXMossAudioTokenizer t(MossAudioTokenizerConfig::fromDictionary(config));
    auto& first = dynamic_cast<MossProjectedTransformer&>(t.encoder[0]);
    EXPECT_EQ(first.transformer->layers[0].self_attn->context, w.context) << w.channels << " " << w.duration;
    // After a patch of 4 the rate is a quarter: 16 · 0.75 / 4 = 3 for the interleaved pair's 24.
    auto& later = dynamic_cast<MossProjectedTransformer&>(t.encoder[2]);
    EXPECT_EQ(later.transformer->layers[0].self_attn->context,
              static_cast<int>(std::round(16.0 * (w.interleave ? w.channels : 1) * w.duration / 4)));
  }
}

// ---- loading

TEST(MossLoading, FoldersTildeAndHub) {
  HubCache offline;
  offline.endpoint = "http://127.0.0.1:9";
  ScratchFolder scratch;
  offline.directory = scratch.path / "hub";
  const auto fixtures = mossNemotronFixtures();
  const Array audio = tokenizerExpected("moss_mono", "audio");
  const std::vector<int32_t> codes = tokenizerExpected("moss_mono", "codes").to_vector<int32_t>();
  EXPECT_EQ(MLXMossAudioTokenizer::fromPretrained((fixtures / "moss_mono").string(), std::nullopt, offline)
                ->encodeAudio(audio, 4).to_vector<int32_t>(),
            codes);
  // "~" is the home folder.
  const char* home = std::getenv("HOME");
  const std::string savedHome = home ? home : "";
  setenv("HOME", fixtures.c_str(), 1);
  std::shared_ptr<MLXMossAudioTokenizer> tilde;
  const std::string tildeMessage = messageOf([&] { tilde = MLXMossAudioTokenizer::fromPretrained("~/moss_stereo", std::nullopt, offline); });
  home ? setenv("HOME", savedHome.c_str(), 1) : unsetenv("HOME");
  EXPECT_EQ(tildeMessage, "none");
  ASSERT_TRUE(tilde);
  EXPECT_EQ(tilde->channels, 2);

  // "." is no repository id: the working folder is read.
  const auto saved = std::filesystem::current_path();
  std::filesystem::current_path(fixtures / "moss_mono");
  const std::string dotMessage = messageOf([&] { MLXMossAudioTokenizer::fromPretrained(".", std::nullopt, offline); });
  std::filesystem::current_path(saved);
  EXPECT_EQ(dotMessage, "none");
  // A missing folder that is no repository id (a leading "/", no "/") is the file error of its
  // configuration, without the Hub; a missing one that is an id goes to the Hub.
  for (const std::string& path : {(scratch.path / "none").string(), std::string("no-such-moss-folder")}) {
    EXPECT_THROW(MLXMossAudioTokenizer::fromPretrained(path, std::nullopt, offline), std::filesystem::filesystem_error) << path;
  }
  bool fileError = false;
  std::string hubMessage = "none";
  try {
    MLXMossAudioTokenizer::fromPretrained("acme/not-here", std::nullopt, offline);
  } catch (const std::filesystem::filesystem_error&) {
    fileError = true;
  } catch (const std::exception& e) {
    hubMessage = e.what();
  }
  EXPECT_FALSE(fileError);
  EXPECT_NE(hubMessage, "none");
  // A configuration without weights fails the full parameter check.
  writeBytes(scratch.path / "bare" / "config.json", readBytes(fixtures / "moss_mono" / "config.json"));
  EXPECT_THROW(MLXMossAudioTokenizer::fromModelDirectory(scratch.path / "bare"), tensor::nn::UpdateError);
  // A checkpoint with an extra key fails it too.
  std::filesystem::copy(fixtures / "moss_mono", scratch.path / "extra");
  tensor::save_safetensors((scratch.path / "extra" / "z.safetensors").string(), {{"encoder.0.weight", tensor::zeros({1})}});
  EXPECT_THROW(MLXMossAudioTokenizer::fromModelDirectory(scratch.path / "extra"), tensor::nn::UpdateError);

  kestro::testing::LoopbackServer server;
  FakeHub hub(server, "acme/moss");
  for (const auto& entry : std::filesystem::directory_iterator(fixtures / "moss_mono")) {
    hub.addFile(entry.path().filename().string(), readBytes(entry.path()));
  }
  hub.addFile("README.md", "# a tokenizer");
  hub.publish();
  const HubCache cache{scratch.path / "hub", {}, server.url()};
  auto fetched = MLXMossAudioTokenizer::fromPretrained("acme/moss", std::nullopt, cache);
  EXPECT_EQ(fetched->encodeAudio(audio, 4).to_vector<int32_t>(), codes);
  EXPECT_EQ(hub.count("/resolve/"), 4);
}

}  // namespace
}  // namespace corvane
