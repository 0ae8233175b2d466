// The Parakeet recognisers against the torch reference of tests/data/make_parakeet_fixtures.py:
// random-weight NeMo folders of every variant, their features, encoder outputs and decisions.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "CorvaneCore/Audio/AudioUtils.h"
#include "CorvaneSTT/Parakeet/ParakeetModel.h"
#include "CorvaneSTT/tests/Parakeet/ParakeetFixtures.h"
#include "Tensor/NN/Quantized.h"
#include "Tensor/Safetensors.h"
#include "Tensor/Tensor.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using tensor::Array;
using tensor::Dtype;

const fs::path kReferenceData = testing::kParakeetData;

const nlohmann::json& expected() {
  static const nlohmann::json json = [] {
    std::ifstream in(kReferenceData / "expected.json");
    return nlohmann::json::parse(in);
  }();
  return json;
}

const Array& expectedArray(const std::string& name) {
  static const auto arrays = tensor::load_safetensors((kReferenceData / "expected.safetensors").string()).arrays;
  return arrays.at(name);
}

Array recording(const std::string& name) { return loadAudioArray(kReferenceData / (name + ".wav")).second; }

std::shared_ptr<ParakeetModel> model(const std::string& folder,
                                     std::optional<Dtype> dtype = Dtype::Float32) {
  return ParakeetModel::fromDirectory(kReferenceData / folder, dtype);
}

double referenceMaxAbsDiff(const Array& a, const Array& b) {
  EXPECT_EQ(a.shape(), b.shape());
  if (a.shape() != b.shape()) return 1e9;
  return tensor::max(tensor::abs(tensor::astype(a, Dtype::Float32) - tensor::astype(b, Dtype::Float32)))
      .item<float>();
}

std::vector<std::vector<int64_t>> traceOf(ParakeetModel& m, const Array& audio) {
  std::vector<std::vector<int64_t>> trace;
  m.tdtTraceEmitter = [&](const ParakeetModel::TDTTraceStep& s) {
    EXPECT_EQ(s.row, 0);
    trace.push_back({s.time, s.newSymbols, s.token, s.decisionIndex, s.committedState ? 1 : 0});
  };
  m.generate(audio, std::nullopt);
  m.tdtTraceEmitter = nullptr;
  return trace;
}

std::vector<std::vector<int64_t>> expectedTrace(const std::string& key) {
  return expected().at(key).get<std::vector<std::vector<int64_t>>>();
}

std::vector<NemoAlignedToken> tokensOf(const NemoAlignedResult& result) {
  std::vector<NemoAlignedToken> tokens;
  for (const auto& s : result.sentences) tokens.insert(tokens.end(), s.tokens.begin(), s.tokens.end());
  return tokens;
}

std::vector<NemoAlignedToken> expectedTokens(const std::string& key) {
  std::vector<NemoAlignedToken> tokens;
  for (const auto& t : expected().at(key))
    tokens.push_back({t.at("id").get<int64_t>(), t.at("text").get<std::string>(), t.at("start").get<double>(),
                      t.at("duration").get<double>()});
  return tokens;
}

void expectSameTokens(const std::vector<NemoAlignedToken>& actual, const std::vector<NemoAlignedToken>& want) {
  ASSERT_EQ(actual.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(actual[i].id, want[i].id) << i;
    EXPECT_EQ(actual[i].text, want[i].text) << i;
    EXPECT_NEAR(actual[i].start, want[i].start, 1e-9) << i;
    EXPECT_NEAR(actual[i].duration, want[i].duration, 1e-9) << i;
  }
}

std::vector<NemoAlignedToken> decodedTokens(ParakeetModel& m, const Array& audio) {
  const auto results = m.decode(tensor::expand_dims(m.extractFeatures(audio), 0));
  EXPECT_EQ(results.size(), 1u);
  return results.empty() ? std::vector<NemoAlignedToken>{} : tokensOf(results[0]);
}

