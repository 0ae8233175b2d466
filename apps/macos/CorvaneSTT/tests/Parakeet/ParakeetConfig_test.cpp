// Parakeet configuration records, variant resolution and parsing, the checks that keep a model
// sound, checkpoint-name sanitizing and the folder loader's failures.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include "CorvaneCore/Configuration/Decoding.h"
#include "CorvaneSTT/NemotronASR/NemotronASRConfig.h"
#include "CorvaneSTT/Parakeet/NemoUtilities.h"
#include "CorvaneSTT/Parakeet/ParakeetModel.h"
#include "CorvaneSTT/tests/Parakeet/ParakeetFixtures.h"
#include "Tensor/NN/Module.h"
#include "Tensor/Safetensors.h"
#include "Tensor/Tensor.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

using testing::fixtureConfig;
using testing::modelOfConfig;
const fs::path kData = testing::kParakeetData;

const std::string kRNNT = "nemo.collections.asr.models.rnnt_bpe_models.EncDecRNNTBPEModel";
const std::string kHybrid = "nemo.collections.asr.models.hybrid_rnnt_ctc_bpe_models.EncDecHybridRNNTCTCBPEModel";
const std::string kCTC = "nemo.collections.asr.models.ctc_bpe_models.EncDecCTCModelBPE";

using testing::errorOf;

TEST(ParakeetConfig, VariantResolution) {
  struct Case {
    std::optional<std::string> target;
    std::optional<nlohmann::json> defaults;
    std::string want;
  };
  const std::vector<Case> cases = {
      {kRNNT, nlohmann::json{{"tdt_durations", nlohmann::json::array()}}, "tdt"},
      {kRNNT, std::nullopt, "rnnt"},
      {kRNNT, nlohmann::json::object(), "rnnt"},
      {kHybrid, nlohmann::json{{"tdt_durations", {0, 1}}}, "tdtCtc"},
      {kHybrid, std::nullopt, "Unsupported Parakeet model target: " + kHybrid},
      {kCTC, nlohmann::json{{"tdt_durations", {0}}}, "ctc"},
      {kCTC, std::nullopt, "ctc"},
      {std::nullopt, std::nullopt, "Unsupported Parakeet model target: "},
      {"other", nlohmann::json{{"tdt_durations", {0}}}, "Unsupported Parakeet model target: other"},
  };
  const char* names[] = {"tdt", "tdtCtc", "rnnt", "ctc"};
  for (const auto& c : cases) {
    nlohmann::json j = fixtureConfig("tdt");
    j.erase("target");
    j.erase("model_defaults");
    if (c.target) j["target"] = *c.target;
    if (c.defaults) j["model_defaults"] = *c.defaults;
    const auto raw = ParakeetRawConfig::decode(j);
    std::string got;
    try {
      got = names[static_cast<int>(ParakeetVariantResolver::resolve(raw))];
    } catch (const ParakeetConfigError& e) {
      EXPECT_EQ(e.kind(), ParakeetConfigError::Kind::unsupportedModelTarget);
      got = e.what();
    }
    EXPECT_EQ(got, c.want) << c.target.value_or("<none>");
  }
}

