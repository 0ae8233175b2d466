// Bark's configuration, options, weight renaming, histories and stage arithmetic.

#include <gtest/gtest.h>

#include "CorvaneCore/Configuration/Decoding.h"
#include "CorvaneTTS/Bark/BarkModel.h"
#include "CorvaneTTS/tests/BarkTestSupport.h"

namespace corvane {
namespace {

using nlohmann::json;
using tensor::Array;
using tensor::Dtype;
using namespace testing;

json barkStage(int vin, int vout) {
  return json{{"input_vocab_size", vin}, {"output_vocab_size", vout}};
}

json barkDocument() {
  return json{{"semantic_config", barkStage(129600, 10048)},
              {"coarse_acoustics_config", barkStage(12096, 12096)},
              {"fine_acoustics_config", barkStage(1056, 1056)}};
}

TEST(BarkConfig, StageKeysAlternatesAndDefaults) {
  struct Case {
    json extra;
    int layers, heads, width;
  };
  const Case cases[] = {
      {json::object(), 12, 12, 768},
      {{{"num_layers", 24}}, 24, 12, 768},
      {{{"n_layer", 12}, {"num_layers", 24}}, 12, 12, 768},
      {{{"n_layer", nullptr}, {"num_layers", 24}}, 24, 12, 768},
      {{{"num_heads", 4}, {"hidden_size", 64}}, 12, 4, 64},
      {{{"n_head", 2}, {"num_heads", 4}, {"n_embd", 32}, {"hidden_size", 64}}, 12, 2, 32},
  };
  for (const auto& c : cases) {
    json stage = barkStage(1, 2);
    stage.update(c.extra);
    const auto s = BarkStageConfig::decode(stage, "semantic_config");
    EXPECT_EQ(s.layers, c.layers) << c.extra.dump();
    EXPECT_EQ(s.heads, c.heads) << c.extra.dump();
    EXPECT_EQ(s.width, c.width) << c.extra.dump();
  }
  const auto plain = BarkStageConfig::decode(barkStage(5, 6), "");
  EXPECT_EQ(plain, BarkStageConfig(5, 6));
  EXPECT_EQ(plain.blockSize, 1024);
  EXPECT_FALSE(plain.bias);
  EXPECT_EQ(plain.codebooks, 8);
  EXPECT_EQ(plain.givenCodebooks, 1);
}

TEST(BarkConfig, DecodingFailures) {
  const std::pair<json, std::string> cases[] = {
      {json{{"output_vocab_size", 2}}, "input_vocab_size"},
      {json{{"input_vocab_size", 2}}, "output_vocab_size"},
      // A mistyped primary key fails although the alternate is good.
      {json{
           {"input_vocab_size", 1}, {"output_vocab_size", 2}, {"n_layer", "12"}, {"num_layers", 3}},
       "n_layer"},
      {json{{"input_vocab_size", 1}, {"output_vocab_size", 2}, {"bias", 1}}, "bias"},
      {json{{"input_vocab_size", 1.5}, {"output_vocab_size", 2}}, "input_vocab_size"},
  };
  for (const auto& [stage, key] : cases) {
    try {
      BarkStageConfig::decode(stage, "fine_acoustics_config");
      ADD_FAILURE() << stage.dump();
    } catch (const DecodingError& e) {
      EXPECT_NE(std::string(e.what()).find(key), std::string::npos) << e.what();
    }
  }
  for (const char* missing :
       {"semantic_config", "coarse_acoustics_config", "fine_acoustics_config"}) {
    json doc = barkDocument();
    doc.erase(missing);
    EXPECT_THROW(BarkConfig::decode(doc), DecodingError) << missing;
  }
}

TEST(BarkConfig, TopLevelDefaultsAndEncoding) {
  const auto c = BarkConfig::decode(barkDocument());
  EXPECT_EQ(c.codecPath, "mlx-community/encodec-24khz-float32");
  EXPECT_EQ(c.sampleRate, 24000);
  EXPECT_FALSE(c.quantization);
  json doc = barkDocument();
  doc["quantization"] = {{"group_size", 32}, {"bits", 4}};
  doc["codec_path"] = "encodec";
  const auto q = BarkConfig::decode(doc);
  ASSERT_TRUE(q.quantization);
  EXPECT_EQ(q.quantization->groupSize, 32);
  EXPECT_EQ(q.quantization->bits, 4);
  EXPECT_EQ(q.codecPath, "encodec");
  json alt = barkStage(7, 8);
  alt.update({{"num_layers", 3}, {"num_heads", 2}, {"hidden_size", 16}});
  const auto encoded = BarkStageConfig::decode(alt, "").encode();
  std::vector<std::string> keys;
  for (const auto& [key, value] : encoded.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"block_size", "input_vocab_size", "output_vocab_size",
                                            "n_layer", "n_head", "n_embd", "bias", "n_codes_total",
                                            "n_codes_given"}));
  EXPECT_EQ(encoded["n_layer"], 3);
  EXPECT_EQ(encoded["n_head"], 2);
  EXPECT_EQ(encoded["n_embd"], 16);
  EXPECT_EQ(BarkStageConfig::decode(json::parse(encoded.dump()), ""),
            BarkStageConfig::decode(alt, ""));
}

