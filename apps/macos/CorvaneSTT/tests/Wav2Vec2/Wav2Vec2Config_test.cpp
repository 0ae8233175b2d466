// The Wav2Vec2 configuration record, the vocabulary readers, the default and adapter choices and
// the listing of weight files.

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "CorvaneCore/Configuration/Decoding.h"
#include "CorvaneSTT/Wav2Vec2/Wav2Vec2Model.h"
#include "Tensor/Safetensors.h"
#include "Tensor/Tensor.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

Wav2Vec2STTConfig decoded(const std::string& text) {
  return Wav2Vec2STTConfig::decode(json::parse(text));
}

TEST(Wav2Vec2Config, AnEmptyDocumentTakesEveryDefault) {
  const Wav2Vec2STTConfig c = decoded("{}");
  EXPECT_EQ(c, Wav2Vec2STTConfig());
  EXPECT_EQ(c.modelType, "wav2vec2");
  EXPECT_EQ(c.vocabSize, 32);
  EXPECT_EQ(c.hiddenSize, 768);
  EXPECT_EQ(c.numHiddenLayers, 12);
  EXPECT_EQ(c.numAttentionHeads, 12);
  EXPECT_EQ(c.intermediateSize, 3072);
  EXPECT_EQ(c.hiddenAct, "gelu");
  EXPECT_FLOAT_EQ(c.hiddenDropout, 0.1f);
  EXPECT_FLOAT_EQ(c.featProjDropout, 0.0f);
  EXPECT_FLOAT_EQ(c.layerNormEps, 1e-5f);
  EXPECT_EQ(c.featExtractNorm, "group");
  EXPECT_EQ(c.convDim, std::vector<int64_t>(7, 512));
  EXPECT_EQ(c.convStride, (std::vector<int64_t>{5, 2, 2, 2, 2, 2, 2}));
  EXPECT_EQ(c.convKernel, (std::vector<int64_t>{10, 3, 3, 3, 3, 2, 2}));
  EXPECT_FALSE(c.convBias);
  EXPECT_EQ(c.numConvPosEmbeddings, 128);
  EXPECT_EQ(c.numConvPosEmbeddingGroups, 16);
  EXPECT_EQ(c.numFeatExtractLayers, 7);
  EXPECT_FALSE(c.doStableLayerNorm);
  EXPECT_EQ(c.padTokenId, 0);
  EXPECT_EQ(c.bosTokenId, 1);
  EXPECT_EQ(c.eosTokenId, 2);
  EXPECT_FALSE(c.adapterAttnDim);
  // One frame per 320 samples, 400 for the first.
  EXPECT_EQ(c.receptiveField(), 400);
  // Nulls are absent values; unknown keys are ignored.
  EXPECT_EQ(decoded(R"({"hidden_size": null, "adapter_attn_dim": null, "extra": [1]})"), c);
}

TEST(Wav2Vec2Config, ValuesAndFallbacks) {
  const Wav2Vec2STTConfig five = decoded(R"({"conv_dim": [8, 8, 8, 8, 8]})");
  EXPECT_EQ(five.numFeatExtractLayers, 5);
  EXPECT_EQ(five.convLayerCount(), 5);
  const Wav2Vec2STTConfig cut =
      decoded(R"({"conv_dim": [8, 8, 8, 8, 8, 8, 8], "num_feat_extract_layers": 3})");
  EXPECT_EQ(cut.convLayerCount(), 3);
  EXPECT_EQ(cut.featureWidth(), 8);
  EXPECT_EQ(cut.receptiveField(), 40);
  const Wav2Vec2STTConfig mms = decoded(
      R"({"feat_extract_norm": "layer", "do_stable_layer_norm": true, "adapter_attn_dim": 16,
          "conv_bias": true, "hidden_act": "relu", "layer_norm_eps": 1e-6, "vocab_size": 154})");
  EXPECT_EQ(mms.adapterAttnDim, 16);
  EXPECT_TRUE(mms.doStableLayerNorm);
  EXPECT_TRUE(mms.convBias);
  EXPECT_EQ(mms.hiddenAct, "relu");
  EXPECT_FLOAT_EQ(mms.layerNormEps, 1e-6f);
  EXPECT_EQ(mms.vocabSize, 154);
}

TEST(Wav2Vec2Config, TheMemberwiseFormAndEncoding) {
  const Wav2Vec2STTConfig c("mms", 40, 64, 2, 4, 128, "gelu", 0.1f, 0.1f, 0.1f, 0.0f, 0.1f, 1e-5f,
                            "layer", "gelu", {32, 32, 32}, {5, 2, 2}, {10, 3, 3}, true, 16, 4,
                            std::nullopt, true, 0, 1, 2, 8);
  EXPECT_EQ(c.numFeatExtractLayers, 3);
  EXPECT_EQ(c.receptiveField(), 40);
  const auto j = c.encode();
  EXPECT_EQ(j.size(), 27u);
  EXPECT_EQ(j.at("adapter_attn_dim"), 8);
  EXPECT_EQ(j.at("conv_kernel"), json::parse("[10, 3, 3]"));
  EXPECT_EQ(Wav2Vec2STTConfig::decode(json::parse(j.dump())), c);
  const auto plain = Wav2Vec2STTConfig().encode();
  EXPECT_EQ(plain.size(), 26u);
  EXPECT_FALSE(plain.contains("adapter_attn_dim"));
  EXPECT_EQ(Wav2Vec2STTConfig::decode(json::parse(plain.dump())), Wav2Vec2STTConfig());
}