TEST(ParakeetConfig, DefaultsAndEncoding) {
  nlohmann::json pre = fixtureConfig("tdt")["preprocessor"];
  const auto p = ParakeetPreprocessConfig::decode(pre);
  EXPECT_EQ(p.padTo, 0);
  EXPECT_EQ(p.padValue, 0.0f);
  EXPECT_EQ(p.preemph, 0.97f);
  EXPECT_EQ(p.logZeroGuardValue, 5.9604645e-8f);
  EXPECT_FALSE(p.normalizeValidFrames);
  EXPECT_EQ(p.winLength(), 400);
  EXPECT_EQ(p.hopLength(), 160);
  EXPECT_EQ(p.encode().size(), 13u);
  EXPECT_EQ(ParakeetPreprocessConfig::decode(nlohmann::json::parse(p.encode().dump())), p);
  pre["pad_to"] = nullptr;  // null is absent
  EXPECT_EQ(ParakeetPreprocessConfig::decode(pre).padTo, 0);
  pre.erase("dither");
  EXPECT_THROW(ParakeetPreprocessConfig::decode(pre), DecodingError);

  nlohmann::json enc = fixtureConfig("ctc")["encoder"];
  const auto e = ParakeetConformerConfig::decode(enc);
  EXPECT_FALSE(e.causalDownsampling);
  EXPECT_TRUE(e.useBias);
  EXPECT_FALSE(e.xscaling);
  EXPECT_EQ(e.subsamplingConvChunkingFactor, 1);
  EXPECT_FALSE(e.maskPadding);
  enc["d_model"] = nullptr;
  EXPECT_THROW(ParakeetConformerConfig::decode(enc), DecodingError);
}