TEST(BarkConfig, Validation) {
  const std::string shape = "Bark requires eight codebooks and 24 kHz audio";
  struct Case {
    std::function<void(json&)> edit;
    std::string message;
  };
  const Case cases[] = {
      {[](json&) {}, "<none>"},
      {[](json& d) { d["sample_rate"] = 22050; }, shape},
      {[](json& d) { d["fine_acoustics_config"]["n_codes_total"] = 4; }, shape},
      {[](json& d) { d["fine_acoustics_config"]["n_codes_given"] = 2; }, shape},
      {[](json& d) { d["coarse_acoustics_config"]["block_size"] = 2048; }, shape},
      {[](json& d) { d["semantic_config"]["n_embd"] = 0; }, shape},
      {[](json& d) { d["semantic_config"]["n_head"] = 0; }, shape},
      {[](json& d) { d["fine_acoustics_config"]["n_embd"] = 100; }, shape},
      {[](json& d) { d["coarse_acoustics_config"]["n_layer"] = -1; }, shape},
      {[](json& d) { d["semantic_config"]["input_vocab_size"] = 129599; }, shape},
      {[](json& d) { d["semantic_config"]["output_vocab_size"] = 10000; }, shape},
      {[](json& d) { d["coarse_acoustics_config"]["input_vocab_size"] = 12050; }, shape},
      {[](json& d) { d["coarse_acoustics_config"]["output_vocab_size"] = 12047; }, shape},
      {[](json& d) { d["fine_acoustics_config"]["input_vocab_size"] = 1024; }, shape},
      {[](json& d) { d["fine_acoustics_config"]["output_vocab_size"] = 1023; }, shape},
      // Sizes the shape rules leave open are bounded before anything is allocated.
      {[](json& d) {
         d["semantic_config"]["n_embd"] = 1 << 20;
         d["semantic_config"]["n_head"] = 1;
       },
       "Bark semantic_config.n_embd of 1048576 is too large"},
      {[](json& d) { d["coarse_acoustics_config"]["input_vocab_size"] = 1 << 24; },
       "Bark coarse_acoustics_config.input_vocab_size of 16777216 is too large"},
      {[](json& d) {
         d["fine_acoustics_config"]["output_vocab_size"] = 1000000;
         d["fine_acoustics_config"]["n_embd"] = 16384;
         d["fine_acoustics_config"]["n_head"] = 1;
       },
       "Bark fine_acoustics_config.output_vocab_size of 1000000 is too large"},
      {[](json& d) { d["semantic_config"]["n_layer"] = 100000; },
       "Bark semantic_config.n_layer of 100000 is too large"},
  };
  for (const auto& c : cases) {
    json doc = barkDocument();
    c.edit(doc);
    EXPECT_EQ(barkError([&] { BarkConfig::decode(doc).validate(); }), c.message) << doc.dump();
  }
}

