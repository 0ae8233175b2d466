// Higgs Audio 3's configuration record and the loader's table, the checkpoint-name conversion,
// the output clean-up, and the front end's and encoder's lengths at tiny sizes.

#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "CorvaneCore/Configuration/Decoding.h"
#include "CorvaneSTT/HiggsAudio3/HiggsAudio3Model.h"
#include "Tensor/Tensor.h"

namespace corvane {
namespace {

using nlohmann::json;
using tensor::Array;

HiggsAudio3Config higgsAudio3Decoded(const std::string& text) {
  return HiggsAudio3Config::decode(json::parse(text));
}

std::string higgsAudio3Refusal(const HiggsAudio3Config& c) {
  try {
    c.validate();
  } catch (const STTError& e) {
    EXPECT_EQ(e.kind(), STTError::Kind::invalidInput);
    return e.payload();
  }
  return "";
}

TEST(HiggsAudio3Config, AnEmptyObjectTakesEveryDefault) {
  const HiggsAudio3Config c = higgsAudio3Decoded("{}");
  EXPECT_EQ(c.modelType, "higgs_audio_3");
  EXPECT_EQ(c.audioEncoderConfig, HiggsAudio3EncoderConfig{});
  EXPECT_EQ(c.audioEncoderConfig.encoderLayers, 32);
  EXPECT_EQ(c.audioEncoderConfig.dModel, 1280);
  EXPECT_EQ(c.audioEncoderConfig.encoderAttentionHeads, 20);
  EXPECT_EQ(c.audioEncoderConfig.encoderFfnDim, 5120);
  EXPECT_EQ(c.audioEncoderConfig.numMelBins, 128);
  EXPECT_EQ(c.audioEncoderConfig.maxSourcePositions, 1500);
  EXPECT_EQ(c.textConfig.numHiddenLayers, 28);
  EXPECT_EQ(c.textConfig.hiddenSize, 2048);
  EXPECT_EQ(c.textConfig.intermediateSize, 6144);
  EXPECT_EQ(c.textConfig.maxPositionEmbeddings, 32768);
  EXPECT_EQ(c.projectorTemporalDownsample, 2);
  EXPECT_EQ(c.audioInTokenIndex, 151672);
  EXPECT_EQ(c.chunkSizeSeconds, 4.0f);
  EXPECT_EQ(c.sampleRate, 16000);
  EXPECT_FALSE(c.perLayerQuantization);
  EXPECT_EQ(c, HiggsAudio3Config{});
  EXPECT_EQ(higgsAudio3Refusal(c), "");
}

TEST(HiggsAudio3Config, NestedSectionsNullsTypesAndQuantization) {
  // A present text section takes the Qwen3 defaults, not the Higgs ones.
  const HiggsAudio3Config empty = higgsAudio3Decoded(R"({"text_config": {}})");
  EXPECT_EQ(empty.textConfig.hiddenSize, 1024);
  EXPECT_EQ(empty.textConfig.intermediateSize, 3072);
  EXPECT_EQ(higgsAudio3Decoded(R"({"text_config": null, "chunk_size_seconds": null})"),
            HiggsAudio3Config{});
  EXPECT_EQ(higgsAudio3Decoded(R"({"audio_encoder_config": {"d_model": 64}})")
                .audioEncoderConfig.encoderLayers,
            32);
  for (const char* bad : {R"({"chunk_size_seconds": "4"})", R"({"sample_rate": 1.5})",
                          R"({"audio_encoder_config": []})", R"({"model_type": 3})",
                          R"({"text_config": {"hidden_size": "x"}})", "[]"})
    EXPECT_THROW(higgsAudio3Decoded(bad), DecodingError) << bad;
  EXPECT_FALSE(higgsAudio3Decoded(R"({"quantization": "broken"})").perLayerQuantization);
  const auto q = higgsAudio3Decoded(
      R"({"model_type": "higgs_audio_3", "quantization": {"group_size": 32, "bits": 4}})");
  ASSERT_TRUE(q.perLayerQuantization);
  EXPECT_EQ(q.perLayerQuantization->quantizationFor("lm_head")->bits, 4);
}

TEST(HiggsAudio3Config, EncodingReadsBackWithoutTheQuantization) {
  HiggsAudio3Config c = higgsAudio3Decoded(
      R"({"model_type": "higgs_audio_3", "projector_temporal_downsample": 1,
          "chunk_size_seconds": 2.5, "audio_in_token_idx": 7,
          "audio_encoder_config": {"d_model": 64, "encoder_layers": 3},
          "text_config": {"hidden_size": 96}, "quantization": {"group_size": 64, "bits": 8}})");
  const json written = json::parse(c.encode().dump());
  std::vector<std::string> keys;
  for (const auto& [k, v] : written.items()) keys.push_back(k);
  EXPECT_EQ(keys.size(), 7u);
  EXPECT_FALSE(written.contains("quantization"));
  HiggsAudio3Config again = HiggsAudio3Config::decode(written);
  EXPECT_FALSE(again.perLayerQuantization);
  again.perLayerQuantization = c.perLayerQuantization;
  EXPECT_EQ(again, c);
}

TEST(HiggsAudio3Config, TheLoadersTableAndTheSizeBounds) {
  struct Case {
    const char* json;
    const char* refusal;  // the start of the message; "" when accepted
  };
  const char* unsupported = "Unsupported Higgs model configuration";
  const Case cases[] = {
      {R"({"sample_rate": 24000})", unsupported},
      {R"({"projector_temporal_downsample": 4})", unsupported},
      {R"({"projector_temporal_downsample": 0})", unsupported},
      {R"({"projector_temporal_downsample": 1})", ""},
      {R"({"audio_encoder_config": {"d_model": 1280, "encoder_attention_heads": 24}})",
       unsupported},
      {R"({"audio_encoder_config": {"encoder_attention_heads": 0}})", unsupported},
      {R"({"audio_encoder_config": {"d_model": 0}})", unsupported},
      {R"({"text_config": {"rope_scaling": {"type": "linear", "factor": 2}}})", unsupported},
      {R"({"chunk_size_seconds": 0})", unsupported},
      {R"({"chunk_size_seconds": -1})", unsupported},
      // The sizes the table leaves open, named.
      {R"({"audio_encoder_config": {"encoder_layers": 0}})",
       "Invalid Higgs Audio 3 configuration: audio_encoder_config.encoder_layers"},
      {R"({"audio_encoder_config": {"num_mel_bins": -3}})",
       "Invalid Higgs Audio 3 configuration: audio_encoder_config.num_mel_bins"},
      {R"({"audio_encoder_config": {"encoder_ffn_dim": 0}})",
       "Invalid Higgs Audio 3 configuration: audio_encoder_config.encoder_ffn_dim"},
      {R"({"audio_encoder_config": {"max_source_positions": 0}})",
       "Invalid Higgs Audio 3 configuration: audio_encoder_config.max_source_positions"},
      {R"({"audio_encoder_config": {"d_model": 40960, "encoder_attention_heads": 1,
           "encoder_ffn_dim": 262144}})",
       "Invalid Higgs Audio 3 configuration: audio_encoder_config.encoder_ffn_dim"},
      {R"({"audio_in_token_idx": -1})", "Invalid Higgs Audio 3 configuration: audio_in_token_idx"},
      {R"({"text_config": {"num_hidden_layers": 0}})",
       "Invalid Qwen3-ASR configuration: text_config"},
  };
  for (const Case& c : cases) {
    const std::string got = higgsAudio3Refusal(higgsAudio3Decoded(c.json));
    if (std::string(c.refusal).empty())
      EXPECT_EQ(got, "") << c.json;
    else
      EXPECT_EQ(got.rfind(c.refusal, 0), 0u) << c.json << " -> " << got;
  }
}