TEST(ParakeetConfig, RecordsEncodeUnderTheirKeysInFieldOrder) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {ParakeetTDTDecodingConfig{"tdt", {0, 1, 2}, ParakeetGreedyConfig{5}}.encode().dump(),
       R"({"model_type":"tdt","durations":[0,1,2],"greedy":{"max_symbols":5}})"},
      {ParakeetTDTDecodingConfig{"tdt", {}, std::nullopt}.encode().dump(), R"({"model_type":"tdt","durations":[]})"},
      {ParakeetRNNTDecodingConfig{ParakeetGreedyConfig{}}.encode().dump(), R"({"greedy":{}})"},
      {ParakeetCTCDecodingConfig{}.encode().dump(), "{}"},
      {ParakeetConvASRDecoderConfig{64, 0, {"a", "b"}}.encode().dump(),
       R"({"feat_in":64,"num_classes":0,"vocabulary":["a","b"]})"},
      {ParakeetAuxCTCConfig{{std::nullopt, 3, {"x"}}}.encode().dump(),
       R"({"decoder":{"num_classes":3,"vocabulary":["x"]}})"},
      {ParakeetModelDefaults{}.encode().dump(), "{}"},
      {ParakeetModelDefaults{std::vector<int>{}}.encode().dump(), R"({"tdt_durations":[]})"},
      // Defaulted fields are written with their values; unknown keys are not.
      {ParakeetConformerConfig::decode(nlohmann::json::parse(
                                           R"({"pos_emb_max_len": 16, "conv_kernel_size": 5, "n_layers": 2,)"
                                           R"("d_model": 64, "n_heads": 2, "ff_expansion_factor": 4, "other": 1,)"
                                           R"("subsampling_factor": 8, "self_attention_model": "rel_pos",)"
                                           R"("subsampling": "dw_striding", "subsampling_conv_channels": 16,)"
                                           R"("feat_in": 80, "xscaling": true})"))
           .encode()
           .dump(),
       R"({"feat_in":80,"n_layers":2,"d_model":64,"n_heads":2,"ff_expansion_factor":4,"subsampling_factor":8,)"
       R"("self_attention_model":"rel_pos","subsampling":"dw_striding","conv_kernel_size":5,)"
       R"("subsampling_conv_channels":16,"pos_emb_max_len":16,"causal_downsampling":false,"use_bias":true,)"
       R"("xscaling":true,"subsampling_conv_chunking_factor":1,"mask_padding":false})"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

// Each folder's configuration encodes, decodes back to the same records and still builds its model.
TEST(ParakeetConfig, RawConfigurationsRoundTrip) {
  for (const std::string folder : {"tdt", "rnnt", "ctc", "hybrid", "tdt_q4", "tdt_q4_flat"}) {
    SCOPED_TRACE(folder);
    const nlohmann::json file = fixtureConfig(folder);
    const auto raw = ParakeetRawConfig::decode(file);
    const nlohmann::ordered_json encoded = raw.encode();
    std::vector<std::string> keys;
    for (const auto& [key, value] : encoded.items()) keys.push_back(key);
    std::vector<std::string> want;
    for (const char* key : {"target", "model_defaults", "preprocessor", "encoder", "decoder", "joint", "decoding", "aux_ctc"})
      if (file.contains(key) && !file.at(key).is_null()) want.push_back(key);
    EXPECT_EQ(keys, want);
    const auto again = ParakeetRawConfig::decode(nlohmann::json::parse(encoded.dump()));
    EXPECT_EQ(again, raw);
    EXPECT_EQ(ParakeetVariantResolver::resolve(again), ParakeetVariantResolver::resolve(raw));
    EXPECT_NE(modelOfConfig(nlohmann::json::parse(encoded.dump())), nullptr);
  }
  // The parsed sections round-trip as records of their own.
  const auto raw = ParakeetRawConfig::decode(fixtureConfig("hybrid"));
  const auto hybrid = ParakeetConfigParser::parseTDTCTC(raw);
  const auto parse = [](const nlohmann::ordered_json& j) { return nlohmann::json::parse(j.dump()); };
  EXPECT_EQ(ParakeetTDTDecodingConfig::decode(parse(hybrid.decoding.encode())), hybrid.decoding);
  EXPECT_EQ(ParakeetAuxCTCConfig::decode(parse(hybrid.auxCTC.encode())), hybrid.auxCTC);
  EXPECT_EQ(hybrid.auxCTC.decoder.featIn, 64);
  EXPECT_EQ(NemoPredictConfig::decode(parse(hybrid.decoder.encode())), hybrid.decoder);
  EXPECT_EQ(NemoJointConfig::decode(parse(hybrid.joint.encode())), hybrid.joint);
  const auto rnnt = ParakeetConfigParser::parseRNNT(ParakeetRawConfig::decode(fixtureConfig("rnnt")));
  EXPECT_EQ(ParakeetRNNTDecodingConfig::decode(parse(rnnt.decoding.encode())), rnnt.decoding);
  const auto ctc = ParakeetConfigParser::parseCTC(ParakeetRawConfig::decode(fixtureConfig("ctc")));
  EXPECT_EQ(ParakeetCTCDecodingConfig::decode(parse(ctc.decoding.encode())), ctc.decoding);
  EXPECT_EQ(ParakeetConvASRDecoderConfig::decode(parse(ctc.decoder.encode())), ctc.decoder);
}

TEST(ParakeetConfig, JSONValuesTakeTheFirstKindThatReadsThem) {
  using Kind = CodableJSONValue::Kind;
  const std::vector<std::tuple<std::string, Kind, std::string>> cases = {
      {"null", Kind::null, "null"},
      {"true", Kind::bool_, "true"},
      {"-5", Kind::int_, "-5"},
      {"3.0", Kind::int_, "3"},
      {"1e2", Kind::int_, "100"},
      {"3.5", Kind::double_, "3.5"},
      {"18446744073709551615", Kind::double_, "1.8446744073709552e+19"},
      {"9223372036854775807", Kind::int_, "9223372036854775807"},
      {R"("2")", Kind::string, R"("2")"},
      {R"({"a": [1.0, {"b": 2.5}]})", Kind::object, R"({"a":[1,{"b":2.5}]})"},
      {"[]", Kind::array, "[]"},
  };
  for (const auto& [text, kind, encoded] : cases) {
    const auto value = CodableJSONValue::decode(nlohmann::json::parse(text));
    EXPECT_EQ(value.kind(), kind) << text;
    EXPECT_EQ(value.encode().dump(), encoded) << text;
    EXPECT_EQ(CodableJSONValue::decode(nlohmann::json::parse(value.encode().dump())), value) << text;
  }
  try {
    CodableJSONValue::decode(nlohmann::json::array({1, nlohmann::json(nlohmann::json::value_t::discarded)}));
    ADD_FAILURE() << "a value JSON cannot hold was accepted";
  } catch (const DecodingError& e) {
    EXPECT_EQ(e.kind(), DecodingError::Kind::dataCorrupted);
    EXPECT_EQ(e.description(), "Unsupported JSON value");
  }
}

TEST(ParakeetConfig, ParserFailures) {
  using Mutation = std::function<void(nlohmann::json&)>;
  struct Case {
    std::string folder;
    Mutation mutate;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"tdt", [](auto& j) { j.erase("joint"); }, "Missing required Parakeet config field: joint"},
      {"tdt", [](auto& j) { j.erase("joint"); j["decoder"] = 3; }, "Missing required Parakeet config field: joint"},
      {"hybrid", [](auto& j) { j.erase("aux_ctc"); }, "Missing required Parakeet config field: aux_ctc"},
      {"tdt", [](auto& j) { j["decoding"].erase("durations"); },
       "Failed to decode Parakeet config object as ParakeetTDTDecodingConfig"},
      {"tdt", [](auto& j) { j["decoder"].erase("vocab_size"); }, "Failed to decode Parakeet config object as NemoPredictConfig"},
      {"tdt", [](auto& j) { j["decoder"] = "text"; }, "Failed to decode Parakeet config object as NemoPredictConfig"},
      {"rnnt", [](auto& j) { j["decoding"] = 5; }, "Failed to decode Parakeet config object as ParakeetRNNTDecodingConfig"},
      {"ctc", [](auto& j) { j["decoder"].erase("vocabulary"); },
       "Failed to decode Parakeet config object as ParakeetConvASRDecoderConfig"},
      {"ctc", [](auto& j) { j["decoding"] = nullptr; }, "Failed to decode Parakeet config object as ParakeetCTCDecodingConfig"},
      {"hybrid", [](auto& j) { j["aux_ctc"] = {{"x", 1}}; },
       "Failed to decode Parakeet config object as ParakeetAuxCTCConfig"},
  };
  for (const auto& c : cases) {
    nlohmann::json j = fixtureConfig(c.folder);
    c.mutate(j);
    const std::string got = errorOf([&] { modelOfConfig(j); });
    EXPECT_EQ(got, c.want);
  }
}

