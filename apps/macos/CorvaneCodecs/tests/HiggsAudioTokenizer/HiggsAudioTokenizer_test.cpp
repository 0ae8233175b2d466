#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "CorvaneCodecs/HiggsAudioTokenizer/HiggsAudioTokenizer.h"
#include "CorvaneCodecs/tests/HiggsMiMoTestSupport.h"
#include "CorvaneCore/Configuration/Decoding.h"
#include "CorvaneCore/Configuration/ModelUtils.h"
#include "CorvaneCore/tests/FakeHubTestSupport.h"
#include "Platform/Testing/LoopbackServer.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tensor::Array;
using tensor::Dtype;
using testing::maxDiff;
using testing::messageOf;
using testing::tolerance;

// The reference script's narrow networks: every width divided by 16.
constexpr HiggsAcousticWidths kNarrow{4, 16, 64, 64};

fs::path fixtures() {
  static const fs::path dir = testing::tokenizerFixtures("higgs", "higgs_expected.safetensors");
  return dir;
}

const std::map<std::string, Array>& expected() {
  static const auto e = tensor::load_safetensors((fixtures() / "higgs_expected.safetensors").string()).arrays;
  return e;
}

std::map<std::string, Array> tinyWeights() {
  return tensor::load_safetensors((fixtures() / "higgs_tiny" / "model.safetensors").string()).arrays;
}

json tinyConfig() {
  std::ifstream in(fixtures() / "higgs_tiny" / "config.json");
  return json::parse(in);
}

std::shared_ptr<HiggsAudioTokenizer> tinyTokenizer() {
  static auto t = HiggsAudioTokenizer::fromModelDirectory(fixtures() / "higgs_tiny", kNarrow);
  return t;
}

std::string higgsError(const std::function<void()>& f) { return messageOf<HiggsAudioTokenizerError>(f); }

// A folder holding `config` and `weights`, under `sub` of the scratch folder.
void writeFolder(const fs::path& dir, const json& config, const std::map<std::string, Array>& weights) {
  testing::writeText(dir / "config.json", config.dump());
  tensor::save_safetensors((dir / "model.safetensors").string(), weights);
}

TEST(HiggsAudioTokenizerConfig, DecodesDefaultsAndWritesEveryKeyBack) {
  const auto empty = HiggsAudioTokenizerConfig::decode(json::object());
  EXPECT_EQ(empty, HiggsAudioTokenizerConfig());
  EXPECT_FALSE(empty.semanticModelConfig);
  EXPECT_FALSE(empty.encode().contains("semantic_model_config"));
  EXPECT_EQ(empty.encode().size(), 11u);

  const auto nested = HiggsAudioTokenizerConfig::decode(json::parse(R"({"semantic_model_config": {}, "sample_rate": null})"));
  ASSERT_TRUE(nested.semanticModelConfig);
  EXPECT_EQ(*nested.semanticModelConfig, HiggsAudioSemanticConfig());
  EXPECT_EQ(nested.sampleRate, 24000);

  const json tiny = tinyConfig();
  const json again = HiggsAudioTokenizerConfig::decode(tiny).encode();
  EXPECT_EQ(again, tiny);

  EXPECT_THROW(HiggsAudioTokenizerConfig::decode(json::parse(R"({"codebook_size": "big"})")), DecodingError);
  EXPECT_THROW(HiggsAudioTokenizerConfig::decode(json::parse(R"({"semantic_model_config": []})")), DecodingError);
  EXPECT_EQ(std::string(HiggsAudioTokenizerError::missingConfig("/a/b/config.json").what()),
            "Missing Higgs audio tokenizer config at /a/b/config.json");
  EXPECT_EQ(std::string(HiggsAudioTokenizerError::missingWeights("/a/model.safetensors").what()),
            "Missing Higgs audio tokenizer weights at /a/model.safetensors");
}

