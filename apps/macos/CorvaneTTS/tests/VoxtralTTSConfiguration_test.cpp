#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <nlohmann/json.hpp>

#include "CorvaneCore/Configuration/Decoding.h"
#include "CorvaneCore/Generation/AudioGeneration.h"
#include "CorvaneTTS/VoxtralTTS/VoxtralTTSConfiguration.h"

namespace corvane {
namespace {

using nlohmann::json;

const std::string kVoxtralArchitectureMessage = "Invalid Voxtral TTS architecture configuration";

json voxtralDoc(json extra = json::object()) {
  json doc{{"model_type", "voxtral_tts"}};
  doc.update(extra);
  return doc;
}

// The error message of decoding and validating, or "" when both pass.
std::string voxtralConfigError(const json& doc) {
  try {
    VoxtralTTSConfiguration::decode(doc).validate();
    return "";
  } catch (const std::exception& e) {
    return e.what();
  }
}

TEST(VoxtralTTSConfiguration, EmptyObjectGivesTheDefaults) {
  const auto c = VoxtralTTSConfiguration::decode(voxtralDoc());
  EXPECT_EQ(c, VoxtralTTSConfiguration());
  EXPECT_EQ(c.semanticLogitCount(), 8320);
  EXPECT_EQ(c.audioEmbeddingRows(), 9088);
  EXPECT_EQ(c.samplesPerFrame(), 1920);
  EXPECT_NO_THROW(c.validate());
  EXPECT_NO_THROW(c.validateBuildable());
  EXPECT_THROW(VoxtralTTSConfiguration::decode(json::object()), DecodingError);
}

TEST(VoxtralTTSConfiguration, SectionsDecideWhereEachKeyIsRead) {
  // "multimodal" without "audio_model_args": the model keys come from the top level, but the
  // begin token only from "multimodal".
  auto c = VoxtralTTSConfiguration::decode(voxtralDoc(
      {{"multimodal", {{"bos_token_id", 3}}}, {"bos_token_id", 9}, {"semantic_codebook_size", 512},
       {"acoustic_codebook_size", 5}, {"n_acoustic_codebook", 7}, {"audio_token_id", 11},
       {"begin_audio_token_id", 12}, {"sample_rate", 16000}, {"tokenizer_dim", 77}}));
  EXPECT_EQ(c.bosID, 3);
  EXPECT_EQ(c.semanticSize, 512);
  EXPECT_EQ(c.acousticSize, 5);
  EXPECT_EQ(c.acousticCodebooks, 7);
  EXPECT_EQ(c.audioID, 11);
  EXPECT_EQ(c.beginAudioID, 12);
  EXPECT_EQ(c.sampleRate, 16000);
  EXPECT_EQ(c.tokenizerDim, 77);

  // With the tokenizer section, a top-level "tokenizer_dim" is ignored even if the section lacks
  // "dim"; "sampling_rate" counts only inside the encoding section.
  c = VoxtralTTSConfiguration::decode(voxtralDoc(
      {{"tokenizer_dim", 77},
       {"sample_rate", 16000},
       {"multimodal",
        {{"audio_tokenizer_args", {{"hidden_dim", 99}}},
         {"audio_model_args",
          {{"audio_encoding_args", {{"sample_rate", 8000}, {"frame_rate", 25.0}}},
           {"acoustic_transformer_args", {{"dim", 256}, {"sigma_max", 0.5}}}}}}}}));
  EXPECT_EQ(c.tokenizerDim, 1024);
  EXPECT_EQ(c.tokenizerHiddenDim, 99);
  EXPECT_EQ(c.sampleRate, 24000);
  EXPECT_FLOAT_EQ(c.frameRate, 25.0f);
  EXPECT_EQ(c.acousticDim, 256);
  EXPECT_FLOAT_EQ(c.sigmaMax, 0.5f);

  // Null settings keep the default; null sections and mistyped values fail.
  EXPECT_EQ(VoxtralTTSConfiguration::decode(voxtralDoc({{"dim", nullptr}})).dim, 3072);
  for (const json& bad : {voxtralDoc({{"dim", "64"}}), voxtralDoc({{"multimodal", nullptr}}),
                          voxtralDoc({{"multimodal", {{"audio_model_args", 3}}}}),
                          voxtralDoc({{"use_biases", 1}}), voxtralDoc({{"dim", 2.5}})})
    EXPECT_THROW(VoxtralTTSConfiguration::decode(bad), DecodingError) << bad.dump();
}

TEST(VoxtralTTSConfiguration, DecoderListStrings) {
  struct Case {
    json value;
    std::optional<std::vector<std::int64_t>> lengths;
  };
  const Case cases[] = {
      {" 1 ,\t2,3 ", std::vector<std::int64_t>{1, 2, 3}},
      {"+4,-1", std::vector<std::int64_t>{4, -1}},
      {"7", std::vector<std::int64_t>{7}},
      {"1,\n2", std::nullopt},
      {"1,2,", std::nullopt},
      {"", std::nullopt},
      {"2.5", std::nullopt},
      {"1;2", std::nullopt},
      {"+-1", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) {
    for (const bool nested : {true, false}) {
      const json doc =
          nested ? voxtralDoc({{"multimodal",
                                {{"audio_tokenizer_args",
                                  {{"decoder_transformer_lengths_str", c.value}}}}}})
                 : voxtralDoc({{"tokenizer_decoder_transformer_lengths_str", c.value}});
      if (c.lengths) {
        EXPECT_EQ(VoxtralTTSConfiguration::decode(doc).decoderLengths, *c.lengths) << doc.dump();
      } else {
        try {
          VoxtralTTSConfiguration::decode(doc);
          ADD_FAILURE() << doc.dump();
        } catch (const AudioGenerationError& e) {
          EXPECT_EQ(std::string(e.what()),
                    "Invalid input: Invalid Voxtral decoder list: decoder_transformer_lengths_str");
        }
      }
    }
  }
  EXPECT_THROW(VoxtralTTSConfiguration::decode(voxtralDoc({{"tokenizer_decoder_convs_kernels_str", 3}})),
               DecodingError);
}

TEST(VoxtralTTSConfiguration, Validation) {
  struct Case {
    json extra;
    bool passes;
  };
  const Case cases[] = {
      {{{"tokenizer_decoder_convs_kernels_str", "2,2,2,2"}}, true},  // kernel equal to stride
      {{{"tokenizer_decoder_convs_kernels_str", "3,1,4,4"}}, false},  // kernel 1, stride 2
      {{{"acoustic_dim", 3071}}, false},
      {{{"head_dim", 127}}, false},
      {{{"rope_theta", 0.0}}, true},
      {{{"bos_token_id", 131072}}, false},
      {{{"bos_token_id", 131071}}, true},
      {{{"audio_token_id", -1}}, false},
      {{{"tokenizer_decoder_transformer_lengths_str", "2,2,2"},
        {"tokenizer_decoder_convs_kernels_str", "3,4,4"}},
       false},  // lengths 3, 3 and 4
      {{{"tokenizer_decoder_convs_strides_str", "1,-1,2,2"}}, false},
      {{{"tokenizer_decoder_transformer_lengths_str", "2,0,2,2"}}, false},
      {{{"n_kv_heads", 5}}, false},
      {{{"tokenizer_acoustic_dim", 35}}, false},
      {{{"acoustic_codebook_size", 1}}, false},
      {{{"frame_rate", 0.0}}, false},
      {{{"frame_rate", 1e-45}}, true},
      {{{"acoustic_sigma_max", -1.0}}, false},
      {{{"norm_eps", 0.0}}, false},
      {{{"dim", 0}}, false},
      {{{"max_position_embeddings", -3}}, false},
      {{{"tokenizer_layer_scale_init", -5.0}}, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(voxtralConfigError(voxtralDoc(c.extra)), c.passes ? "" : "Invalid input: " + kVoxtralArchitectureMessage)
        << c.extra.dump();
  VoxtralTTSConfiguration nan;
  nan.qkNormEps = std::numeric_limits<float>::quiet_NaN();
  EXPECT_THROW(nan.validate(), AudioGenerationError);
  nan = VoxtralTTSConfiguration();
  nan.frameRate = std::numeric_limits<float>::infinity();
  EXPECT_THROW(nan.validate(), AudioGenerationError);
}

TEST(VoxtralTTSConfiguration, BuildableSizesStayWithin32Bits) {
  const std::vector<std::function<void(VoxtralTTSConfiguration&)>> oversized = {
      [](auto& c) { c.patchSize = 1 << 28; },                    // samples per frame 2^31
      [](auto& c) { c.decoderStrides = {1LL << 40, 1LL << 40, 2, 2}; c.decoderKernels = c.decoderStrides; },
      [](auto& c) { c.semanticSize = std::numeric_limits<std::int64_t>::max() / 2; },
      [](auto& c) { c.acousticSize = 1LL << 30; },             // audio embedding rows
      [](auto& c) { c.heads = 1 << 25; c.kvHeads = 1 << 25; },  // query width
      [](auto& c) { c.dim = 1LL << 33; },
      // Offset codes past the audio embedding table: 256 rows for codes up to 127 + 1 + 64 · 4.
      [](auto& c) { c.semanticSize = 127; c.acousticSize = 2; c.acousticCodebooks = 64; c.tokenizerAcousticDim = 64; },
  };
  for (std::size_t i = 0; i < oversized.size(); ++i) {
    VoxtralTTSConfiguration c;
    oversized[i](c);
    EXPECT_THROW(c.validateBuildable(), AudioGenerationError) << i;
  }
}

TEST(VoxtralTTSConfiguration, QuantizationTableUsesModulePaths) {
  const json q{{"group_size", 32},
               {"bits", 4},
               {"language_model.model.layers.0.self_attn.q_proj", {{"group_size", 64}, {"bits", 8}}},
               {"layers.1.attention.wk", false}};
  const auto c = VoxtralTTSConfiguration::decode(voxtralDoc({{"quantization", q}}));
  ASSERT_TRUE(c.quantization);
  ASSERT_TRUE(c.quantization->quantization);
  EXPECT_EQ(c.quantization->quantization->bits, 4);
  const auto& table = c.quantization->perLayerQuantization;
  ASSERT_EQ(table.size(), 2u);
  ASSERT_TRUE(table.count("backbone.layers.0.attention.wq"));
  EXPECT_EQ(table.at("backbone.layers.0.attention.wq").quantization()->bits, 8);
  EXPECT_TRUE(table.at("backbone.layers.1.attention.wk").isSkip());
  EXPECT_EQ(c.quantization->quantizationFor("backbone.layers.1.attention.wq")->groupSize, 32);
  EXPECT_FALSE(VoxtralTTSConfiguration::decode(voxtralDoc()).quantization);

  // Two entries for one module are refused rather than left to the table's order.
  const json twice{{"group_size", 32},
                   {"bits", 4},
                   {"layers.0.attention.wq", {{"group_size", 64}, {"bits", 8}}},
                   {"language_model.model.layers.0.self_attn.q_proj", {{"group_size", 32}, {"bits", 4}}}};
  EXPECT_EQ(voxtralConfigError(voxtralDoc({{"quantization", twice}})),
            "Invalid input: " + kVoxtralArchitectureMessage);
}

TEST(VoxtralTTSConfiguration, WeightKeyNormaliser) {
  const std::pair<const char*, const char*> cases[] = {
      {"language_model.model.model.layers.0.self_attn.q_proj.weight", "backbone.layers.0.attention.wq.weight"},
      {"layers.0.attention.wq.weight", "backbone.layers.0.attention.wq.weight"},
      {"mm_audio_embeddings.tok_embeddings.weight", "backbone.embed_tokens.weight"},
      {"tok_embeddings.weight", "backbone.embed_tokens.weight"},
      {"language_model.model.layers.3.mlp.gate_proj.weight", "backbone.layers.3.feed_forward.w1.weight"},
      {"language_model.model.layers.3.mlp.down_proj.weight", "backbone.layers.3.feed_forward.w2.weight"},
      {"language_model.model.layers.1.post_attention_layernorm.weight", "backbone.layers.1.ffn_norm.weight"},
      {"language_model.model.layers.1.input_layernorm.weight", "backbone.layers.1.attention_norm.weight"},
      {"norm.weight", "backbone.norm.weight"},
      {"language_model.model.norm.weight", "backbone.norm.weight"},
      {"mm_audio_embeddings.audio_codebook_embeddings.embeddings.weight", "audio_embeddings.weight"},
      {"audio_codebook_embeddings.embeddings.weight", "audio_embeddings.weight"},
      {"audio_tokenizer.decoder_blocks.x.conv.weight", "audio_tokenizer.decoder_blocks.x.conv.weight"},
      {"audio_tokenizer.decoder_blocks.3.layers.0.attention.wq.weight",
       "audio_tokenizer.stages.1.transformer.layers.0.attention.wq.weight"},
      {"audio_tokenizer.decoder_blocks.2.conv.weight", "audio_tokenizer.stages.1.conv.weight"},
      {"audio_tokenizer.decoder_blocks.+4.conv.weight", "audio_tokenizer.stages.2.conv.weight"},
      {"audio_tokenizer.decoder_blocks.2", "audio_tokenizer.decoder_blocks.2"},
      {"audio_tokenizer.quantizer.semantic_codebook.embedding_sum", "audio_tokenizer.embedding_sum"},
      {"audio_tokenizer.output_proj.conv.weight", "audio_tokenizer.output_proj.weight"},
      {"acoustic_transformer.norm.weight", "acoustic_transformer.norm.weight"},
  };
  for (const auto& [key, expected] : cases) EXPECT_EQ(normalizeVoxtralWeightKey(key), expected) << key;
}

}  // namespace
}  // namespace corvane