TEST(ParakeetConfig, CTCFeatureWidthDefaultsToTheEncoderWidth) {
  nlohmann::json j = fixtureConfig("ctc");
  EXPECT_EQ(ParakeetConfigParser::parseCTC(ParakeetRawConfig::decode(j)).decoder.featIn, 64);
  j["decoder"]["feat_in"] = 32;  // an explicit width is kept, and then refused as unsound
  EXPECT_NE(errorOf([&] { ParakeetConfigParser::parseCTC(ParakeetRawConfig::decode(j)); }).find("decoder.feat_in"),
            std::string::npos);
}

// Sizes and shapes that would make a model unsound are refused by name when parsed.
TEST(ParakeetConfig, UnsoundValuesAreRefusedNamingTheirKey) {
  using Mutation = std::function<void(nlohmann::json&)>;
  struct Case {
    std::string folder;
    Mutation mutate;
    std::string key;
  };
  const std::vector<Case> cases = {
      {"tdt", [](auto& j) { j["encoder"]["d_model"] = 0; }, "encoder.d_model"},
      {"tdt", [](auto& j) { j["encoder"]["d_model"] = 1 << 30; }, "encoder.d_model"},
      {"tdt", [](auto& j) { j["encoder"]["n_layers"] = -1; }, "encoder.n_layers"},
      {"tdt", [](auto& j) { j["encoder"]["n_heads"] = 3; }, "encoder.n_heads"},
      {"tdt", [](auto& j) { j["encoder"]["conv_kernel_size"] = 4; }, "encoder.conv_kernel_size"},
      {"tdt", [](auto& j) { j["encoder"]["subsampling_factor"] = 6; }, "encoder.subsampling_factor"},
      {"tdt", [](auto& j) { j["encoder"]["pos_emb_max_len"] = 3000000; }, "encoder.pos_emb_max_len"},
      {"tdt", [](auto& j) { j["encoder"]["ff_expansion_factor"] = 0; }, "encoder.ff_expansion_factor"},
      {"tdt", [](auto& j) { j["encoder"]["subsampling_conv_channels"] = 100000; }, "encoder.subsampling_conv_channels"},
      {"tdt", [](auto& j) { j["encoder"]["feat_in"] = 0; }, "encoder.feat_in"},
      {"tdt", [](auto& j) { j["preprocessor"]["window_stride"] = 0.0; }, "preprocessor.window_stride"},
      {"tdt", [](auto& j) { j["preprocessor"]["window_size"] = -1.0; }, "preprocessor.window_size"},
      {"tdt", [](auto& j) { j["preprocessor"]["window_size"] = 1e30; }, "preprocessor.window_size"},
      {"tdt", [](auto& j) { j["preprocessor"]["n_fft"] = 0; }, "preprocessor.n_fft"},
      {"tdt", [](auto& j) { j["preprocessor"]["features"] = -3; }, "preprocessor.features"},
      {"tdt", [](auto& j) { j["preprocessor"]["pad_to"] = int64_t{1} << 40; }, "preprocessor.pad_to"},
      {"tdt", [](auto& j) { j["decoder"]["prednet"]["pred_hidden"] = 0; }, "NemoPredictConfig"},
      {"tdt", [](auto& j) { j["joint"]["jointnet"]["joint_hidden"] = 0; }, "joint.jointnet.joint_hidden"},
      {"tdt", [](auto& j) { j["joint"]["num_classes"] = 40; }, "joint.num_classes"},
      {"tdt", [](auto& j) { j["decoding"]["durations"] = {0, 1, -1, 3, 4}; }, "decoding.durations"},
      {"tdt", [](auto& j) { j["decoding"]["durations"] = nlohmann::json::array(); }, "decoding.durations"},
      {"tdt", [](auto& j) { j["decoding"]["durations"] = {0, 1, 2}; }, "joint.num_extra_outputs"},
      {"tdt", [](auto& j) { j["joint"]["num_extra_outputs"] = nullptr; }, "joint.num_extra_outputs"},
      {"rnnt", [](auto& j) { j["joint"]["num_extra_outputs"] = 5; }, "joint.num_extra_outputs"},
      {"rnnt", [](auto& j) { j["decoder"]["vocab_size"] = 20; }, "decoder.vocab_size"},
      {"rnnt", [](auto& j) { j["joint"]["jointnet"]["encoder_hidden"] = 32; }, "joint.jointnet.encoder_hidden"},
      {"ctc", [](auto& j) { j["decoder"]["num_classes"] = 40; }, "decoder.num_classes"},
      {"hybrid", [](auto& j) { j["aux_ctc"]["decoder"]["num_classes"] = 31; }, "aux_ctc.decoder.num_classes"},
  };
  for (const auto& c : cases) {
    nlohmann::json j = fixtureConfig(c.folder);
    c.mutate(j);
    const std::string got = errorOf([&] { modelOfConfig(j); });
    EXPECT_NE(got.find(c.key), std::string::npos) << c.key << ": " << got;
  }
  // The negative control: the fixtures themselves parse.
  for (const char* folder : {"tdt", "rnnt", "ctc", "hybrid"})
    EXPECT_NO_THROW(ParakeetRawConfig::decode(fixtureConfig(folder))) << folder;
}

