// The Wav2Vec2/MMS network and recogniser against the plain-torch reference of
// tests/data/make_wav2vec2_fixtures.py: features of both norm kinds, the folded positional
// weight, encoder outputs of both forms with adapters, logits, frame ids, collapsed ids and
// texts per language.

#include <gtest/gtest.h>

#include "CorvaneSTT/tests/Wav2Vec2/Wav2Vec2Fixtures.h"

namespace corvane {
namespace {

using namespace wav2vec2_testing;  // NOLINT: the fixture verbs read better unqualified
using tensor::Array;

constexpr float kTolerance = 1e-4f;

struct Load {
  std::string folder;
  std::optional<std::string> language;
  std::string kind;  // the reference's name for the run
};

const Load kLoads[] = {
    {"group", std::nullopt, "group"}, {"legacy", std::nullopt, "group"},
    {"layer", std::nullopt, "eng"},   {"layer", "eng", "eng"},
    {"layer", "fra", "fra"},
};

std::string trace(const Load& r) {
  return r.folder + " / " + r.language.value_or("no language");
}

TEST(Wav2Vec2Reference, NetworkStagesMatchOnTheShortRecording) {
  for (const Load& r : {kLoads[0], kLoads[2], kLoads[4]}) {
    SCOPED_TRACE(trace(r));
    auto m = fixture(r.folder, r.language);
    const Array x = Wav2Vec2CTCModel::normalized(tensor::reshape(recording("short"), {1, -1}));
    const Array features = (*m->wav2vec2->featureExtractor)(x);
    EXPECT_LT(relativeError(features[0], expected((r.kind == "fra" ? "eng" : r.kind) +
                                                  std::string(".short.features"))),
              kTolerance);
    const auto [encoded, normed] = (*m->wav2vec2)(x);
    EXPECT_EQ(normed.shape(), (tensor::Shape{1, features.shape(2), features.shape(1)}));
    EXPECT_LT(relativeError(encoded[0], expected(r.kind + ".short.encoder")), kTolerance);
    const Array logits = (*m->lmHead)(encoded);
    EXPECT_LT(relativeError(logits[0], expected(r.kind + ".short.logits")), kTolerance);
    const auto frames =
        tensor::contiguous(tensor::astype(tensor::argmax(logits[0], -1), tensor::Dtype::Int32));
    EXPECT_EQ(std::vector<int32_t>(frames.data<int32_t>(), frames.data<int32_t>() + frames.size()),
              expectedIds(r.kind + ".short.frame_ids"));
  }
}

TEST(Wav2Vec2Reference, ThePositionalWeightIsFoldedFromBothNamings) {
  const Array want = tensor::swapaxes(expected("group.pos_conv_weight"), 1, 2);
  for (const std::string folder : {"group", "legacy"}) {
    SCOPED_TRACE(folder);
    const Array& got = fixture(folder)->wav2vec2->encoder->posConvEmbed->conv->weight;
    EXPECT_EQ(got.shape(), want.shape());
    EXPECT_LT(relativeError(got, want), 1e-6f);
  }
}

TEST(Wav2Vec2Reference, RecognitionMatchesPerLanguage) {
  struct Case {
    Load load;
    std::string rec;
  };
  // The long recording once (pre-norm with an adapter): its attention is most of the run.
  std::vector<Case> cases;
  for (const Load& r : kLoads) cases.push_back({r, "short"});
  cases.push_back({kLoads[4], "long"});
  for (const auto& [r, rec] : cases) {
    {
      SCOPED_TRACE(trace(r) + " " + rec);
      auto m = fixture(r.folder, r.language);
      auto p = m->defaultGenerationParameters();
      p.language = r.language;
      const STTOutput out = m->generate(recording(rec), p);
      const auto ids = expectedIds(r.kind + "." + rec + ".ids");
      EXPECT_EQ(out.text, expectedText().at(r.kind + "." + rec + ".text").get<std::string>());
      EXPECT_EQ(out.generationTokens, static_cast<int64_t>(ids.size()));
      EXPECT_EQ(out.totalTokens, out.generationTokens);
      EXPECT_EQ(out.language, r.language);
    }
  }
}

TEST(Wav2Vec2Reference, TheCallLanguageOnlyChoosesTheSpelling) {
  // Loaded for English, asked in French: the English adapter's ids in the French vocabulary.
  auto m = fixture("layer");
  EXPECT_EQ(m->lmHead->weight.shape(0), 32);
  EXPECT_EQ(fixture("layer", "fra")->lmHead->weight.shape(0), 40);
  auto p = m->defaultGenerationParameters();
  p.language = "French";
  EXPECT_EQ(m->generate(recording("short"), p).text,
            expectedText().at("eng_as_fra.short.text").get<std::string>());
  EXPECT_EQ(m->decode(expectedIds("eng.short.ids"), "French"),
            m->decode(expectedIds("eng.short.ids"), "fra"));
}

TEST(Wav2Vec2Reference, OnlyTheFirstRowOfABatchIsReported) {
  auto m = fixture("group");
  const Array one = recording("short");
  const Array two = tensor::stack({one, tensor::slice(recording("long"), {0}, {one.shape(0)})}, 0);
  const STTOutput out = m->generate(two, m->defaultGenerationParameters());
  EXPECT_EQ(out.text, expectedText().at("group.short.text").get<std::string>());
  EXPECT_EQ(out.generationTokens, static_cast<int64_t>(expectedIds("group.short.ids").size()));
  // Three axes fold into [first, −1].
  const STTOutput folded =
      m->generate(tensor::reshape(one, {1, 2, one.shape(0) / 2}), m->defaultGenerationParameters());
  EXPECT_EQ(folded.text, out.text);
}

}  // namespace
}  // namespace corvane
