// Canary against the torch reference of tests/data/make_canary_fixtures.py: random-weight folders
// in the NeMo, flattened and own layouts, a projected encoder and 4-bit decoder layers.

#include <gtest/gtest.h>

#include "CorvaneSTT/Canary/CanaryModel.h"
#include "CorvaneSTT/Registry/STT.h"
#include "CorvaneSTT/tests/Canary/CanaryFixtures.h"
#include "Tensor/NN/Quantized.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using tensor::Array;
using tensor::Dtype;
using testing::canaryExpected;
using testing::canaryExpectedArray;
using testing::canaryRecording;
using testing::kCanaryData;

double maxAbsDiff(const Array& a, const Array& b) {
  EXPECT_EQ(a.shape(), b.shape());
  if (a.shape() != b.shape()) return 1e9;
  return tensor::max(
             tensor::abs(tensor::astype(a, Dtype::Float32) - tensor::astype(b, Dtype::Float32)))
      .item<float>();
}

std::shared_ptr<CanaryModel> fixture(const std::string& folder) {
  static std::map<std::string, std::shared_ptr<CanaryModel>> models;
  auto& m = models[folder];
  if (!m) m = CanaryModel::fromDirectory(kCanaryData / folder);
  return m;
}

STTGenerateParameters parameters(const CanaryModel& m) {
  auto p = m.defaultGenerationParameters();
  p.maxTokens = canaryExpected().at("max_tokens").get<int64_t>();
  return p;
}

std::vector<STTSegment> expectedSegments(const std::string& key) {
  std::vector<STTSegment> segments;
  for (const auto& s : canaryExpected().at(key + ".segments"))
    segments.push_back({{"text", s.at("text").get<std::string>()},
                        {"start", s.at("start").get<double>()},
                        {"end", s.at("end").get<double>()}});
  if (segments.empty()) segments.push_back({{"text", std::string()}, {"start", 0.0}, {"end", 0.0}});
  return segments;
}

void expectSegmentsNear(const std::vector<STTSegment>& got, const std::vector<STTSegment>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(std::get<std::string>(got[i].at("text")), std::get<std::string>(want[i].at("text")));
    // Start times are float32 sample positions over the rate.
    EXPECT_NEAR(std::get<double>(got[i].at("start")), std::get<double>(want[i].at("start")), 1e-6);
    EXPECT_NEAR(std::get<double>(got[i].at("end")), std::get<double>(want[i].at("end")), 1e-6);
  }
}

TEST(CanaryReference, FeaturesEncoderAndDecoderLogitsMatch) {
  auto m = fixture("nemo");
  for (const std::string name : {"short", "long"}) {
    SCOPED_TRACE(name);
    const Array features = m->preprocessAudio(canaryRecording(name));
    EXPECT_LT(maxAbsDiff(tensor::squeeze(features, 0), canaryExpectedArray(name + ".features")),
              1e-4);
    const auto [hidden, lengths, mask] =
        m->encode(tensor::expand_dims(canaryExpectedArray(name + ".features"), 0));
    EXPECT_LT(maxAbsDiff(tensor::squeeze(hidden, 0), canaryExpectedArray(name + ".encoded")), 2e-4);
    EXPECT_EQ(lengths.item<int>(), canaryExpected().at(name + ".length").get<int>());
    EXPECT_EQ(mask.shape(), (tensor::Shape{1, hidden.shape(1)}));
    EXPECT_EQ(tensor::sum(mask).item<float>(), static_cast<float>(hidden.shape(1)));
  }
  const auto seq = canaryExpected().at("short.logits_ids").get<std::vector<int32_t>>();
  const Array ids(seq, {1, static_cast<int>(seq.size())});
  const Array encoded = tensor::expand_dims(canaryExpectedArray("short.encoded"), 0);
  const int frames = encoded.shape(1);
  const Array all = tensor::ones({1, frames});
  EXPECT_LT(maxAbsDiff(tensor::squeeze((*m->decoder)(ids, encoded, all, 0), 0),
                       canaryExpectedArray("short.logits")),
            1e-4);
  std::vector<float> hidden(frames, 1.0f);
  hidden[frames - 1] = hidden[frames - 2] = hidden[frames - 3] = 0.0f;
  const Array masked = (*m->decoder)(ids, encoded, Array(hidden, {1, frames}), 0);
  EXPECT_LT(maxAbsDiff(tensor::squeeze(masked, 0), canaryExpectedArray("short.masked_logits")),
            1e-4);
}