TEST(ParakeetNames, SanitizerRules) {
  const std::vector<std::tuple<std::string, ParakeetVariant, std::optional<std::string>>> cases = {
      {"decoder.decoder_layers.0.weight", ParakeetVariant::ctc, "ctc_decoder.decoder_layers.weight"},
      {"decoder.prediction.embed.weight", ParakeetVariant::tdtCtc, "decoder.prediction.embed.weight"},
      {"ctc_decoder.decoder_layers.0.bias", ParakeetVariant::tdtCtc, "ctc_decoder.decoder_layers.bias"},
      {"joint.joint_net.2.weight", ParakeetVariant::tdt, "joint.joint_net.weight"},
      {"encoder.layers.1.self_attn.pos_bias_u", ParakeetVariant::tdt, "encoder.layers.1.self_attn.posBiasU"},
      {"encoder.layers.0.self_attn.pos_bias_v", ParakeetVariant::rnnt, "encoder.layers.0.self_attn.posBiasV"},
      {"encoder.pre_encode.conv.0.weight", ParakeetVariant::tdt, "encoder.pre_encode.conv0.weight"},
      {"encoder.pre_encode.conv.1.weight", ParakeetVariant::tdt, "encoder.pre_encode.conv.1.weight"},
      {"encoder.pre_encode.conv.2.bias", ParakeetVariant::tdt, "encoder.pre_encode.depthwise_layers.0.bias"},
      {"encoder.pre_encode.conv.3.weight", ParakeetVariant::tdt, "encoder.pre_encode.pointwise_layers.0.weight"},
      {"encoder.pre_encode.conv.4.weight", ParakeetVariant::tdt, std::nullopt},
      {"encoder.pre_encode.conv.5.weight", ParakeetVariant::tdt, "encoder.pre_encode.depthwise_layers.1.weight"},
      {"encoder.pre_encode.conv.6.weight", ParakeetVariant::tdt, "encoder.pre_encode.pointwise_layers.1.weight"},
      {"encoder.pre_encode.conv.7.weight", ParakeetVariant::tdt, std::nullopt},
      {"encoder.pre_encode.conv.8.scales", ParakeetVariant::tdt, "encoder.pre_encode.depthwise_layers.2.scales"},
      {"encoder.pre_encode.conv.9.weight", ParakeetVariant::tdt, "encoder.pre_encode.pointwise_layers.2.weight"},
      {"encoder.pre_encode.conv.10.weight", ParakeetVariant::tdt, std::nullopt},
      {"encoder.pre_encode.conv.3", ParakeetVariant::tdt, "encoder.pre_encode.conv.3"},
      {"encoder.pre_encode.conv.-2.weight", ParakeetVariant::tdt, "encoder.pre_encode.conv.-2.weight"},
      {"encoder.pre_encode.out.weight", ParakeetVariant::tdt, "encoder.pre_encode.out.weight"},
  };
  for (const auto& [key, variant, want] : cases) EXPECT_EQ(sanitizeParakeetKey(key, variant), want) << key;
}

