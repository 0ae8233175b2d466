#include "CorvaneCore/Generation/AudioGeneration.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(AudioGenerationInfo, SummaryOfTheWorkedExample) {
  const AudioGenerationInfo info{12, 250, 0.03, 6.0, 250 / 6.0, 1.25};
  EXPECT_EQ(info.summary(),
            "Prompt:     12 tokens, 400.00 tokens/s, 0.030s\n"
            "Generation: 250 tokens, 41.67 tokens/s, 6.000s\n"
            "Peak Memory Usage: 1.25 GB");
}

TEST(AudioGenerationInfo, PrefillRateDivisorAndMemoryText) {
  struct Case {
    double prefillTime;
    double peak;
    std::string firstLine;
    std::string lastLine;
  };
  const std::vector<Case> cases = {
      {0, 2, "Prompt:     5 tokens, 5000.00 tokens/s, 0.000s", "Peak Memory Usage: 2.0 GB"},
      {0.0005, 0.1, "Prompt:     5 tokens, 5000.00 tokens/s, 0.001s", "Peak Memory Usage: 0.1 GB"},
      {0.002, 3.0000000000000004, "Prompt:     5 tokens, 2500.00 tokens/s, 0.002s",
       "Peak Memory Usage: 3.0000000000000004 GB"},
      {2, 0, "Prompt:     5 tokens, 2.50 tokens/s, 2.000s", "Peak Memory Usage: 0.0 GB"},
  };
  for (const auto& c : cases) {
    const std::string s = AudioGenerationInfo{5, 0, c.prefillTime, 0, 0, c.peak}.summary();
    EXPECT_EQ(s.substr(0, s.find('\n')), c.firstLine);
    EXPECT_EQ(s.substr(s.rfind('\n') + 1), c.lastLine);
  }
}

TEST(AudioGenerationError, DescriptionsArePrefixPlusMessage) {
  EXPECT_EQ(AudioGenerationError::modelNotInitialized("no weights").errorDescription(),
            "Model not initialized: no weights");
  EXPECT_EQ(AudioGenerationError::generationFailed("nan").errorDescription(),
            "Generation failed: nan");
  EXPECT_EQ(AudioGenerationError::invalidInput("").errorDescription(), "Invalid input: ");
  EXPECT_EQ(AudioGenerationError::audioDecodingFailed("x").errorDescription(),
            "Audio decoding failed: x");
  EXPECT_STREQ(AudioGenerationError::audioEncodingFailed("y").what(), "Audio encoding failed: y");
  EXPECT_EQ(AudioGenerationError::invalidInput("m").message(), "m");
}

TEST(AudioGeneration, EventsCarryTheirPayloads) {
  const auto token = AudioGeneration::token(42);
  EXPECT_EQ(token.kind(), AudioGeneration::Kind::token);
  ASSERT_TRUE(token.tokenID());
  EXPECT_EQ(*token.tokenID(), 42);
  EXPECT_FALSE(token.progressValue());
  const auto progress = AudioGeneration::progress(0.25);
  EXPECT_EQ(*progress.progressValue(), 0.25);
  const auto info = AudioGeneration::info(AudioGenerationInfo{1, 2, 3, 4, 5, 6});
  ASSERT_TRUE(info.generationInfo());
  EXPECT_EQ(info.generationInfo()->generationTokenCount, 2);
  EXPECT_FALSE(info.tokenID());
  const auto audio = AudioGeneration::audio(tensor::Array({0.5f, -0.25f}));
  EXPECT_EQ(audio.kind(), AudioGeneration::Kind::audio);
  ASSERT_TRUE(audio.audioSamples());
  EXPECT_EQ(audio.audioSamples()->size(), 2);
  EXPECT_EQ(audio.audioSamples()->to_vector<float>()[1], -0.25f);
  EXPECT_FALSE(audio.progressValue());
  EXPECT_FALSE(progress.audioSamples());
}

}  // namespace
}  // namespace corvane