// Configurations that would divide by zero, overflow or build mismatched layers are refused when
// the tokenizer is built, naming the field.
TEST(HiggsAudioTokenizerConfig, RefusesConfigurationsTheNetworksCannotUse) {
  struct Case {
    const char* change;
    const char* field;
  };
  const Case cases[] = {
      {R"({"sample_rate": 0})", "sample_rate"},
      {R"({"semantic_sample_rate": -16000})", "semantic_sample_rate"},
      {R"({"downsample_factor": 0})", "downsample_factor"},
      {R"({"codebook_size": 0})", "codebook_size"},
      {R"({"codebook_dim": 100000000})", "codebook_dim"},
      {R"({"dac_num_codebooks": 99999999})", "dac_num_codebooks"},
      {R"({"semantic_model_config": {"hidden_size": 64}})", "hidden_size"},
      {R"({"semantic_model_config": {"num_attention_heads": 5}})", "hidden_size"},
      {R"({"semantic_model_config": {"hidden_size": 40, "num_attention_heads": 5}})", "hidden_size"},
      {R"({"semantic_model_config": {"num_attention_heads": 0}})", "num_attention_heads"},
      {R"({"semantic_model_config": {"conv_kernel": [10, 3]}})", "conv_kernel"},
      {R"({"semantic_model_config": {"conv_stride": [5]}})", "conv_stride"},
      {R"({"semantic_model_config": {"conv_dim": [8, 0, 8, 8]}})", "conv_dim"},
      {R"({"semantic_model_config": {"kernel_size": 0}})", "kernel_size"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.change);
    json config = tinyConfig();
    config.merge_patch(json::parse(c.change));
    const auto decoded = HiggsAudioTokenizerConfig::decode(config);
    const std::string message = higgsError([&] { HiggsAudioTokenizer t(decoded, kNarrow); });
    EXPECT_NE(message.find(c.field), std::string::npos) << message;
  }
  // The published widths take a 768-wide semantic model only.
  HiggsAudioTokenizerConfig wrongWidth;
  wrongWidth.semanticModelConfig = HiggsAudioSemanticConfig();
  wrongWidth.semanticModelConfig->hiddenSize = 512;
  wrongWidth.semanticModelConfig->numAttentionHeads = 8;
  EXPECT_NE(higgsError([&] { HiggsAudioTokenizer t(wrongWidth); }).find("768"), std::string::npos);
}

TEST(HiggsAudioSincResample, MatchesNumpyAndRefusesHugeOrBrokenFilters) {
  const auto& e = expected();
  const std::vector<float> row = e.at("long_row").to_vector<float>();
  EXPECT_LT(maxDiff(Array(higgsAudioSincResample(row, 24000, 16000, 6, 0.99)), e.at("long_row_16k")), 1e-5);
  EXPECT_LT(maxDiff(Array(higgsAudioSincResample(row, 24000, 22050, 6, 0.99)), e.at("long_row_22k")), 1e-5);
  EXPECT_EQ(higgsAudioSincResample(row, 16000, 16000, 6, 0.99), row);
  EXPECT_TRUE(higgsAudioSincResample({}, 24000, 16000, 6, 0.99).empty());
  EXPECT_EQ(higgsAudioSincResample(std::vector<float>(960, 0.5f), 24000, 16000, 6, 0.99).size(), 640u);
  EXPECT_EQ(higgsAudioSincResample(std::vector<float>(24000, 0.5f), 24000, 16000, 6, 0.99).size(), 16000u);

  struct Refused {
    std::int64_t from, to;
    int width;
    double rolloff;
  };
  // Coprime rates ask for about 7·10^8 taps; zero rates, width or rolloff have no filter.
  for (const Refused r : {Refused{44101, 16000, 6, 0.99}, Refused{0, 16000, 6, 0.99}, Refused{24000, -1, 6, 0.99},
                          Refused{24000, 16000, 0, 0.99}, Refused{24000, 16000, 6, 0.0}, Refused{16000, 16000, 6, -1.0}}) {
    const std::string message = higgsError([&] { higgsAudioSincResample(row, r.from, r.to, r.width, r.rolloff); });
    EXPECT_NE(message.find(std::to_string(r.from) + " Hz to " + std::to_string(r.to) + " Hz"), std::string::npos)
        << message;
  }
}