TEST(ParakeetNames, PreEncodeIndexHelpers) {
  const std::vector<std::tuple<std::string, std::optional<std::string>, bool>> cases = {
      {"encoder.pre_encode.conv.0.weight", "encoder.pre_encode.conv0.weight", false},
      {"encoder.pre_encode.conv.+2.a.b", "encoder.pre_encode.depthwise_layers.0.a.b", false},
      {"encoder.pre_encode.conv.1.weight", std::nullopt, false},
      {"encoder.pre_encode.conv.4.weight", std::nullopt, true},
      {"encoder.pre_encode.conv.13.weight", std::nullopt, true},
      {"encoder.pre_encode.conv.-4.weight", std::nullopt, false},
      {"encoder.pre_encode.conv.x.weight", std::nullopt, false},
      {"encoder.pre_encode.conv.4", std::nullopt, false},
      {"encoder.pre_encode.conv..weight", std::nullopt, false},
      {"decoder.pre_encode.conv.0.weight", std::nullopt, false},
  };
  for (const auto& [key, remapped, activation] : cases) {
    EXPECT_EQ(renamePreEncodeConvKey(key), remapped) << key;
    EXPECT_EQ(isPreEncodeActivationKey(key), activation) << key;
  }
}

// Every built variant's parameter paths are exactly the sanitized names of its checkpoint.
TEST(ParakeetNames, ParameterPathsOfEachVariant) {
  for (const auto& [folder, variant] : {std::pair{"tdt", ParakeetVariant::tdt}, {"rnnt", ParakeetVariant::rnnt},
                                        {"ctc", ParakeetVariant::ctc}, {"hybrid", ParakeetVariant::tdtCtc}}) {
    const auto m = modelOfConfig(fixtureConfig(folder));
    EXPECT_EQ(m->variant, variant) << folder;
    std::set<std::string> paths;
    for (const auto& [name, array] : m->parameters()) paths.insert(name);
    std::set<std::string> names;
    for (const auto& [name, array] :
         sanitizeParakeetWeights(tensor::load_safetensors((kData / folder / "model.safetensors").string()).arrays, variant))
      names.insert(name);
    EXPECT_EQ(paths, names) << folder;
    EXPECT_TRUE(paths.count("encoder.layers.1.self_attn.posBiasU")) << folder;
    EXPECT_TRUE(paths.count("encoder.layers.0.conv.batch_norm.running_var")) << folder;
    EXPECT_TRUE(paths.count("encoder.pre_encode.pointwise_layers.1.weight")) << folder;
  }
}

