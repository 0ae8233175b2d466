// The Confucius4 reference front end against the plain numpy reference: the resampler, the
// 16 kHz filter-bank features, the vocoder's mel basis and the reference mel.

#include <gtest/gtest.h>

#include "CorvaneTTS/Confucius4/Confucius4Features.h"
#include "CorvaneTTS/tests/Confucius4TestSupport.h"

namespace corvane::testing {
namespace {

using tensor::Array;

TEST(Confucius4Features, ResamplerMatchesTheReference) {
  struct Case {
    const char* input;
    const char* expected;
    int from, to;
    size_t count;
  } cases[] = {{"resample_in_44100", "resample_44100_16000", 44100, 16000, 16000},
               {"resample_in_16000", "resample_16000_22050", 16000, 22050, 2205}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    const auto in = confucius4Expected(c.input).to_vector<float>();
    const auto out = resampleSamples(in, c.from, c.to);
    ASSERT_EQ(out.size(), c.count);
    confucius4Close(Array(out), confucius4Expected(c.expected), c.expected);
  }
  const std::vector<float> same = {0.25f, -1.0f, 0.5f};
  EXPECT_EQ(resampleSamples(same, 16000, 16000), same);
  EXPECT_TRUE(resampleSamples({}, 44100, 16000).empty());
  // 44,100 → 16,000 reduces to 441 / 160; the filter spans 128 · 441 + 1 taps.
  EXPECT_EQ(confucius4ResamplerTaps(44100, 16000), 128 * 441 + 1);
  EXPECT_EQ(confucius4ResamplerTaps(16000, 16000), 1);
  EXPECT_EQ(confucius4ResamplerTaps(2147483647, 16000), int64_t{128} * 2147483647 + 1);
}

TEST(Confucius4Features, ResamplerRepeatsTheEdgeSamples) {
  // A constant signal stays constant to the last output only when the ends repeat.
  const auto out = resampleSamples(std::vector<float>(300, 0.5f), 16000, 22050);
  ASSERT_EQ(out.size(), 414u);
  for (const float v : out) ASSERT_NEAR(v, 0.5f, 1e-5f);
}

TEST(Confucius4Features, FilterBankFeaturesMelBasisAndReferenceMel) {
  const Array mel = loadConfucius4SideFilters().first;
  const Array window = loadConfucius4SideFilters().second;
  const Array features = filterBankFeatures(confucius4Expected("fbank_in"), mel, window);
  EXPECT_EQ(features.shape(), (tensor::Shape{1, 6, 160}));
  confucius4Close(features, confucius4Expected("fbank_out"), "features");

  const Array basis = vocoderMelBasis();
  confucius4Close(basis, confucius4Expected("mel_basis"), "basis");
  // The first filter starts at 0 Hz, the last ends at 11,025 Hz (the top bin).
  EXPECT_EQ(basis.to_vector<float>()[0], 0.0f);
  EXPECT_EQ(basis.to_vector<float>()[512 * 80 + 79], 0.0f);

  const Array ref = referenceMel(confucius4Expected("refmel_in"));
  EXPECT_EQ(ref.shape(), (tensor::Shape{1, 86, 80}));
  confucius4Close(ref, confucius4Expected("refmel_out"), "reference mel");
}

}  // namespace
}  // namespace corvane::testing