TEST(BarkConfig, OptionRanges) {
  const std::string refused = "Bark coarse history/window exceeds its context";
  const std::tuple<int, int, std::string> cases[] = {
      {60, 60, "<none>"}, {630, 138, "<none>"}, {60, 1, "<none>"}, {630, 139, refused},
      {59, 1, refused},   {60, 0, refused},     {631, 1, refused}, {60, -5, refused},
  };
  for (const auto& [history, window, message] : cases) {
    BarkGenerationOptions o;
    o.maxCoarseHistory = history;
    o.coarseWindow = window;
    EXPECT_EQ(barkError([&] { o.validate(); }), message) << history << " + " << window;
  }
  const BarkGenerationOptions d;
  EXPECT_EQ(d.maxCoarseHistory, 60);
  EXPECT_EQ(d.coarseWindow, 60);
  EXPECT_TRUE(d.allowEarlyStop);
  EXPECT_FALSE(d.useFineHistory);
  EXPECT_FALSE(d.fineTemperature);
}

TEST(BarkSanitize, RenamesAndDrops) {
  const Array one = tensor::zeros({1});
  const std::pair<std::string, std::string> cases[] = {
      {"semantic._orig_mod.transformer.h.0.mlp.in_proj.weight",
       "semantic.layers.0.mlp.in_proj.weight"},
      {"semantic._orig_mod.transformer.h.0.attn.att_proj.weight",
       "semantic.layers.0.attn.att_proj.weight"},
      {"coarse_acoustics._orig_mod.transformer.h.1.mlp.in_proj.weight",
       "coarse_acoustics.layers.1.mlp.in_proj.weight"},
      {"semantic._orig_mod.lm_head.weight", "semantic.lm_head.weight"},
      {"fine_acoustics.input_embeds_layers.3.weight",
       "fine_acoustics.input_embeds_layers.3.weight"},
      {"fine_acoustics.lm_heads.0.weight", "fine_acoustics.lm_heads.0.weight"},
      {"fine_acoustics.h.11.layernorm_1.bias", "fine_acoustics.layers.11.layernorm_1.bias"},
      {"semantic.layers.0.attn.bias", ""},
      {"coarse_acoustics._orig_mod.transformer.h.1.attn.bias", ""},
      {"codec.decoder.layers.0.conv.weight", ""},
  };
  for (const auto& [from, to] : cases) {
    const auto out = BarkModel::sanitize({{from, one}});
    if (to.empty()) {
      EXPECT_TRUE(out.empty()) << from;
    } else {
      ASSERT_EQ(out.size(), 1u) << from;
      EXPECT_EQ(out.begin()->first, to) << from;
    }
  }
  // Two keys that meet under one name: the later (in key order) replaces the earlier.
  const auto merged = BarkModel::sanitize(
      {{"semantic._orig_mod.lm_head.weight", tensor::ones({1})}, {"semantic.lm_head.weight", one}});
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_EQ(merged.at("semantic.lm_head.weight").item<float>(), 0.0f);
}

TEST(BarkHistoryChecks, ShapesAndRanges) {
  const auto ints = [](std::vector<std::int64_t> v, tensor::Shape s) {
    return Array(v, s, Dtype::Int64);
  };
  const Array sem = ints({0, 9999}, {2});
  const Array coarse = ints({0, 1023, 5, 6}, {2, 2});
  const Array fine = tensor::zeros({8, 3}, Dtype::Int64);
  const std::string bad = "Invalid Bark history token shapes or ranges";
  struct Case {
    Array s, c, f;
    std::string message;
  };
  const Case cases[] = {
      {sem, coarse, fine, "<none>"},
      {ints({}, {0}), coarse, fine, bad},
      {ints({1, 2}, {1, 2}), coarse, fine, bad},
      {sem, ints({1, 2, 3}, {3, 1}), fine, bad},
      {sem, ints({}, {2, 0}), fine, bad},
      {sem, coarse, tensor::zeros({7, 3}, Dtype::Int64), bad},
      {sem, coarse, tensor::zeros({8, 0}, Dtype::Int64), bad},
      {ints({10000}, {1}), coarse, fine, bad},
      {ints({-1}, {1}), coarse, fine, bad},
      {sem, ints({0, 1024, 0, 0}, {2, 2}), fine, bad},
      {sem, coarse, tensor::full({8, 1}, Array(1024.0f)), bad},
      {Array(std::vector<float>{NAN}, {1}, Dtype::Float32), coarse, fine, bad},
  };
  for (const auto& c : cases) EXPECT_EQ(barkError([&] { BarkHistory(c.s, c.c, c.f); }), c.message);
  const BarkHistory h(sem, coarse, tensor::full({8, 1}, Array(3.0f)));
  EXPECT_EQ(h.semantic.dtype(), Dtype::Int32);
  EXPECT_EQ(h.fine.dtype(), Dtype::Int32);
  EXPECT_EQ(barkIntsOf(h.coarse), (std::vector<int>{0, 1023, 5, 6}));
}

