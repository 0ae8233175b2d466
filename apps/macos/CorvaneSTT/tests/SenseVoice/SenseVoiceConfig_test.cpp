// SenseVoice's configuration records, "am.mvn" and the checkpoint clean-up.

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "CorvaneCore/Configuration/Decoding.h"
#include "CorvaneSTT/SenseVoice/SenseVoiceConfig.h"
#include "CorvaneSTT/SenseVoice/SenseVoiceModel.h"
#include "CorvaneSTT/tests/SenseVoice/SenseVoiceFixtures.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tensor::Array;
using tensor::Shape;

TEST(SenseVoiceConfig, AnEmptyDocumentIsTheReleasedModel) {
  for (const char* text : {"{}", R"({"encoder_conf": {}, "frontend_conf": {}})",
                           R"({"encoder_conf": null, "vocab_size": null, "cmvn_means": null})"}) {
    SCOPED_TRACE(text);
    const SenseVoiceConfig c = SenseVoiceConfig::decode(json::parse(text));
    EXPECT_EQ(c, SenseVoiceConfig{});
    EXPECT_EQ(c.modelType, "sensevoice");
    EXPECT_EQ(c.vocabSize, 25055);
    EXPECT_EQ(c.inputSize, 560);
    const auto& e = c.encoderConf;
    EXPECT_EQ(std::vector<int64_t>({e.outputSize, e.attentionHeads, e.linearUnits, e.numBlocks,
                                    e.tpBlocks, e.kernelSize, e.sanmShift}),
              std::vector<int64_t>({512, 4, 2048, 50, 20, 11, 0}));
    EXPECT_FLOAT_EQ(e.dropoutRate, 0.1f);
    EXPECT_FLOAT_EQ(e.positionalDropoutRate, 0.1f);
    EXPECT_FLOAT_EQ(e.attentionDropoutRate, 0.1f);
    EXPECT_TRUE(e.normalizeBefore);
    const auto& f = c.frontendConf;
    EXPECT_EQ(f.window, "hamming");
    EXPECT_EQ(std::vector<int64_t>({f.fs, f.nMels, f.frameLength, f.frameShift, f.lfrM, f.lfrN}),
              std::vector<int64_t>({16000, 80, 25, 10, 7, 6}));
    EXPECT_FALSE(c.cmvnMeans);
    EXPECT_FALSE(c.cmvnIstd);
  }
}

TEST(SenseVoiceConfig, TheShiftFallsBackToTheMisspeltKey) {
  struct Case {
    const char* encoder;
    int64_t shift;
  };
  const Case cases[] = {
      {R"({"sanm_shfit": 5})", 5},
      {R"({"sanm_shift": 2, "sanm_shfit": 5})", 2},
      {R"({"sanm_shift": null, "sanm_shfit": 3})", 3},
      {R"({})", 0},
      {R"({"sanm_shift": -2})", -2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.encoder);
    const auto e = SenseVoiceEncoderConfig::decode(json::parse(c.encoder), "encoder_conf");
    EXPECT_EQ(e.sanmShift, c.shift);
  }
  // k = 11: a shift of 2 puts 7 frames before and 3 after; a negative one changes nothing.
  SenseVoiceEncoderConfig e;
  e.sanmShift = 2;
  EXPECT_EQ(e.leftPadding(), 7);
  EXPECT_EQ(e.rightPadding(), 3);
  e.sanmShift = -2;
  EXPECT_EQ(e.leftPadding(), 5);
  EXPECT_EQ(e.rightPadding(), 5);
}

TEST(SenseVoiceConfig, ASectionKeepsTheDefaultsOfTheKeysItLacks) {
  const auto c = SenseVoiceConfig::decode(json::parse(R"({"encoder_conf": {"output_size": 256}})"));
  SenseVoiceEncoderConfig want;
  want.outputSize = 256;
  EXPECT_EQ(c.encoderConf, want);
  EXPECT_EQ(c.frontendConf, SenseVoiceFrontendConfig{});
  const auto f = SenseVoiceConfig::decode(json::parse(R"({"frontend_conf": {"window": "hann"}})"));
  EXPECT_EQ(f.frontendConf.window, "hann");
  EXPECT_EQ(f.frontendConf.nMels, 80);
}

