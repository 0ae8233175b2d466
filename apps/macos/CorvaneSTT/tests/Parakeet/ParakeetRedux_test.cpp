// Parakeet Redux folders against the torch reference of tests/data/make_parakeet_redux_fixtures.py
// (both weight formats), and the rules of their configuration, tokenizer, manifest and weights.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>

#include "CorvaneCore/Audio/AudioUtils.h"
#include "CorvaneCore/Configuration/Decoding.h"
#include "CorvaneSTT/Parakeet/ParakeetModel.h"
#include "CorvaneSTT/Parakeet/ParakeetRedux.h"
#include "CorvaneSTT/fuzz/ReduxFuzzTarget.h"
#include "CorvaneSTT/tests/Parakeet/ParakeetFixtures.h"
#include "CorvaneSTT/tests/Sonark2/Sonark2Fixtures.h"
#include "Tensor/NN/Quantized.h"
#include "Tensor/Safetensors.h"
#include "Tensor/Tensor.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tensor::Array;
using tensor::Dtype;

const fs::path kReduxData = fs::path(KESTRO_TEST_DATA_DIR) / "redux";

using testing::errorOf;

json readJSON(const fs::path& file) {
  std::ifstream in(file);
  return json::parse(in);
}

double maxAbsDiff(const Array& a, const Array& b) {
  EXPECT_EQ(a.shape(), b.shape());
  if (a.shape() != b.shape()) return 1e9;
  return tensor::max(tensor::abs(tensor::astype(a, Dtype::Float32) - tensor::astype(b, Dtype::Float32)))
      .item<float>();
}

// Every TDT decision of one recognition and its text.
std::pair<std::vector<std::vector<int64_t>>, std::string> traceAndText(ParakeetModel& m, const Array& audio) {
  std::vector<std::vector<int64_t>> trace;
  m.tdtTraceEmitter = [&](const ParakeetModel::TDTTraceStep& s) {
    trace.push_back({s.time, s.newSymbols, s.token, s.decisionIndex, s.committedState ? 1 : 0});
  };
  const std::string text = m.generate(audio, std::nullopt).text;
  m.tdtTraceEmitter = nullptr;
  return {trace, text};
}

// ---------------------------------------------------------------- the reference

TEST(ParakeetReduxReference, BothWeightFormatsRunTheReferenceModel) {
  const json expected = readJSON(kReduxData / "expected.json");
  const auto arrays = tensor::load_safetensors((kReduxData / "expected.safetensors").string()).arrays;
  const Array audio = loadAudioArray(kReduxData / "short.wav").second;
  for (const char* folder : {"ternary", "mlx2bit"}) {
    SCOPED_TRACE(folder);
    auto m = ParakeetModel::fromDirectory(kReduxData / folder);
    EXPECT_EQ(m->computeDType, Dtype::Float32);  // Redux's own default
    EXPECT_TRUE(m->usesReduxDecoding);
    // The projections stay 2-bit; their scales keep the stored type.
    auto* q = dynamic_cast<tensor::nn::QuantizedLinear*>(m->encoder->layers[1].conv->pointwiseConv1.get());
    ASSERT_NE(q, nullptr);
    const Array features = m->extractFeatures(audio);
    EXPECT_LT(maxAbsDiff(features, arrays.at("short.features")), 2e-3);
    auto [encoded, lengths] = m->encode(tensor::expand_dims(arrays.at("short.features"), 0));
    EXPECT_EQ(lengths.to_vector<std::int32_t>()[0], expected["short.length"].get<int>());
    EXPECT_LT(maxAbsDiff(tensor::take(encoded, 0, 0), arrays.at("short.encoded")), 2e-4);

    const auto [trace, text] = traceAndText(*m, audio);
    EXPECT_EQ(json(trace), expected["short.trace"]);
    EXPECT_EQ(text, expected["short.text"].get<std::string>());
  }
}

