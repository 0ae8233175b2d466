#include "CorvaneG2P/T5.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "CorvaneG2P/tests/T5TestSupport.h"
#include "Tensor/Safetensors.h"
#include "Tensor/Tensor.h"
#include "Tensor/tests/Oracle.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using tensor::testing::max_abs_diff;

struct Reference {
  std::vector<std::string> words;
  std::string language;
  int maxLength = 0;
  std::vector<std::vector<std::int32_t>> greedy;
  std::map<std::string, Array> arrays;

  explicit Reference(const fs::path& folder) {
    std::ifstream in(folder / "reference.json");
    const auto j = nlohmann::json::parse(in);
    words = j.at("words").get<std::vector<std::string>>();
    language = j.at("language").get<std::string>();
    maxLength = j.at("max_length").get<int>();
    greedy = j.at("greedy").get<std::vector<std::vector<std::int32_t>>>();
    arrays = tensor::load_safetensors((folder / "reference.safetensors").string()).arrays;
  }
};

double relativeDiff(const Array& got, const Array& want) {
  return max_abs_diff(got, want) / tensor::max(tensor::abs(want)).item<float>();
}

Array promptIds(const std::string& word, const std::string& language) {
  const auto t = ByT5Tokenizer::encode(ByT5Tokenizer::formatInput(word, language));
  return Array(t, {1, static_cast<int>(t.size())});
}

TEST(T5Model, MatchesTorchReferenceOnGeneratedCheckpoints) {
  struct Case {
    std::string folder;
    // Largest difference over the reference's largest magnitude. bfloat16 weights run in
    // bfloat16 (8-bit mantissas through every layer) against a float32 reference.
    double tolerance;
    bool exactGreedy;
  };
  for (const Case& c : std::vector<Case>{{"tied_f32", 5e-5, true},
                                         {"untied_f32", 5e-5, true},
                                         {"tied_bf16", 0.06, false},
                                         {"untied_bf16", 0.06, false}}) {
    SCOPED_TRACE(c.folder);
    const fs::path folder = testing::t5Fixtures() / c.folder;
    const Reference ref(folder);
    G2P g2p(folder, ref.maxLength);
    auto& model = const_cast<T5ForConditionalGeneration&>(g2p.model());
    EXPECT_EQ(model.config.tieWordEmbeddings, !model.lmHead);
    for (std::size_t i = 0; i < ref.words.size(); ++i) {
      SCOPED_TRACE(ref.words[i]);
      const Array encoded = model.encode(promptIds(ref.words[i], ref.language));
      EXPECT_LT(relativeDiff(encoded, ref.arrays.at("encoder." + std::to_string(i))), c.tolerance);
      Array start(std::vector<std::int32_t>{model.config.decoderStartTokenId}, {1, 1});
      auto [logits, cache] = model.decode(start, encoded);
      ASSERT_EQ(logits.shape(), (tensor::Shape{1, 1, model.config.vocabSize}));
      EXPECT_LT(relativeDiff(tensor::reshape(logits, {-1}), ref.arrays.at("logits." + std::to_string(i))),
                c.tolerance);
      EXPECT_EQ(cache.size(), 2u);
      if (!c.exactGreedy) continue;
      EXPECT_EQ(g2p.greedyDecode(encoded), ref.greedy[i]);
      EXPECT_EQ(g2p.convert(ref.words[i], ref.language), ByT5Tokenizer::decode(ref.greedy[i]));
    }
    if (c.exactGreedy) {
      const auto all = g2p.convert(ref.words, ref.language);
      ASSERT_EQ(all.size(), ref.words.size());
      for (std::size_t i = 0; i < all.size(); ++i)
        EXPECT_EQ(all[i], ByT5Tokenizer::decode(ref.greedy[i]));
      EXPECT_TRUE(g2p.convert(std::vector<std::string>{}, ref.language).empty());
    }
  }
}

TEST(T5Model, SeveralNewPositionsAgreeWithTheCachedSteps) {
  const fs::path folder = testing::t5Fixtures() / "endless";
  G2P g2p(folder, 4);
  auto& model = const_cast<T5ForConditionalGeneration&>(g2p.model());
  const Array memory = model.encode(promptIds("cat", "en-us"));
  const std::vector<std::int32_t> tokens{0, 17, 99, 4, 250};
  auto [full, noCache] = model.decode(Array(tokens, {1, 5}), memory);
  std::optional<T5Cache> cache;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    auto [step, next] = model.decode(Array(std::vector<std::int32_t>{tokens[i]}, {1, 1}), memory, cache);
    const int p = static_cast<int>(i);
    EXPECT_LT(max_abs_diff(tensor::slice(full, {0, p, 0}, {1, p + 1, full.shape(2)}), step), 1e-4) << i;
    cache = next;
  }
  // Two new positions on top of a cache of three.
  std::optional<T5Cache> three;
  for (int i = 0; i < 3; ++i)
    three = model.decode(Array(std::vector<std::int32_t>{tokens[static_cast<std::size_t>(i)]}, {1, 1}), memory, three).second;
  auto [tail, grown] = model.decode(Array(std::vector<std::int32_t>{4, 250}, {1, 2}), memory, three);
  EXPECT_LT(max_abs_diff(tail, tensor::slice(full, {0, 3, 0}, {1, 5, full.shape(2)})), 1e-4);
  EXPECT_EQ(grown[0]->first.shape(2), 5);
}