// Every stage against the torch model, loaded through the real loader.
TEST(HiggsAudioTokenizer, MatchesTheReferenceStageByStage) {
  const auto& e = expected();
  auto t = tinyTokenizer();
  EXPECT_EQ(t->quantizer->quantizers.size(), 3u);
  const std::vector<float> first = tensor::reshape(tensor::slice(e.at("waveform"), {0, 0, 0}, {1, 3840, 1}), {-1}).to_vector<float>();
  EXPECT_LT(maxDiff(Array(higgsAudioSincResample(first, 24000, 16000, 6, 0.99)), e.at("resampled")), 1e-5);
  const Array mean = t->semanticModel->meanHiddenStates(e.at("semantic_input"));
  EXPECT_LT(maxDiff(mean, e.at("mean_hidden")), tolerance(e.at("mean_hidden"), 2e-5));
  const Array kept = tensor::take(e.at("mean_hidden"), tensor::arange(0, 8, 2), 1);
  EXPECT_LT(maxDiff((*t->encoderSemantic)(kept), e.at("semantic_encoded")), tolerance(e.at("semantic_encoded"), 2e-5));
  EXPECT_LT(maxDiff((*t->acousticEncoder)(e.at("waveform")), e.at("acoustic_latent")),
            tolerance(e.at("acoustic_latent"), 2e-5));
  const Array codes = t->encode(e.at("waveform"));
  EXPECT_EQ(codes.dtype(), Dtype::Int32);
  EXPECT_TRUE(tensor::array_equal(codes, e.at("codes")));
  EXPECT_LT(maxDiff(t->decode(e.at("codes")), e.at("decoded")), tolerance(e.at("decoded"), 2e-5));
  // One item without its batch axis decodes to a plain row.
  const Array single = t->decode(tensor::squeeze(tensor::slice(e.at("codes"), {1, 0, 0}, {2, 4, 3}), 0));
  EXPECT_EQ(single.shape(), (tensor::Shape{3840}));
  EXPECT_LT(maxDiff(single, tensor::reshape(tensor::slice(e.at("decoded"), {1, 0, 0}, {2, 3840, 1}), {-1})),
            tolerance(e.at("decoded"), 2e-5));
}

TEST(HiggsAudioTokenizer, AcousticFramesFollowTheFixedStrides) {
  HiggsAcousticEncoder encoder(kNarrow);
  HiggsAcousticDecoder decoder(kNarrow);
  for (const auto& [samples, frames] : std::vector<std::pair<int, int>>{{960, 1}, {1920, 2}, {24000, 25}}) {
    EXPECT_EQ(encoder(tensor::zeros({1, samples, 1})).shape(), (tensor::Shape{1, frames, 16})) << samples;
  }
  for (int frames : {1, 25}) {
    EXPECT_EQ(decoder(tensor::zeros({1, frames, 16})).shape(), (tensor::Shape{1, 960 * frames, 1})) << frames;
  }
  HiggsSnake1d snake(2);
  snake.alpha = tensor::full({1, 1, 2}, Array(1e-12f));
  const Array y = snake(Array({1.0f, -3.0f}, {1, 1, 2}));
  EXPECT_TRUE(tensor::all(tensor::isfinite(y)).item<bool>());
}

TEST(HiggsAudioTokenizer, EncodeRefusesWhatItCannotRead) {
  auto t = tinyTokenizer();
  const std::string mono = "Expected mono waveform [B, samples, 1] with at least 960 samples";
  for (const tensor::Shape& shape : {tensor::Shape{1, 959, 1}, tensor::Shape{1, 960}, tensor::Shape{1, 960, 2},
                                     tensor::Shape{960}}) {
    EXPECT_EQ(higgsError([&] { t->encode(tensor::zeros(shape)); }), mono) << tensor::shape_to_string(shape);
  }
  EXPECT_EQ(t->encode(tensor::zeros({1, 960, 1})).shape(), (tensor::Shape{1, 1, 3}));
  // No row to take the length from.
  EXPECT_NE(higgsError([&] { t->encode(tensor::zeros({0, 960, 1})); }), "no error");

  HiggsAudioTokenizerConfig acousticOnly = HiggsAudioTokenizerConfig::decode(tinyConfig());
  acousticOnly.semanticModelConfig.reset();
  HiggsAudioTokenizer bare(acousticOnly, kNarrow);
  EXPECT_EQ(higgsError([&] { bare.encode(tensor::zeros({1, 960, 1})); }),
            "The Higgs codec lacks semantic encoding weights");
  EXPECT_EQ(higgsError([&] { bare.encode(tensor::zeros({3})); }), "The Higgs codec lacks semantic encoding weights");
  EXPECT_EQ(bare.decode(tensor::zeros({2, 3}, Dtype::Int32)).shape(), (tensor::Shape{1920}));
  EXPECT_NE(higgsError([&] { bare.encodeAcoustic(tensor::zeros({1, 960})); }), "no error");
}

