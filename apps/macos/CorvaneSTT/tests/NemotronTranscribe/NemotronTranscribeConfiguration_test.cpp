// The Nemotron Transcribe configuration: built-in values, each section's decoding, one fixture per
// refusal message, and the size products refused before anything is built.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "CorvaneCore/Configuration/Decoding.h"
#include "CorvaneSTT/NemotronTranscribe/NemotronTranscribeConfiguration.h"
#include "CorvaneSTT/Registry/STTGeneration.h"
#include "CorvaneSTT/tests/NemotronTranscribe/NemotronTranscribeFixtures.h"

namespace corvane {
namespace {

using nlohmann::json;

// The STTError payload of decoding `j`, "" when it decodes, "json" for a reader error.
std::string nemotronConfigRefusal(const json& j) {
  try {
    NemotronTranscribeConfiguration c(j);
  } catch (const STTError& e) {
    EXPECT_EQ(e.kind(), STTError::Kind::modelNotInitialized);
    return e.payload();
  } catch (const DecodingError&) {
    return "json";
  }
  return "";
}

TEST(NemotronTranscribeConfiguration, BuiltInValues) {
  const NemotronTranscribeConfiguration c;
  EXPECT_EQ(c.speech.width, 1280);
  EXPECT_EQ(c.speech.layers, 32);
  EXPECT_TRUE(c.speech.qkNorm);
  EXPECT_EQ(c.speech.rotaryDimensions(), 64);
  EXPECT_EQ(c.speaker.encoder.width, 512);
  EXPECT_EQ(c.speaker.encoder.layers, 31);
  EXPECT_EQ(c.speaker.encoder.heads, 8);
  EXPECT_EQ(c.speaker.encoder.rotaryDimensions(), 64);
  EXPECT_EQ(c.speaker.modules.numSpeakers, 8);
  EXPECT_EQ(c.speaker.modules.tfDModel, 192);
  EXPECT_EQ(c.speaker.modules.chunkLen, 500);
  EXPECT_EQ(c.speaker.modules.fifoLen, 40);
  EXPECT_EQ(c.speaker.modules.spkcacheUpdatePeriod, 300);
  EXPECT_EQ(c.speaker.modules.spkcacheSilFramesPerSpk, 1);
  EXPECT_FLOAT_EQ(c.speaker.modules.weakBoostRate, 1.5f);
  EXPECT_TRUE(c.speaker.modules.useAosc);
  EXPECT_EQ(c.preprocessor.hopLength, 160);
  EXPECT_EQ(c.preprocessor.windowLength, 400);
  EXPECT_EQ(c.outputDimension, 2688);
  EXPECT_EQ(c.eosTokenIDs, std::vector<int64_t>{11});
  EXPECT_EQ(c.windowLength, 500);
  EXPECT_EQ(c.leftContext, 50);
  EXPECT_EQ(c.speakerThreshold, 0.5f);
  EXPECT_FALSE(c.timestamps);
  // The Nemotron-H defaults carry no block pattern; with one the built-in value is valid.
  NemotronTranscribeConfiguration withBlocks = c;
  withBlocks.text.blockTypes = {"M", "*"};
  EXPECT_NO_THROW(withBlocks.validate());
}

TEST(NemotronTranscribeConfiguration, DecodesTheTinyFolder) {
  const NemotronTranscribeConfiguration c(testing::nemotronTranscribeTinyConfig());
  EXPECT_EQ(c.text.hiddenSize, 64);
  EXPECT_EQ(c.text.blockTypes, (std::vector<std::string>{"M", "E", "*", "-"}));
  EXPECT_EQ(c.speech.width, 32);
  EXPECT_EQ(c.speech.factor, 4);
  EXPECT_EQ(c.speech.rotaryDimensions(), 8);
  EXPECT_EQ(c.speaker.encoder.width, 24);
  EXPECT_EQ(c.speaker.modules.numSpeakers, 4);
  EXPECT_EQ(c.speaker.modules.subsamplingFactor, 4);
  EXPECT_EQ(c.speaker.modules.chunkLen, 10);
  EXPECT_EQ(c.speaker.modules.fifoLen, 4);
  EXPECT_EQ(c.speaker.modules.spkcacheLen, 12);
  EXPECT_EQ(c.speaker.modules.spkcacheUpdatePeriod, 6);
  // Fixed whatever the file says.
  EXPECT_EQ(c.speaker.modules.chunkLeftContext, 0);
  EXPECT_FLOAT_EQ(c.speaker.modules.silThreshold, 0.2f);
  EXPECT_EQ(c.speaker.preprocessor.hopLength, 160);
  EXPECT_EQ(c.speaker.preprocessor.windowLength, 400);
  EXPECT_EQ(c.eosTokenIDs, std::vector<int64_t>{2});
  ASSERT_TRUE(c.timestamps);
  // The head's width is its "feat_in" and it never stacks, whatever "d_model" says.
  EXPECT_EQ(c.timestamps->encoder.width, 32);
  EXPECT_EQ(c.timestamps->encoder.factor, 1);
  EXPECT_EQ(c.timestamps->classes, 40);
  EXPECT_EQ(c.timestamps->upsamplingFactor, 2);
}

TEST(NemotronTranscribeConfiguration, KeyEdgeCases) {
  struct Case {
    const char* pointer;
    json value;
    std::function<void(const NemotronTranscribeConfiguration&)> check;
  };
  const std::vector<Case> cases = {
      {"/eos_token_id", json::array({2, 11}),
       [](const auto& c) { EXPECT_EQ(c.eosTokenIDs, (std::vector<int64_t>{2, 11})); }},
      {"/eos_token_id", nullptr, [](const auto& c) { EXPECT_EQ(c.eosTokenIDs, std::vector<int64_t>{11}); }},
      {"/pe_encoder_config/chunk_left_context", -5, [](const auto& c) { EXPECT_EQ(c.leftContext, 0); }},
      {"/perception/modality_adapter/_target_", "IdentityConnector", [](const auto&) {}},
      {"/ctc_timestamps", json::object({{"other", 1}}), [](const auto& c) { EXPECT_FALSE(c.timestamps); }},
      {"/ctc_timestamps", nullptr, [](const auto& c) { EXPECT_FALSE(c.timestamps); }},
      {"/ctc_timestamps/decoder_config", json::parse(R"({"feat_in": 32, "n_heads": 2, "num_classes": 1024})"),
       [](const auto& c) {
         EXPECT_EQ(c.timestamps->upsamplingFactor, 1);
         EXPECT_FLOAT_EQ(c.timestamps->residualScale, 0.1f);
         EXPECT_EQ(c.timestamps->classes, 1024);
       }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.pointer);
    json j = testing::nemotronTranscribeTinyConfig();
    j[json::json_pointer(k.pointer)] = k.value;
    k.check(NemotronTranscribeConfiguration(j));
  }
  json continuous = testing::nemotronTranscribeTinyConfig();
  continuous["pe_encoder_config"].erase("speaker_activity_threshold");
  EXPECT_EQ(nemotronConfigRefusal(continuous),
            "Invalid Nemotron parallel expert dimensions or speaker features");
  continuous["pe_encoder_config"]["speaker_feature_mode"] = "continuous";
  EXPECT_EQ(nemotronConfigRefusal(continuous), "");
}

TEST(NemotronTranscribeConfiguration, EachRefusal) {
  const std::string encoder = "Unsupported Nemotron speech encoder";
  const std::string mel = "Unsupported Nemotron log-mel preprocessing";
  const std::string speakerEnc = "Expected Nemotron's high-resolution single speaker encoder";
  const std::string silence = "Expected a learned speaker-cache silence embedding";
  const std::string backbone = "Expected the Nemotron-H speech language backbone";
  const std::string adapter = "Unsupported Nemotron perception adapter";
  const std::string parallel = "Unsupported Nemotron parallel expert configuration";
  const std::string dims = "Invalid Nemotron speech encoder dimensions";
  const std::string melInvalid = "Invalid Nemotron log-mel configuration";
  const std::string width = "CTC head width must match the speech encoder";
  const std::string cross = "Invalid Nemotron parallel expert dimensions or speaker features";
  const std::string head = "Unsupported Nemotron CTC timestamp head";
  const std::string asr = "/pe_encoder_config/asr_encoder_cfg";
  const std::string diar = "/pe_encoder_config/diarization_model_cfg";
  const std::string pp = "/perception/preprocessor";
  const std::string ctc = "/ctc_timestamps/decoder_config";
  struct Case {
    std::string pointer;
    json value;  // null removes the key
    std::string expected;
  };
  const std::vector<Case> cases = {
      {asr + "/subsampling", "striding", encoder},
      {asr + "/self_attention_model", "rel_pos", encoder},
      {asr + "/attn_mode", "chunked", encoder},
      {asr + "/feat_out", 32, encoder},
      {pp + "/normalize", "per_feature", mel},
      {pp + "/window", "hamming", mel},
      {pp + "/log", false, mel},
      {pp + "/frame_splicing", 3, mel},
      {pp + "/exact_pad", true, mel},
      {pp + "/mag_power", 1.0, mel},
      {pp + "/log_zero_guard_type", "clamp", mel},
      {pp + "/log_zero_guard_value", 1e-5, mel},
      {diar + "/high_resolution", nullptr, speakerEnc},
      {diar + "/high_resolution", false, speakerEnc},
      {diar + "/transformer_encoder", json::object(), speakerEnc},
      {diar + "/sortformer_modules/use_learnable_sil_emb", false, silence},
      {"/llm_config/model_type", "mamba", backbone},
      {"/llm_config/model_type", nullptr, backbone},
      {"/prompt_format", "plain", backbone},
      {"/perception/modality_adapter/_target_", "nemo.Projector", adapter},
      {"/perception/modality_adapter/_target_", "", adapter},
      {"/perception/modality_adapter/_target_", nullptr, adapter},
      {"/perception/rote", 1, adapter},
      {"/pe_encoder_config/asr_encoder_type", "conformer", parallel},
      {"/pe_encoder_config/speaker_feature_config_version", nullptr, parallel},
      {"/pe_encoder_config/speaker_feature_config_version", 2, parallel},
      {"/pe_encoder_config/asr_normalize_type", "NA", parallel},
      {"/pe_encoder_config/diar_normalize_type", "per_feature", parallel},
      {asr + "/d_model", 30, dims},  // not divisible by the heads' rotary share
      {asr + "/rotary_fraction", 0.01, dims},
      {asr + "/rotary_fraction", 1.5, dims},
      {asr + "/n_layers", 0, dims},
      {diar + "/encoder/n_heads", 5, dims},
      {pp + "/n_fft", 256, melInvalid},
      {diar + "/preprocessor/window_size", 0.00001, melInvalid},
      {ctc + "/feat_in", 16, width},
      {"/perception/output_dim", 48, cross},
      {diar + "/sortformer_modules/fc_d_model", 32, cross},
      {"/pe_encoder_config/diar_spkcache_len", 7, cross},
      {"/pe_encoder_config/speaker_activity_threshold", 1.5, cross},
      {"/pe_encoder_config/speaker_feature_mode", "soft", cross},
      {"/pe_encoder_config/online_inference_length", 0, cross},
      {"/pad_token_id", 320, cross},
      {"/eos_token_id", json::array(), cross},
      {"/eos_token_id", -1, cross},
      {"/audio_locator_tag", "", cross},
      {ctc + "/num_classes", 0, head},
      {ctc + "/upsampling_factor", 0, head},
      {ctc + "/upsampling_mode", "linear", head},
      {ctc + "/use_transformer", false, head},
      {ctc + "/residual", false, head},
      {ctc + "/num_classes", nullptr, "json"},
      {"/eos_token_id", "two", "json"},
      {"/perception/output_dim", nullptr, "json"},
      {asr + "/qk_norm", 1, "json"},
      // Products that would overflow an array dimension or a 64-bit count.
      {pp + "/window_stride", 1e30, melInvalid + ": window_stride"},
      {"/pe_encoder_config/online_inference_length", 1000000000, cross + ": online_inference_length"},
      {"/pe_encoder_config/chunk_right_context", 1000000000, cross + ": chunk_right_context"},
      {diar + "/sortformer_modules/spkcache_sil_frames_per_spk", 4611686018427387904LL,
       cross + ": spkcache_sil_frames_per_spk"},
      {ctc + "/num_classes", 2147483647, head + ": num_classes"},
      {asr + "/ff_expansion", 1e30, dims + ": ff_expansion"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.pointer + " = " + k.value.dump());
    json j = testing::nemotronTranscribeTinyConfig();
    const json::json_pointer p(k.pointer);
    if (k.value.is_null())
      j[p.parent_pointer()].erase(p.back());
    else
      j[p] = k.value;
    EXPECT_EQ(nemotronConfigRefusal(j), k.expected);
  }
}

}  // namespace
}  // namespace corvane