// The generator keeps every decision's top two logits more than 0.1 apart and checks that they
// survive noise of a bfloat16 run's size, so the text must not change in bfloat16.
TEST(ParakeetReduxReference, BothWeightFormatsInBfloat16GiveTheReferenceText) {
  const json expected = readJSON(kReduxData / "expected.json");
  const auto arrays = tensor::load_safetensors((kReduxData / "expected.safetensors").string()).arrays;
  const Array audio = loadAudioArray(kReduxData / "short.wav").second;
  const Array reference = arrays.at("short.encoded");
  const double scale = tensor::max(tensor::abs(reference)).item<float>();
  for (const char* folder : {"ternary", "mlx2bit"}) {
    SCOPED_TRACE(folder);
    auto m = ParakeetModel::fromDirectory(kReduxData / folder, Dtype::BFloat16);
    EXPECT_EQ(m->computeDType, Dtype::BFloat16);
    EXPECT_EQ(m->encoder->layers[0].normOut->weight->dtype(), Dtype::BFloat16);
    const Array features = m->extractFeatures(audio);
    EXPECT_EQ(features.dtype(), Dtype::Float32);  // only the Sonark-2 front end casts
    auto [encoded, lengths] = m->encode(tensor::expand_dims(tensor::astype(features, Dtype::BFloat16), 0));
    EXPECT_EQ(lengths.to_vector<std::int32_t>()[0], expected["short.length"].get<int>());
    // The float32 scales of the 2-bit projections keep their type, so the output is float32.
    EXPECT_LT(maxAbsDiff(tensor::take(encoded, 0, 0), reference), 0.05 * scale);
    const auto [trace, text] = traceAndText(*m, audio);
    EXPECT_EQ(json(trace), expected["short.trace"]);
    EXPECT_EQ(text, expected["short.text"].get<std::string>());
  }
}

// ---------------------------------------------------------------- names

TEST(ParakeetRedux, FieldNamesOfSnakeCaseKeys) {
  const std::pair<const char*, const char*> cases[] = {
      {"ternary_modules", "ternaryModules"}, {"blank_token_id", "blankTokenId"}, {"added_tokens", "addedTokens"},
      {"as_conv1_d", "asConv1D"},           {"as_conv1d", "asConv1d"},          {"vocab", "vocab"},
      {"alreadyCamel", "alreadyCamel"},     {"_private_key_", "_privateKey_"},  {"HIDDEN_SIZE", "hiddenSize"},
      {"a__b", "aB"},                       {"__", "__"},
  };
  for (const auto& [key, field] : cases) EXPECT_EQ(reduxFieldName(key), field) << key;
}

TEST(ParakeetRedux, HuggingFaceNamesInNemoLayout) {
  const std::pair<const char*, const char*> cases[] = {
      {"encoder.subsampling.layers.0.weight", "encoder.pre_encode.conv.0.weight"},
      {"encoder.subsampling.linear.bias", "encoder.pre_encode.out.bias"},
      {"encoder.layers.3.conv.norm.running_mean", "encoder.layers.3.conv.batch_norm.running_mean"},
      {"encoder.layers.0.self_attn.q_proj.qweight", "encoder.layers.0.self_attn.linear_q.qweight"},
      {"encoder.layers.0.self_attn.k_proj.scales", "encoder.layers.0.self_attn.linear_k.scales"},
      {"encoder.layers.0.self_attn.v_proj.qweight", "encoder.layers.0.self_attn.linear_v.qweight"},
      {"encoder.layers.0.self_attn.o_proj.qweight", "encoder.layers.0.self_attn.linear_out.qweight"},
      {"encoder.layers.1.self_attn.relative_k_proj.qweight", "encoder.layers.1.self_attn.linear_pos.qweight"},
      {"encoder.layers.1.self_attn.bias_u", "encoder.layers.1.self_attn.pos_bias_u"},
      {"encoder.layers.1.self_attn.bias_v", "encoder.layers.1.self_attn.pos_bias_v"},
      {"decoder.embedding.weight", "decoder.prediction.embed.weight"},
      {"decoder.decoder_projector.weight", "joint.pred.weight"},
      {"encoder_projector.bias", "joint.enc.bias"},
      {"joint.head.weight", "joint.joint_net.2.weight"},
      {"decoder.lstm.weight_ih_l0", "decoder.prediction.dec_rnn.lstm.0.Wx"},
      {"decoder.lstm.weight_hh_l12", "decoder.prediction.dec_rnn.lstm.12.Wh"},
      {"decoder.lstm.weight_hh_l1.extra", "decoder.lstm.weight_hh_l1.extra"},  // anchored at the end
      {"decoder.lstm.bias_ih_l0", "decoder.lstm.bias_ih_l0"},
      {"encoder.layers.0.feed_forward1.linear1.qweight", "encoder.layers.0.feed_forward1.linear1.qweight"},
      {"joint.joint_net.2.bias", "joint.joint_net.2.bias"},  // NeMo names pass unchanged
  };
  for (const auto& [from, to] : cases) EXPECT_EQ(reduxToNemoName(from), to) << from;
}

