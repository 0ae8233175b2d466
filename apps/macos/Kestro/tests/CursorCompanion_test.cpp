#include <gtest/gtest.h>

#include "Kestro/CursorCompanion.h"
#include "Platform/Foundation/UserDefaults.h"
#include "Platform/Foundation/VirtualScheduler.h"

namespace kestro {
namespace {

std::string repeat(const std::string& s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(CursorCompanion, BubbleExcerpt) {
  const std::string ell = "\u2026";
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  std::string sentence = repeat("a", 199) + "." + repeat("b", 200);  // "." at offset 199
  std::string early = repeat("a", 99) + "." + repeat("b", 100) + " " + repeat("c", 200);  // "." at 99
  std::string formula = repeat("a", 275) + " $x^2+y^2$ tail" + repeat("d", 50);  // spans 276..285
  const Case cases[] = {
      {"280 kept", repeat("x", 280), repeat("x", 280)},
      {"281 cut", repeat("x", 281), repeat("x", 280) + ell},
      {"sentence end beyond 140", sentence, repeat("a", 199) + ". " + ell},
      {"early sentence end uses the last space", early, repeat("a", 99) + "." + repeat("b", 100) + ell},
      {"formula left out whole", formula, repeat("a", 275) + ell},
      {"characters not bytes", repeat("\u00e9", 281), repeat("\u00e9", 280) + ell},
  };
  for (const auto& c : cases) EXPECT_EQ(CursorCompanion::bubbleExcerpt(c.text), c.expected) << c.name;
}

TEST(CursorCompanion, ReadingTimes) {
  EXPECT_EQ(CursorCompanion::readingTime(repeat("x", 30), false), seconds(3.5));
  EXPECT_EQ(CursorCompanion::readingTime(repeat("x", 120), false), seconds(8));
  EXPECT_EQ(CursorCompanion::readingTime(repeat("x", 300), false), seconds(16));
  EXPECT_EQ(CursorCompanion::readingTime(repeat("x", 300), true), seconds(5));
}

TEST(CursorCompanion, QueueIntroAndAnswerOrder) {
  VirtualScheduler main;
  auto defaults = UserDefaults::inMemory();
  CursorCompanion c(defaults.get(), &main);
  c.say("dropped while disabled", false);
  EXPECT_FALSE(c.bubbleText->has_value());

  c.isEnabled = true;
  c.say("Hold it", true);
  c.say("second intro", true);  // dropped: a bubble shows
  c.say("queued", false);
  c.showAnswer("  The answer.  ");
  // The answer jumps the queue and folds the intro without marking it seen.
  EXPECT_TRUE(c.isFolding());
  ASSERT_EQ(c.queued().size(), 2u);
  EXPECT_EQ(c.queued().front(), "The answer.");
  main.advance(seconds(0.55 + 0.6) + milliseconds(1));
  EXPECT_EQ(c.bubbleText.get(), std::optional<std::string>("The answer."));
  EXPECT_FALSE(defaults->boolValue(CursorCompanion::kIntroShownKey, false));

  // Reading time elapses: the queued text follows.
  main.advance(seconds(0.45) + CursorCompanion::readingTime("The answer.", false) + seconds(0.55 + 0.6) +
               milliseconds(1));
  EXPECT_EQ(c.bubbleText.get(), std::optional<std::string>("queued"));

  // An intro dismissed with the mark counts as seen.
  main.advance(seconds(30));
  EXPECT_FALSE(c.bubbleText->has_value());
  c.say("Hold it", true);
  c.dismissBubble(true);
  EXPECT_TRUE(defaults->boolValue(CursorCompanion::kIntroShownKey, false));
  c.showAnswer("   ");
  main.advance(seconds(2));
  EXPECT_FALSE(c.bubbleText->has_value());
}

}  // namespace
}  // namespace kestro