TEST(BarkLayout, SemanticPrompt) {
  std::vector<int> ids(300);
  for (int i = 0; i < 300; ++i) ids[i] = i;
  const auto full = barkIntsOf(BarkModel::semanticPrompt(ids, std::nullopt));
  ASSERT_EQ(full.size(), 513u);
  EXPECT_EQ(full[0], 10048);
  EXPECT_EQ(full[255], 255 + 10048);
  for (int i = 256; i < 512; ++i) EXPECT_EQ(full[i], 10000);
  EXPECT_EQ(full[512], 129599);
  const auto shortText = barkIntsOf(BarkModel::semanticPrompt({4, 5}, std::nullopt));
  EXPECT_EQ(shortText[1], 10053);
  EXPECT_EQ(shortText[2], 129595);
  EXPECT_EQ(shortText[255], 129595);
  std::vector<std::int32_t> longHistory(300);
  for (int i = 0; i < 300; ++i) longHistory[i] = i;
  const BarkHistory h(Array(longHistory, {300}, Dtype::Int32), tensor::zeros({2, 1}, Dtype::Int32),
                      tensor::zeros({8, 1}, Dtype::Int32));
  const auto withHistory = barkIntsOf(BarkModel::semanticPrompt({1}, h));
  EXPECT_EQ(withHistory[256], 44);  // the last 256 of 300
  EXPECT_EQ(withHistory[511], 299);
  const BarkHistory shortHistory(Array(std::vector<std::int32_t>{7, 8}, {2}, Dtype::Int32),
                                 tensor::zeros({2, 1}, Dtype::Int32),
                                 tensor::zeros({8, 1}, Dtype::Int32));
  const auto padded = barkIntsOf(BarkModel::semanticPrompt({1}, shortHistory));
  EXPECT_EQ(padded[256], 7);
  EXPECT_EQ(padded[257], 8);
  EXPECT_EQ(padded[258], 10000);
}

TEST(BarkLayout, StageArithmetic) {
  EXPECT_EQ(bark::coarseSteps(100), 300);
  EXPECT_EQ(bark::coarseSteps(1), 2);
  EXPECT_EQ(bark::coarseWindows(300, 60), (std::vector<int>{60, 60, 60, 60, 60}));
  EXPECT_EQ(bark::coarseWindows(30, 12), (std::vector<int>{12, 12, 6}));
  // Default options carry at most 19 history semantic tokens.
  std::vector<int> many(100, 1), coarse(2 * 100, 0);
  EXPECT_EQ(bark::coarseContext(many, coarse, 100, 60).first.size(), 19u);
  // 5 history tokens and 100 frames: n = 4, nearest(4 r) = 12 interleaved tokens less 2.
  const std::vector<int> five{1, 2, 3, 4, 5};
  std::vector<int> frames(200);
  for (int t = 0; t < 100; ++t) {
    frames[t] = t;
    frames[100 + t] = 500 + t;
  }
  const auto [sem, ctx] = bark::coarseContext(five, frames, 100, 60);
  EXPECT_EQ(sem, (std::vector<int>{2, 3, 4, 5}));
  ASSERT_EQ(ctx.size(), 10u);
  EXPECT_EQ(ctx[0], 94 + 10000);
  EXPECT_EQ(ctx[1], 594 + 11024);
  EXPECT_EQ(ctx[9], 598 + 11024);
  EXPECT_EQ(bark::nearest(2.5), 2);
  EXPECT_EQ(bark::nearest(3.5), 4);
  EXPECT_EQ(bark::fineLoops(150, 0), 1);
  EXPECT_EQ(bark::fineLoops(1024, 0), 1);
  EXPECT_EQ(bark::fineLoops(1500, 0), 2);
  EXPECT_EQ(bark::fineLoops(1000, 100), 2);
  EXPECT_EQ(bark::fineWindow(1, 1500, 0), std::make_pair(476, 512));
  EXPECT_EQ(bark::fineWindow(0, 1024, 45), std::make_pair(0, 45));
}

}  // namespace
}  // namespace corvane
