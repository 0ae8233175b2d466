// The CSM model of the Marvis voice against the plain-torch reference: configuration tables,
// the Llama-3 rotation tables and rotation, token embedding, greedy frames at 4, 2 and 1
// codebooks, and the checkpoint's key conversion.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>

#include "CorvaneCore/Configuration/Decoding.h"
#include "CorvaneTTS/Marvis/CSMModel.h"
#include "CorvaneTTS/tests/MarvisTestSupport.h"
#include "Tensor/Tensor.h"

namespace corvane {
namespace {

using nlohmann::json;
using tensor::Array;
using testing::expectClose;
using testing::marvisWant;

json marvisConfigJSON() {
  return json::parse(testing::readFile(testing::marvisReference() / "voice" / "config.json"));
}

TEST(CSMLlamaConfiguration, DecodesDefaultsAndChecksTheRopeScaling) {
  const auto c = CSMLlamaConfiguration::decode(json::parse(
      R"({"hidden_size": 64, "num_hidden_layers": 2, "intermediate_size": 96,
          "num_attention_heads": 4, "rms_norm_eps": 1e-5, "vocab_size": 10})"));
  EXPECT_EQ(c.kvHeads, 4);
  EXPECT_FLOAT_EQ(c.ropeTheta, 10000.0f);
  EXPECT_TRUE(c.tieWordEmbeddings);
  EXPECT_EQ(c.headDim(), 16);
  EXPECT_FALSE(c.encode().contains("head_dim"));
  const std::string base = R"("hidden_size": 64, "num_hidden_layers": 1, "intermediate_size": 8,
      "num_attention_heads": 4, "rms_norm_eps": 1e-5, "vocab_size": 10)";
  struct Case {
    std::string scaling, message;
  } cases[] = {
      {R"({"rope_type": "llama3"})", "rope_scaling must contain 'factor'"},
      {R"({"factor": 2.0})", "rope_scaling must contain either 'type' or 'rope_type'"},
      {R"({"factor": 2.0, "type": "yarn"})",
       "rope_scaling 'type' currently only supports 'linear', 'dynamic', or 'llama3'"},
      {R"({"factor": 2.0, "type": "yarn", "rope_type": "llama3"})",
       "rope_scaling 'type' currently only supports 'linear', 'dynamic', or 'llama3'"},
  };
  for (const auto& k : cases) {
    try {
      CSMLlamaConfiguration::decode(json::parse("{" + base + R"(, "rope_scaling": )" + k.scaling + "}"));
      ADD_FAILURE() << k.scaling;
    } catch (const DecodingError& e) {
      EXPECT_EQ(e.kind(), DecodingError::Kind::dataCorrupted);
      EXPECT_EQ(e.codingPath(), "rope_scaling");
      EXPECT_EQ(e.description(), k.message);
    }
  }
  // A factor written as the string "8" is read; the integer 8 leaves the default 32.
  for (const auto& [factor, want] : {std::pair{R"("8")", 8.0f}, std::pair{"8", 32.0f},
                                     std::pair{R"(" 8")", 32.0f}, std::pair{R"("8x")", 32.0f},
                                     std::pair{"8.5", 8.5f}}) {
    const auto s = CSMLlamaConfiguration::decode(json::parse(
        "{" + base + R"(, "rope_scaling": {"type": "linear", "factor": )" + factor + "}}"));
    EXPECT_FLOAT_EQ(CSMLlama3ScaledRoPE(16, s).scaleFactor, want) << factor;
  }
  CSMLlamaConfiguration bad = c;
  bad.headDimensions = 15;
  EXPECT_THROW(CSMLlamaModel{bad}, std::invalid_argument);
  bad = c;
  bad.vocabularySize = 0;
  EXPECT_THROW(CSMLlamaModel{bad}, std::invalid_argument);
  bad = c;
  bad.maxPositionEmbeddings = 1 << 30;
  EXPECT_THROW(CSMLlamaModel{bad}, std::invalid_argument);
}

TEST(CSMModelArgs, DecodesFlavoursAndConvertsTheRopeScaling) {
  const auto args = CSMModelArgs::decode(marvisConfigJSON());
  const auto backbone = createLlamaConfigurationForBackbone(args);
  EXPECT_EQ(backbone.vocabularySize, 260);  // the text vocabulary, not "vocab_size"
  ASSERT_TRUE(backbone.ropeScaling);
  EXPECT_EQ(backbone.ropeScaling->at("factor"), StringOrNumber::float_(32.0f));
  EXPECT_EQ(backbone.ropeScaling->at("original_max_position_embeddings"),
            StringOrNumber::float_(8192.0f));
  EXPECT_EQ(backbone.ropeScaling->at("rope_type"), StringOrNumber::string("llama3"));
  const auto decoder = createLlamaConfigurationForDecoder(*args.depthDecoderConfig);
  EXPECT_EQ(decoder.vocabularySize, 66);
  EXPECT_TRUE(decoder.tieWordEmbeddings);
  EXPECT_FALSE(decoder.ropeScaling);
  // Written back and read again, the arguments are the same.
  EXPECT_EQ(CSMModelArgs::decode(json::parse(args.encode().dump())).encode(), args.encode());

  auto noDepth = marvisConfigJSON();
  noDepth.erase("depth_decoder_config");
  EXPECT_FALSE(CSMModelArgs::decode(noDepth).depthDecoderConfig);
  auto noCache = marvisConfigJSON();
  noCache.erase("use_cache");
  EXPECT_THROW(CSMModelArgs::decode(noCache), DecodingError);

  const auto big = createLlamaConfiguration("llama-1B");
  EXPECT_EQ(big.hiddenSize, 2048);
  EXPECT_EQ(big.hiddenLayers, 16);
  EXPECT_EQ(big.headDimensions, 64);
  const auto small = createLlamaConfiguration("llama-100M");
  EXPECT_EQ(small.hiddenSize, 1024);
  EXPECT_EQ(small.kvHeads, 2);
  EXPECT_EQ(small.ropeScaling->size(), 5u);
  EXPECT_THROW(createLlamaConfiguration("llama-1b"), UnknownFlavor);
  noDepth["backbone_flavor"] = "Llama-1B";
  EXPECT_THROW(CSMModel{CSMModelArgs::decode(noDepth)}, UnknownFlavor);

  MarvisJSONObject mixed{{"rope_type", MarvisJSONValue::string("llama3")},
                         {"nested", MarvisJSONValue::object({})},
                         {"gone", MarvisJSONValue::null()},
                         {"flag", MarvisJSONValue::boolean(true)}};
  const auto converted = marvisRopeScaling(mixed);
  ASSERT_TRUE(converted);
  EXPECT_EQ(converted->size(), 2u);
  EXPECT_EQ(converted->at("flag"), StringOrNumber::float_(1.0f));
  EXPECT_FALSE(marvisRopeScaling(MarvisJSONObject{{"a", MarvisJSONValue::array({})}}));
  EXPECT_FALSE(marvisRopeScaling(std::nullopt));

  EXPECT_EQ(MarvisJSONValue::decode(json(3)), MarvisJSONValue::number(3.0));
  EXPECT_EQ(MarvisJSONValue::decode(json(true)), MarvisJSONValue::boolean(true));
  EXPECT_EQ(MarvisJSONValue::decode(json("3")), MarvisJSONValue::string("3"));
  EXPECT_FALSE(MarvisJSONValue::number(3.0) == MarvisJSONValue::string("3"));
  EXPECT_THROW(MarvisJSONValue::decode(json(std::numeric_limits<double>::infinity())),
               DecodingError);
}

TEST(CSMLlama3ScaledRoPE, TablesAndRotationMatchTheReference) {
  const auto args = CSMModelArgs::decode(marvisConfigJSON());
  CSMLlama3ScaledRoPE rope(16, createLlamaConfigurationForBackbone(args));
  expectClose(rope.frequencies, marvisWant("rope.freq"), "frequencies", 1e-6);
  expectClose(*rope._cosF32, marvisWant("rope.cos"), "cos", 1e-5);
  expectClose(*rope._sinF32, marvisWant("rope.sin"), "sin", 1e-5);
  // The three bands: unchanged below a wavelength of 2048, divided by 32 above 8192, between
  // interpolated (wavelengths 6.3, 32, 167, 862 | 4440 | 22900 and up).
  const auto f = testing::values(rope.frequencies);
  for (int i = 0; i < 4; ++i)
    EXPECT_FLOAT_EQ(f[i], std::pow(500000.0f, -2.0f * i / 16.0f)) << i;
  for (int i = 5; i < 8; ++i)
    EXPECT_FLOAT_EQ(f[i], std::pow(500000.0f, -2.0f * i / 16.0f) / 32.0f) << i;
  const float raw4 = std::pow(500000.0f, -0.5f);
  EXPECT_LT(f[4], raw4);
  EXPECT_GT(f[4], raw4 / 32.0f);
  CSMLlama3ScaledRoPE decoder(8, createLlamaConfigurationForDecoder(*args.depthDecoderConfig));
  expectClose(decoder.frequencies, marvisWant("rope.decoder_freq"), "decoder", 1e-6);

  tensor::random::seed(3);
  const Array x = tensor::random::normal({2, 3, 6, 16});
  const Array all = rope(x, 0);
  const Array one = rope(tensor::slice(x, {0, 0, 5, 0}, {2, 3, 6, 16}), 5);
  expectClose(one, tensor::slice(all, {0, 0, 5, 0}, {2, 3, 6, 16}), "offset", 1e-6);
  expectClose(rope(tensor::reshape(x, {6, 6, 16})), tensor::reshape(all, {6, 6, 16}), "3-D", 1e-6);
  EXPECT_EQ(testing::values(rope(x, -4)), testing::values(all));
  EXPECT_EQ(testing::values(rope(x, std::nullopt)), testing::values(all));
  const Array half = rope(x.astype(tensor::Dtype::BFloat16), 0);
  EXPECT_EQ(half.dtype(), tensor::Dtype::BFloat16);
  EXPECT_EQ(rope._cosByDType.count(tensor::Dtype::BFloat16), 1u);
  EXPECT_THROW(rope(x, 251), std::invalid_argument);
  EXPECT_THROW(rope(tensor::zeros({1, 2, 8})), std::invalid_argument);
}

std::shared_ptr<CSMModel> marvisCSM() { return testing::marvisModel()->model.shared(); }

TEST(CSMModel, EmbedsAndGeneratesGreedyFramesAsTheReference) {
  auto csm = marvisCSM();
  const Array tokens = tensor::expand_dims(marvisWant("prompt.tokens").astype(tensor::Dtype::Int32), 0);
  const Array mask = tensor::expand_dims(marvisWant("prompt.mask").astype(tensor::Dtype::Bool), 0);
  expectClose(tensor::reshape(csm->embedTokens(tokens), {5, 5, 64}), marvisWant("prompt.embedded"),
              "embedded", 1e-6);
  const auto argmax = [](const Array& logits) { return tensor::argmax(logits, -1); };
  for (const int n : {4, 2, 1}) {
    SCOPED_TRACE(n);
    csm->resetCaches();
    const Array frame = csm->generateFrame(n, tokens, mask, tensor::zeros({1, 5}), argmax);
    EXPECT_EQ(frame.shape(), (tensor::Shape{1, n}));
    EXPECT_EQ(testing::values(frame), testing::values(marvisWant("frame" + std::to_string(n) + ".codes")));
    EXPECT_EQ(csm->backboneCache->front()->offset(), 5);
  }
  // Beyond K the frame keeps K codes; the fed-back frame continues from the cached prompt.
  csm->resetCaches();
  const Array first = csm->generateFrame(32, tokens, mask, tensor::full({1, 5}, Array(99)), argmax);
  EXPECT_EQ(testing::values(first), testing::values(marvisWant("frame4.codes")));
  const Array back = tensor::concatenate({first.astype(tensor::Dtype::Int32),
                                          tensor::zeros({1, 1}, tensor::Dtype::Int32)}, 1);
  const Array backMask(std::vector<bool>{true, true, true, true, false}, {1, 1, 5});
  const Array next = csm->generateFrame(std::nullopt, tensor::reshape(back, {1, 1, 5}), backMask,
                                        tensor::zeros({1, 1}), argmax);
  EXPECT_EQ(testing::values(next), testing::values(marvisWant("frame4.next")));
  // The backbone's states of the prompt.
  const Array summed = tensor::sum(csm->embedTokens(tokens) *
                                       tensor::expand_dims(mask.astype(tensor::Dtype::Float32), -1),
                                   2);
  expectClose(tensor::reshape((*csm->backbone)(summed, nullptr), {5, 64}),
              marvisWant("frame4.backbone"), "backbone");
  // A masked column's id changes nothing.
  const Array other = tensor::where(mask, tokens, Array(9));
  csm->resetCaches();
  EXPECT_EQ(testing::values(csm->generateFrame(4, other, mask, tensor::zeros({1, 5}), argmax)),
            testing::values(marvisWant("frame4.codes")));
}

TEST(CSMModel, QuantizedFolderGeneratesTheDequantizedReferenceFrames) {
  auto model = testing::marvisModel(testing::marvisReference() / "quant");
  auto csm = model->model.shared();
  // The packed layers became quantized ones; the rest kept their float weights.
  std::set<std::string> parameters;
  for (const auto& [key, value] : model->parameters()) parameters.insert(key);
  EXPECT_TRUE(parameters.count("model.backbone.layers.0.self_attn.q_proj.scales"));
  EXPECT_TRUE(parameters.count("model.codebook0_head.biases"));
  EXPECT_FALSE(parameters.count("model.backbone.layers.0.mlp.down_proj.scales"));
  EXPECT_FALSE(parameters.count("model.decoder.layers.0.self_attn.q_proj.scales"));
  const Array tokens = tensor::expand_dims(marvisWant("prompt.tokens").astype(tensor::Dtype::Int32), 0);
  const Array mask = tensor::expand_dims(marvisWant("prompt.mask").astype(tensor::Dtype::Bool), 0);
  const auto argmax = [](const Array& logits) { return tensor::argmax(logits, -1); };
  csm->resetCaches();
  const Array first = csm->generateFrame(4, tokens, mask, tensor::zeros({1, 5}), argmax);
  EXPECT_EQ(testing::values(first), testing::values(marvisWant("quant.frame4.codes")));
  const Array back = tensor::concatenate({first.astype(tensor::Dtype::Int32),
                                          tensor::zeros({1, 1}, tensor::Dtype::Int32)}, 1);
  const Array backMask(std::vector<bool>{true, true, true, true, false}, {1, 1, 5});
  const Array next = csm->generateFrame(4, tensor::reshape(back, {1, 1, 5}), backMask,
                                        tensor::zeros({1, 1}), argmax);
  EXPECT_EQ(testing::values(next), testing::values(marvisWant("quant.frame4.next")));
  const Array summed = tensor::sum(csm->embedTokens(tokens) *
                                       tensor::expand_dims(mask.astype(tensor::Dtype::Float32), -1),
                                   2);
  expectClose(tensor::reshape((*csm->backbone)(summed, nullptr), {5, 64}),
              marvisWant("quant.frame4.backbone"), "quantized backbone");
}

TEST(CSMModel, RefusesWhatItCannotRun) {
  const auto args = CSMModelArgs::decode(marvisConfigJSON());
  CSMModel fresh(args);
  EXPECT_FALSE(fresh.cachesAreEnabled());
  EXPECT_EQ(fresh.audio_head.shape(), (tensor::Shape{3, 32, 66}));
  EXPECT_EQ(testing::values(fresh.audio_head), std::vector<float>(3 * 32 * 66, 0.0f));
  const Array tokens = tensor::zeros({1, 2, 5}, tensor::Dtype::Int32);
  const Array mask = tensor::ones({1, 2, 5});
  const auto argmax = [](const Array& logits) { return tensor::argmax(logits, -1); };
  EXPECT_THROW(fresh.generateFrame(4, tokens, mask, tokens, argmax), std::logic_error);
  fresh.resetCaches();
  EXPECT_TRUE(fresh.cachesAreEnabled());
  EXPECT_EQ(testing::generationError([&] {
              fresh.embedTokens(tensor::full({1, 1, 5}, Array(66), tensor::Dtype::Int32));
            }).second,
            "Audio code 66 is outside [0, 66)");
  EXPECT_EQ(testing::generationError([&] {
              fresh.embedTokens(Array(std::vector<int>{0, 0, 0, 0, 260}, {1, 1, 5}));
            }).second,
            "Text token 260 is outside [0, 260)");
  EXPECT_EQ(testing::generationError([&] { fresh.embedTokens(tensor::zeros({1, 1, 6}, tensor::Dtype::Int32)); })
                .second,
            "CSM tokens must be [B, T, C] with 1 <= C <= 5");
  EXPECT_EQ(testing::values(csmArange(4)), (std::vector<float>{0, 1, 2, 3}));
  // Token 5 of codebook 3 reads row 5 + 3 · 66.
  auto csm = marvisCSM();
  const Array row = tensor::slice(csm->embedTokens(Array(std::vector<int>{0, 0, 0, 5, 0}, {1, 1, 5})),
                                  {0, 0, 3, 0}, {1, 1, 4, 64});
  EXPECT_EQ(testing::values(row),
            testing::values(tensor::take(csm->audio_embeddings->weight, 5 + 3 * 66, 0)));
}

TEST(MarvisLoading, SanitizeRewritesTheTrainingNames) {
  const Array a = tensor::zeros({1});
  struct Case {
    std::string from, to;
  } cases[] = {
      {"backbone.layers.0.attn.output_proj.weight", "model.backbone.layers.0.self_attn.o_proj.weight"},
      {"backbone.layers.0.attn.q_proj.weight", "model.backbone.layers.0.self_attn.q_proj.weight"},
      {"decoder.layers.3.mlp.w2.weight", "model.decoder.layers.3.mlp.down_proj.weight"},
      {"decoder.layers.3.mlp.w1.weight", "model.decoder.layers.3.mlp.gate_proj.weight"},
      {"decoder.layers.3.mlp.w3.weight", "model.decoder.layers.3.mlp.up_proj.weight"},
      {"backbone.layers.0.sa_norm.scale", "model.backbone.layers.0.input_layernorm.weight"},
      {"backbone.layers.0.mlp_norm.scale",
       "model.backbone.layers.0.post_attention_layernorm.weight"},
      {"backbone.norm.scale", "model.backbone.norm.weight"},
      {"decoder.norm.scale", "model.decoder.norm.weight"},
      {"model.audio_head", "model.audio_head"},
      {"model.backbone.layers.1.self_attn.k_proj.weight",
       "model.backbone.layers.1.self_attn.k_proj.weight"},
      {"codebook0_head.weight", "model.codebook0_head.weight"},
  };
  for (const auto& c : cases) {
    const auto out = MarvisTTSModel::sanitize({{c.from, a}});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out.begin()->first, c.to) << c.from;
  }
  // Colliding keys keep one value, the one of the later key in sorted order.
  const auto merged = MarvisTTSModel::sanitize(
      {{"backbone.norm.scale", tensor::ones({1})}, {"model.backbone.norm.weight", a}});
  EXPECT_EQ(merged.size(), 1u);
  CSMLlamaModel stack(createLlamaConfiguration("llama-100M"));
  const auto kept = stack.sanitize(WeightMap{{"layers.0.self_attn.rotary_emb.inv_freq", a},
                                             {"layers.0.mlp.up_proj.weight", a}});
  EXPECT_EQ(kept.size(), 1u);
  EXPECT_EQ(stack.kvHeads(), (std::vector<int>{2, 2, 2, 2}));
  EXPECT_TRUE(stack.loraLayers().empty());
}

}  // namespace
}  // namespace corvane