TEST(SenseVoiceConfig, RecordsBuiltInCodeTakeTheFieldsInOrder) {
  const SenseVoiceFrontendConfig f{8000, "hann", 40, 20, 5, 3, 2};
  EXPECT_EQ(f.fs, 8000);
  EXPECT_EQ(f.lfrN, 2);
  const SenseVoiceEncoderConfig e{256, 8, 1024, 10, 0, 0.0f, 0.0f, 0.0f, 7, 1, false};
  EXPECT_EQ(e.attentionHeads, 8);
  EXPECT_EQ(e.kernelSize, 7);
  EXPECT_EQ(e.sanmShift, 1);
  EXPECT_FALSE(e.normalizeBefore);
  const SenseVoiceConfig c{"sensevoice", 25055, 240, e, f, std::nullopt, std::nullopt};
  EXPECT_EQ(c.inputSize, 240);
  EXPECT_EQ(c.encoderConf, e);
  EXPECT_EQ(c.frontendConf, f);
}

TEST(SenseVoiceConfig, TheFixtureReadsEveryKeyAndEncodesBackToIt) {
  std::ifstream in(testing::kSenseVoiceFolder / "config.json");
  const json document = json::parse(in);
  const SenseVoiceConfig c = SenseVoiceConfig::decode(document);
  EXPECT_EQ(c.vocabSize, 64);
  EXPECT_EQ(c.inputSize, 112);
  EXPECT_EQ(c.encoderConf,
            (SenseVoiceEncoderConfig{64, 4, 128, 3, 2, 0.1f, 0.1f, 0.1f, 5, 1, true}));
  EXPECT_EQ(c.frontendConf, (SenseVoiceFrontendConfig{16000, "hamming", 16, 25, 10, 7, 6}));
  ASSERT_TRUE(c.cmvnMeans && c.cmvnIstd);
  EXPECT_EQ(c.cmvnMeans->size(), 112u);
  EXPECT_EQ(c.cmvnIstd->size(), 112u);
  EXPECT_EQ(SenseVoiceConfig::decode(json::parse(c.encode().dump())), c);
}

