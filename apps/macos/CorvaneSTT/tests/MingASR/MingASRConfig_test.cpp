// Ming ASR configuration: defaults, the null-against-missing rules, the computed members and every
// check of validate(), on the real key names.
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "CorvaneCore/Configuration/Decoding.h"
#include "CorvaneSTT/MingASR/MingASRConfig.h"
#include "CorvaneSTT/Registry/STTGeneration.h"

namespace corvane {
namespace {

using nlohmann::json;

MingASRConfig mingDecoded(const std::string& text) {
  return MingASRConfig::decode(json::parse(text));
}

bool mingValid(const MingASRConfig& c) {
  try {
    c.validate();
    return true;
  } catch (const STTError& e) {
    EXPECT_EQ(e.kind(), STTError::Kind::modelNotInitialized);
    EXPECT_EQ(e.payload(), "Inconsistent Ming ASR configuration");
    return false;
  }
}

TEST(MingASRConfig, AnEmptyObjectGivesTheDefaultsAndRoundTrips) {
  const MingASRConfig c = mingDecoded("{}");
  EXPECT_EQ(c, MingASRConfig());
  EXPECT_EQ(c.textConfig.qLoraRank, std::optional<int64_t>(256));
  EXPECT_EQ(c.textConfig.attentionGate, std::optional<std::string>("head_wise"));
  EXPECT_EQ(c.textConfig.eosTokenIds, (std::vector<int64_t>{156892}));
  EXPECT_EQ(c.audioConfig.resolvedDownsamplePaddings(), (std::vector<int64_t>{1}));
  EXPECT_TRUE(mingValid(c));
  EXPECT_EQ(MingASRConfig::decode(json::parse(c.encode().dump())), c);
  MingASRConfig other;
  other.textConfig.qLoraRank = std::nullopt;
  other.textConfig.attentionGate = std::nullopt;
  other.textConfig.expertSwiGLULimits = std::vector<float>{7.0f, 0.5f};
  other.audioConfig.downsamplePaddings = std::vector<int64_t>{0};
  const json written = json::parse(other.encode().dump());
  EXPECT_FALSE(written.at("text_config").contains("q_lora_rank"));
  EXPECT_FALSE(written.contains("quantization"));
  // Written without the key, the rank reads back as the default: the file form of "none" is null.
  MingASRConfig back = MingASRConfig::decode(written);
  EXPECT_EQ(back.textConfig.qLoraRank, std::optional<int64_t>(256));
  EXPECT_EQ(back.textConfig.expertSwiGLULimits, other.textConfig.expertSwiGLULimits);
  EXPECT_EQ(back.audioConfig.downsamplePaddings, other.audioConfig.downsamplePaddings);
}

TEST(MingASRConfig, NullAndMissingDifferWhereTheyShould) {
  EXPECT_FALSE(mingDecoded(R"({"text_config": {"q_lora_rank": null}})").textConfig.qLoraRank);
  EXPECT_EQ(mingDecoded(R"({"text_config": {"q_lora_rank": 16}})").textConfig.qLoraRank, std::optional<int64_t>(16));
  EXPECT_FALSE(mingDecoded(R"({"text_config": {"gated_attention_proj_granularity_type": null}})").textConfig.attentionGate);
  EXPECT_FALSE(mingDecoded(R"({"text_config": {"expert_swiglu_limit_list": null}})").textConfig.expertSwiGLULimits);
  EXPECT_EQ(mingDecoded(R"({"text_config": {"hidden_size": null}})").textConfig.hiddenSize, 1536);
  EXPECT_EQ(mingDecoded(R"({"text_config": {"eos_token_id": 7}})").textConfig.eosTokenIds, (std::vector<int64_t>{7}));
  EXPECT_EQ(mingDecoded(R"({"text_config": {"eos_token_id": [7, 8]}})").textConfig.eosTokenIds,
            (std::vector<int64_t>{7, 8}));
  EXPECT_EQ(mingDecoded(R"({"text_config": {"eos_token_id": null}})").textConfig.eosTokenIds,
            (std::vector<int64_t>{156892}));
  EXPECT_EQ(mingDecoded(R"({"audio_config": {"downsampler_kernel_size_list": [3, 5]}})")
                .audioConfig.resolvedDownsamplePaddings(),
            (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(mingDecoded(R"({"audio_config": {"downsampler_stride_list": null}})").audioConfig.downsampleStrides,
            (std::vector<int64_t>{2}));
  EXPECT_FALSE(mingDecoded(R"({"quantization": {"group_size": 64, "bits": 4}})").perLayerQuantization);
  EXPECT_TRUE(mingDecoded(R"({"model_type": "ming_v3_asr", "quantization": {"group_size": 64, "bits": 4}})")
                  .perLayerQuantization);
  for (const char* bad : {R"({"text_config": {"eos_token_id": "x"}})", R"({"text_config": {"q_lora_rank": "x"}})",
                          R"({"text_config": 3})", R"({"audio_config": {"n_mels": 1.5}})",
                          R"({"audio_config": {"downsampler_kernel_size_list": 3}})",
                          R"({"text_config": {"expert_swiglu_limit_list": ["a"]}})", R"({"audio_token_id": true})"})
    EXPECT_THROW(mingDecoded(bad), DecodingError) << bad;
}

TEST(MingASRConfig, FullAttentionLayersFollowTheGroups) {
  const auto full = [](int64_t layers, int64_t group) {
    MingTextConfig t;
    t.numHiddenLayers = layers;
    t.layerGroupSize = group;
    std::vector<int64_t> out;
    for (int64_t i = 0; i < layers; ++i)
      if (t.isFullAttentionLayer(i)) out.push_back(i);
    return out;
  };
  EXPECT_EQ(full(24, 4), (std::vector<int64_t>{3, 7, 11, 15, 19, 23}));
  EXPECT_EQ(full(18, 8), (std::vector<int64_t>{7, 15, 16, 17}));
  EXPECT_EQ(full(4, 2), (std::vector<int64_t>{1, 3}));
}

TEST(MingASRConfig, TheWhisperEncoderSettingsComeFromTheAudioSection) {
  MingAudioConfig a;
  a.hiddenSize = 32;
  a.numHiddenLayers = 2;
  a.numAttentionHeads = 4;
  a.numMelBins = 16;
  a.maxSourcePositions = 100;
  const WhisperConfig w = a.whisperConfig();
  EXPECT_EQ(w, WhisperConfig("whisper", 51865, 16, 32, 2, 4, 128, 100, 4, 6, 1536, 448, 50257, 50257, 50257, 50258,
                             false));
}

TEST(MingASRConfig, ValidationRefusesEveryInconsistency) {
  using Edit = std::function<void(MingASRConfig&)>;
  const std::vector<std::pair<std::string, Edit>> cases = {
      {"width", [](MingASRConfig& c) { c.textConfig.hiddenSize = 0; }},
      {"layers", [](MingASRConfig& c) { c.textConfig.numHiddenLayers = 0; }},
      {"group", [](MingASRConfig& c) { c.textConfig.layerGroupSize = 0; }},
      {"kv rank", [](MingASRConfig& c) { c.textConfig.kvLoraRank = 0; }},
      {"q rank", [](MingASRConfig& c) { c.textConfig.qLoraRank = 0; }},
      {"odd rope", [](MingASRConfig& c) { c.textConfig.qkRopeHeadDim = 63; }},
      {"kernel", [](MingASRConfig& c) { c.textConfig.shortConvKernelSize = 0; }},
      {"eps", [](MingASRConfig& c) { c.textConfig.rmsNormEps = 0; }},
      {"experts per group", [](MingASRConfig& c) { c.textConfig.nGroup = 7; }},
      {"top groups", [](MingASRConfig& c) { c.textConfig.topKGroup = 9; }},
      {"one group short", [](MingASRConfig& c) {
         c.textConfig.topKGroup = 1;
         c.textConfig.numExpertsPerToken = 17;
       }},
      {"shared", [](MingASRConfig& c) { c.textConfig.numSharedExperts = -1; }},
      {"positions", [](MingASRConfig& c) { c.textConfig.maxPositionEmbeddings = 0; }},
      {"gate", [](MingASRConfig& c) { c.textConfig.attentionGate = "token_wise"; }},
      {"audio token", [](MingASRConfig& c) { c.audioTokenId = c.textConfig.vocabSize; }},
      {"audio heads", [](MingASRConfig& c) { c.audioConfig.numAttentionHeads = 3; }},
      {"chunk", [](MingASRConfig& c) { c.audioConfig.chunkFrames = 6001; }},
      {"no kernels", [](MingASRConfig& c) {
         c.audioConfig.downsampleKernels.clear();
         c.audioConfig.downsampleStrides.clear();
       }},
      {"strides", [](MingASRConfig& c) { c.audioConfig.downsampleStrides = {2, 2}; }},
      {"paddings", [](MingASRConfig& c) { c.audioConfig.downsamplePaddings = std::vector<int64_t>{1, 1}; }},
      {"negative padding", [](MingASRConfig& c) { c.audioConfig.downsamplePaddings = std::vector<int64_t>{-1}; }},
      // A positive or non-finite log-decay bound would let the delta state grow without limit.
      {"positive bound", [](MingASRConfig& c) { c.textConfig.kdaLowerBound = 0.5f; }},
      {"infinite bound", [](MingASRConfig& c) { c.textConfig.kdaLowerBound = -INFINITY; }},
      {"huge vocabulary", [](MingASRConfig& c) { c.textConfig.vocabSize = int64_t{1} << 40; }},
      {"huge experts", [](MingASRConfig& c) {
         c.textConfig.numExperts = int64_t{1} << 40;
         c.textConfig.nGroup = 1;
       }},
      {"huge audio", [](MingASRConfig& c) { c.audioConfig.hiddenSize = int64_t{1} << 40; }},
  };
  for (const auto& [name, edit] : cases) {
    MingASRConfig c;
    edit(c);
    EXPECT_FALSE(mingValid(c)) << name;
  }
  MingASRConfig passes;
  passes.textConfig.topKGroup = 1;
  passes.textConfig.numExpertsPerToken = 16;
  passes.audioConfig.chunkFrames = 6000;
  passes.textConfig.qLoraRank = std::nullopt;
  passes.textConfig.attentionGate = "element_wise";
  EXPECT_TRUE(mingValid(passes));
  // Without the safe gate the bound is not used.
  MingASRConfig unsafe;
  unsafe.textConfig.kdaSafeGate = false;
  unsafe.textConfig.kdaLowerBound = 3.0f;
  EXPECT_TRUE(mingValid(unsafe));
}

}  // namespace
}  // namespace corvane