TEST(ParakeetNames, PlainAttentionAndLinearPreEncodeKeys) {
  nlohmann::json j = fixtureConfig("tdt");
  j["encoder"]["self_attention_model"] = "abs_pos";
  j["encoder"]["subsampling"] = "striding";
  auto m = ParakeetModel::make(ParakeetConfigParser::parseTDT(ParakeetRawConfig::decode(j)));
  std::set<std::string> paths;
  for (const auto& [name, array] : m->parameters()) paths.insert(name);
  EXPECT_TRUE(paths.count("encoder.layers.0.selfAttn.linear_q.weight"));
  EXPECT_FALSE(paths.count("encoder.layers.0.self_attn.linear_q.weight"));
  EXPECT_TRUE(paths.count("encoder.preEncodeLinear.weight"));
  EXPECT_FALSE(m->encoder->posEnc.has_value());
}

// ---------------------------------------------------------------- folder loading

class ParakeetFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("parakeet-folder-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  void copyFixture(const std::string& folder) {
    for (const auto& e : fs::directory_iterator(kData / folder)) fs::copy(e.path(), dir_ / e.path().filename());
  }
  void writeConfig(const std::string& text) { std::ofstream(dir_ / "config.json") << text; }
  fs::path dir_;
};

TEST_F(ParakeetFolder, LoaderFailures) {
  EXPECT_THROW(ParakeetModel::fromDirectory(dir_), fs::filesystem_error);
  writeConfig("{broken");
  EXPECT_THROW(ParakeetModel::fromDirectory(dir_), nlohmann::json::parse_error);
  // "ternary_modules" makes it a Redux folder, read by the Redux rules.
  writeConfig(R"({"ternary_modules": []})");
  EXPECT_THROW(ParakeetModel::fromDirectory(dir_), DecodingError);
  // A converted Sonark-2 configuration is a Parakeet one first.
  writeConfig(R"({"model_type": "sonark2"})");
  EXPECT_THROW(ParakeetModel::fromDirectory(dir_), DecodingError);
  nlohmann::json j = fixtureConfig("tdt");
  j.erase("encoder");
  writeConfig(j.dump());
  EXPECT_THROW(ParakeetModel::fromDirectory(dir_), DecodingError);
  // No weights at all: every parameter is missing at the strict update.
  writeConfig(fixtureConfig("tdt").dump());
  EXPECT_THROW(ParakeetModel::fromDirectory(dir_), tensor::nn::UpdateError);
  try {
    ParakeetModel::fromPretrained("no-slash", std::nullopt, HubCache{});
    FAIL();
  } catch (const ParakeetModelError& e) {
    EXPECT_EQ(std::string(e.what()), "Invalid repository ID: no-slash");
    EXPECT_EQ(e.domain(), "ParakeetModel");
    EXPECT_EQ(e.code(), 1);
  }
  EXPECT_THROW(ParakeetModel::fromPretrained("/lead", std::nullopt, HubCache{}), ParakeetModelError);
}