// ---------------------------------------------------------------- ternary rows

std::vector<std::uint32_t> unpackedRow(std::vector<std::uint8_t> bytes, int n) {
  const int width = static_cast<int>(bytes.size());
  return unpackReduxTernaryRows(Array(bytes, {1, width}), n).to_vector<std::uint32_t>();
}

TEST(ParakeetRedux, TernaryRowsUnpackToTwoBitCodes) {
  EXPECT_EQ(unpackedRow(std::vector<std::uint8_t>(4, 0), 16), std::vector<std::uint32_t>{0u});
  EXPECT_EQ(unpackedRow(std::vector<std::uint8_t>(4, 121), 16), std::vector<std::uint32_t>{0x55555555u});
  // 5 = 2 + 1·3: elements 2, 1, 0, 0, 0 in every byte; element 16 of byte 3 lies past n.
  const std::uint32_t fives = unpackedRow(std::vector<std::uint8_t>(4, 5), 16)[0];
  const std::uint32_t digits[16] = {2, 1, 0, 0, 0, 2, 1, 0, 0, 0, 2, 1, 0, 0, 0, 2};
  std::uint32_t want = 0;
  for (int j = 0; j < 16; ++j) want |= digits[j] << (2 * j);
  EXPECT_EQ(fives, want);
  // n = 1024 needs 205 bytes; the fifth digit of the last byte (here 2) is ignored.
  std::vector<std::uint8_t> row(205, 121);
  row.back() = 121 + 81;
  const auto words = unpackedRow(row, 1024);
  ASSERT_EQ(words.size(), 64u);
  for (auto w : words) EXPECT_EQ(w, 0x55555555u);

  const std::string refusal = "Invalid input: Expected valid uint8 Redux ternary rows of ceil(in_features / 5) bytes";
  const std::vector<std::function<void()>> refused = {
      [] { unpackedRow({0, 0, 0, 243}, 16); },                                    // not a base-3 byte
      [] { unpackedRow(std::vector<std::uint8_t>(200, 0), 1000); },             // n not a multiple of 16
      [] { unpackedRow(std::vector<std::uint8_t>(5, 0), 16); },                 // width is not ceil(n / 5)
      [] { unpackReduxTernaryRows(tensor::zeros({1, 4}, Dtype::Int32), 16); },  // not uint8
      [] { unpackReduxTernaryRows(Array(std::vector<std::uint8_t>(4, 0)), 16); },  // one dimension
  };
  for (size_t i = 0; i < refused.size(); ++i) EXPECT_EQ(errorOf(refused[i]), refusal) << i;
}

// ---------------------------------------------------------------- configuration and tokenizer

class ReduxFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("redux-folder-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    for (const auto& e : fs::directory_iterator(kReduxData / "ternary")) fs::copy(e.path(), dir_ / e.path().filename());
  }
  void TearDown() override { fs::remove_all(dir_); }
  void write(const std::string& name, const json& j) { std::ofstream(dir_ / name) << j.dump(); }
  json read(const std::string& name) { return readJSON(dir_ / name); }
  ParakeetReduxConfig config() { return ParakeetReduxConfig::decode(read("config.json").dump()); }
  fs::path dir_;
};