TEST(Wav2Vec2Config, RefusesWhatCannotBeBuiltNamingTheKey) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"hidden_size": "768"})", "hidden_size"},
      {R"({"conv_bias": 1})", "conv_bias"},
      {R"({"conv_dim": 512})", "conv_dim"},
      {R"({"conv_dim": [512, 0]})", "conv_dim"},
      {R"({"conv_dim": [512, 2.5]})", "conv_dim"},
      {R"({"hidden_size": 0})", "hidden_size"},
      {R"({"num_attention_heads": 0})", "num_attention_heads"},
      {R"({"num_attention_heads": 5})", "num_attention_heads"},
      {R"({"num_conv_pos_embedding_groups": 5})", "num_conv_pos_embedding_groups"},
      {R"({"num_conv_pos_embeddings": 0})", "num_conv_pos_embeddings"},
      {R"({"num_feat_extract_layers": -1})", "num_feat_extract_layers"},
      {R"({"conv_stride": [5, 2]})", "conv_stride"},
      {R"({"conv_kernel": [10]})", "conv_kernel"},
      {R"({"conv_dim": [8, 8, 16], "conv_stride": [5, 2, 2], "conv_kernel": [10, 3, 3],
           "num_feat_extract_layers": 2})",
       "num_feat_extract_layers"},
      {R"({"pad_token_id": 32})", "pad_token_id"},
      {R"({"pad_token_id": -1})", "pad_token_id"},
      {R"({"vocab_size": 2000000})", "vocab_size"},
      {R"({"hidden_size": 8192, "num_attention_heads": 16, "num_conv_pos_embeddings": 2,
           "intermediate_size": 65536})",
       "intermediate_size"},
      {R"({"hidden_size": 16384, "num_attention_heads": 16,
           "num_conv_pos_embedding_groups": 1})",
       "num_conv_pos_embeddings"},
      {R"({"adapter_attn_dim": 0})", "adapter_attn_dim"},
      {"[]", ""},
  };
  for (const auto& [text, key] : cases) {
    SCOPED_TRACE(text);
    try {
      decoded(text);
      ADD_FAILURE() << "accepted";
    } catch (const DecodingError& e) {
      EXPECT_NE(std::string(e.what()).find(key), std::string::npos) << e.what();
    }
  }
  // No convolution at all: the raw samples are one channel, so the projection must take one.
  EXPECT_NO_THROW(decoded(R"({"conv_dim": [1], "num_feat_extract_layers": 0})"));
}