TEST(ParakeetReference, FeaturesMatchTheNumpyFrontEnd) {
  for (const auto& [folder, name] : {std::pair{"tdt", "short"}, {"tdt", "long"}, {"ctc", "short"}, {"ctc", "long"}}) {
    auto m = model(folder);
    const Array features = m->extractFeatures(recording(name));
    EXPECT_LT(referenceMaxAbsDiff(features, expectedArray(std::string(folder) + "." + name + ".features")), 1e-4)
        << folder << " " << name;
  }
}

TEST(ParakeetReference, EncoderStagesMatchTheTorchConformer) {
  auto m = model("tdt");
  for (const std::string name : {"short", "long"}) {
    const Array features = tensor::expand_dims(expectedArray("tdt." + name + ".features"), 0);
    const int T = features.shape(1);
    auto [pre, lengths] = (*m->encoder->preEncodeDw)(features, Array(std::vector<int32_t>{T}));
    EXPECT_LT(referenceMaxAbsDiff(tensor::squeeze(pre, 0), expectedArray("tdt." + name + ".pre_encode")), 1e-4);
    EXPECT_EQ(lengths.item<int32_t>(), expected().at("tdt." + name + ".length").get<int>());

    auto [scaled, posEmb] = (*m->encoder->posEnc)(pre, 0);
    const Array block0 = m->encoder->layers[0](scaled, posEmb, std::nullopt, std::nullopt);
    EXPECT_LT(referenceMaxAbsDiff(tensor::squeeze(block0, 0), expectedArray("tdt." + name + ".block0")), 1e-4);

    auto [encoded, encodedLengths] = m->encode(features);
    EXPECT_LT(referenceMaxAbsDiff(tensor::squeeze(encoded, 0), expectedArray("tdt." + name + ".encoded")), 2e-4);
    EXPECT_EQ(encodedLengths.item<int32_t>(), expected().at("tdt." + name + ".length").get<int>());
  }
}

TEST(ParakeetReference, JointLogitsOfFrameAndTokenPairs) {
  auto m = model("tdt");
  const Array encoded = expectedArray("tdt.short.encoded");
  const Array want = expectedArray("tdt.joint_pairs");
  const int V = static_cast<int>(m->vocabulary.size());
  const auto pairs = expected().at("tdt.joint_pairs").get<std::vector<std::vector<int>>>();
  for (size_t p = 0; p < pairs.size(); ++p) {
    const int t = pairs[p][0], k = pairs[p][1];
    std::optional<Array> ids;
    if (k != V) ids = Array(std::vector<int32_t>{k}, {1, 1});
    const NemoLSTMStep step = (*m->decoder)(ids);
    const Array frame = tensor::reshape(tensor::take(encoded, t, 0), {1, 1, -1});
    const Array logits = tensor::reshape((*m->joint)(frame, step.output), {-1});
    EXPECT_LT(referenceMaxAbsDiff(logits, tensor::take(want, static_cast<int>(p), 0)), 1e-4) << p;
  }
}

TEST(ParakeetReference, EveryDecisionAndTokenOfEachHead) {
  for (const std::string name : {"short", "long"}) {
    const Array audio = recording(name);
    auto tdt = model("tdt");
    EXPECT_EQ(traceOf(*tdt, audio), expectedTrace("tdt." + name + ".trace")) << name;
    expectSameTokens(decodedTokens(*tdt, audio), expectedTokens("tdt." + name + ".tokens"));

    auto hybrid = model("hybrid");
    EXPECT_EQ(traceOf(*hybrid, audio), expectedTrace("hybrid." + name + ".trace")) << name;

    auto rnnt = model("rnnt");
    expectSameTokens(decodedTokens(*rnnt, audio), expectedTokens("rnnt." + name + ".tokens"));

    auto ctc = model("ctc");
    expectSameTokens(decodedTokens(*ctc, audio), expectedTokens("ctc." + name + ".tokens"));
  }
}