TEST_F(ReduxFolder, ConfigurationRules) {
  const std::string unsupported = "Invalid input: Unsupported Parakeet Redux configuration";
  struct Case {
    const char* name;
    std::function<void(json&)> edit;
    std::string want;  // "" for accepted
  };
  const std::vector<Case> cases = {
      {"as written", [](json&) {}, ""},
      {"format absent", [](json& c) { c.erase("redux_weight_format"); }, ""},
      {"camel-case keys", [](json& c) { c["blankTokenId"] = c["blank_token_id"]; c.erase("blank_token_id"); }, ""},
      {"other format", [](json& c) { c["redux_weight_format"] = "fp8"; },
       "Invalid input: Unsupported Parakeet Redux weight format: fp8"},
      {"model type", [](json& c) { c["model_type"] = "parakeet_ctc"; }, unsupported},
      {"heads do not divide", [](json& c) { c["encoder_config"]["num_attention_heads"] = 3; }, unsupported},
      {"key-value heads", [](json& c) { c["encoder_config"]["num_key_value_heads"] = 1; }, unsupported},
      {"intermediate not a multiple", [](json& c) { c["encoder_config"]["intermediate_size"] = 200; }, unsupported},
      {"encoder activation", [](json& c) { c["encoder_config"]["hidden_act"] = "gelu"; }, unsupported},
      {"attention bias", [](json& c) { c["encoder_config"]["attention_bias"] = true; }, unsupported},
      {"subsampling 16", [](json& c) { c["encoder_config"]["subsampling_factor"] = 16; }, unsupported},
      {"mel bins 100 at 8", [](json& c) { c["encoder_config"]["num_mel_bins"] = 100; }, unsupported},
      {"subsampling stride", [](json& c) { c["encoder_config"]["subsampling_conv_stride"] = 1; }, unsupported},
      {"even kernel", [](json& c) { c["encoder_config"]["conv_kernel_size"] = 4; }, unsupported},
      {"joint activation", [](json& c) { c["hidden_act"] = "tanh"; }, unsupported},
      {"vocabulary size", [](json& c) { c["vocab_size"] = 40; }, unsupported},
      {"durations start at 1", [](json& c) { c["durations"] = {1, 2}; }, unsupported},
      {"durations repeat", [](json& c) { c["durations"] = {0, 2, 2}; }, unsupported},
      {"group size", [](json& c) { c["ternary_group_size"] = 64; }, unsupported},
      {"module twice", [](json& c) { c["ternary_modules"].push_back(c["ternary_modules"][0]); }, unsupported},
  };
  const json original = read("config.json");
  for (const auto& c : cases) {
    json edited = original;
    c.edit(edited);
    write("config.json", edited);
    EXPECT_EQ(errorOf([&] { config().makeRawConfig(dir_ / "tokenizer.json"); }), c.want) << c.name;
  }
  // The configuration is checked before the tokenizer is opened.
  json bad = original;
  bad["ternary_modules"].push_back(bad["ternary_modules"][0]);
  write("config.json", bad);
  EXPECT_EQ(errorOf([&] { config().makeRawConfig(dir_ / "absent.json"); }), unsupported);
  json missing = original;
  missing.erase("durations");
  write("config.json", missing);
  EXPECT_THROW(config(), DecodingError);
}

TEST_F(ReduxFolder, RawConfigurationOfTheModel) {
  json c = read("config.json");
  c["encoder_config"]["scale_input"] = true;
  write("config.json", c);
  const ParakeetRawConfig raw = config().makeRawConfig(dir_ / "tokenizer.json");
  const ParakeetTDTConfig tdt = ParakeetConfigParser::parseTDT(raw);
  EXPECT_EQ(ParakeetVariantResolver::resolve(raw), ParakeetVariant::tdt);
  EXPECT_EQ(tdt.joint.vocabulary.size(), 32u);
  EXPECT_EQ(tdt.joint.vocabulary[6], "\u2581NaN");  // a piece is never rewritten
  EXPECT_EQ(tdt.joint.numExtraOutputs, 5);
  EXPECT_EQ(tdt.decoding.durations, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(tdt.encoder.ffExpansionFactor, 4);
  EXPECT_TRUE(tdt.encoder.xscaling);
  EXPECT_FALSE(tdt.encoder.useBias);
  EXPECT_EQ(tdt.joint.jointnet.activation, "relu");
}

TEST_F(ReduxFolder, TokenizerRules) {
  const std::string refusal =
      "Invalid input: Parakeet Redux tokenizer must have a contiguous vocabulary followed by blank";
  struct Case {
    const char* name;
    std::function<void(json&)> edit;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"as written", [](json&) {}, ""},
      {"gap in the ids", [](json& t) { t["model"]["vocab"]["3"] = 40; }, refusal},
      {"an entry short", [](json& t) { t["model"]["vocab"].erase("3"); }, refusal},
      {"second blank", [](json& t) { t["added_tokens"].push_back({{"id", 33}, {"content", "<blank>"}}); }, refusal},
      {"blank of another id", [](json& t) { t["added_tokens"][0]["id"] = 31; }, refusal},
      {"no blank", [](json& t) { t["added_tokens"] = json::array(); }, refusal},
  };
  const json original = read("tokenizer.json");
  for (const auto& c : cases) {
    json edited = original;
    c.edit(edited);
    write("tokenizer.json", edited);
    EXPECT_EQ(errorOf([&] { config().makeRawConfig(dir_ / "tokenizer.json"); }), c.want) << c.name;
  }
}

