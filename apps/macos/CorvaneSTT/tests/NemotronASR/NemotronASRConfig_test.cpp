// The NemotronASR configuration: defaults, flat and nested sections, the checks made before
// anything is built, and the loader's key and clean-up rules.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "CorvaneCore/Configuration/Decoding.h"
#include "CorvaneSTT/NemotronASR/NemotronASRConfig.h"
#include "CorvaneSTT/NemotronASR/NemotronASRModel.h"

namespace corvane {
namespace {

using nlohmann::json;

json minimal() {
  return json::parse(R"({"decoder": {"pred_hidden": 640, "pred_rnn_layers": 2, "vocab_size": 1024},
    "joint": {"joint_hidden": 640, "activation": "relu", "encoder_hidden": 1024, "pred_hidden": 640,
              "num_classes": 1024}})");
}

// The error of decoding `j`, or nullopt when it decodes.
std::optional<DecodingError> errorOf(const json& j) {
  try {
    NemotronASRConfig::decode(j);
  } catch (const DecodingError& e) {
    return e;
  }
  return std::nullopt;
}

TEST(NemotronASRConfig, DefaultsOfAConfigurationWithOnlyItsNetworks) {
  const NemotronASRConfig c = NemotronASRConfig::decode(minimal());
  EXPECT_EQ(c.modelType, "nemotron_asr");
  EXPECT_EQ(c.target,
            "nemo.collections.asr.models.rnnt_bpe_models_prompt.EncDecRNNTBPEModelWithPrompt");
  EXPECT_EQ(c.defaultLanguage, "en");
  EXPECT_FALSE(c.hasPromptConditioning);
  EXPECT_EQ(c.defaultAttContextSize, (std::vector<int64_t>{56, 13}));
  EXPECT_TRUE(c.vocabulary.empty());
  EXPECT_FALSE(c.maxSymbols);
  EXPECT_TRUE(c.decoder.blankAsPad);
  const auto& p = c.preprocessor;
  EXPECT_EQ(p.sampleRate, 16000);
  EXPECT_EQ(p.features, 128);
  EXPECT_EQ(p.nFft, 512);
  EXPECT_EQ(p.window, "hann");
  EXPECT_EQ(p.normalize, "NA");
  EXPECT_FLOAT_EQ(p.logZeroGuardValue, 5.9604645e-8f);
  EXPECT_EQ(p.winLength(), 400);
  EXPECT_EQ(p.hopLength(), 160);
  const auto& e = c.encoder;
  EXPECT_EQ(e.featIn, 128);
  EXPECT_EQ(e.nLayers, 24);
  EXPECT_EQ(e.dModel, 1024);
  EXPECT_EQ(e.nHeads, 8);
  EXPECT_EQ(e.subsamplingFactor, 8);
  EXPECT_EQ(e.subsamplingConvChannels, 256);
  EXPECT_EQ(e.convKernelSize, 9);
  EXPECT_EQ(e.convContextSize, NemotronASRConvContextSize::causal());
  EXPECT_EQ(e.attContextStyle, "chunked_limited");
  EXPECT_EQ(e.attContextSize, (std::vector<std::vector<int64_t>>{{56, 13}}));
  EXPECT_EQ(e.posEmbMaxLen, 5000);
  EXPECT_FALSE(e.useBias);
  EXPECT_FALSE(e.xscaling);

  json prompted = minimal();
  prompted["prompt"] = json::object();
  const NemotronASRConfig q = NemotronASRConfig::decode(prompted);
  EXPECT_EQ(q.defaultLanguage, "auto");
  EXPECT_TRUE(q.hasPromptConditioning);
  EXPECT_EQ(q.prompt.numPrompts, 128);
  EXPECT_EQ(q.prompt.promptHidden, 2048);
  EXPECT_TRUE(q.prompt.promptDictionary.empty());
}

TEST(NemotronASRConfig, ConvolutionContexts) {
  const std::vector<std::pair<json, NemotronASRConvContextSize>> cases = {
      {"Causal", NemotronASRConvContextSize::causal()},
      {"causal", NemotronASRConvContextSize::causal()},
      {json::parse("[4]"), NemotronASRConvContextSize::explicitContext(4, 0)},
      {json::parse("[]"), NemotronASRConvContextSize::explicitContext(0, 0)},
      {json::parse("[4, 0, 9]"), NemotronASRConvContextSize::explicitContext(4, 0)},
      {json::parse("[4, 4]"), NemotronASRConvContextSize::explicitContext(4, 4)},
  };
  for (const auto& [value, want] : cases) {
    EXPECT_EQ(NemotronASRConvContextSize::decode(value, "c"), want) << value;
    EXPECT_EQ(NemotronASRConvContextSize::decode(want.encode(), "c"), want) << value;
  }
  for (const json& bad : {json("left"), json(3), json::parse(R"(["a"])")}) {
    try {
      NemotronASRConvContextSize::decode(bad, "c");
      ADD_FAILURE() << bad;
    } catch (const DecodingError& e) {
      EXPECT_EQ(e.kind(), DecodingError::Kind::typeMismatch) << bad;
    }
  }
  EXPECT_NE(NemotronASRConvContextSize::explicitContext(4, 0),
            NemotronASRConvContextSize::causal());
}

TEST(NemotronASRConfig, FlatKeysWinOverNestedNetworks) {
  json j = minimal();
  j["decoder"] =
      json::parse(R"({"prednet": {"pred_hidden": 640, "pred_rnn_layers": 2}, "pred_hidden": 320,
                                 "vocab_size": 1024})");
  j["joint"] = json::parse(
      R"({"jointnet": {"joint_hidden": 640, "activation": "Sigmoid", "encoder_hidden": 1024,
                               "pred_hidden": 320}, "num_classes": 1024, "vocabulary": ["a", "b"]})");
  const NemotronASRConfig c = NemotronASRConfig::decode(j);
  EXPECT_EQ(c.decoder.predHidden, 320);
  EXPECT_EQ(c.decoder.predRnnLayers, 2);
  EXPECT_EQ(c.joint.activation, "Sigmoid");
  EXPECT_EQ(c.joint.jointHidden, 640);
  EXPECT_EQ(c.vocabulary, (std::vector<std::string>{"a", "b"}));  // the joint's list

  json e = minimal();
  e["encoder"] = json::parse(R"({"att_context_size": [], "d_model": 1024})");
  EXPECT_EQ(NemotronASRConfig::decode(e).defaultAttContextSize, (std::vector<int64_t>{56, 13}));
  e["encoder"]["att_context_size"] = json::parse("[[70, 1], [70, 13]]");
  EXPECT_EQ(NemotronASRConfig::decode(e).defaultAttContextSize, (std::vector<int64_t>{70, 1}));
}