TEST(HiggsAudio3Model, SanitizeConvertsTheCheckpointNames) {
  const Array v = tensor::zeros({2});
  const HiggsAudio3Model::Weights in = {
      {"audio_codebook_embeddings.0.weight", v},
      {"audio_decoder_proj.audio_lm_head.weight", v},
      {"audio_decoder_proj.text_lm_head.weight", v},
      {"embed_tokens.weight", v},
      {"norm.weight", v},
      {"layers.3.mlp.up_proj.weight", v},
      {"audio_tower.layers.0.fc1.weight", v},
      {"audio_tower.conv1.weight", tensor::zeros({8, 16, 3})},
      {"audio_tower.conv2.weight", tensor::zeros({8, 3, 8})},
      {"audio_tower.conv1.bias", tensor::zeros({8})},
      {"audio_encoder_proj.temporal.weight", tensor::zeros({8, 1, 3})},
      // Three wide in both inner axes: already in the [out, kernel, in] layout.
      {"audio_tower.conv9.weight", tensor::zeros({3, 3, 3})},
      {"audio_encoder_proj.linear1.weight", tensor::zeros({4, 5, 3})},
      {"model.norm.weight", tensor::ones({2})},
  };
  const auto out = HiggsAudio3Model::sanitize(in);
  std::map<std::string, std::vector<int>> shapes;
  for (const auto& [k, a] : out) shapes[k] = std::vector<int>(a.shape().begin(), a.shape().end());
  const std::map<std::string, std::vector<int>> want = {
      {"lm_head.weight", {2}},
      {"model.embed_tokens.weight", {2}},
      {"model.norm.weight", {2}},
      {"model.layers.3.mlp.up_proj.weight", {2}},
      {"audio_tower.layers.0.fc1.weight", {2}},
      {"audio_tower.conv1.weight", {8, 3, 16}},
      {"audio_tower.conv2.weight", {8, 3, 8}},
      {"audio_tower.conv1.bias", {8}},
      {"audio_encoder_proj.temporal.weight", {8, 3, 1}},
      {"audio_tower.conv9.weight", {3, 3, 3}},
      {"audio_encoder_proj.linear1.weight", {4, 5, 3}},
  };
  EXPECT_EQ(shapes, want);
  // Two names for one key: the later in sorted order ("norm.weight" after "model.norm.weight").
  EXPECT_EQ(out.at("model.norm.weight").to_vector<float>(), (std::vector<float>{0, 0}));
}