TEST(ParakeetReference, QuantizedFoldersDecideAsTheirDequantizedWeights) {
  for (const std::string folder : {"tdt_q4", "tdt_q4_flat"}) {
    auto m = model(folder);
    const auto* q = dynamic_cast<tensor::nn::QuantizedLinear*>(
        m->encoder->layers[0].feedForward1->linear1.get());
    ASSERT_NE(q, nullptr) << folder;
    EXPECT_EQ(q->group_size(), 32);
    EXPECT_EQ(q->bits(), 4);
    for (const std::string name : {"short", "long"})
      EXPECT_EQ(traceOf(*m, recording(name)), expectedTrace("tdt_q4." + name + ".trace")) << folder << name;
  }
}

TEST(ParakeetReference, BFloat16FolderAtItsDefaultType) {
  auto m = model("tdt_bf16", std::nullopt);
  EXPECT_EQ(m->computeDType, Dtype::BFloat16);
  EXPECT_EQ(m->encoder->layers[0].normOut->weight->dtype(), Dtype::BFloat16);
  const Array features = tensor::expand_dims(m->extractFeatures(recording("short")), 0);
  auto [encoded, lengths] = m->encode(tensor::astype(features, Dtype::BFloat16));
  EXPECT_EQ(encoded.dtype(), Dtype::BFloat16);
  const Array want = expectedArray("tdt_bf16.short.encoded");
  const Array diff = tensor::abs(tensor::astype(tensor::squeeze(encoded, 0), Dtype::Float32) - want);
  EXPECT_LT(tensor::mean(diff).item<float>(), 0.03f);
  EXPECT_LT(tensor::max(diff).item<float>(), 0.25f);
}

TEST(ParakeetReference, ChunkedTranscriptionMergesAsTheReference) {
  auto m = model("tdt");
  auto parameters = m->defaultGenerationParameters();
  parameters.chunkDuration = 5;
  const STTOutput out = m->generate(recording("long"), parameters);
  const NemoAlignedResult want(sentencesFromTokens(expectedTokens("tdt.long.chunked5")));
  EXPECT_FALSE(want.text.empty());
  EXPECT_EQ(out.text, want.text);
  ASSERT_TRUE(out.segments);
  EXPECT_EQ(*out.segments, want.segments());
  EXPECT_EQ(out.language, std::optional<std::string>("en"));
}

// The compiled encoder sees the padded batch without a mask, so each row is compared with the
// serial decoder on the same padded features; the unpadded longest row also equals generate.
TEST(ParakeetReference, BatchOfThreeEqualsSerialDecodingOfItsRows) {
  auto m = model("hybrid");
  const Array longAudio = recording("long");
  const std::vector<Array> audios = {recording("short"), longAudio,
                                     tensor::slice(longAudio, {0}, {3 * 16000 + 123})};
  auto [features, lengths] = m->batchFeatures(audios);
  const auto rowLengths = lengths.to_vector<int32_t>();
  std::vector<std::string> serial;
  for (int b = 0; b < 3; ++b) {
    const Array row = tensor::slice(features, {b, 0, 0}, {b + 1, features.shape(1), features.shape(2)});
    const auto results = m->decode(row, Array(std::vector<int32_t>{rowLengths[static_cast<size_t>(b)]}));
    serial.push_back(results.at(0).text);
  }
  const std::string alone = m->generate(longAudio, std::nullopt).text;
  const auto batch = m->generateBatch(audios, m->defaultGenerationParameters());
  ASSERT_EQ(batch.size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(batch[i].text, serial[i]) << i;
  EXPECT_EQ(batch[1].text, alone);
  EXPECT_FALSE(alone.empty());
  EXPECT_FALSE(m->tdtDecoderImplementation.has_value());
  EXPECT_FALSE(m->encoderExecutionImplementation.has_value());
  EXPECT_EQ(m->compiledEncoderFeaturesByShape.size(), 1u);
}

TEST(ParakeetReference, BatchFeatureLengthsOfValidFrameNormalisation) {
  auto m = model("ctc");
  const Array longAudio = recording("long");
  auto [features, lengths] = m->batchFeatures({recording("short"), longAudio});
  EXPECT_EQ(features.shape(0), 2);
  EXPECT_EQ(features.shape(1), 7 * 100 + 1);
  EXPECT_EQ(lengths.to_vector<int32_t>(), (std::vector<int32_t>{150, 700}));
}

}  // namespace
}  // namespace corvane
