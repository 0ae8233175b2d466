#include "CorvaneCodecs/MossAudioTokenizer.h"

#include <gtest/gtest.h>

#include "CorvaneCodecs/tests/MossNemotronTestSupport.h"

namespace corvane {
namespace {

using namespace corvane::testing;
using tensor::Array;
using tensor::Dtype;
using nlohmann::json;

MossKwargs kwargs(const json& object) {
  MossKwargs out;
  for (const auto& [k, v] : object.items()) out.emplace(k, SendableValue(v));
  return out;
}

std::string errorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "none";
}

Array mossExpected(const std::string& key) {
  static const auto arrays = tensor::load_safetensors((mossNemotronFixtures() / "moss_expected.safetensors").string()).arrays;
  return arrays.at(key);
}

const json kQuantizer = {{"input_dim", 32}, {"rvq_dim", 16}, {"output_dim", 32},
                         {"num_quantizers", 4}, {"codebook_size", 16}, {"codebook_dim", 4}};

std::unique_ptr<MossResidualLFQ> referenceQuantizer() {
  auto q = std::make_unique<MossResidualLFQ>(kwargs(kQuantizer));
  std::map<std::string, Array> weights;
  for (const auto& [k, v] : tensor::load_safetensors((mossNemotronFixtures() / "moss_quantizer.safetensors").string()).arrays) {
    weights.emplace(k.substr(std::string("quantizer.").size()), v);
  }
  q->update(weights, tensor::nn::Verify::Strict);
  q->train(false);
  return q;
}

TEST(MossKwargs, ReaderRules) {
  const MossKwargs k = kwargs({{"int", 7}, {"real", 1920.9}, {"negreal", -2.7}, {"digits", "1920"}, {"signed", "+12"},
                               {"halfdigits", "1920.5"}, {"blank", " 2.5"}, {"text", "2.5"}, {"yes", "Yes"},
                               {"one", "1"}, {"no", "no"}, {"flag", false}, {"name", "rope"}, {"null", nullptr},
                               {"list", json::array()}});
  EXPECT_EQ(kwargInt("int", 0, k), 7);
  EXPECT_EQ(kwargInt("real", 0, k), 1920);
  EXPECT_EQ(kwargInt("negreal", 0, k), -2);
  EXPECT_EQ(kwargInt("digits", 0, k), 1920);
  EXPECT_EQ(kwargInt("signed", 0, k), 12);
  EXPECT_EQ(kwargInt("halfdigits", 3840, k), 3840);
  EXPECT_EQ(kwargInt("list", 5, k), 5);
  EXPECT_EQ(kwargInt("absent", 5, k), 5);
  EXPECT_FLOAT_EQ(kwargFloat("text", 10.0f, k), 2.5f);
  EXPECT_FLOAT_EQ(kwargFloat("blank", 10.0f, k), 10.0f);
  EXPECT_FLOAT_EQ(kwargFloat("int", 0.0f, k), 7.0f);
  EXPECT_FALSE(kwargOptionalFloat("name", k));
  EXPECT_FALSE(kwargOptionalFloat("absent", k));
  EXPECT_TRUE(kwargBool("yes", false, k));
  EXPECT_TRUE(kwargBool("one", false, k));
  EXPECT_FALSE(kwargBool("no", true, k));
  EXPECT_FALSE(kwargBool("name", true, k));
  EXPECT_FALSE(kwargBool("flag", true, k));
  EXPECT_TRUE(kwargBool("null", true, k));
  EXPECT_EQ(kwargString("name", "x", k), "rope");
  EXPECT_EQ(kwargString("int", "x", k), "x");
  // Integers beyond 64 bits are refused, naming the key, rather than wrapped or clamped.
  for (const json& big : {json(1e30), json("99999999999999999999"), json(18446744073709551615ull)}) {
    EXPECT_EQ(errorOf([&] { kwargInt("d_model", 0, kwargs({{"d_model", big}})); }),
              "Invalid MOSS audio tokenizer config: d_model is beyond 64 bits")
        << big.dump();
  }
}

TEST(MossConfig, FromDictionaryAndFile) {
  auto c = MossAudioTokenizerConfig::fromDictionary({{"sampling_rate", 24000}, {"enable_channel_interleave", "no"},
                                                     {"downsample_rate", "1920"}, {"causal_transformer_context_duration", "2.5"},
                                                     {"encoder_kwargs", {{{"module_type", "PatchedPretransform"}}, "x"}},
                                                     {"decoder_kwargs", {{{"module_type", "Transformer"}}}},
                                                     {"quantizer_kwargs", {{"num_quantizers", 4}}}});
  EXPECT_EQ(c.sampleRate, 24000);
  EXPECT_EQ(c.samplingRate, 24000);
  EXPECT_FALSE(c.enableChannelInterleave);
  EXPECT_EQ(c.downsampleRate, 1920);
  EXPECT_FLOAT_EQ(c.causalTransformerContextDuration, 2.5f);
  EXPECT_TRUE(c.encoderKwargs.empty());
  ASSERT_EQ(c.decoderKwargs.size(), 1u);
  EXPECT_EQ(kwargString("module_type", "", c.decoderKwargs[0]), "Transformer");
  EXPECT_EQ(kwargInt("num_quantizers", 0, c.quantizerKwargs), 4);
  const auto d = MossAudioTokenizerConfig::fromDictionary(json::object());
  EXPECT_EQ(d.sampleRate, 48000);
  EXPECT_EQ(d.downsampleRate, 3840);
  EXPECT_TRUE(d.enableChannelInterleave);
  EXPECT_EQ(d.quantizerType, "rlfq");
  EXPECT_EQ(std::string(mossDefaultAudioTokenizerRepo), "mlx-community/MOSS-Audio-Tokenizer-Nano");

  ScratchFolder dir;
  writeBytes(dir.path / "list.json", "[1]");
  EXPECT_EQ(errorOf([&] { MossAudioTokenizerConfig::fromFile(dir.path / "list.json"); }), "Invalid MOSS audio tokenizer config.");
  writeBytes(dir.path / "broken.json", "{");
  EXPECT_THROW(MossAudioTokenizerConfig::fromFile(dir.path / "broken.json"), json::parse_error);
  writeBytes(dir.path / "config.json", R"({"sample_rate": 16000, "number_channels": 2})");
  EXPECT_EQ(MossAudioTokenizerConfig::fromFile(dir.path / "config.json").numberChannels, 2);
  EXPECT_EQ(MossAudioTokenizerConfig::fromFile(dir.path / "config.json").samplingRate, 16000);
}

TEST(MossQuantizer, CodesAndDecodingMatchTheReference) {
  auto q = referenceQuantizer();
  const auto [codes, lengths] = q->encode(mossExpected("latent"), mossExpected("lengths"));
  EXPECT_EQ(codes.dtype(), Dtype::Int32);
  EXPECT_EQ(codes.to_vector<int32_t>(), mossExpected("codes").to_vector<int32_t>());
  EXPECT_EQ(lengths.to_vector<int32_t>(), mossExpected("lengths").to_vector<int32_t>());
  EXPECT_LT(maxDifference(q->decodeCodes(codes), mossExpected("decoded")), 1e-4);
}

TEST(MossQuantizer, CountsAndRows) {
  auto q = referenceQuantizer();
  const Array latent = mossExpected("latent"), lengths = mossExpected("lengths");
  const Array all = q->encode(latent, lengths).first;
  EXPECT_EQ(q->encode(latent, lengths, 9).first.to_vector<int32_t>(), all.to_vector<int32_t>());
  EXPECT_EQ(q->encode(latent, lengths, 2).first.shape(), (tensor::Shape{2, 2, 6}));
  const Array none = q->encode(latent, lengths, 0).first;
  EXPECT_EQ(none.shape(), (tensor::Shape{0, 2, 6}));
  // No rows decode to the output projection's bias at every step.
  const Array bias = tensor::broadcast_to(tensor::reshape(q->output_proj->bias, {1, 32, 1}), {2, 32, 6});
  EXPECT_LT(maxDifference(q->decodeCodes(none), bias), 1e-5);
  // Rows past the quantizers are ignored.
  const Array extra = tensor::concatenate({all, tensor::slice(all, {0, 0, 0}, {1, 2, 6})}, 0);
  EXPECT_LT(maxDifference(q->decodeCodes(extra), q->decodeCodes(all)), 1e-6);
  // A stage's choice depends on the direction of its projection only.
  const Array z = (*q->quantizers[0].in_proj)((*q->input_proj)(latent));
  EXPECT_EQ(q->quantizers[0].quantize(z * 3.0f).second.to_vector<uint32_t>(),
            q->quantizers[0].quantize(z).second.to_vector<uint32_t>());
}

TEST(MossQuantizer, OptionDefaultsAndRefusals) {
  const MossResidualLFQ defaults(kwargs({{"input_dim", 12}, {"num_quantizers", 1}, {"codebook_size", 4}}));
  EXPECT_EQ(defaults.rvqDim, 12);
  EXPECT_EQ(defaults.outputDim, 12);
  const MossResidualLFQ narrow(kwargs({{"input_dim", 12}, {"rvq_dim", 6}, {"num_quantizers", 1}, {"codebook_size", 4}}));
  EXPECT_EQ(narrow.outputDim, 12);
  struct Row {
    json options;
    const char* needle;
  };
  const std::vector<Row> rows{{{{"num_quantizers", -1}}, "num_quantizers -1"},
                              {{{"input_dim", 0}}, "input_dim 0"},
                              {{{"rvq_dim", -8}}, "rvq_dim -8"},
                              {{{"codebook_size", 0}}, "codebook_size 0"},
                              {{{"codebook_dim", 1 << 20}}, "codebook_dim"},
                              {{{"output_dim", 1LL << 40}}, "output_dim"}};
  for (const auto& row : rows) {
    const std::string message = errorOf([&] { MossResidualLFQ q(kwargs(row.options)); });
    EXPECT_NE(message.find(row.needle), std::string::npos) << row.options.dump() << ": " << message;
  }
  auto q = referenceQuantizer();
  const Array latent = mossExpected("latent"), lengths = mossExpected("lengths");
  EXPECT_NE(errorOf([&] { q->encode(latent, lengths, -1); }).find("must not be negative"), std::string::npos);
  auto codes = q->encode(latent, lengths).first;
  for (int bad : {-1, 16}) {
    Array broken = codes;
    broken.set({1, 1, 3}, Array(bad));
    EXPECT_EQ(errorOf([&] { q->decodeCodes(broken); }),
              "code " + std::to_string(bad) + " of quantizer 1 at item 1, step 3 is outside [0, 16)");
  }
  EXPECT_NE(errorOf([&] { q->decodeCodes(tensor::zeros({4, 2, 6})); }).find("[nq, batch, time]"), std::string::npos);
}

}  // namespace
}  // namespace corvane