// Codes from a language model may hold padding or values past the codebook: each is refused
// with its level and frame before any lookup; fewer columns than quantizers decode with the
// levels present, more are ignored.
TEST(HiggsAudioTokenizer, DecodeChecksEveryCodeAndUsesTheColumnsPresent) {
  auto t = tinyTokenizer();
  const Array codes = expected().at("codes");
  struct Bad {
    int level, frame, value;
  };
  for (const Bad b : {Bad{0, 0, -1}, Bad{2, 3, 16}, Bad{1, 2, 1 << 30}}) {
    std::vector<std::int32_t> values = tensor::astype(codes, Dtype::Int32).to_vector<std::int32_t>();
    values[(1 * 4 + b.frame) * 3 + b.level] = b.value;
    const std::string message = higgsError([&] { t->decode(Array(values, codes.shape())); });
    EXPECT_NE(message.find("code " + std::to_string(b.value) + " at level " + std::to_string(b.level) +
                           ", batch item 1, frame " + std::to_string(b.frame)),
              std::string::npos)
        << message;
  }
  EXPECT_NE(higgsError([&] { t->decode(tensor::zeros({4, 3})); }), "no error");
  // Two columns: the third level contributes nothing, as with a two-quantizer model.
  const Array twoColumns = tensor::slice(codes, {0, 0, 0}, {2, 4, 2});
  const Array padded = tensor::concatenate({twoColumns, tensor::zeros({2, 4, 2}, Dtype::Int32)}, -1);
  const Array latent2 = t->quantizer->decode(twoColumns);
  const Array latentAll = t->quantizer->decode(codes);
  EXPECT_EQ(t->decode(twoColumns).shape(), (tensor::Shape{2, 3840, 1}));
  EXPECT_GT(maxDiff(latent2, latentAll), 1e-3);
  EXPECT_LT(maxDiff(t->quantizer->decode(tensor::concatenate({codes, codes}, -1)), latentAll), 1e-5);
  EXPECT_EQ(t->quantizer->decode(padded).shape(), latentAll.shape());
}