TEST_F(ReduxFolder, ManifestRules) {
  const std::string unsupported = "Invalid input: Unsupported Redux ternary manifest";
  const std::string entry0 = "Invalid input: Redux manifest shape/type mismatch: encoder.layers.0.feed_forward1.linear1";
  struct Case {
    const char* name;
    std::function<void(json&)> edit;
    std::string want;
  };
  const auto entry = [](json& m, const std::string& suffix) -> json& {
    for (json& e : m["quantized_modules"])
      if (e["name"] == "encoder.layers.1." + suffix) return e;
    throw std::logic_error("no entry " + suffix);
  };
  const std::vector<Case> cases = {
      {"as written", [](json&) {}, ""},
      {"field names in camel case", [](json& m) {
         for (json& e : m["quantized_modules"]) {
           e["asConv1D"] = e["as_conv1_d"];
           e.erase("as_conv1_d");
         }
       }, ""},
      {"format", [](json& m) { m["format"] = "mlx-2bit"; }, unsupported},
      {"names", [](json& m) { m["names"] = "nemo"; }, unsupported},
      {"mode", [](json& m) { m["quant"]["mode"] = "binary"; }, unsupported},
      {"group size", [](json& m) { m["quant"]["group_size"] = 64; }, unsupported},
      {"base", [](json& m) { m["packing"]["base"] = 4; }, unsupported},
      {"elements per byte", [](json& m) { m["packing"]["elements_per_byte"] = 4; }, unsupported},
      {"code offset", [](json& m) { m["packing"]["code_offset"] = 0; }, unsupported},
      {"an entry short", [](json& m) { m["quantized_modules"].erase(0); }, unsupported},
      {"an entry more", [](json& m) { m["quantized_modules"].push_back(m["quantized_modules"][0]); }, unsupported},
      {"same count, other names",
       [](json& m) { m["quantized_modules"][0]["name"] = m["quantized_modules"][1]["name"]; }, unsupported},
      {"input width", [](json& m) { m["quantized_modules"][0]["in_features"] = 256; }, entry0},
      {"output width", [](json& m) { m["quantized_modules"][0]["out_features"] = 128; }, entry0},
      {"entry group size", [](json& m) { m["quantized_modules"][0]["group_size"] = 64; }, entry0},
      {"bias", [](json& m) { m["quantized_modules"][0]["has_bias"] = true; }, entry0},
      {"convolution flag set", [](json& m) { m["quantized_modules"][0]["as_conv1_d"] = true; }, entry0},
      {"convolution flag cleared", [&](json& m) { entry(m, "conv.pointwise_conv2")["as_conv1_d"] = false; },
       "Invalid input: Redux manifest shape/type mismatch: encoder.layers.1.conv.pointwise_conv2"},
  };
  const json original = read("ternary.json");
  for (const auto& c : cases) {
    json edited = original;
    c.edit(edited);
    write("ternary.json", edited);
    EXPECT_EQ(errorOf([&] { config().validateTernaryManifest(dir_); }), c.want) << c.name;
  }
  // A manifest the reader cannot decode fails with the decoder's own error.
  const std::vector<std::pair<const char*, std::function<void(json&)>>> undecodable = {
      {"no packing", [](json& m) { m.erase("packing"); }},
      {"no modules", [](json& m) { m.erase("quantized_modules"); }},
      {"modules not a list", [](json& m) { m["quantized_modules"] = json::object(); }},
      {"group size as text", [](json& m) { m["quant"]["group_size"] = "128"; }},
      {"an entry without its name", [](json& m) { m["quantized_modules"][3].erase("name"); }},
      {"digits of the flag run together", [](json& m) {  // "as_conv1d" reads as asConv1d, not asConv1D
         for (json& e : m["quantized_modules"]) {
           e["as_conv1d"] = e["as_conv1_d"];
           e.erase("as_conv1_d");
         }
       }},
      {"an entry not an object", [](json& m) { m["quantized_modules"][0] = 5; }},
  };
  for (const auto& [name, edit] : undecodable) {
    json edited = original;
    edit(edited);
    write("ternary.json", edited);
    EXPECT_THROW(config().validateTernaryManifest(dir_), DecodingError) << name;
  }
  std::ofstream(dir_ / "ternary.json") << R"({"format": "tivrel-ternary-v2", )";
  EXPECT_THROW(config().validateTernaryManifest(dir_), json::parse_error);
  // A module named alike in the configuration and the manifest but outside the projection table.
  write("ternary.json", original);
  json stray = read("config.json");
  stray["ternary_modules"][0] = "encoder.layers.7.feed_forward1.linear1";
  write("config.json", stray);
  json strayManifest = original;
  strayManifest["quantized_modules"][0]["name"] = "encoder.layers.7.feed_forward1.linear1";
  write("ternary.json", strayManifest);
  EXPECT_EQ(errorOf([&] { config().validateTernaryManifest(dir_); }),
            "Invalid input: Redux manifest shape/type mismatch: encoder.layers.7.feed_forward1.linear1");
  write("config.json", readJSON(kReduxData / "ternary" / "config.json"));
  fs::remove(dir_ / "ternary.json");
  EXPECT_THROW(config().validateTernaryManifest(dir_), std::exception);
  json c = read("config.json");
  c["redux_weight_format"] = "mlx-2bit";  // needs no manifest
  write("config.json", c);
  EXPECT_NO_THROW(config().validateTernaryManifest(dir_));
}

