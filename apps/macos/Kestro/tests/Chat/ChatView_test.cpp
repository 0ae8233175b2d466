#include "Kestro/Chat/ChatView.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <set>

#include "Kestro/Chat/ChatComposer.h"
#include "Kestro/Shell/AppSettings.h"
#include "Kestro/Voice/Narrator.h"
#include "Kestro/Voice/VoiceCapture.h"
#include "Kestro/tests/Chat/ChatViewsTestSupport.h"

namespace kestro::testing {
namespace {

ChatMessage::Clock::time_point localTime(int year, int month, int day, int hour, int minute) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_isdst = -1;
  return ChatMessage::Clock::from_time_t(std::mktime(&t));
}

TEST(ChatViewDays, HeaderAfterMoreThanHalfAnHour) {
  auto base = ChatMessage::Clock::from_time_t(1'800'000'000);
  auto at = [&](double s) {
    ChatMessage m;
    m.date = base + std::chrono::duration_cast<ChatMessage::Clock::duration>(
                        std::chrono::duration<double>(s));
    return m;
  };
  std::vector<ChatMessage> messages{at(0), at(1801), at(3601), at(3000), at(3000.5)};
  EXPECT_TRUE(ChatView::showsDayHeader(messages, 0));
  EXPECT_TRUE(ChatView::showsDayHeader(messages, 1));   // 1801 s later
  EXPECT_FALSE(ChatView::showsDayHeader(messages, 2));  // exactly 1800 s
  EXPECT_FALSE(ChatView::showsDayHeader(messages, 3));  // earlier than the one before
  EXPECT_FALSE(ChatView::showsDayHeader(messages, 4));
  EXPECT_TRUE(ChatView::showsDayHeader(messages, -1));
}

TEST(ChatViewDays, TodayYesterdayAndOlderLabels) {
  auto now = localTime(2026, 12, 15, 18, 30);
  EXPECT_EQ(ChatView::dayLabel(localTime(2026, 12, 15, 14, 5), now, "en_GB"), "Today 14:05");
  EXPECT_EQ(ChatView::dayLabel(localTime(2026, 12, 14, 23, 59), now, "en_GB"), "Yesterday 23:59");
  std::string older = ChatView::dayLabel(localTime(2026, 12, 1, 9, 7), now, "en_GB");
  EXPECT_NE(older.find("Tuesday"), std::string::npos) << older;
  EXPECT_NE(older.find("Dec"), std::string::npos) << older;
  EXPECT_NE(older.find("09:07"), std::string::npos) << older;
}

class ChatViewScreenTest : public ChatScreenTest {
 protected:
  std::unique_ptr<ui::ViewHost> chatView(bool inWindow = false, ui::Size size = {520, 420}) {
    return host([this, inWindow] { return withEnvironment(ChatView{}.body(), inWindow); }, size);
  }

  std::vector<agent::Message> conversation(int n) {
    std::vector<agent::Message> out;
    for (int i = 0; i < n; ++i)
      out.push_back(message(
          "m" + std::to_string(i), i % 2 ? "assistant" : "user",
          "Message " + std::to_string(i) + " with a few words so that it takes a line", 1000 + i));
    return out;
  }
  double bottomGap(const ui::ViewHost& h) {
    // How far the end of the transcript lies below its visible bottom edge: the lowest row built,
    // the row spacing and the 66-point spacer under it (rows far out of view are not built).
    double end = -1e9;
    for (const auto& e : h.elements())
      if (e.identifier.rfind("message:", 0) == 0) end = std::max(end, e.frame.maxY());
    return end + 10 + 66 - h.findByIdentifier("transcript")->frame.maxY();
  }
  // Scrolls with the pointer over a message in the upper half of the transcript.
  void scrollUp(ui::ViewHost& h, double by) {
    ui::Rect t = h.findByIdentifier("transcript")->frame;
    for (const auto& e : h.elements())
      if (e.kind == "text" && e.text.rfind("Message", 0) == 0 && e.center().y > t.minY() + 20 &&
          e.center().y < t.midY()) {
        h.scrollWheel(e.center(), 0, by);
        break;
      }
    settle(h);
  }
};

TEST_F(ChatViewScreenTest, EmptyStateInviteAndNoJumpButton) {
  auto h = chatView();
  EXPECT_TRUE(hasText(*h, "Ask Kestro anything"));
  EXPECT_TRUE(hasText(*h, "Type a question, or hold " + settings->pushToTalkChord->sentenceName() +
                              " and say it."));
  EXPECT_TRUE(hasSymbol(*h, "bubble.left.and.bubble.right.fill"));
  EXPECT_FALSE(h->findByIdentifier("jump"));
  EXPECT_TRUE(h->findByIdentifier("topFade")) << "the notch darkens the top of the transcript";
  auto w = chatView(true);
  EXPECT_FALSE(w->findByIdentifier("topFade"));
  EXPECT_FALSE(w->findByIdentifier("expand")) << "no open-in-a-window button in the window";
  EXPECT_TRUE(h->findByIdentifier("expand"));
}

TEST_F(ChatViewScreenTest, DayHeadersAndProblemLine) {
  auto msgs = conversation(3);
  msgs[2].at = msgs[1].at.value() + 1801 * 1000.0;  // milliseconds
  publish(false, msgs);
  auto h = chatView();
  int headers = 0;
  for (const auto& e : h->elements())
    if (e.kind == "text" && e.identifier == "dayHeader") {
      ++headers;
      EXPECT_EQ(e.text.rfind("Today ", 0) == 0 || e.text.find(':') != std::string::npos, true)
          << e.text;
    }
  EXPECT_EQ(headers, 2);

  narrator->problem.set("Read-aloud failed.");
  settle(*h);
  EXPECT_TRUE(hasText(*h, "Read-aloud failed."));
  harness.status = AgentHarness::Status::failed("The tutor stopped.");
  main.runUntilIdle();
  settle(*h);
  EXPECT_TRUE(hasText(*h, "The tutor stopped."));
  EXPECT_FALSE(hasText(*h, "Read-aloud failed.")) << "the chat's problem wins";
}

TEST_F(ChatViewScreenTest, FollowsTheEndUnlessTheReaderScrolledUp) {
  publish(false, conversation(20));
  auto h = chatView();
  EXPECT_NEAR(bottomGap(*h), 0, 1) << "opens at the end";
  EXPECT_FALSE(h->findByIdentifier("jump"));

  // Streaming growth at the end is followed.
  auto grown = conversation(20);
  grown.back().text += std::string(" and more words") + std::string(400, 'x');
  publish(true, grown);
  settle(*h);
  EXPECT_NEAR(bottomGap(*h), 0, 1);

  scrollUp(*h, 300);
  EXPECT_TRUE(h->findByIdentifier("jump"));
  double gap = bottomGap(*h);
  EXPECT_GT(gap, 200);

  // A tutor message arrives: the column stays put and the button stays.
  auto more = grown;
  more.push_back(message("t1", "assistant", "A new tutor message", 3000));
  publish(false, more);
  wait(*h, 1);
  EXPECT_TRUE(h->findByIdentifier("jump"));
  EXPECT_GT(bottomGap(*h), 200);

  // The student asks: jump to the end whatever the reader did.
  more.push_back(message("q1", "user", "And why?", 3001));
  publish(true, more);
  wait(*h, 1);
  EXPECT_NEAR(bottomGap(*h), 0, 1);
  EXPECT_FALSE(h->findByIdentifier("jump"));

  // The jump button scrolls back to the end.
  scrollUp(*h, 250);
  wait(*h, 0.5);
  ASSERT_TRUE(h->findByIdentifier("jump"));
  h->click(*h->findByIdentifier("jump"));
  wait(*h, 1);
  EXPECT_NEAR(bottomGap(*h), 0, 1);
  EXPECT_FALSE(h->findByIdentifier("jump"));

  // A shorter conversation causes no scroll of its own.
  publish(false, conversation(3));
  wait(*h, 1);
  EXPECT_FALSE(h->findByIdentifier("jump"));
}

TEST_F(ChatViewScreenTest, OffsetChangesInsideTheAutoScrollWindowKeepTheEnd) {
  publish(false, conversation(20));
  auto h = chatView();
  auto more = conversation(20);
  more.push_back(message("q1", "user", "question", 3001));
  publish(true, more);
  settle(*h);
  // Within 0.4 s of the programmatic scroll, scrolling up does not count.
  scrollUp(*h, 200);
  EXPECT_FALSE(h->findByIdentifier("jump"));
  wait(*h, 0.5);
  scrollUp(*h, 200);
  EXPECT_TRUE(h->findByIdentifier("jump"));
}


// A long conversation: each snapshot builds only the rows in view, and the end stays in view.
TEST_F(ChatViewScreenTest, ALongTranscriptBuildsOnlyTheRowsInView) {
  publish(false, conversation(200));
  auto h = chatView();
  auto builtRows = [&] {
    std::set<std::string> rows;
    for (const auto& e : h->elements())
      if (e.identifier.rfind("message:", 0) == 0) rows.insert(e.identifier);
    return rows;
  };
  auto rows = builtRows();
  EXPECT_GT(rows.size(), 2u);
  EXPECT_LT(rows.size(), 40u) << "rows out of view are not built";
  EXPECT_TRUE(rows.count("message:m199")) << "opens at the end";
  EXPECT_NEAR(bottomGap(*h), 0, 1);

  auto more = conversation(200);
  more.push_back(message("q", "user", "One more question", 5000));
  auto start = std::chrono::steady_clock::now();
  publish(true, more);
  h->update();
  double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  std::printf("transcript update for a 201-message snapshot: %.1f ms\n", ms);
  settle(*h);
  EXPECT_TRUE(builtRows().count("message:q"));
  EXPECT_LT(builtRows().size(), 40u);
}

}  // namespace
}  // namespace kestro::testing