TEST(HiggsAudio3Model, ParseOutputCutsThinkingAndMarkers) {
  const std::pair<const char*, const char*> cases[] = {
      {"  hello world  ", "hello world"},
      {"<think>plan\nmore</think> the words<|im_end|>", "the words"},
      {"a <think>x</think> b <think>y</think> c", "a  b  c"},
      {"before <think>never closed", "never closed"},
      {"<think>a</think> words <think>open", "open"},
      {" <|im_end|>\n<|endoftext|> ", ""},
      {"split <|im\n_end|> marker", "split <|im\n_end|> marker"},
      {"text<|audio_eos|>more", "textmore"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(HiggsAudio3Model::parseOutput(in), want) << in;
}

HiggsAudio3Config higgsAudio3Tiny(int64_t downsample) {
  HiggsAudio3Config c;
  c.audioEncoderConfig = {8, 1, 2, 8, 8, 20};
  c.textConfig.hiddenSize = 8;
  c.textConfig.vocabSize = 16;
  c.textConfig.numHiddenLayers = 1;
  c.textConfig.headDim = 4;
  c.textConfig.intermediateSize = 8;
  c.projectorTemporalDownsample = downsample;
  return c;
}

TEST(HiggsAudio3Encoder, LengthsOfShortAndOddChunks) {
  // 640 samples (and fewer, padded to 640) give 4 frames, 2 positions, 1 pooled vector.
  for (int n : {640, 100}) {
    const Array mel = HiggsAudio3Frontend::features(tensor::zeros({n}), 8, 16000);
    EXPECT_EQ(mel.shape(), (tensor::Shape{1, 8, 4})) << n;
  }
  // A silent chunk floors every value at (log10(1e-10) + 4) / 4.
  for (float v : HiggsAudio3Frontend::features(tensor::zeros({1000}), 8, 16000).to_vector<float>())
    EXPECT_FLOAT_EQ(v, -1.5f);
  // Any shape is read as its flat samples.
  EXPECT_EQ(HiggsAudio3Frontend::features(tensor::zeros({2, 1600}), 8, 16000).shape(2), 20);

  const HiggsAudio3Config c = higgsAudio3Tiny(2);
  HiggsAudio3Encoder encoder(c.audioEncoderConfig);
  HiggsAudio3Projector projector(c);
  // 9 frames -> 5 positions -> the odd last one dropped -> 2 pooled -> 1 projected.
  const Array pooled = encoder(tensor::zeros({1, 8, 9}));
  EXPECT_EQ(pooled.shape(), (tensor::Shape{1, 2, 8}));
  EXPECT_EQ(projector(pooled).shape(), (tensor::Shape{1, 1, 8}));
  HiggsAudio3Projector flat(higgsAudio3Tiny(1));
  EXPECT_EQ(flat(pooled).shape(), (tensor::Shape{1, 2, 8}));
  std::set<std::string> keys;
  for (const auto& [k, v] : flat.parameters()) keys.insert(k);
  EXPECT_FALSE(keys.count("temporal.weight"));
  // More positions than the table holds is refused, not read past.
  EXPECT_THROW(encoder(tensor::zeros({1, 8, 41})), STTError);
}

TEST(HiggsAudio3Model, ParameterPaths) {
  HiggsAudio3Model m(higgsAudio3Tiny(2));
  std::set<std::string> keys;
  for (const auto& [k, v] : m.parameters()) keys.insert(k);
  for (const char* k :
       {"audio_tower.conv1.weight", "audio_tower.conv2.bias", "audio_tower.embed_positions.weight",
        "audio_tower.layers.0.self_attn.q_proj.bias",
        "audio_tower.layers.0.self_attn.k_proj.weight",
        "audio_tower.layers.0.self_attn_layer_norm.weight", "audio_tower.layers.0.fc2.bias",
        "audio_tower.layers.0.final_layer_norm.bias", "audio_tower.layer_norm.weight",
        "audio_encoder_proj.temporal.weight", "audio_encoder_proj.linear1.weight",
        "audio_encoder_proj.linear2.bias", "model.embed_tokens.weight", "model.norm.weight",
        "model.layers.0.self_attn.q_norm.weight", "lm_head.weight"})
    EXPECT_TRUE(keys.count(k)) << k;
  EXPECT_FALSE(keys.count("audio_tower.layers.0.self_attn.k_proj.bias"));
  EXPECT_FALSE(keys.count("lm_head.bias"));
  EXPECT_EQ(m.audioTower->conv1->weight.shape(), (tensor::Shape{8, 3, 8}));
  EXPECT_EQ(m.projector->linear1->weight.shape(), (tensor::Shape{2048, 8}));
  EXPECT_EQ(m.projector->temporal->weight.shape(), (tensor::Shape{8, 3, 1}));
}

}  // namespace
}  // namespace corvane