TEST_F(ParakeetFolder, TheLaterFileByNameWinsAndAnIndexOneTensorIsRefused) {
  copyFixture("ctc");
  auto arrays = tensor::load_safetensors((dir_ / "model.safetensors").string()).arrays;
  const tensor::Array bias = tensor::full({65 * 0 + 33}, tensor::Array(7.0f));
  tensor::save_safetensors((dir_ / "z-late.safetensors").string(), {{"decoder.decoder_layers.0.bias", bias}});
  auto m = ParakeetModel::fromDirectory(dir_, tensor::Dtype::Float32);
  EXPECT_TRUE(tensor::array_equal(*m->ctcDecoder->decoder->bias, bias));
  EXPECT_EQ(m->vocabulary.size(), 32u);
  EXPECT_EQ(m->durations, std::vector<int>{1});
  EXPECT_FALSE(m->maxSymbols);
  EXPECT_FALSE(m->training());
  tensor::save_safetensors((dir_ / "z-late.safetensors").string(),
                           {{"encoder.pre_encode.conv.1.weight", bias}});
  EXPECT_THROW(ParakeetModel::fromDirectory(dir_, tensor::Dtype::Float32), tensor::nn::UpdateError);
}

TEST_F(ParakeetFolder, NonFiniteLiteralsReadAsNullOutsideStrings) {
  copyFixture("rnnt");
  const std::string text = readFileText(dir_ / "config.json");
  EXPECT_NE(text.find("NaN,"), std::string::npos);
  EXPECT_NE(text.find("-Infinity"), std::string::npos);
  auto m = ParakeetModel::fromDirectory(dir_, tensor::Dtype::Float32);
  EXPECT_EQ(m->vocabulary[6], "\xE2\x96\x81NaN");  // a piece spelling NaN stays as it is
  EXPECT_EQ(m->durations, std::vector<int>{1});
  EXPECT_EQ(m->maxSymbols, 5);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"a": NaN, "b": [Infinity, -Infinity]})", R"({"a": null, "b": [null, null]})"},
      {R"({"NaN": "Infinity \" NaN", "c": -Infinity})", R"({"NaN": "Infinity \" NaN", "c": null})"},
      {"\xFF NaN", "\xFF NaN"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(replaceNonFiniteJSONNumbers(in), want);
}

TEST(ParakeetQuantization, SectionsOfTheConfiguration) {
  const auto decode = [](const std::string& text) {
    return ParakeetQuantizationConfig::decode(nlohmann::json::parse(text)).perLayerQuantization;
  };
  const auto flat = decode(R"({"quantization": {"group_size": 64, "bits": 4}})");
  ASSERT_TRUE(flat && flat->quantization);
  EXPECT_EQ(flat->quantization->groupSize, 64);
  EXPECT_EQ(flat->quantization->bits, 4);
  EXPECT_EQ(flat->quantization->mode(), tensor::QuantizationMode::Affine);
  EXPECT_FALSE(decode(R"({"quantization": {"group_size": 64}})"));
  EXPECT_FALSE(decode(R"({"quantization": {"group_size": 64, "bits": "4"}})"));
  EXPECT_FALSE(decode(R"({"model_type": "x"})"));
  const auto full = decode(R"({"model_type": "x", "quantization": {"group_size": 32, "bits": 8}})");
  ASSERT_TRUE(full && full->quantization);
  EXPECT_EQ(full->quantization->bits, 8);
}

}  // namespace
}  // namespace corvane