// ---------------------------------------------------------------- weights

TEST_F(ReduxFolder, WeightConversion) {
  const ParakeetReduxConfig c = config();
  const auto stored = tensor::load_safetensors((dir_ / "model.safetensors").string()).arrays;
  const auto converted = c.convertWeights(stored);
  for (const auto& [name, array] : converted) {
    EXPECT_EQ(name.find("vad_head."), std::string::npos) << name;
    EXPECT_EQ(name.find("num_batches_tracked"), std::string::npos) << name;
    EXPECT_EQ(name.find("decoder.lstm."), std::string::npos) << name;
  }
  const std::string p = "encoder.layers.0.self_attn.linear_q";
  EXPECT_EQ(converted.at(p + ".weight").dtype(), Dtype::UInt32);
  EXPECT_EQ(converted.at(p + ".weight").shape(), (tensor::Shape{128, 8}));
  EXPECT_EQ(maxAbsDiff(converted.at(p + ".biases"), tensor::negative(converted.at(p + ".scales"))), 0.0);
  EXPECT_EQ(converted.at("encoder.layers.0.conv.depthwise_conv.weight").shape(), (tensor::Shape{128, 5, 1}));
  EXPECT_EQ(converted.at("encoder.pre_encode.conv.0.weight").shape(), (tensor::Shape{16, 3, 3, 1}));
  EXPECT_EQ(converted.at("decoder.prediction.dec_rnn.lstm.0.Wx").shape(), (tensor::Shape{128, 32}));
  EXPECT_LT(maxAbsDiff(converted.at("decoder.prediction.dec_rnn.lstm.1.bias"),
                       stored.at("decoder.lstm.bias_ih_l1") + stored.at("decoder.lstm.bias_hh_l1")),
            1e-7);

  const std::string q = "encoder.layers.0.self_attn.q_proj";
  struct Case {
    const char* name;
    std::function<void(std::map<std::string, Array>&)> edit;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"missing bias_hh", [](auto& w) { w.erase("decoder.lstm.bias_hh_l1"); },
       "Invalid input: Missing Redux LSTM biases for layer 1"},
      {"both forms of a projection",
       [&](auto& w) { w.insert_or_assign("encoder.layers.0.self_attn.linear_q.weight", tensor::zeros({128, 128})); },
       "Invalid input: Duplicate Redux weight: encoder.layers.0.self_attn.linear_q.weight"},
      {"negative scale", [&](auto& w) { w.insert_or_assign(q + ".scales", tensor::full({128, 1}, -1.0f)); },
       "Invalid input: Invalid Redux ternary scales: " + q + ".scales"},
      {"NaN scale", [&](auto& w) { w.insert_or_assign(q + ".scales", tensor::full({128, 1}, NAN)); },
       "Invalid input: Invalid Redux ternary scales: " + q + ".scales"},
      {"integer scales", [&](auto& w) { w.insert_or_assign(q + ".scales", tensor::zeros({128, 1}, Dtype::Int32)); },
       "Invalid input: Invalid Redux ternary scales: " + q + ".scales"},
      {"scales outside the modules",
       [](auto& w) { w.insert_or_assign("encoder.layers.0.other.scales", tensor::zeros({128, 1})); },
       "Invalid input: Invalid Redux ternary scales: encoder.layers.0.other.scales"},
      {"rows outside the modules",
       [&](auto& w) { w.insert_or_assign("encoder.layers.9.other.qweight", w.at(q + ".qweight")); },
       "Invalid input: Unexpected Redux ternary weight: encoder.layers.9.other.qweight"},
      {"rows of the wrong count",
       [&](auto& w) { w.insert_or_assign(q + ".qweight", tensor::zeros({64, 26}, Dtype::UInt8)); },
       "Invalid input: Unexpected Redux ternary weight: " + q + ".qweight"},
  };
  for (const auto& k : cases) {
    auto edited = stored;
    k.edit(edited);
    EXPECT_EQ(errorOf([&] { c.convertWeights(edited); }), k.want) << k.name;
  }
  auto zeroScales = stored;
  zeroScales.insert_or_assign(q + ".scales", tensor::zeros({128, 1}));
  EXPECT_NO_THROW(c.convertWeights(zeroScales));
}