TEST(Wav2Vec2Config, LanguageCodes) {
  const std::pair<const char*, const char*> cases[] = {
      {"en", "eng"},
      {"english", "eng"},
      {"fr", "fra"},
      {"french", "fra"},
      {"de", "deu"},
      {"german", "deu"},
      {"es", "spa"},
      {"spanish", "spa"},
      {"eng", "eng"},
      {"French", "French"},
      {"japanese", "japanese"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(Wav2Vec2CTCModel::normalizedLanguageCode(in), out);
}

TEST(Wav2Vec2Config, ReadingVocabularies) {
  struct Case {
    const char* text;
    Wav2Vec2Vocabularies want;
  };
  const Case cases[] = {
      {R"({"<pad>": 0, "|": 4, "a": 5})", {{"default", {{0, "<pad>"}, {4, "|"}, {5, "a"}}}}},
      {R"({"ENG": {"a": 1}, "fra": {"b": 1, "c": 2}})",
       {{"eng", {{1, "a"}}}, {"fra", {{1, "b"}, {2, "c"}}}}},
      // Tokens sharing an id: the last in key order stays.
      {R"({"b": 3, "a": 3})", {{"default", {{3, "b"}}}}},
      {R"({"eng": {}})", {{"eng", {}}}},
      {R"({})", {}},
      {R"([1, 2])", {}},
      {R"("text")", {}},
      {R"({"eng": {"a": 1}, "b": 2})", {}},
      {R"({"a": 1, "b": "2"})", {}},
      {R"({"a": 1.5})", {}},
      {R"({"eng": {"a": "x"}})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseWav2Vec2Vocabularies(json::parse(c.text)), c.want);
  }
}

TEST(Wav2Vec2Config, ChoosingTheDefaultVocabulary) {
  const Wav2Vec2Vocabulary eng{{1, "e"}}, fra{{1, "f"}}, deu{{1, "d"}}, spa{{1, "s"}},
      flat{{1, "x"}};
  const Wav2Vec2Vocabularies mms{{"eng", eng}, {"fra", fra}};
  struct Case {
    Wav2Vec2Vocabularies set;
    std::optional<std::string> language;
    Wav2Vec2Vocabulary want;
  };
  const Case cases[] = {
      {{{"default", flat}}, std::nullopt, flat},
      {{{"default", flat}}, "fra", flat},
      {mms, "French", fra},
      {mms, "FRA", fra},
      {mms, "Japanese", eng},
      {mms, "", eng},
      {mms, std::nullopt, eng},
      {{{"en", fra}, {"default", flat}}, std::nullopt, fra},
      // Without a match: the first code in sorted order, never an empty vocabulary.
      {{{"spa", spa}, {"deu", deu}}, std::nullopt, deu},
      {{}, "eng", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.language.value_or("none"));
    EXPECT_EQ(Wav2Vec2CTCModel::selectDefaultVocabulary(c.set, c.language), c.want);
  }
}

fs::path folderWith(const std::string& name, const std::vector<std::string>& files) {
  const fs::path folder = fs::temp_directory_path() / ("wav2vec2-" + name);
  fs::remove_all(folder);
  fs::create_directories(folder);
  for (const auto& f : files) {
    if (f.ends_with(".safetensors"))
      tensor::save_safetensors((folder / f).string(), {{f, tensor::zeros({1})}});
    else
      std::ofstream(folder / f) << "{}";
  }
  return folder;
}

TEST(Wav2Vec2Config, ChoosingTheAdapterFile) {
  const fs::path two = folderWith("adapters", {"model.safetensors", "adapter.fra.safetensors",
                                               "adapter.deu.safetensors", "adapter.txt"});
  const fs::path eng =
      folderWith("eng", {"adapter.fra.safetensors", "adapter.eng.safetensors", "x.safetensors"});
  struct Case {
    fs::path folder;
    std::optional<std::string> language;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {two, "Japanese", "adapter.deu.safetensors"},
      {two, "French", "adapter.fra.safetensors"},
      {two, "fra", "adapter.fra.safetensors"},
      {two, std::nullopt, "adapter.deu.safetensors"},
      {eng, std::nullopt, "adapter.eng.safetensors"},
      {eng, "English", "adapter.eng.safetensors"},
      {eng, "", "adapter.eng.safetensors"},
      {folderWith("none", {"model.safetensors"}), "fra", std::nullopt},
      {fs::temp_directory_path() / "wav2vec2-no-such-folder", "fra", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder.string() + " " + c.language.value_or("none"));
    const auto got = Wav2Vec2CTCModel::adapterWeightsURL(c.folder, c.language);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->filename().string(), *c.want);
    }
  }
}

TEST(Wav2Vec2Config, ListingTheWeightFiles) {
  const fs::path only = folderWith("only-adapter", {"adapter.eng.safetensors"});
  try {
    Wav2Vec2CTCModel::loadWeights(only, false);
    ADD_FAILURE() << "loaded";
  } catch (const STTError& e) {
    EXPECT_EQ(e.kind(), STTError::Kind::modelNotInitialized);
    EXPECT_EQ(e.payload(), "No safetensors files found in " + only.string());
  }
  EXPECT_EQ(Wav2Vec2CTCModel::loadWeights(only, true).count("adapter.eng.safetensors"), 1u);
  // Name order; a key met again is replaced by the later file's tensor.
  const fs::path folder = folderWith("merge", {"a.safetensors", "adapter.x.safetensors"});
  tensor::save_safetensors((folder / "b.safetensors").string(),
                           {{"a.safetensors", tensor::ones({2})}});
  const auto w = Wav2Vec2CTCModel::loadWeights(folder, false);
  EXPECT_EQ(w.size(), 1u);
  EXPECT_EQ(w.at("a.safetensors").shape(), (tensor::Shape{2}));
  EXPECT_THROW(Wav2Vec2CTCModel::loadWeights(folder / "missing", false), fs::filesystem_error);
}

TEST(Wav2Vec2Config, LoadingVocabularyFiles) {
  const fs::path folder = folderWith("vocab", {});
  EXPECT_TRUE(Wav2Vec2CTCModel::loadVocabularies(folder).empty());
  std::ofstream(folder / "vocab.json") << R"({"ENG": {"a": 5}})";
  EXPECT_EQ(Wav2Vec2CTCModel::loadVocabularies(folder),
            (Wav2Vec2Vocabularies{{"eng", {{5, "a"}}}}));
  std::ofstream(folder / "vocab.json") << "{not json";
  try {
    Wav2Vec2CTCModel::loadVocabularies(folder);
    ADD_FAILURE() << "read";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("vocab.json"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace corvane
