#include <gtest/gtest.h>

#include "CorvaneVAD/FSMN/FSMNVADPostprocess.h"

namespace {

using corvane::FSMNVADConfig;
using corvane::FSMNVADPostprocess;
using Segments = std::vector<std::vector<std::int64_t>>;

// Frames as characters: 's' a speech row, '.' a silence row. The samples hold one energy
// window per character; `trailing` rows follow without samples, as the frame stacking adds.
Segments run(const std::string& frames, int trailing = 0, FSMNVADConfig config = {}) {
  std::vector<std::vector<float>> rows;
  for (char c : frames) {
    std::vector<float> row(8, 0.0f);
    row[0] = c == 's' ? 0.1f : 0.9f;
    row[1] = 1.0f - row[0];
    rows.push_back(row);
  }
  for (int i = 0; i < trailing; ++i) rows.push_back(rows.back());
  const std::vector<float> samples((frames.size() - 1) * 160 + 400, 0.1f);
  FSMNVADPostprocess postprocess(config);
  return postprocess.process(rows, samples);
}

std::string frames(std::initializer_list<std::pair<int, char>> spans) {
  std::string out;
  for (auto [count, c] : spans) out.append(static_cast<size_t>(count), c);
  return out;
}

TEST(FSMNVADPostprocessTest, StateMachineOpensClosesAndRestartsSegments) {
  FSMNVADConfig noSilenceIds;
  noSilenceIds.silPdfIds.clear();
  FSMNVADConfig twoIds;
  twoIds.silPdfIds = {0, 1, 9};  // 9 lies beyond the row and is skipped
  struct Case {
    const char* name;
    Segments got, want;
  } cases[] = {
      {"silence only", run(frames({{300, '.'}}), 2), Segments{}},
      {"no silence classes", run(frames({{300, 's'}}), 2, noSilenceIds), Segments{}},
      {"speech from the first frame starts at 0 and ends 11 frames after the window turns",
       run(frames({{100, 's'}, {150, '.'}})), Segments{{0, 1160}}},
      {"speech to the end covers the stacking's extra rows",
       run(frames({{50, '.'}, {150, 's'}}), 2), Segments{{240, 2020}}},
      {"a 300 ms pause does not split", run(frames({{100, 's'}, {30, '.'}, {100, 's'}, {200, '.'}})),
       Segments{{0, 2460}}},
      {"a long pause does, in order", run(frames({{100, 's'}, {200, '.'}, {100, 's'}, {200, '.'}})),
       Segments{{0, 1160}, {2740, 4160}}},
      {"summed silence ids that reach 1 are silence", run(frames({{100, 's'}}), 0, twoIds), Segments{}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(FSMNVADPostprocessTest, SegmentsAreCutAtSixtySeconds) {
  EXPECT_EQ(run(frames({{7000, 's'}}), 2), (Segments{{0, 60010}, {60010, 70020}}));
}

TEST(FSMNVADPostprocessTest, SilenceThresholdFollowsTheConfiguration) {
  // Lowering the speech-to-silence time from 150 to 100 ms turns the window at 10 speech
  // frames of 20 instead of 15 and lengthens the end silence to 700 ms.
  FSMNVADConfig config;
  config.speechToSilTimeThres = 100;
  const Segments got = run(frames({{100, 's'}, {200, '.'}}), 0, config);
  // The window turns at frame 109; the close comes at the 70th silent step, 59 frames back.
  EXPECT_EQ(got, (Segments{{0, 1210}}));
}

}  // namespace