TEST(NemotronASRConfig, EncodingRoundTripsAndAlwaysWritesThePrompt) {
  json j = minimal();
  j["max_symbols"] = 3;
  const NemotronASRConfig c = NemotronASRConfig::decode(j);
  const json written = json::parse(c.encode().dump());
  EXPECT_FALSE(written["decoder"].contains("prednet"));
  EXPECT_FALSE(written["joint"].contains("jointnet"));
  EXPECT_FALSE(written["joint"].contains("vocabulary"));
  EXPECT_EQ(written["max_symbols"], 3);
  NemotronASRConfig again = NemotronASRConfig::decode(written);
  EXPECT_TRUE(again.hasPromptConditioning);
  again.hasPromptConditioning = false;
  EXPECT_EQ(again, c);
  EXPECT_FALSE(
      json::parse(NemotronASRConfig::decode(minimal()).encode().dump()).contains("max_symbols"));
}

TEST(NemotronASRConfig, EveryRefusalNamesItsKey) {
  struct Case {
    const char* pointer;  // JSON pointer set (or removed, for a null value)
    json value;
    std::string path;
    DecodingError::Kind kind;
  };
  using K = DecodingError::Kind;
  const std::vector<Case> cases = {
      {"/decoder", nullptr, "", K::keyNotFound},
      {"/joint", nullptr, "", K::keyNotFound},
      {"/decoder/vocab_size", nullptr, "decoder", K::keyNotFound},
      {"/joint/num_classes", nullptr, "joint", K::keyNotFound},
      {"/decoder/pred_hidden", nullptr, "decoder", K::keyNotFound},
      {"/decoder/prednet", json::parse(R"({"pred_hidden": 640})"), "decoder.prednet",
       K::keyNotFound},
      {"/joint/jointnet", json::parse(R"({"joint_hidden": 640})"), "joint.jointnet",
       K::keyNotFound},
      {"/encoder", json::parse(R"({"att_context_size": [70, 13]})"), "encoder.att_context_size.0",
       K::typeMismatch},
      {"/encoder", json::parse(R"({"conv_context_size": "left"})"), "encoder.conv_context_size",
       K::typeMismatch},
      {"/encoder", json::parse(R"({"n_heads": 7})"), "encoder.n_heads", K::dataCorrupted},
      {"/encoder", json::parse(R"({"d_model": 0})"), "encoder.d_model", K::dataCorrupted},
      {"/encoder", json::parse(R"({"n_layers": -1})"), "encoder.n_layers", K::dataCorrupted},
      {"/encoder", json::parse(R"({"feat_in": 5000000000})"), "encoder.feat_in", K::dataCorrupted},
      {"/encoder", json::parse(R"({"subsampling_factor": 1})"), "encoder.subsampling_factor",
       K::dataCorrupted},
      {"/encoder", json::parse(R"({"subsampling_factor": 6})"), "encoder.subsampling_factor",
       K::dataCorrupted},
      {"/encoder", json::parse(R"({"conv_kernel_size": 0})"), "encoder.conv_kernel_size",
       K::dataCorrupted},
      {"/encoder", json::parse(R"({"conv_context_size": [4, 0]})"), "encoder.conv_context_size",
       K::dataCorrupted},
      {"/encoder", json::parse(R"({"att_context_size": [[3000000000, 13]]})"),
       "encoder.att_context_size.0.0", K::dataCorrupted},
      {"/encoder", json::parse(R"({"pos_emb_max_len": 100000000})"), "encoder.pos_emb_max_len",
       K::dataCorrupted},
      {"/preprocessor", json::parse(R"({"window_stride": 0.00001})"), "preprocessor.window_stride",
       K::dataCorrupted},
      {"/preprocessor", json::parse(R"({"window_stride": 1e30})"), "preprocessor.window_stride",
       K::dataCorrupted},
      {"/preprocessor", json::parse(R"({"window_size": -1})"), "preprocessor.window_size",
       K::dataCorrupted},
      {"/preprocessor", json::parse(R"({"n_fft": 0})"), "preprocessor.n_fft", K::dataCorrupted},
      {"/preprocessor", json::parse(R"({"sample_rate": 0})"), "preprocessor.sample_rate",
       K::dataCorrupted},
      {"/preprocessor", json::parse(R"({"preemph": 1e300})"), "preprocessor.preemph",
       K::dataCorrupted},
      {"/prompt", json::parse(R"({"num_prompts": 0})"), "prompt.num_prompts", K::dataCorrupted},
      {"/prompt", json::parse(R"({"prompt_dictionary": {"en": 4294967296}})"),
       "prompt.prompt_dictionary.en", K::dataCorrupted},
      {"/prompt", json::parse(R"({"prompt_dictionary": ["en"]})"), "prompt.prompt_dictionary",
       K::typeMismatch},
      {"/joint/num_classes", 1023, "joint.num_classes", K::dataCorrupted},
      {"/joint/num_classes", 1025, "joint.num_classes", K::dataCorrupted},
      {"/joint/encoder_hidden", 512, "joint.encoder_hidden", K::dataCorrupted},
      {"/joint/pred_hidden", 320, "joint.pred_hidden", K::dataCorrupted},
      {"/default_att_context_size", json::parse("[1, 5000000000]"), "default_att_context_size.1",
       K::dataCorrupted},
      {"/max_symbols", 5000000000, "max_symbols", K::dataCorrupted},
  };
  for (const auto& c : cases) {
    json j = minimal();
    const json::json_pointer at(c.pointer);
    if (c.value.is_null())
      j[at.parent_pointer()].erase(at.back());
    else
      j[at] = c.value;
    const auto error = errorOf(j);
    ASSERT_TRUE(error) << c.pointer << " " << c.value;
    EXPECT_EQ(error->kind(), c.kind) << c.pointer << " " << error->what();
    const bool named = error->codingPath() == c.path ||
                       std::string(error->what()).find(c.path) != std::string::npos;
    EXPECT_TRUE(named) << c.pointer << ": " << error->what();
  }
  EXPECT_FALSE(errorOf(minimal()));
}