TEST(T5Model, LengthLimits) {
  const fs::path folder = testing::t5Fixtures() / "endless";
  const Reference ref(folder);
  G2P g2p(folder, ref.maxLength);
  auto& model = const_cast<T5ForConditionalGeneration&>(g2p.model());
  for (std::size_t i = 0; i < ref.words.size(); ++i) {
    const auto out = g2p.greedyDecode(model.encode(promptIds(ref.words[i], ref.language)));
    EXPECT_EQ(out.size(), static_cast<std::size_t>(ref.maxLength));
    EXPECT_EQ(out, ref.greedy[i]);
  }
  G2P none(folder, 0);
  EXPECT_TRUE(none.greedyDecode(model.encode(promptIds("cat", "en-us"))).empty());
  EXPECT_EQ(none.convert("cat", "en-us"), "");
  EXPECT_THROW(G2P(folder, -1), std::invalid_argument);
  // A prompt beyond the limit is not run at all.
  EXPECT_EQ(g2p.convert(std::string(G2P::kMaxPromptTokens, 'a'), "en-us"), "");
}

TEST(T5Model, BrokenFoldersFailToLoad) {
  const fs::path root = testing::t5Fixtures();
  try {
    G2P(root / "missing_key", 4);
    ADD_FAILURE() << "missing key loaded";
  } catch (const kestro::json::DecodeError& e) {
    EXPECT_EQ(e.path(), "d_kv");
  }
  struct Case {
    std::string folder, named;
  };
  for (const Case& c : std::vector<Case>{{"stray_weight", "embed_tokens"},
                                         {"missing_weight", "decoder.layers.1.dense.wo.weight"},
                                         {"wrong_shape", "encoder.layers.0.attention.query_proj.weight"}}) {
    try {
      G2P(root / c.folder, 4);
      ADD_FAILURE() << c.folder << " loaded";
    } catch (const tensor::nn::UpdateError& e) {
      EXPECT_NE(std::string(e.what()).find(c.named), std::string::npos) << c.folder << ": " << e.what();
    }
  }
  EXPECT_THROW(G2P(root / "no_such_folder", 4), std::runtime_error);
  const fs::path noWeights = root / "no_weights";
  fs::create_directories(noWeights);
  fs::copy_file(root / "tied_f32" / "config.json", noWeights / "config.json",
                fs::copy_options::overwrite_existing);
  EXPECT_THROW(G2P(noWeights, 4), tensor::SafetensorsError);
}

TEST(T5Config, DecodesEveryKeyAndRejectsUnsafeValues) {
  std::ifstream in(testing::t5Fixtures() / "untied_f32" / "config.json");
  const auto good = nlohmann::json::parse(in);
  const T5Config c = T5Config::decode(good);
  EXPECT_EQ(c.innerDim(), 16);
  EXPECT_EQ(c.feedForwardProj, "gated-gelu");
  EXPECT_EQ(T5Config::decode(c.encode()).encode(), c.encode());
  EXPECT_EQ(c.encode().size(), 15u);

  struct Case {
    std::string key;
    nlohmann::json value;
  };
  for (const Case& k : std::vector<Case>{{"vocab_size", 258},
                                         {"d_model", 0},
                                         {"num_heads", -2},
                                         {"relative_attention_num_buckets", 3},
                                         {"relative_attention_max_distance", 16},
                                         {"eos_token_id", 262},
                                         {"decoder_start_token_id", 5000000000LL},
                                         {"layer_norm_epsilon", "small"},
                                         {"tie_word_embeddings", 1},
                                         {"d_ff", nullptr}}) {
    auto j = good;
    j[k.key] = k.value;
    try {
      T5Config::decode(j);
      ADD_FAILURE() << k.key << " accepted";
    } catch (const kestro::json::DecodeError& e) {
      EXPECT_EQ(e.path(), k.key);
    }
  }
}

TEST(RelativePositionBias, Buckets) {
  struct Case {
    bool bidirectional;
    int relative, bucket;
  };
  for (const Case& c : std::vector<Case>{{true, -1, 1},    {true, 1, 17},     {true, -20, 10},
                                         {true, 20, 26},   {true, -100, 15},  {true, 200, 31},
                                         {true, 0, 0},     {true, -7, 7},     {true, -8, 8},
                                         {false, -20, 17}, {false, -100, 30}, {false, -200, 31},
                                         {false, 5, 0},    {false, 1, 0},     {false, -15, 15}}) {
    RelativePositionBias bias(2, 32, 128, c.bidirectional);
    EXPECT_EQ(bias.bucket(c.relative), c.bucket) << c.bidirectional << " " << c.relative;
  }
  // The table is looked up per cell and laid out [heads, queries, keys].
  RelativePositionBias bias(2, 32, 128, false);
  bias.embeddings->weight = tensor::reshape(tensor::arange(0, 64, tensor::float32), {32, 2});
  const Array b = bias(2, 3, 1);
  ASSERT_EQ(b.shape(), (tensor::Shape{2, 2, 3}));
  // Query 1 against keys 0, 1, 2: distances 1, 0, 0; query 2: 2, 1, 0.
  EXPECT_EQ(b.to_vector<float>(), (std::vector<float>{2, 0, 0, 4, 2, 0, 3, 1, 1, 5, 3, 1}));
}