TEST(CanaryReference, EveryLayoutTranscribesLikeTheReference) {
  const std::pair<const char*, const char*> cases[] = {
      {"nemo", "short"},           {"nemo", "long"},
      {"flat", "short"},           {"own", "long"},
      {"nemo_proj", "proj.short"}, {"nemo_proj", "proj.long"},
      {"nemo_q4", "q4.short"},     {"nemo_q4", "q4.long"},
  };
  for (const auto& [folder, key] : cases) {
    SCOPED_TRACE(std::string(folder) + " " + key);
    auto m = fixture(folder);
    const std::string recording = std::string(key).substr(std::string(key).rfind('.') + 1);
    const auto want =
        canaryExpected().at(std::string(key) + ".ids").get<std::vector<std::vector<int64_t>>>();
    ASSERT_EQ(want.size(), 1u);
    const auto [ids, promptLength] =
        m->transcribeChunk(canaryRecording(recording), "en", parameters(*m));
    EXPECT_EQ(ids, want[0]);
    EXPECT_EQ(promptLength, static_cast<int64_t>(canaryExpected().at("prompt").size()));
    const STTOutput out = m->generate(canaryRecording(recording), parameters(*m));
    EXPECT_EQ(out.text, canaryExpected().at(std::string(key) + ".text").get<std::string>());
    expectSegmentsNear(*out.segments, expectedSegments(key));
    EXPECT_EQ(out.language, std::optional<std::string>("en"));
    EXPECT_EQ(out.generationTokens, static_cast<int64_t>(want[0].size()));
  }
}

TEST(CanaryReference, TheQuantizedFolderHoldsQuantizedDecoderLayersOnly) {
  auto m = fixture("nemo_q4");
  EXPECT_TRUE(std::dynamic_pointer_cast<tensor::nn::QuantizedLinear>(
      m->decoder->blocks[0].feedForward1.shared()));
  EXPECT_TRUE(std::dynamic_pointer_cast<tensor::nn::QuantizedLinear>(
      m->decoder->outputProjection.shared()));
  EXPECT_FALSE(std::dynamic_pointer_cast<tensor::nn::QuantizedLinear>(
      m->encoder->conformer->layers[0].feedForward1->linear1.shared()));
}

TEST(CanaryReference, LongAudioIsCutAtTheSilencesIntoThirtySecondChunks) {
  auto m = fixture("nemo");
  const STTOutput out = m->generate(canaryRecording("longest"), parameters(*m));
  const auto want = canaryExpected().at("longest.ids").get<std::vector<std::vector<int64_t>>>();
  int64_t emitted = 0;
  for (const auto& ids : want) emitted += static_cast<int64_t>(ids.size());
  EXPECT_EQ(out.text, canaryExpected().at("longest.text").get<std::string>());
  expectSegmentsNear(*out.segments, expectedSegments("longest"));
  const int64_t prompt = static_cast<int64_t>(canaryExpected().at("prompt").size());
  EXPECT_EQ(out.promptTokens, prompt * static_cast<int64_t>(want.size()));
  EXPECT_EQ(out.generationTokens, emitted);
  EXPECT_EQ(out.totalTokens, out.promptTokens + out.generationTokens);
  EXPECT_EQ(out.peakMemoryUsage, 0);
  EXPECT_GT(out.promptTps, 0);
  EXPECT_LE(out.promptTps, static_cast<double>(out.promptTokens) / 0.001);
}

std::vector<STTGeneration> drain(STTGenerationStream stream) {
  std::vector<STTGeneration> events;
  while (auto e = stream.next().get()) events.push_back(*e);
  return events;
}

TEST(CanaryReference, TheStreamYieldsTheTextThenTheResult) {
  auto m = fixture("nemo");
  const auto p = parameters(*m);
  const STTOutput once = m->generate(canaryRecording("short"), p);
  const auto events = drain(m->generateStream(canaryRecording("short"), p));
  ASSERT_EQ(events.size(), 2u);
  ASSERT_TRUE(events[0].tokenText());
  EXPECT_EQ(*events[0].tokenText(), once.text);
  ASSERT_TRUE(events[1].output());
  EXPECT_EQ(events[1].output()->text, once.text);
  EXPECT_EQ(events[1].output()->segments, once.segments);
  EXPECT_EQ(events[1].output()->promptTokens, once.promptTokens);
  EXPECT_EQ(events[1].output()->generationTokens, once.generationTokens);
  // An empty text gives the result alone.
  auto q = p;
  q.maxTokens = 0;
  const auto quiet = drain(m->generateStream(canaryRecording("short"), q));
  ASSERT_EQ(quiet.size(), 1u);
  ASSERT_TRUE(quiet[0].output());
  EXPECT_EQ(quiet[0].output()->text, "");
}

TEST(CanaryReference, RowSeventeenLoadsTheFolderThroughTheRegistry) {
  HubCache cache;
  cache.directory = fs::temp_directory_path() / "canary-registry-cache";
  const STTModelPointer model =
      STT::loadModel((kCanaryData / "flat").string(), std::nullopt, std::nullopt, cache);
  ASSERT_TRUE(std::dynamic_pointer_cast<CanaryModel>(model));
  auto p = model->defaultGenerationParameters();
  p.maxTokens = canaryExpected().at("max_tokens").get<int64_t>();
  EXPECT_EQ(model->generate(canaryRecording("short"), p).text,
            canaryExpected().at("short.text").get<std::string>());
}

}  // namespace
}  // namespace corvane