TEST(NemotronASRLoading, KeysOfTheCheckpoint) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"joint.joint_net.2.weight", "joint.joint_net.weight"},
      {"encoder.layers.0.self_attn.pos_bias_u", "encoder.layers.0.self_attn.posBiasU"},
      {"encoder.layers.1.self_attn.pos_bias_v", "encoder.layers.1.self_attn.posBiasV"},
      {"prompt_kernel.0.weight", "prompt_kernel.linear0.weight"},
      {"prompt_kernel.2.bias", "prompt_kernel.linear2.bias"},
      {"encoder.pre_encode.conv.0.weight", "encoder.pre_encode.conv0.weight"},
      {"encoder.pre_encode.conv.1.weight", "encoder.pre_encode.conv.1.weight"},
      {"encoder.pre_encode.conv.2.weight", "encoder.pre_encode.depthwise_layers.0.weight"},
      {"encoder.pre_encode.conv.3.bias", "encoder.pre_encode.pointwise_layers.0.bias"},
      {"encoder.pre_encode.conv.4.weight", std::nullopt},
      {"encoder.pre_encode.conv.5.weight", "encoder.pre_encode.depthwise_layers.1.weight"},
      {"encoder.pre_encode.conv.6.weight", "encoder.pre_encode.pointwise_layers.1.weight"},
      {"encoder.pre_encode.conv.7.bias", std::nullopt},
      {"encoder.pre_encode.conv.8.weight", "encoder.pre_encode.depthwise_layers.2.weight"},
      {"encoder.pre_encode.conv.9.weight", "encoder.pre_encode.pointwise_layers.2.weight"},
      {"encoder.pre_encode.conv.10.weight", std::nullopt},
      {"encoder.pre_encode.conv.0", "encoder.pre_encode.conv.0"},  // four parts: untouched
      {"encoder.pre_encode.out.weight", "encoder.pre_encode.out.weight"},
      {"decoder.prediction.dec_rnn.lstm.0.Wx", "decoder.prediction.dec_rnn.lstm.0.Wx"},
  };
  for (const auto& [key, want] : cases) EXPECT_EQ(sanitizeNemotronASRKey(key), want) << key;
  const std::vector<std::tuple<std::string, std::optional<std::string>, bool>> rule = {
      {"encoder.pre_encode.conv.0.weight", "encoder.pre_encode.conv0.weight", false},
      {"encoder.pre_encode.conv.4.bias", std::nullopt, true},
      {"encoder.pre_encode.conv.1.bias", std::nullopt, false},
      {"encoder.pre_encode.conv.-2.bias", std::nullopt, false},
      {"encoder.pre_encode.conv.x.bias", std::nullopt, false},
      {"encoder.pre_encode.conv.3.weight.extra",
       "encoder.pre_encode.pointwise_layers.0.weight.extra", false},
      {"decoder.pre_encode.conv.3.weight", std::nullopt, false},
  };
  for (const auto& [key, renamed, activation] : rule) {
    EXPECT_EQ(renamePreEncodeConvKey(key), renamed) << key;
    EXPECT_EQ(isPreEncodeActivationKey(key), activation) << key;
  }
}