// The checkpoint key rules on the published names.
TEST(HiggsAudioTokenizerLoading, SanitizerMapsThePublishedNames) {
  struct Case {
    const char* key;
    tensor::Shape shape;
    const char* prefix;
    bool semantic;
    const char* mapped;  // empty: dropped
    tensor::Shape mappedShape;
  };
  const std::string P = HiggsAudioTokenizer::defaultCodecPrefix;
  const Case cases[] = {
      {"acoustic_encoder.block.0.conv1.weight", {128, 64, 16}, "", true, "acoustic_encoder.block.0.conv1.weight", {128, 16, 64}},
      {"acoustic_decoder.block.0.conv_t1.weight", {1024, 512, 16}, "", true, "acoustic_decoder.block.0.conv_t1.weight", {512, 16, 1024}},
      {"acoustic_encoder.block.0.res_unit1.snake1.alpha", {1, 64, 1}, "", true, "acoustic_encoder.block.0.res_unit1.snake1.alpha", {1, 1, 64}},
      {"acoustic_decoder.conv1.bias", {1024}, "", false, "acoustic_decoder.conv1.bias", {1024}},
      {"quantizer.quantizers.0.codebook.embed", {4, 2}, "", true, "quantizer.quantizers.0.codebook.weight", {4, 2}},
      {"quantizer.quantizers.0.codebook.embed_avg", {4, 2}, "", true, "", {}},
      {"quantizer.quantizers.0.codebook.cluster_size", {4}, "", true, "", {}},
      {"quantizer.quantizers.0.codebook.inited", {1}, "", true, "", {}},
      {"semantic_model.encoder.pos_conv_embed.conv.parametrizations.weight.original1", {8, 3, 5}, "", true,
       "semantic_model.encoder.pos_conv_embed.conv.weight_v", {8, 3, 5}},
      {"semantic_model.encoder.pos_conv_embed.conv.parametrizations.weight.original0", {1, 1, 5}, "", true,
       "semantic_model.encoder.pos_conv_embed.conv.weight_g", {1, 1, 5}},
      {"semantic_model.feature_extractor.conv_layers.0.conv.weight", {8, 1, 10}, "", true,
       "semantic_model.feature_extractor.conv_layers.0.conv.weight", {8, 1, 10}},
      {"semantic_model.encoder.layers.0.attention.q_proj.weight", {8, 8}, "", false, "", {}},
      {"encoder_semantic.conv.weight", {8, 8, 3}, "", false, "", {}},
      {"semantic_model.masked_spec_embed", {8}, "", true, "", {}},
      {"fc.weight", {4, 4}, "", true, "fc.weight", {4, 4}},
      {"fc.bias", {4}, "", false, "", {}},
      {"fc1.weight", {4, 4}, "", true, "", {}},
      {"decoder_semantic.conv.weight", {4, 4, 3}, "", true, "", {}},
      {"fc2.weight", {4, 8}, "", true, "fc2.weight", {4, 8}},
      {"unrelated.weight", {4, 4, 1}, "", true, "", {}},
      {"tied.embedding.modality_embeddings.0.model.fc2.weight", {4, 8}, P.c_str(), true, "fc2.weight", {4, 8}},
      {"fc2.weight", {4, 8}, P.c_str(), true, "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    const Array value = tensor::reshape(tensor::arange(0, static_cast<int>(tensor::zeros(c.shape).size())), c.shape);
    const auto out = HiggsAudioTokenizer::sanitize({{c.key, value}}, c.prefix, c.semantic);
    if (std::string(c.mapped).empty()) {
      EXPECT_TRUE(out.empty());
      continue;
    }
    ASSERT_EQ(out.size(), 1u);
    ASSERT_EQ(out.begin()->first, c.mapped);
    EXPECT_EQ(out.begin()->second.shape(), c.mappedShape);
  }
  // The transposition moves the values with the axes: [out, in, k] element (o, i, j) lands at (o, j, i).
  const Array w = tensor::reshape(tensor::arange(0, 24), {2, 3, 4});
  const Array moved = HiggsAudioTokenizer::sanitize({{"fc2.weight", w}, {"acoustic_encoder.conv1.weight", w}}, "", true)
                          .at("acoustic_encoder.conv1.weight");
  EXPECT_EQ(tensor::slice(moved, {1, 3, 2}, {2, 4, 3}).item<int>(), 1 * 12 + 2 * 4 + 3);
  // Two names for one codebook.
  EXPECT_NE(higgsError([&] {
              HiggsAudioTokenizer::sanitize({{"quantizer.quantizers.0.codebook.embed", tensor::zeros({2, 2})},
                                             {"quantizer.quantizers.0.codebook.weight", tensor::zeros({2, 2})}},
                                            "", true);
            }).find("quantizer.quantizers.0.codebook.weight"),
            std::string::npos);
}

TEST(HiggsAudioTokenizerLoading, QuantizerCountComesFromContiguousIndices) {
  auto keys = [](std::initializer_list<const char*> names) {
    std::map<std::string, Array> m;
    for (const char* n : names) m.emplace(n, tensor::zeros({1}));
    return m;
  };
  EXPECT_FALSE(HiggsAudioTokenizer::quantizerCount(keys({"fc2.weight"})));
  EXPECT_EQ(HiggsAudioTokenizer::quantizerCount(keys({"quantizer.quantizers.1.x", "quantizer.quantizers.0.x",
                                                      "quantizer.quantizers.x.y", "quantizer.quantizers"})),
            2);
  struct Refused {
    const char* key;
    const char* named;
  };
  for (const Refused r : {Refused{"quantizer.quantizers.99999999.codebook.embed", "99999999"},
                          Refused{"quantizer.quantizers.2.codebook.embed", "lacks quantizer 1"},
                          Refused{"quantizer.quantizers.-1.codebook.embed", "-1"}}) {
    const std::string message =
        higgsError([&] { HiggsAudioTokenizer::quantizerCount(keys({"quantizer.quantizers.0.x", r.key})); });
    EXPECT_NE(message.find(r.named), std::string::npos) << message;
  }
}

TEST(HiggsAudioTokenizerLoading, FolderRulesAndCheckpointCorrections) {
  testing::ScratchFolder scratch("higgs-folders");
  const fs::path root = scratch.path();
  const json config = tinyConfig();
  auto weights = tinyWeights();

  // "audio_tokenizer/" wins over the top folder, even when only the top folder has weights.
  writeFolder(root / "nested", json::object(), weights);
  testing::writeText(root / "nested" / "audio_tokenizer" / "config.json", config.dump());
  EXPECT_EQ(higgsError([&] { HiggsAudioTokenizer::fromModelDirectory(root / "nested", kNarrow); }),
            "Missing Higgs audio tokenizer weights at " + (root / "nested" / "audio_tokenizer" / "model.safetensors").string());
  tensor::save_safetensors((root / "nested" / "audio_tokenizer" / "model.safetensors").string(), weights);
  auto nested = HiggsAudioTokenizer::fromModelDirectory(root / "nested", kNarrow);
  EXPECT_TRUE(tensor::array_equal(nested->encode(expected().at("waveform")), expected().at("codes")));

  fs::create_directories(root / "empty");
  EXPECT_EQ(higgsError([&] { HiggsAudioTokenizer::fromModelDirectory(root / "empty", kNarrow); }),
            "Missing Higgs audio tokenizer config at " + (root / "empty" / "config.json").string());

  // Twelve quantizers in the file, eight in the configuration: the file wins.
  auto twelve = weights;
  for (int i = 3; i < 12; ++i) {
    for (const auto& [key, value] : weights) {
      const std::string from = "quantizer.quantizers.0.";
      if (key.rfind(from, 0) == 0) twelve["quantizer.quantizers." + std::to_string(i) + "." + key.substr(from.size())] = value;
    }
  }
  json eight = config;
  eight["dac_num_codebooks"] = 8;
  writeFolder(root / "twelve", eight, twelve);
  auto wide = HiggsAudioTokenizer::fromModelDirectory(root / "twelve", kNarrow);
  EXPECT_EQ(wide->config.dacNumCodebooks, 12);
  EXPECT_EQ(wide->encode(expected().at("waveform")).shape(), (tensor::Shape{2, 4, 12}));

  // A surplus or a missing tensor fails the verified update.
  auto surplus = weights;
  surplus["acoustic_encoder.extra.weight"] = tensor::zeros({1, 1, 1});
  writeFolder(root / "surplus", config, surplus);
  EXPECT_THROW(HiggsAudioTokenizer::fromModelDirectory(root / "surplus", kNarrow), tensor::nn::UpdateError);
  auto missing = weights;
  missing.erase("fc2.bias");
  writeFolder(root / "missing", config, missing);
  EXPECT_THROW(HiggsAudioTokenizer::fromModelDirectory(root / "missing", kNarrow), tensor::nn::UpdateError);

  // A larger model's checkpoint carries the tokenizer under the codec prefix.
  std::map<std::string, Array> larger{{"llm.embed.weight", tensor::zeros({2, 2})}};
  for (const auto& [key, value] : weights) larger[HiggsAudioTokenizer::defaultCodecPrefix + key] = value;
  HiggsAudioTokenizer fromLarger(HiggsAudioTokenizerConfig::decode(config), kNarrow);
  fromLarger.update(tensor::nn::unflatten(HiggsAudioTokenizer::sanitize(larger, HiggsAudioTokenizer::defaultCodecPrefix, true)),
                    tensor::nn::Verify::Strict);
  EXPECT_TRUE(tensor::array_equal(fromLarger.encode(expected().at("waveform")), expected().at("codes")));

  // Local paths are read without the Hub; a "~" path is expanded.
  HubCache offline;
  offline.directory = root / "hub";
  offline.endpoint = "http://127.0.0.1:9";
  EXPECT_EQ(higgsError([&] { HiggsAudioTokenizer::fromPretrained((root / "none").string(), std::nullopt, offline); }),
            "Missing Higgs audio tokenizer config at " + (root / "none" / "config.json").string());
  const char* home = std::getenv("HOME");
  if (home && fs::path(root).string().rfind(home, 0) == 0) {
    const std::string tilde = "~" + (root / "empty").string().substr(std::string(home).size());
    EXPECT_NE(higgsError([&] { HiggsAudioTokenizer::fromPretrained(tilde, std::nullopt, offline); }).find("config at"),
              std::string::npos);
  }
}

// A repository id is resolved through the Hub into the cache, then loaded from there.
TEST(HiggsAudioTokenizerLoading, RepositoryIdsAreDownloaded) {
  testing::ScratchFolder scratch("higgs-hub");
  kestro::testing::LoopbackServer server;
  testing::FakeHub hub(server, "acme/higgs");
  for (const auto& [name, bytes] : testing::folderFiles(fixtures() / "higgs_tiny")) hub.addFile(name, bytes);
  hub.publish();
  HubCache cache{scratch.path() / "hub", {}, server.url()};
  // The narrow test widths are not the published ones, so the load from the cache is refused
  // after the download; the downloaded folder then loads with them.
  EXPECT_EQ(higgsError([&] { HiggsAudioTokenizer::fromPretrained("acme/higgs", std::nullopt, cache); }),
            "Higgs semantic hidden_size 48 must be 768 to fill the quantizer's input");
  EXPECT_EQ(hub.count("/resolve/"), 2);
  auto t = HiggsAudioTokenizer::fromModelDirectory(ModelUtils::modelFolder(*RepoID::parse("acme/higgs"), cache), kNarrow);
  EXPECT_TRUE(tensor::array_equal(t->encode(expected().at("waveform")), expected().at("codes")));
  EXPECT_THROW(HiggsAudioTokenizer::fromPretrained("acme/absent", std::nullopt, cache), std::exception);
}

// The published widths take a checkpoint written in the published shapes: every tensor of the
// acoustic path at full size (zeros but for the last bias), through the real loader.
TEST(HiggsAudioTokenizerLoading, FullSizeAcousticCheckpointLoads) {
  testing::ScratchFolder scratch("higgs-full");
  HiggsAudioTokenizerConfig config;
  config.dacNumCodebooks = 2;
  HiggsAudioTokenizer shapes(config);
  std::map<std::string, Array> published;
  for (const auto& [key, value] : shapes.parameters()) {
    tensor::Shape shape = value.shape();
    std::string name = key;
    if (shape.size() == 3 && key.size() > 6 && key.compare(key.size() - 6, 6, ".alpha") == 0) {
      shape = {1, shape[2], 1};
    } else if (shape.size() == 3 && key.find(".conv_t") != std::string::npos) {
      shape = {shape[2], shape[0], shape[1]};
    } else if (shape.size() == 3) {
      shape = {shape[0], shape[2], shape[1]};
    }
    if (key.find("codebook.weight") != std::string::npos) name = key.substr(0, key.size() - 6) + "embed";
    published.emplace(name, tensor::zeros(shape));
  }
  published["acoustic_decoder.conv2.bias"] = tensor::full({1}, Array(0.25f));
  writeFolder(scratch.path(), config.encode(), published);
  auto t = HiggsAudioTokenizer::fromModelDirectory(scratch.path());
  EXPECT_EQ(t->quantizer->quantizers.size(), 2u);
  const Array audio = t->decode(tensor::zeros({1, 2}, Dtype::Int32));
  ASSERT_EQ(audio.shape(), (tensor::Shape{960}));
  EXPECT_FLOAT_EQ(tensor::max(audio).item<float>(), 0.25f);
  EXPECT_FLOAT_EQ(tensor::min(audio).item<float>(), 0.25f);
}

}  // namespace
}  // namespace corvane