TEST_F(ReduxFolder, InstallingNeedsEveryProjectionPrepared) {
  json partial = read("config.json");
  partial["ternary_modules"].erase(0);
  json manifest = read("ternary.json");
  manifest["quantized_modules"].erase(0);
  write("config.json", partial);
  write("ternary.json", manifest);
  auto weights = tensor::load_safetensors((dir_ / "model.safetensors").string()).arrays;
  auto stored = weights;
  weights.erase("encoder.layers.0.feed_forward1.linear1.qweight");
  weights.erase("encoder.layers.0.feed_forward1.linear1.scales");
  tensor::save_safetensors((dir_ / "model.safetensors").string(), weights);
  EXPECT_EQ(errorOf([&] { ParakeetModel::fromDirectory(dir_); }),
            "Invalid input: Redux ternary_modules must cover every encoder projection exactly once");

  fs::remove(dir_ / "config.json");
  fs::copy(kReduxData / "ternary" / "config.json", dir_ / "config.json");
  fs::remove(dir_ / "ternary.json");
  fs::copy(kReduxData / "ternary" / "ternary.json", dir_ / "ternary.json");
  weights = stored;
  weights.erase("encoder.layers.1.conv.pointwise_conv2.scales");
  tensor::save_safetensors((dir_ / "model.safetensors").string(), weights);
  EXPECT_EQ(errorOf([&] { ParakeetModel::fromDirectory(dir_); }),
            "Invalid input: Invalid prepared Redux projection: encoder.layers.1.conv.pointwise_conv2");
}

// ---------------------------------------------------------------- fuzzing

// The fuzz target's input: the three documents of a folder joined by the separator.
std::vector<std::uint8_t> fuzzInput(const fs::path& folder, bool withManifest) {
  std::string joined = readFileText(folder / "config.json");
  joined += fuzz::kReduxSeparator;
  joined += readFileText(folder / "tokenizer.json");
  joined += fuzz::kReduxSeparator;
  if (withManifest) joined += readFileText(folder / "ternary.json");
  return {joined.begin(), joined.end()};
}

// Seeded mutations of the fixture folder's documents: each reader must accept or refuse with its
// own errors, never crash or throw anything else.
TEST(ParakeetRedux, FuzzTargetSurvivesMutations) {
  testing::TempFolder scratch;
  const auto ternary = fuzzInput(kReduxData / "ternary", true);
  const auto mlx2bit = fuzzInput(kReduxData / "mlx2bit", false);
  EXPECT_EQ(fuzz::reduxReadersTarget(ternary.data(), ternary.size(), scratch.path), 1);
  EXPECT_EQ(fuzz::reduxReadersTarget(mlx2bit.data(), mlx2bit.size(), scratch.path), 1);
  const std::vector<std::string> tokens = {"-1", "0", "9223372036854775807", "1e400", "\"", "{}", "[]", "null",
                                           std::string(fuzz::kReduxSeparator)};
  std::mt19937 rng(20261216);
  int accepted = 0;
  for (int round = 0; round < 200; ++round) {
    const auto b = testing::mutated(round % 2 ? ternary : mlx2bit, rng, [&](std::vector<uint8_t>& bytes, size_t at) {
      const std::string& t = tokens[rng() % tokens.size()];
      bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(at), t.begin(), t.end());
    });
    accepted += fuzz::reduxReadersTarget(b.data(), b.size(), scratch.path);
  }
  EXPECT_LT(accepted, 200);  // the mutations do reach the refusals
}

}  // namespace
}  // namespace corvane