TEST(ByT5Tokenizer, EncodesAndDecodesBytes) {
  EXPECT_EQ(ByT5Tokenizer::formatInput("cat", "en-us"), "<en-us>: cat");
  EXPECT_EQ(ByT5Tokenizer::encode("\u00e9"), (std::vector<std::int32_t>{0xC3 + 3, 0xA9 + 3, 1}));
  EXPECT_EQ(ByT5Tokenizer::encode(""), (std::vector<std::int32_t>{1}));
  struct Case {
    std::vector<std::int32_t> tokens;
    std::string text;
  };
  for (const Case& c : std::vector<Case>{{{104, 1, 105}, "e"},
                                         {{0, 2, 104, 300, -5}, "e"},
                                         {{259, 104}, "e"},
                                         {{0xC3 + 3, 0xA9 + 3}, "\u00e9"},
                                         {{0xC3 + 3}, ""},
                                         {{0xFF + 3, 104}, ""},
                                         {{0xC0 + 3, 0x80 + 3}, ""},
                                         {{0xED + 3, 0xA0 + 3, 0x80 + 3}, ""},
                                         {{}, ""}}) {
    EXPECT_EQ(ByT5Tokenizer::decode(c.tokens), c.text);
  }
}

TEST(WeightLoader, SanitizeRewritesSourceNames) {
  struct Case {
    std::string source, target;  // empty target: dropped
  };
  const std::vector<Case> cases{
      {"shared.weight", "wte.weight"},
      {"lm_head.weight", "lm_head.linear.weight"},
      {"encoder.block.3.layer.0.SelfAttention.k.weight", "encoder.layers.3.attention.key_proj.weight"},
      {"encoder.block.3.layer.0.SelfAttention.q.weight", "encoder.layers.3.attention.query_proj.weight"},
      {"encoder.block.3.layer.0.SelfAttention.v.weight", "encoder.layers.3.attention.value_proj.weight"},
      {"encoder.block.3.layer.0.SelfAttention.o.weight", "encoder.layers.3.attention.out_proj.weight"},
      {"encoder.block.3.layer.1.DenseReluDense.wi_0.weight", "encoder.layers.3.dense.wi_0.weight"},
      {"encoder.block.3.layer.0.layer_norm.weight", "encoder.layers.3.ln1.weight"},
      {"encoder.block.3.layer.1.layer_norm.weight", "encoder.layers.3.ln2.weight"},
      {"encoder.final_layer_norm.weight", "encoder.ln.weight"},
      {"encoder.block.0.layer.0.SelfAttention.relative_attention_bias.weight",
       "encoder.relative_attention_bias.embeddings.weight"},
      {"decoder.block.0.layer.0.SelfAttention.relative_attention_bias.weight",
       "decoder.relative_attention_bias.embeddings.weight"},
      {"decoder.block.1.layer.0.SelfAttention.q.weight", "decoder.layers.1.self_attention.query_proj.weight"},
      {"decoder.block.1.layer.1.EncDecAttention.o.weight", "decoder.layers.1.cross_attention.out_proj.weight"},
      {"decoder.block.1.layer.2.DenseReluDense.wo.weight", "decoder.layers.1.dense.wo.weight"},
      {"decoder.block.1.layer.2.layer_norm.weight", "decoder.layers.1.ln3.weight"},
      {"decoder.final_layer_norm.weight", "decoder.ln.weight"},
      {"decoder.block.0.layer.1.EncDecAttention.relative_attention_bias.weight", ""},
      {"encoder.embed_tokens.weight", "encoder.embed_tokens.weight"},
  };
  std::map<std::string, Array> in;
  for (const Case& c : cases) in.emplace(c.source, Array(1.0f));
  const auto out = WeightLoader::sanitize(in);
  std::set<std::string> expected;
  for (const Case& c : cases)
    if (!c.target.empty()) expected.insert(c.target);
  std::set<std::string> got;
  for (const auto& [k, v] : out) got.insert(k);
  EXPECT_EQ(got, expected);

  // The rewritten names of a real checkpoint are exactly the model's parameter paths.
  for (const char* name : {"tied_f32", "untied_f32"}) {
    const fs::path folder = testing::t5Fixtures() / name;
    const auto weights = tensor::load_safetensors((folder / "model.safetensors").string()).arrays;
    std::set<std::string> rewritten;
    for (const auto& [k, v] : WeightLoader::sanitize(weights)) rewritten.insert(k);
    T5ForConditionalGeneration model(T5Config::load(folder));
    std::set<std::string> paths;
    for (const auto& [k, v] : model.parameters()) paths.insert(k);
    EXPECT_EQ(rewritten, paths) << name;
  }
}

}  // namespace
}  // namespace corvane