TEST(NemotronASRLoading, NonFiniteLiteralsOutsideStringsBecomeNull) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"a": NaN, "b": -Infinity, "c": Infinity})", R"({"a": null, "b": null, "c": null})"},
      {R"(["\u2581NaN", "▁NaN", "x\"NaN"])", R"(["\u2581NaN", "▁NaN", "x\"NaN"])"},
      {"\xff NaN", "\xff NaN"},  // not UTF-8: unchanged
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(replaceNonFiniteJSONNumbers(in), want) << in;
}

TEST(NemotronASRLoading, QuantizationSections) {
  json base = minimal();
  base["model_type"] = "nemotron_asr";
  base["quantization"] = json::parse(R"({"group_size": 64, "bits": 4})");
  const auto fromBase = NemotronASRQuantizationConfig::decode(base).perLayerQuantization;
  ASSERT_TRUE(fromBase);
  ASSERT_TRUE(fromBase->quantizationFor("joint.enc"));
  EXPECT_EQ(fromBase->quantizationFor("joint.enc")->groupSize, 64);
  json flat = base;
  flat.erase("model_type");  // the base configuration needs it
  const auto fromFlat = NemotronASRQuantizationConfig::decode(flat).perLayerQuantization;
  ASSERT_TRUE(fromFlat);
  EXPECT_EQ(fromFlat->quantizationFor("joint.enc")->bits, 4);
  EXPECT_EQ(fromFlat->quantizationFor("joint.enc")->mode(), QuantizationMode::Affine);
  flat["quantization"] = json::parse(R"({"bits": 4})");
  EXPECT_FALSE(NemotronASRQuantizationConfig::decode(flat).perLayerQuantization);
  flat.erase("quantization");
  EXPECT_FALSE(NemotronASRQuantizationConfig::decode(flat).perLayerQuantization);
}

}  // namespace
}  // namespace corvane