TEST(SenseVoiceConfig, MistypedValuesFailTheDecode) {
  for (const char* text :
       {R"({"vocab_size": "64"})", R"({"model_type": 3})", R"({"encoder_conf": []})",
        R"({"encoder_conf": {"normalize_before": 1}})",
        R"({"encoder_conf": {"dropout_rate": "x"}})", R"({"encoder_conf": {"sanm_shfit": 1.5}})",
        R"({"frontend_conf": {"window": 7}})", R"({"frontend_conf": {"fs": 16000.5}})",
        R"({"cmvn_means": ["a"]})", R"({"cmvn_istd": 1.0})", R"([])"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(SenseVoiceConfig::decode(json::parse(text)), DecodingError);
  }
}

TEST(SenseVoiceConfig, ValuesThatBuildNoWorkingEncoderAreRefusedByKey) {
  struct Case {
    const char* text;
    const char* path;
  };
  const Case cases[] = {
      {R"({"encoder_conf": {"attention_heads": 0}})", "encoder_conf.attention_heads"},
      {R"({"encoder_conf": {"attention_heads": 3}})", "encoder_conf.attention_heads"},
      {R"({"encoder_conf": {"tp_blocks": -1}})", "encoder_conf.tp_blocks"},
      {R"({"encoder_conf": {"sanm_shift": 6}})", "encoder_conf.sanm_shift"},
      {R"({"encoder_conf": {"sanm_shfit": 6}})", "encoder_conf.sanm_shfit"},
      {R"({"encoder_conf": {"kernel_size": 0}})", "encoder_conf.kernel_size"},
      {R"({"encoder_conf": {"output_size": 0}})", "encoder_conf.output_size"},
      {R"({"encoder_conf": {"num_blocks": 0}})", "encoder_conf.num_blocks"},
      {R"({"encoder_conf": {"linear_units": 65536, "output_size": 16384, "attention_heads": 1}})",
       "encoder_conf.linear_units"},
      {R"({"frontend_conf": {"lfr_m": 0}})", "frontend_conf.lfr_m"},
      {R"({"frontend_conf": {"lfr_n": -6}})", "frontend_conf.lfr_n"},
      {R"({"frontend_conf": {"n_mels": 0}})", "frontend_conf.n_mels"},
      {R"({"frontend_conf": {"fs": 0}})", "frontend_conf.fs"},
      {R"({"vocab_size": 0})", "vocab_size"},
      {R"({"vocab_size": 2000000})", "vocab_size"},
      {R"({"input_size": 16384, "encoder_conf": {"output_size": 16384, "attention_heads": 1}})",
       "input_size"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      SenseVoiceConfig::decode(json::parse(c.text));
      ADD_FAILURE() << "accepted";
    } catch (const DecodingError& e) {
      EXPECT_EQ(e.codingPath(), c.path);
    }
  }
}

TEST(SenseVoiceCMVN, NumberListsOfTheFirstMatch) {
  struct Case {
    const char* text;
    std::vector<float> values;
  };
  const Case cases[] = {
      {"<AddShift> 4 4\n<LearnRateCoef> 0 [ 1.5 -2 x 3e-1 ]", {1.5f, -2.0f, 0.3f}},
      {"<AddShift>\t<LearnRateCoef>\t12\n[\n1\t\t2\r\n+3 ]", {1.0f, 2.0f, 3.0f}},
      {"<AddShift> <LearnRateCoef> 0 [ 1.5abc 1e50 -- +-1 . 4 ]", {4.0f}},
      {"<AddShift> <LearnRateCoef> 0 [ ]", {}},
      // The first bracketed list after the first "<LearnRateCoef>" of the section.
      {"<AddShift> <LearnRateCoef> 0 [ 1 ] <LearnRateCoef> 0 [ 2 ]", {1.0f}},
      {"junk <AddShift> 2 2\n<Other> [ 9 ]\n<LearnRateCoef> 7 [ 5 6 ]", {5.0f, 6.0f}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseSenseVoiceCMVNStats(c.text, R"(<AddShift>.*?<LearnRateCoef>\s+\d+\s+\[(.*?)\])"),
              c.values);
  }
  EXPECT_THROW(parseSenseVoiceCMVNStats("x", "(unclosed"), std::invalid_argument);
}

TEST(SenseVoiceCMVN, AMissingSectionNamesItsPattern) {
  struct Case {
    const char* text;
    const char* pattern;
  };
  const Case cases[] = {
      {"<AddShift> 2 2\n<LearnRateCoef> 0 [ 1 2 ]\n",
       R"(<Rescale>.*?<LearnRateCoef>\s+\d+\s+\[(.*?)\])"},
      {"<Rescale> 2 2\n<LearnRateCoef> 0 [ 1 2 ]\n",
       R"(<AddShift>.*?<LearnRateCoef>\s+\d+\s+\[(.*?)\])"},
      {"<AddShift> <LearnRateCoef> 0 [ 1 ]\n<Rescale> <LearnRateCoef> 0 [ 1",
       R"(<Rescale>.*?<LearnRateCoef>\s+\d+\s+\[(.*?)\])"},
      {"", R"(<AddShift>.*?<LearnRateCoef>\s+\d+\s+\[(.*?)\])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      parseSenseVoiceCMVN(c.text);
      ADD_FAILURE() << "parsed";
    } catch (const SenseVoiceAudioError& e) {
      EXPECT_EQ(e.domain(), "SenseVoiceAudio");
      EXPECT_EQ(e.code(), 1);
      EXPECT_EQ(std::string(e.what()),
                std::string("Failed to parse CMVN stats with pattern: ") + c.pattern);
    }
  }
}

TEST(SenseVoiceCMVN, TheFixtureFileAndUnreadableFiles) {
  const auto [shift, scale] = loadSenseVoiceCMVN(testing::kSenseVoiceFolder / "am.mvn");
  EXPECT_EQ(shift.size(), 112u);
  EXPECT_EQ(scale.size(), 112u);
  for (float v : scale) EXPECT_GT(v, 0.0f);
  EXPECT_THROW(loadSenseVoiceCMVN(fs::temp_directory_path() / "sensevoice-no-such.mvn"),
               fs::filesystem_error);
  const fs::path bad = fs::temp_directory_path() / "sensevoice-latin1.mvn";
  std::ofstream(bad, std::ios::binary)
      << "<AddShift> <LearnRateCoef> 0 [ 1 ] <Rescale> <LearnRateCoef> 0 [ \xe9 ]";
  EXPECT_THROW(loadSenseVoiceCMVN(bad), fs::filesystem_error);
}

TEST(SenseVoiceSanitize, RenamesTheHeadAndTransposesFSMNKernels) {
  const Array kernel = tensor::reshape(tensor::arange(0, 6), {2, 1, 3});
  const Array flat = tensor::ones({2, 3});
  const std::map<std::string, Array> in = {
      {"ctc.ctc_lo.weight", tensor::zeros({64, 512})},
      {"ctc.ctc_lo.bias", tensor::zeros({64})},
      {"encoder.encoders.3.self_attn.fsmn_block.weight", tensor::zeros({512, 1, 11})},
      {"encoder.encoders0.0.self_attn.fsmn_block.weight", kernel},
      {"encoder.tp_encoders.0.self_attn.fsmn_block.weight", flat},
      {"encoder.encoders0.0.self_attn.linear_q_k_v.weight", tensor::zeros({192, 112})},
      {"embed.weight", tensor::zeros({16, 112})},
  };
  const auto out = SenseVoiceModel::sanitize(in);
  EXPECT_EQ(out.size(), in.size());
  EXPECT_FALSE(out.count("ctc.ctc_lo.weight"));
  EXPECT_EQ(out.at("ctc_lo.weight").shape(), (Shape{64, 512}));
  EXPECT_EQ(out.at("ctc_lo.bias").shape(), (Shape{64}));
  EXPECT_EQ(out.at("encoder.encoders.3.self_attn.fsmn_block.weight").shape(), (Shape{512, 11, 1}));
  const Array t = out.at("encoder.encoders0.0.self_attn.fsmn_block.weight");
  EXPECT_EQ(t.shape(), (Shape{2, 3, 1}));
  EXPECT_EQ(tensor::contiguous(t).to_vector<int32_t>(), (std::vector<int32_t>{0, 1, 2, 3, 4, 5}));
  // Only three-dimensional kernels turn; every other key passes unchanged.
  EXPECT_EQ(out.at("encoder.tp_encoders.0.self_attn.fsmn_block.weight").shape(), (Shape{2, 3}));
  EXPECT_EQ(out.at("encoder.encoders0.0.self_attn.linear_q_k_v.weight").shape(), (Shape{192, 112}));
  EXPECT_EQ(out.at("embed.weight").shape(), (Shape{16, 112}));
  // An already-turned kernel turns again: the rule looks at the key and the rank alone.
  const auto twice = SenseVoiceModel::sanitize(
      {{"encoder.encoders.0.self_attn.fsmn_block.weight", tensor::zeros({512, 11, 1})}});
  EXPECT_EQ(twice.at("encoder.encoders.0.self_attn.fsmn_block.weight").shape(),
            (Shape{512, 1, 11}));
}

}  // namespace
}  // namespace corvane
