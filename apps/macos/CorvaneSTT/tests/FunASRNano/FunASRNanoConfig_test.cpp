// Fun-ASR-Nano's configuration: defaults, the "llm_config" fallback, partial sections, the
// consistency rules (with the refusals of a front end that cannot frame audio) and the round
// trip through encode().

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "CorvaneCore/Configuration/Decoding.h"
#include "CorvaneSTT/FunASRNano/FunASRNanoConfig.h"
#include "CorvaneSTT/Registry/STTGeneration.h"

namespace corvane {
namespace {

using nlohmann::json;

FunASRNanoConfig funASRDecoded(const std::string& text) {
  return FunASRNanoConfig::decode(json::parse(text));
}

TEST(FunASRNanoConfig, EmptyObjectIsTheFullDefaultAndPassesTheRules) {
  const FunASRNanoConfig c = funASRDecoded("{}");
  EXPECT_EQ(c.modelType, "fun_asr_nano");
  EXPECT_EQ(c.inputSize, 560);
  EXPECT_EQ(c.tokenizerPath, "Qwen3-0.6B");
  EXPECT_EQ(c.frontend, SenseVoiceFrontendConfig{});
  EXPECT_EQ(c.frontend.window, "hamming");
  EXPECT_EQ(c.audioEncoder.outputSize, 512);
  EXPECT_EQ(c.audioEncoder.tpBlocks, 20);
  EXPECT_EQ(c.audioAdaptor, FunASRNanoAdaptorConfig(1, 2048, 1024, 512, 2, 8));
  EXPECT_EQ(c.textConfig, Qwen3TextConfig{});
  EXPECT_EQ(c.textConfig.numHiddenLayers, 28);
  EXPECT_TRUE(c.textConfig.tieWordEmbeddings);
  EXPECT_EQ(c.defaultMaxTokens, 512);
  EXPECT_NO_THROW(c.validate());
  EXPECT_EQ(FunASRNanoConfig(560, "Qwen3-0.6B", {}, {}, {}, {}, 512), c);
}

TEST(FunASRNanoConfig, SectionsFallBackAndKeepTheirOwnDefaults) {
  EXPECT_EQ(funASRDecoded(R"({"llm_config": {"hidden_size": 64}})").textConfig.hiddenSize, 64);
  EXPECT_EQ(funASRDecoded(R"({"text_config": {"hidden_size": 96}, "llm_config": {"hidden_size": 64}})")
                .textConfig.hiddenSize,
            96);
  // "llm_config" is not read at all next to "text_config", even when it would not decode.
  EXPECT_NO_THROW(funASRDecoded(R"({"text_config": {}, "llm_config": 3})"));
  const FunASRNanoConfig a = funASRDecoded(R"({"audio_adaptor_conf": {"llm_dim": 64}})");
  EXPECT_EQ(a.audioAdaptor, FunASRNanoAdaptorConfig(1, 2048, 64, 512, 2, 8));
  EXPECT_EQ(funASRDecoded(R"({"audio_adaptor_conf": {"n_layer": 5, "num_layers": 9}})").audioAdaptor.numLayers, 5);
  EXPECT_EQ(funASRDecoded(R"({"audio_encoder_conf": {"sanm_shfit": 3}})").audioEncoder.sanmShift, 3);
  EXPECT_EQ(funASRDecoded(R"({"input_size": null})").inputSize, 560);
  EXPECT_THROW(funASRDecoded(R"({"input_size": "560"})"), DecodingError);
  EXPECT_THROW(funASRDecoded(R"({"audio_adaptor_conf": {"ffn_dim": true}})"), DecodingError);
}

TEST(FunASRNanoConfig, ConsistencyRulesRefuseWithOneMessage) {
  const std::vector<std::pair<const char*, bool>> cases = {
      {R"({"input_size": 400})", false},
      {R"({"llm_config": {"tie_word_embeddings": false}})", false},
      {R"({"audio_adaptor_conf": {"encoder_dim": 256}})", false},
      {R"({"audio_adaptor_conf": {"llm_dim": 512}})", false},
      {R"({"audio_adaptor_conf": {"attention_heads": 3}})", false},
      {R"({"audio_adaptor_conf": {"downsample_rate": 0}})", false},
      {R"({"audio_adaptor_conf": {"ffn_dim": 0}})", false},
      {R"({"audio_adaptor_conf": {"n_layer": -1}})", false},
      {R"({"audio_adaptor_conf": {"n_layer": 0}})", true},
      {R"({"audio_encoder_conf": {"kernel_size": 11, "sanm_shift": 5}})", true},
      {R"({"frontend_conf": {"n_mels": 3, "lfr_m": 7}, "input_size": 21})", false},
      // A window of one sample and a rate whose half lies below the 20 Hz mel edge.
      {R"({"frontend_conf": {"fs": 40, "frame_length": 25}})", false},
      {R"({"frontend_conf": {"fs": 41, "frame_length": 50, "frame_shift": 25}})", true},
      {R"({"frontend_conf": {"fs": 50, "frame_length": 25}})", false},
  };
  for (const auto& [text, accepted] : cases) {
    SCOPED_TRACE(text);
    FunASRNanoConfig c;
    try {
      c = funASRDecoded(text);
    } catch (const std::exception& e) {
      // The SenseVoice sections refuse some sizes themselves while decoding.
      EXPECT_FALSE(accepted) << e.what();
      continue;
    }
    if (accepted) {
      EXPECT_NO_THROW(c.validate());
      continue;
    }
    try {
      c.validate();
      ADD_FAILURE() << "accepted";
    } catch (const STTError& e) {
      EXPECT_EQ(e.kind(), STTError::Kind::invalidInput);
      EXPECT_EQ(e.payload(), "Unsupported or inconsistent Fun-ASR-Nano configuration.");
    }
  }
  // A shift past half the kernel is refused whichever check sees it first.
  EXPECT_ANY_THROW(funASRDecoded(R"({"audio_encoder_conf": {"kernel_size": 11, "sanm_shift": 6}})").validate());
}

TEST(FunASRNanoConfig, EncodeReadsBackTheSame) {
  FunASRNanoConfig c = funASRDecoded(
      R"({"input_size": 56, "frontend_conf": {"n_mels": 8}, "audio_adaptor_conf": {"downsample_rate": 2},
          "llm_config": {"hidden_size": 32, "num_hidden_layers": 2}, "default_max_tokens": 9})");
  const FunASRNanoConfig again = FunASRNanoConfig::decode(json::parse(c.encode().dump()));
  EXPECT_EQ(again, c);
  EXPECT_EQ(again.defaultMaxTokens, 9);
  EXPECT_EQ(again.textConfig.hiddenSize, 32);
}

}  // namespace
}  // namespace corvane
