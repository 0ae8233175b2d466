#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "CorvaneCore/Configuration/Decoding.h"
#include "CorvaneCore/Generation/AudioGeneration.h"
#include "CorvaneTTS/OmniVoice/OmniVoiceModel.h"
#include "CorvaneTTS/tests/EchoTestSupport.h"
#include "Tensor/Quantized.h"
#include "Tensor/Tensor.h"

namespace corvane {
namespace {

using nlohmann::json;
using tensor::Array;
using tensor::Dtype;

template <class F>
std::string omniVoiceConfigError(F&& f) {
  try {
    f();
  } catch (const AudioGenerationError& e) {
    return e.message();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

json omniVoiceTinyLLM() {
  return {{"hidden_size", 64}, {"num_hidden_layers", 1}, {"num_attention_heads", 4}, {"num_key_value_heads", 2},
          {"head_dim", 16}, {"intermediate_size", 64}, {"vocab_size", 300}, {"tie_word_embeddings", false}};
}

TEST(OmniVoiceConfigDecoding, DefaultsAndDerivedBackbone) {
  const OmniVoiceConfig c = OmniVoiceConfig::decode(json::parse(R"({"llm_config": {}})"));
  EXPECT_EQ(c.modelType, "omnivoice");
  EXPECT_EQ(c.architectures, std::vector<std::string>{"OmniVoice"});
  EXPECT_EQ(c.dtype, "bfloat16");
  EXPECT_EQ(c.audioCodebookWeights, (std::vector<std::int64_t>{8, 8, 8, 6, 6, 4, 4, 2, 2}));
  EXPECT_EQ(c.audioMaskId, 1024);
  EXPECT_EQ(c.audioVocabSize, 1025);
  EXPECT_FALSE(c.bosTokenId);
  EXPECT_EQ(c.eosTokenId, 151645);
  EXPECT_EQ(c.padTokenId, 151643);
  EXPECT_EQ(c.numAudioCodebook, 9);
  EXPECT_FALSE(c.quantization);
  EXPECT_FALSE(c.perLayerQuantization);
  EXPECT_EQ(c.llmConfig.architectures, std::vector<std::string>{"Qwen3ForCausalLM"});
  EXPECT_EQ(c.llmConfig.dtype, "float32");
  EXPECT_EQ(c.llmConfig.maxPositionEmbeddings, 40960);
  EXPECT_EQ(c.llmConfig.maxWindowLayers, 28);
  EXPECT_EQ(c.llmConfig.ropeType, "default");
  EXPECT_TRUE(c.llmConfig.layerTypes.empty());
  const Qwen3Configuration q = c.qwen3Configuration();
  EXPECT_EQ(q.hiddenSize, 1024);
  EXPECT_EQ(q.hiddenLayers, 28);
  EXPECT_EQ(q.attentionHeads, 16);
  EXPECT_EQ(q.kvHeads, 8);
  EXPECT_EQ(q.headDim, 128);
  EXPECT_EQ(q.intermediateSize, 3072);
  EXPECT_EQ(q.vocabularySize, 151676);
  EXPECT_FLOAT_EQ(q.rmsNormEps, 1e-6f);
  EXPECT_FLOAT_EQ(q.ropeTheta, 1000000.0f);
  EXPECT_TRUE(q.tieWordEmbeddings);
  EXPECT_EQ(q.maxPositionEmbeddings, 32768);
  EXPECT_EQ(q.sampleRate, 24000);
  EXPECT_EQ(q.eosTokenId, 151645);
  EXPECT_FALSE(q.quantization);
  EXPECT_FALSE(q.ropeScaling);
  EXPECT_NO_THROW(c.validate());

  const OmniVoiceAudioTokenizerConfig t = OmniVoiceAudioTokenizerConfig::decode(json::object());
  EXPECT_EQ(t.codebookSize, 1024);
  EXPECT_EQ(t.nCodebooks, 9);
  EXPECT_EQ(t.codebookDim, 64);
  EXPECT_EQ(t.hopLength, 960);
  EXPECT_EQ(t.downsamplingRatios, (std::vector<std::int64_t>{8, 5, 4, 2, 3}));
  EXPECT_EQ(t.upsamplingRatios, (std::vector<std::int64_t>{8, 5, 4, 2, 3}));
  EXPECT_EQ(t.sampleRate, 24000);
  EXPECT_EQ(t.semanticSampleRate, 16000);
  EXPECT_EQ(t.downsampleFactor, 320);
  EXPECT_EQ(t.semanticFrameStride(), 2);
  EXPECT_NO_THROW(t.validate(true));
}

TEST(OmniVoiceConfigDecoding, KeysQuantizationAndEncoding) {
  struct Case {
    const char* name;
    const char* text;
    std::function<void(const OmniVoiceConfig&)> check;
  };
  const std::vector<Case> cases = {
      {"null bos", R"({"llm_config": {}, "bos_token_id": null})",
       [](const OmniVoiceConfig& c) {
         EXPECT_FALSE(c.bosTokenId);
         EXPECT_FALSE(c.encode().contains("bos_token_id"));
         EXPECT_FALSE(c.encode().contains("quantization"));
       }},
      {"bos given", R"({"llm_config": {}, "bos_token_id": 7})",
       [](const OmniVoiceConfig& c) { EXPECT_EQ(c.encode()["bos_token_id"], 7); }},
      {"top-level group size and bits", R"({"llm_config": {}, "group_size": 64, "bits": 4})",
       [](const OmniVoiceConfig& c) {
         ASSERT_TRUE(c.quantization);
         EXPECT_EQ(c.quantization->groupSize, 64);
         EXPECT_EQ(c.quantization->bits, 4);
       }},
      {"top-level bits alone", R"({"llm_config": {}, "bits": 4})",
       [](const OmniVoiceConfig& c) { EXPECT_FALSE(c.quantization); }},
      {"quantization section", R"({"model_type": "omnivoice", "llm_config": {}, "quantization": {"group_size": 32, "bits": 8}, "group_size": 64, "bits": 4})",
       [](const OmniVoiceConfig& c) {
         ASSERT_TRUE(c.quantization);
         EXPECT_EQ(c.quantization->groupSize, 32);
         EXPECT_EQ(c.quantization->bits, 8);
         ASSERT_TRUE(c.perLayerQuantization);
         EXPECT_EQ(c.encode()["quantization"]["bits"], 8);
       }},
      {"nested values", R"({"llm_config": {"hidden_size": 64, "layer_types": ["full_attention"], "rope_theta": 10000}, "num_audio_codebook": 4})",
       [](const OmniVoiceConfig& c) {
         EXPECT_EQ(c.llmConfig.hiddenSize, 64);
         EXPECT_EQ(c.llmConfig.layerTypes, std::vector<std::string>{"full_attention"});
         EXPECT_EQ(c.numAudioCodebook, 4);
         const auto again = OmniVoiceConfig::decode(json::parse(c.encode().dump()));
         EXPECT_EQ(again.llmConfig.hiddenSize, 64);
         EXPECT_EQ(again.numAudioCodebook, 4);
         EXPECT_EQ(again.encode().dump(), c.encode().dump());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.check(OmniVoiceConfig::decode(json::parse(c.text)));
  }
  struct Bad {
    const char* text;
    DecodingError::Kind kind;
  };
  for (const Bad& b : {Bad{R"({"audio_mask_id": 3, "num_audio_codebook": 9})", DecodingError::Kind::keyNotFound},
                       Bad{R"({"llm_config": {}, "audio_mask_id": "x"})", DecodingError::Kind::typeMismatch},
                       Bad{R"({"llm_config": {"hidden_size": 1.5}})", DecodingError::Kind::typeMismatch},
                       Bad{R"({"llm_config": {}, "audio_codebook_weights": [1, "a"]})", DecodingError::Kind::typeMismatch},
                       Bad{R"({"llm_config": {}, "quantization": {"bits": 4}})", DecodingError::Kind::keyNotFound}}) {
    SCOPED_TRACE(b.text);
    try {
      OmniVoiceConfig::decode(json::parse(b.text));
      ADD_FAILURE() << "decoded";
    } catch (const DecodingError& e) {
      EXPECT_EQ(e.kind(), b.kind);
    }
  }
  EXPECT_THROW(OmniVoiceAudioTokenizerConfig::decode(json::parse(R"({"hop_length": "960"})")), DecodingError);
}

TEST(OmniVoiceConfigDecoding, UnbuildableSizesAreRefused) {
  struct Case {
    json edit;
    const char* message;
  };
  const std::vector<Case> model = {
      {{{"llm_config", {{"hidden_size", 0}}}}, "llm_config.hidden_size"},
      {{{"num_audio_codebook", 0}}, "num_audio_codebook"},
      {{{"num_audio_codebook", 65}}, "num_audio_codebook"},
      {{{"audio_mask_id", 17}}, "audio_mask_id 17"},
      {{{"audio_mask_id", -1}}, "audio_mask_id -1"},
      {{{"audio_vocab_size", 0}}, "audio_vocab_size"},
      {{{"llm_config", {{"vocab_size", 100000000}}}}, "llm_config.vocab_size"},
      {{{"llm_config", {{"num_key_value_heads", 3}}}}, "num_key_value_heads"},
  };
  for (const auto& c : model) {
    SCOPED_TRACE(c.edit.dump());
    json o = {{"llm_config", omniVoiceTinyLLM()}, {"audio_vocab_size", 17}, {"audio_mask_id", 16}};
    for (const auto& [k, v] : c.edit.items()) {
      if (k == "llm_config")
        for (const auto& [lk, lv] : v.items()) o["llm_config"][lk] = lv;
      else
        o[k] = v;
    }
    const auto config = OmniVoiceConfig::decode(o);
    EXPECT_NE(omniVoiceConfigError([&] { config.validate(); }).find(c.message), std::string::npos)
        << omniVoiceConfigError([&] { config.validate(); });
    EXPECT_THROW(OmniVoiceModel{config}, AudioGenerationError);
  }
  const json tiny = {{"codebook_size", 16}, {"codebook_dim", 4}, {"n_codebooks", 3}, {"hop_length", 32},
                     {"encoder_hidden_size", 2}, {"decoder_hidden_size", 56}, {"hidden_size", 48},
                     {"downsampling_ratios", {2, 2, 2, 2, 2}}, {"upsampling_ratios", {2, 2, 2, 2, 2}},
                     {"num_attention_heads", 3}, {"num_hidden_layers", 1}, {"intermediate_size", 32},
                     {"conv_dim", {8}}, {"conv_kernel", {10}}, {"conv_stride", {5}}, {"downsample_factor", 10}};
  EXPECT_NO_THROW(OmniVoiceAudioTokenizerConfig::decode(tiny).validate(true));
  EXPECT_EQ(OmniVoiceAudioTokenizerConfig::decode(tiny).semanticFrameStride(), 2);
  struct TokCase {
    json edit;
    bool semantic;
    const char* message;
  };
  const std::vector<TokCase> tok = {
      {{{"decoder_hidden_size", 57}}, false, "decoder_hidden_size 57"},
      {{{"encoder_hidden_size", 3}}, false, "4 x encoder_hidden_size"},
      {{{"hop_length", 33}}, true, "not hop_length 33"},
      {{{"n_codebooks", 0}}, false, "n_codebooks"},
      {{{"n_codebooks", 257}}, false, "n_codebooks"},
      {{{"codebook_size", 0}}, false, "codebook_size"},
      {{{"downsampling_ratios", {2, 2, 2, 2, 0}}}, false, "downsampling_ratios entry"},
      {{{"upsampling_ratios", {2, 2, 2, 2, 2, 2, 2}}}, false, "halves below one channel"},
      {{{"num_attention_heads", 5}}, true, "semantic model"},
  };
  for (const auto& c : tok) {
    SCOPED_TRACE(c.edit.dump());
    json o = tiny;
    for (const auto& [k, v] : c.edit.items()) o[k] = v;
    const auto config = OmniVoiceAudioTokenizerConfig::decode(o);
    const std::string error = omniVoiceConfigError([&] { config.validate(c.semantic); });
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
  }
  // The frame-rate rule binds only the semantic branch.
  json o = tiny;
  o["hop_length"] = 33;
  EXPECT_NO_THROW(OmniVoiceAudioTokenizerConfig::decode(o).validate(false));
}

TEST(OmniVoiceGenerateParameters, PresetsAndRefusedKnobs) {
  const OmniVoiceGenerateParameters d, f = OmniVoiceGenerateParameters::fast(), h = OmniVoiceGenerateParameters::highQuality();
  EXPECT_EQ(d.numStep, 32);
  EXPECT_FLOAT_EQ(d.guidanceScale, 2.0f);
  EXPECT_EQ(f.numStep, 16);
  EXPECT_FLOAT_EQ(f.guidanceScale, 1.5f);
  EXPECT_EQ(h.numStep, 64);
  EXPECT_FLOAT_EQ(h.guidanceScale, 2.5f);
  for (const auto& p : {d, f, h}) {
    EXPECT_FLOAT_EQ(p.speed, 1.0f);
    EXPECT_FALSE(p.duration);
    EXPECT_FLOAT_EQ(p.tShift, 0.1f);
    EXPECT_TRUE(p.denoise && p.postprocessOutput);
    EXPECT_FLOAT_EQ(p.layerPenaltyFactor, 5.0f);
    EXPECT_FLOAT_EQ(p.positionTemperature, 5.0f);
    EXPECT_FLOAT_EQ(p.classTemperature, 0.0f);
    EXPECT_FALSE(p.seed);
  }
  const float inf = std::numeric_limits<float>::infinity(), nan = std::nanf("");
  struct Case {
    std::function<void(OmniVoiceGenerateParameters&)> edit;
    const char* message;
  };
  const std::vector<Case> cases = {
      {[](auto& p) { p.tShift = 0; }, "tShift"},
      {[](auto& p) { p.tShift = -0.5f; }, "tShift"},
      {[inf](auto& p) { p.tShift = inf; }, "tShift"},
      {[nan](auto& p) { p.guidanceScale = nan; }, "guidanceScale"},
      {[inf](auto& p) { p.classTemperature = inf; }, "classTemperature"},
      {[nan](auto& p) { p.positionTemperature = nan; }, "positionTemperature"},
      {[nan](auto& p) { p.speed = nan; }, "speed"},
      {[inf](auto& p) { p.duration = inf; }, "duration"},
  };
  for (const auto& c : cases) {
    OmniVoiceGenerateParameters p;
    c.edit(p);
    const std::string error = omniVoiceConfigError([&] { p.validate(); });
    EXPECT_NE(error.find(c.message), std::string::npos) << c.message << ": " << error;
  }
  EXPECT_NO_THROW(d.validate());
}

TEST(OmniVoiceSchedule, PartExamples) {
  std::vector<int> want(17, 1);
  for (int v : {2, 2, 2, 2, 2, 3, 3, 3, 4, 5, 6, 8, 10, 15, 6}) want.push_back(v);
  EXPECT_EQ(OmniVoiceModel::schedule(90, 32, 0.1f), want);
  EXPECT_EQ(OmniVoiceModel::schedule(100, 4, 1.0f), (std::vector<int>{25, 25, 25, 25}));
  EXPECT_EQ(OmniVoiceModel::schedule(45, 1, 0.1f), (std::vector<int>{45}));
  EXPECT_EQ(OmniVoiceModel::schedule(45, 0, 0.1f), (std::vector<int>{45}));
  EXPECT_EQ(OmniVoiceModel::schedule(45, -3, 0.1f), (std::vector<int>{45}));
  const auto few = OmniVoiceModel::schedule(3, 6, 1.0f);
  EXPECT_EQ(few, (std::vector<int>{1, 1, 1, 0, 0, 0}));
}

TEST(OmniVoiceTextWeights, WeightsAndTargetLengths) {
  struct W {
    const char* text;
    float weight;
  };
  for (const W& w : {W{"Nice to meet you.", 14.1f}, W{"2024", 14.0f}, W{"e\xCC\x81", 1.0f}, W{"\xED\x95\x9C", 2.5f},
                     W{"\xE4\xB8\xAD", 3.0f}, W{"\n", 1.0f}, W{"\xD9\x80", 0.0f}, W{"$-(", 1.5f}, W{"\xE2\x80\xA8", 0.2f},
                     W{"\xD7\x90", 1.5f}, W{"", 0.0f}, W{"\xF0\xA0\x80\x81", 3.0f}, W{"\xFF", 0.5f}}) {
    EXPECT_NEAR(OmniVoiceModel::textWeight(w.text, 0.0f), w.weight, 1e-4) << w.text;
  }
  EXPECT_FLOAT_EQ(OmniVoiceModel::textWeight("", 2.5f), 2.5f);
  EXPECT_FLOAT_EQ(OmniVoiceModel::scriptWeight(0x3042), 2.2f);
  EXPECT_FLOAT_EQ(OmniVoiceModel::scriptWeight(0x1100), 2.5f);
  EXPECT_FLOAT_EQ(OmniVoiceModel::scriptWeight(0x20000), 1.0f);
  EXPECT_FLOAT_EQ(OmniVoiceModel::scriptWeight(0x20001), 3.0f);

  struct L {
    std::string text;
    std::optional<float> duration;
    float speed;
    int frames;
  };
  const std::string long104 = std::string(100, 'a') + std::string(20, ' ');
  for (const L& l : {L{"Nice to meet you.", std::nullopt, 1.0f, 45}, L{"Nice to meet you.", std::nullopt, 2.0f, 22},
                     L{"", std::nullopt, 1.0f, 10}, L{long104, std::nullopt, 1.0f, 212},
                     L{"x", 2.0f, 1.0f, 50}, L{"x", 0.01f, 1.0f, 1}, L{"x", 0.0f, 1.0f, 1}, L{"x", -3.0f, 1.0f, 1},
                     L{"Nice to meet you.", std::nullopt, 0.0f, 45}, L{"Nice to meet you.", std::nullopt, -1.0f, 45}}) {
    OmniVoiceGenerateParameters p;
    p.duration = l.duration;
    p.speed = l.speed;
    EXPECT_EQ(OmniVoiceModel::targetLength(l.text, p), l.frames) << l.text.size() << " " << l.speed;
  }
}

TEST(OmniVoicePromptText, JoinAndStyle) {
  struct J {
    std::optional<std::string> ref;
    std::string text, want;
  };
  for (const J& j : {J{"  Hello\nworld ", "How are you?", "Hello world How are you?"}, J{std::nullopt, "a\n\nb", "a b"},
                     J{std::nullopt, "a    b", "a  b"}, J{"", "Hi", "Hi"}, J{" \t", "Hi", " Hi"}}) {
    EXPECT_EQ(OmniVoiceModel::joinPromptText(j.ref, j.text), j.want) << j.text;
  }
  EXPECT_EQ(OmniVoiceModel::styleText(std::nullopt, std::nullopt, true, false),
            "<|lang_start|>None<|lang_end|><|instruct_start|>None<|instruct_end|>");
  EXPECT_EQ(OmniVoiceModel::styleText("en", "a deep voice", true, true),
            "<|denoise|><|lang_start|>en<|lang_end|><|instruct_start|>a deep voice<|instruct_end|>");
  EXPECT_EQ(OmniVoiceModel::styleText("en", std::nullopt, false, true).rfind("<|lang_start|>", 0), 0u);
}

TEST(OmniVoicePostprocess, PeakAndFades) {
  const Array ramp = tensor::full({500}, Array(2.0f));
  const auto faded = testing::values(OmniVoiceModel::postprocessAudio(ramp, std::nullopt, true));
  ASSERT_EQ(faded.size(), 500u);
  EXPECT_FLOAT_EQ(faded[0], 0.0f);
  EXPECT_FLOAT_EQ(faded[125], 0.5f * 125 / 250);
  EXPECT_FLOAT_EQ(faded[250], 0.5f * 249 / 250);
  EXPECT_FLOAT_EQ(faded[249], 0.5f * 249 / 250);
  EXPECT_FLOAT_EQ(faded[499], 0.0f);
  EXPECT_FLOAT_EQ(faded[498], 0.5f / 250);
  const auto longer = testing::values(OmniVoiceModel::postprocessAudio(tensor::full({2000}, Array(-4.0f)), std::nullopt, true));
  EXPECT_FLOAT_EQ(longer[479], -0.5f * 479 / 480);
  EXPECT_FLOAT_EQ(longer[480], -0.5f);
  EXPECT_FLOAT_EQ(longer[1519], -0.5f);
  EXPECT_FLOAT_EQ(longer[1520], -0.5f * 479 / 480);
  EXPECT_EQ(testing::values(OmniVoiceModel::postprocessAudio(tensor::full({1}, Array(0.2f)), std::nullopt, true)),
            std::vector<float>{0.5f});
  EXPECT_EQ(testing::values(OmniVoiceModel::postprocessAudio(tensor::full({4}, Array(1e-7f)), std::nullopt, false)),
            std::vector<float>(4, 1e-7f));
  EXPECT_EQ(testing::values(OmniVoiceModel::postprocessAudio(tensor::full({2}, Array(1.0f)), 0.05f, false)),
            std::vector<float>(2, 0.5f));
  EXPECT_EQ(testing::values(OmniVoiceModel::postprocessAudio(tensor::full({2}, Array(1.0f)), 0.2f, false)),
            std::vector<float>(2, 1.0f));
}

TEST(OmniVoiceRowWiseInt8, PackingAndMessages) {
  const std::vector<std::int8_t> first{1, 2, 3, 4};
  std::vector<std::int8_t> row(64, 0);
  std::copy(first.begin(), first.end(), row.begin());
  row[4] = -128;
  row[5] = -1;
  row[6] = 127;
  std::map<std::string, Array> w{{"x.weight", Array(row, {1, 64}, Dtype::Int8)},
                                 {"x.weight.scales", tensor::full({1, 1}, Array(0.5f))},
                                 {"y", Array(row, {64}, Dtype::Int8)},
                                 {"y.scales", tensor::full({1, 1}, Array(0.25f))},
                                 {"norm.weight", tensor::ones({4})}};
  ::testing::internal::CaptureStdout();
  const auto packed = OmniVoiceModel::packRowWiseInt8(w, 64);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[OmniVoiceModel] packed 2 row-wise int8 tensors for MLX\n");
  std::vector<std::string> keys;
  for (const auto& [k, v] : packed) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"norm.weight", "x.biases", "x.scales", "x.weight", "y", "y.biases", "y.scales"}));
  const Array words = packed.at("x.weight");
  EXPECT_EQ(words.dtype(), Dtype::UInt32);
  EXPECT_EQ(words.shape(), (tensor::Shape{1, 16}));
  const auto u = words.to_vector<std::uint32_t>();
  EXPECT_EQ(u[0], 0x84838281u);
  EXPECT_EQ(u[1], 0x80FF7F00u);
  EXPECT_EQ(u[2], 0x80808080u);
  EXPECT_EQ(packed.at("x.biases").item<float>(), -64.0f);
  // The affine rule gives back scale × the signed values.
  const Array dq = tensor::dequantize(words, packed.at("x.scales"), packed.at("x.biases"), 64, 8);
  const auto back = testing::values(dq);
  for (int i = 0; i < 64; ++i) EXPECT_FLOAT_EQ(back[static_cast<std::size_t>(i)], 0.5f * row[static_cast<std::size_t>(i)]) << i;
  const auto backY = testing::values(tensor::dequantize(packed.at("y"), packed.at("y.scales"), packed.at("y.biases"), 64, 8));
  EXPECT_FLOAT_EQ(backY[4], -32.0f);

  const Array big(std::vector<std::int8_t>(4 * 128, 3), {4, 128}, Dtype::Int8);
  struct Case {
    std::map<std::string, Array> weights;
    const char* message;
  };
  const std::vector<Case> cases = {
      {{{"a.weight", big}}, "The OmniVoice 8-bit checkpoint has no row-wise scale tensors."},
      {{{"a.weight", big}, {"a.weight.scales", tensor::ones({4})}},
       "Unsupported OmniVoice row-wise tensor a.weight: weight=[4, 128], scales=[4]"},
      {{{"a.weight.scales", tensor::ones({4, 2})}}, "Unsupported OmniVoice row-wise tensor a.weight: weight=missing, scales=[4, 2]"},
      {{{"a.weight", big}, {"a.weight.scales", tensor::ones({4, 1})}},
       "Unexpected OmniVoice int8 tensor dimensions for a.weight: weight=[4, 128], scales=[4, 1]"},
      {{{"a.weight", tensor::ones({4, 128})}, {"a.weight.scales", tensor::ones({4, 2})}},
       "Unsupported OmniVoice row-wise tensor a.weight: weight=[4, 128], scales=[4, 2]"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(omniVoiceConfigError([&] { OmniVoiceModel::packRowWiseInt8(c.weights, 64); }), c.message);
  const Array odd(std::vector<std::int8_t>(4 * 6, 1), {4, 6}, Dtype::Int8);
  EXPECT_EQ(omniVoiceConfigError([&] {
              OmniVoiceModel::packRowWiseInt8({{"a", odd}, {"a.scales", tensor::ones({4, 2})}}, 3);
            }),
            "OmniVoice int8 tensor a has a column count not divisible by 4: 6");
  const Array flat(std::vector<std::int8_t>(4 * 128, 2), {512}, Dtype::Int8);
  ::testing::internal::CaptureStdout();
  const auto fromFlat = OmniVoiceModel::packRowWiseInt8({{"a.weight", flat}, {"a.weight.scales", tensor::ones({4, 2})}}, 64);
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(fromFlat.at("a.weight").shape(), (tensor::Shape{4, 32}));
}

OmniVoiceConfig omniVoiceTinyConfig(int codebooks) {
  return OmniVoiceConfig::decode({{"llm_config", omniVoiceTinyLLM()}, {"num_audio_codebook", codebooks},
                                  {"audio_vocab_size", 17}, {"audio_mask_id", 16}});
}

TEST(OmniVoiceSanitize, ModelKeys) {
  OmniVoiceModel model(omniVoiceTinyConfig(4));
  const auto rows = [](int n) { return tensor::zeros({n, 64}); };
  std::map<std::string, Array> w{{"lm_head.weight", rows(300)},
                                 {"backbone.embed_tokens.weight", rows(300)},
                                 {"llm.norm.weight", tensor::ones({64})},
                                 {"model.layers.0.mlp.up_proj.weight", rows(64)},
                                 {"layers.0.self_attn.q_norm.weight", tensor::ones({16})},
                                 {"codebook_layer_offsets", tensor::zeros({4})},
                                 {"x.codebook_layer_offsets", tensor::zeros({4})},
                                 {"audio_heads.weight", tensor::reshape(tensor::arange(0, 68 * 64), {68, 64})},
                                 {"audio_heads.2.weight", rows(5)},
                                 {"audio_embeddings.weight", rows(68)},
                                 {"audio_embeddings.scales", tensor::zeros({68, 1})}};
  const auto s = model.sanitize(w);
  std::vector<std::string> keys;
  for (const auto& [k, v] : s) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "audio_embeddings.0.scales", "audio_embeddings.0.weight", "audio_embeddings.1.scales",
                      "audio_embeddings.1.weight", "audio_embeddings.2.scales", "audio_embeddings.2.weight",
                      "audio_embeddings.3.scales", "audio_embeddings.3.weight", "audio_heads.0.weight",
                      "audio_heads.1.weight", "audio_heads.2.weight", "audio_heads.3.weight", "llm.lm_head.weight",
                      "llm.model.embed_tokens.weight", "llm.model.layers.0.mlp.up_proj.weight",
                      "llm.model.layers.0.self_attn.q_norm.weight", "llm.model.norm.weight"}));
  EXPECT_EQ(s.at("audio_heads.1.weight").shape(), (tensor::Shape{17, 64}));
  EXPECT_EQ(s.at("audio_heads.1.weight").to_vector<float>()[0], 17.0f * 64);
  EXPECT_EQ(s.at("audio_heads.3.weight").to_vector<float>()[0], 51.0f * 64);
  EXPECT_EQ(s.at("audio_embeddings.3.scales").shape(), (tensor::Shape{17, 1}));
  // Leftover rows would shift every later table.
  EXPECT_EQ(omniVoiceConfigError([&] { model.sanitize({{"audio_heads.weight", rows(4101)}}); }),
            "OmniVoice checkpoint tensor audio_heads.weight has 4101 rows, not a multiple of the 4 codebooks");
  EXPECT_NO_THROW(model.sanitize({{"audio_heads.weight", rows(4100)}}));
  EXPECT_NE(omniVoiceConfigError([&] { model.sanitize({{"audio_embeddings.biases", rows(70)}}); }).find("70 rows"),
            std::string::npos);
  EXPECT_EQ(model.sanitize({{"embed_tokens.weight", rows(3)}}).count("llm.model.embed_tokens.weight"), 1u);
  // A tied backbone has no head of its own for a stored one.
  OmniVoiceConfig tiedConfig = omniVoiceTinyConfig(4);
  tiedConfig.llmConfig.tieWordEmbeddings = true;
  OmniVoiceModel tied(tiedConfig);
  EXPECT_TRUE(tied.sanitize({{"lm_head.weight", rows(300)}, {"lm_head.scales", rows(300)}}).empty());
  EXPECT_EQ(model.sanitize({{"lm_head.scales", rows(3)}}).count("llm.lm_head.scales"), 1u);
}

TEST(OmniVoiceSanitize, CodebookCountsAndReconciliation) {
  std::map<std::string, Array> eight;
  for (int i = 0; i < 8; ++i) eight.emplace("audio_embeddings." + std::to_string(i) + ".weight", tensor::zeros({1}));
  eight.emplace("audio_embeddings.x.weight", tensor::zeros({1}));
  EXPECT_EQ(OmniVoiceModel::checkpointCodebookCount(eight), 8);
  EXPECT_EQ(OmniVoiceModel::checkpointCodebookCount({{"audio_embeddings.weight", tensor::zeros({1})}}), std::nullopt);
  EXPECT_EQ(omniVoiceConfigError([] {
              OmniVoiceModel::checkpointCodebookCount({{"audio_embeddings.0.weight", tensor::zeros({1})},
                                                       {"audio_embeddings.99999.weight", tensor::zeros({1})}});
            }),
            "OmniVoice checkpoint has audio embedding index 99999, beyond 63");
  EXPECT_EQ(omniVoiceConfigError([] {
              OmniVoiceModel::checkpointCodebookCount({{"audio_embeddings.0.weight", tensor::zeros({1})},
                                                       {"audio_embeddings.2.weight", tensor::zeros({1})}});
            }),
            "OmniVoice checkpoint lacks audio embedding 1 before 2");

  struct Case {
    const char* config;
    std::optional<int> count;
    int codebooks;
    std::vector<std::int64_t> weights;
    const char* printed;
  };
  const std::vector<Case> cases = {
      {R"({"llm_config": {}, "num_audio_codebook": 9, "audio_codebook_weights": [8, 8, 8, 6, 6, 4, 4, 2, 2]})", 8, 8,
       {8, 8, 8, 6, 6, 4, 4, 2},
       "[OmniVoiceModel] INFO: overriding num_audio_codebook from 9 to 8 to match checkpoint\n"},
      {R"({"llm_config": {}, "num_audio_codebook": 6, "audio_codebook_weights": [1, 2, 3, 4, 5, 6]})", 8, 8,
       {1, 2, 3, 4, 5, 6, 6, 6}, "[OmniVoiceModel] INFO: overriding num_audio_codebook from 6 to 8 to match checkpoint\n"},
      {R"({"llm_config": {}, "num_audio_codebook": 6, "audio_codebook_weights": []})", 8, 8, std::vector<std::int64_t>(8, 2),
       "[OmniVoiceModel] INFO: overriding num_audio_codebook from 6 to 8 to match checkpoint\n"},
      {R"({"llm_config": {}, "num_audio_codebook": 4})", std::nullopt, 4, {8, 8, 8, 6, 6, 4, 4, 2, 2}, ""},
      {R"({"llm_config": {}})", 3, 9, {8, 8, 8, 6, 6, 4, 4, 2, 2}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    ::testing::internal::CaptureStdout();
    const OmniVoiceConfig config = OmniVoiceModel::reconcileConfig(c.config, c.count);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.printed);
    EXPECT_EQ(config.numAudioCodebook, c.codebooks);
    EXPECT_EQ(config.audioCodebookWeights, c.weights);
  }
  EXPECT_THROW(OmniVoiceModel::reconcileConfig("[1]", std::nullopt), AudioGenerationError);
}

TEST(OmniVoiceSanitize, AudioTokenizerKeys) {
  const Array z = tensor::zeros({1});
  const std::map<std::string, Array> w{{"quantizer.quantizers.11.codebook.weight", z},
                                       {"quantizer.quantizers.11.codebook.embed_avg", z},
                                       {"quantizer.quantizers.1.codebook.cluster_size", z},
                                       {"fc1.weight", z},
                                       {"decoder_semantic.conv.weight", z},
                                       {"semantic_model.masked_spec_embed", z},
                                       {"semantic_model.encoder.pos_conv_embed.conv.parametrizations.weight.original0", z},
                                       {"semantic_model.encoder.pos_conv_embed.conv.parametrizations.weight.original1", z},
                                       {"encoder_semantic.conv.weight", z},
                                       {"fc.bias", z},
                                       {"fc.weight", z},
                                       {"fc2.bias", z},
                                       {"other.weight", z},
                                       {"acoustic_encoder.conv1.weight", z}};
  std::vector<std::string> keys;
  for (const auto& [k, v] : OmniVoiceAudioTokenizer::sanitize(w)) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"acoustic_encoder.conv1.weight", "encoder_semantic.conv.weight", "fc.bias",
                                            "fc.weight", "fc2.bias", "quantizer.quantizers.11.codebook.embed",
                                            "semantic_model.encoder.pos_conv_embed.conv.weight_g",
                                            "semantic_model.encoder.pos_conv_embed.conv.weight_v"}));
  std::map<std::string, Array> twelve;
  for (int i = 0; i < 12; ++i) twelve.emplace("quantizer.quantizers." + std::to_string(i) + ".codebook.weight", z);
  EXPECT_EQ(OmniVoiceAudioTokenizer::checkpointCodebookCount(twelve), 12);
  EXPECT_EQ(OmniVoiceAudioTokenizer::checkpointCodebookCount({{"fc.weight", z}}), 9);
  EXPECT_EQ(omniVoiceConfigError([&] {
              OmniVoiceAudioTokenizer::checkpointCodebookCount({{"quantizer.quantizers.11.codebook.weight", z}});
            }),
            "OmniVoice audio tokenizer checkpoint lacks quantizer 0 before 11");
  EXPECT_NE(omniVoiceConfigError([&] {
              OmniVoiceAudioTokenizer::checkpointCodebookCount({{"quantizer.quantizers.300.codebook.embed", z}});
            }).find("index 300"),
            std::string::npos);

  ::testing::internal::CaptureStdout();
  const auto nested = OmniVoiceAudioTokenizer::reconcileConfig(
      R"({"hop_length": 480, "acoustic_model_config": {"hop_length": 960, "codebook_size": 16, "n_codebooks": 9},
          "semantic_model_config": {"hidden_size": 48, "conv_dim": [8]}})",
      3);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "[OmniVoiceAudioTokenizer] INFO: overriding n_codebooks from 9 to 3 to match checkpoint\n");
  EXPECT_EQ(nested.hopLength, 480);
  EXPECT_EQ(nested.codebookSize, 16);
  EXPECT_EQ(nested.nCodebooks, 3);
  EXPECT_EQ(nested.hiddenSize, 48);
  EXPECT_EQ(nested.convDim, std::vector<std::int64_t>{8});
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(OmniVoiceAudioTokenizer::reconcileConfig("{}", 9).nCodebooks, 9);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[OmniVoiceAudioTokenizer] INFO: setting n_codebooks to 9 from checkpoint\n");
  ::testing::internal::CaptureStdout();
  OmniVoiceAudioTokenizer::reconcileConfig(R"({"n_codebooks": 3})", 3);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

}  // namespace
}  // namespace corvane
