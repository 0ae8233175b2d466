#include "CorvaneTTS/Misaki/EnglishFallbackNetwork.h"

#include <gtest/gtest.h>

#include <fstream>

#include "CorvaneTTS/tests/FixtureSupport.h"
#include "Tensor/Safetensors.h"
#include "Tensor/Tensor.h"
#include "Tensor/tests/Oracle.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using tensor::testing::max_abs_diff;

fs::path bart(const std::string& name) { return testing::generatedFixtures("bart_reference") / name; }

struct Reference {
  std::vector<std::string> words, phonemes;
  std::vector<std::vector<int>> tokens;
  std::vector<std::vector<std::int32_t>> generated;
  std::map<std::string, Array> arrays;

  explicit Reference(const fs::path& folder) {
    std::ifstream in(folder / "reference.json");
    const auto j = nlohmann::json::parse(in);
    words = j.at("words").get<std::vector<std::string>>();
    phonemes = j.at("phonemes").get<std::vector<std::string>>();
    tokens = j.at("tokens").get<std::vector<std::vector<int>>>();
    generated = j.at("generated").get<std::vector<std::vector<std::int32_t>>>();
    arrays = tensor::load_safetensors((folder / "reference.safetensors").string()).arrays;
  }
};

TEST(EnglishFallbackNetwork, MatchesTorchReference) {
  for (const char* name : {"bart", "bart_nobias", "bart_endless"}) {
    SCOPED_TRACE(name);
    const Reference ref(bart(name));
    EnglishFallbackNetwork net(false, bart(name));
    for (std::size_t i = 0; i < ref.words.size(); ++i) {
      SCOPED_TRACE(ref.words[i]);
      const auto tokens = net.encodeGraphemes(ref.words[i]);
      EXPECT_EQ(tokens, ref.tokens[i]);
      const Array input(tokens, {1, static_cast<int>(tokens.size())});
      const Array encoded = net.model->encode(input);
      EXPECT_LT(max_abs_diff(encoded, ref.arrays.at("encoder." + std::to_string(i))), 1e-4);
      const Array logits = net.model->decode(Array(std::vector<int>{net.configuration.bosTokenId}, {1, 1}), encoded);
      EXPECT_LT(max_abs_diff(tensor::reshape(logits, {-1}), ref.arrays.at("logits." + std::to_string(i))), 1e-4);
      EXPECT_EQ(net.generate(tokens, EnglishFallbackNetwork::kMaxLength), ref.generated[i]);
      MToken t(ref.words[i], {}, std::nullopt);
      EXPECT_EQ(net.predict(t), std::make_pair(ref.phonemes[i], 1));
    }
  }
}

TEST(EnglishFallbackNetwork, AlphabetsAndLimits) {
  EnglishFallbackNetwork net(false, bart("bart"));
  // "a" appears twice in the alphabet: the later position wins; "?" is unknown.
  EXPECT_EQ(net.graphemeToToken.at("a"), 14);
  EXPECT_EQ(net.encodeGraphemes("A?a"), (std::vector<int>{1, 3, 3, 14, 2}));
  // Tokens 0 to 3 never produce a character, even where the alphabet has one.
  EXPECT_EQ(net.decodePhonemes({0, 1, 2, 3, 4, 5, 99}), "ˈæ");
  const auto tokens = net.encodeGraphemes("cat");
  EXPECT_TRUE(net.generate(tokens, 0).empty());
  EXPECT_EQ(net.generate(tokens, 1), (std::vector<std::int32_t>{2}));
  EnglishFallbackNetwork endless(false, bart("bart_endless"));
  const auto limited = endless.generate(tokens, 6);
  ASSERT_EQ(limited.size(), 6u);
  EXPECT_EQ(limited.back(), 2);
  // A word beyond the encoder's position table is not run.
  const std::string longWord(200, 'a');
  EXPECT_EQ(net.predict(MToken(longWord, {}, std::nullopt)), std::make_pair(std::string(), 1));
}

TEST(EnglishFallbackNetwork, BritishUsesAmericanFilesWhenAlone) {
  const Reference ref(bart("bart"));
  EnglishFallbackNetwork gb(true, bart("bart"));
  EXPECT_TRUE(gb.british);
  EXPECT_EQ(gb.predict(MToken(ref.words[0], {}, std::nullopt)).first, ref.phonemes[0]);
}

TEST(EnglishFallbackNetwork, LoadErrors) {
  using Kind = BARTLoadError::Kind;
  struct Case {
    std::string folder;
    Kind kind;
    std::string message;
  };
  const std::vector<Case> cases{
      {"bart_missing_key", Kind::configNotFound, "BART G2P config not found at " + bart("bart_missing_key").string()},
      {"bart_wrong_type", Kind::configNotFound, "BART G2P config not found at " + bart("bart_wrong_type").string()},
      {"bart_odd_heads", Kind::configNotFound, "BART G2P config not found at " + bart("bart_odd_heads").string()},
      {"no_such_folder", Kind::configNotFound, "BART G2P config not found at " + bart("no_such_folder").string()},
      {"bart_no_weights", Kind::weightsNotFound, "BART G2P weights not found at " + bart("bart_no_weights").string()},
      {"bart_missing_array", Kind::invalidWeight,
       "BART G2P weight missing or malformed: model.decoder.layers.1.fc1.weight"},
      {"bart_missing_bias", Kind::invalidWeight, "BART G2P weight missing or malformed: final_logits_bias"},
      {"bart_short_positions", Kind::invalidWeight,
       "BART G2P weight missing or malformed: model.decoder.embed_positions.weight"},
  };
  for (const Case& c : cases) {
    try {
      EnglishFallbackNetwork net(false, bart(c.folder));
      ADD_FAILURE() << c.folder << " loaded";
    } catch (const BARTLoadError& e) {
      EXPECT_EQ(e.kind(), c.kind) << c.folder;
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

TEST(BARTConfig, RequiresEveryKey) {
  std::ifstream in(bart("bart") / "us_bart_config.json");
  const auto good = nlohmann::json::parse(in);
  const BARTConfig c = BARTConfig::decode(good);
  EXPECT_EQ(c.encode().size(), 34u);
  EXPECT_EQ(c.encode(), good);
  for (const auto& [key, value] : good.items()) {
    auto j = good;
    j.erase(key);
    EXPECT_THROW(BARTConfig::decode(j), kestro::json::DecodeError) << key;
  }
}

}  // namespace
}  // namespace corvane
