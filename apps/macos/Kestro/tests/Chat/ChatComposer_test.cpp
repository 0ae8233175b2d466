#include "Kestro/Chat/ChatComposer.h"

#include "Kestro/Shell/NotchViewModel.h"

#include "Kestro/Chat/ChatView.h"
#include "Kestro/Shell/AppSettings.h"
#include "Kestro/Voice/Narrator.h"
#include "Kestro/Voice/VoiceCapture.h"
#include "Kestro/tests/Chat/ChatViewsTestSupport.h"
#include "Platform/Foundation/Audio/AudioFormat.h"
#include "Platform/Testing/FakeAudio.h"

namespace kestro::testing {
namespace {

TEST(ChatComposerRules, SendButtonModes) {
  using M = ChatComposer::SendMode;
  struct Case {
    std::string draft;
    bool focused, voice, busy;
    M mode;
  } cases[] = {
      {"", false, false, false, M::hidden},   // idle and untouched
      {"", true, false, false, M::send},      // focused: shown, disabled
      {"", false, false, true, M::stop},      // busy with nothing to send
      {"why?", false, false, true, M::send},  // busy but something typed
      {"   ", false, false, false, M::send},  // spaces show it (disabled)
      {"   ", false, false, true, M::stop},
      {"\n", false, false, true, M::send},  // a newline counts for sending here
      {"x", true, true, true, M::hidden},   // the microphone is in use
  };
  for (const auto& c : cases) {
    ChatComposer::Inputs in{c.draft, c.focused, c.voice, c.busy};
    EXPECT_EQ(ChatComposer::sendMode(in), c.mode)
        << "'" << c.draft << "' " << c.focused << c.voice << c.busy;
  }
  EXPECT_FALSE(ChatComposer::canSend(" \t "));
  EXPECT_TRUE(ChatComposer::canSend(" \n "));
}

TEST(ChatComposerRules, WaveformKeepsTheLastTwelveLevels) {
  std::vector<double> levels(28, 0.0);
  levels[27] = 1;
  levels[16] = 0.5;
  auto bars = MiniWaveform::barHeights(levels);
  ASSERT_EQ(bars.size(), 12u);
  EXPECT_DOUBLE_EQ(bars[0], 11);   // levels[16]
  EXPECT_DOUBLE_EQ(bars[1], 3);    // silence still draws 3 points
  EXPECT_DOUBLE_EQ(bars[11], 22);  // a full level
  EXPECT_EQ(MiniWaveform::barHeights({0.2, 0.3}).size(), 2u);
}

class ComposerTest : public ChatScreenTest {
 protected:
  std::unique_ptr<ui::ViewHost> composer(bool inWindow = false) {
    return host([this, inWindow] { return withEnvironment(ChatComposer{}.body(), inWindow); },
                {520, 80});
  }
  std::optional<ui::Element> sendButton(const ui::ViewHost& h) {
    return h.findByIdentifier("send");
  }
};

TEST_F(ComposerTest, SendStopAndDisabledForms) {
  auto h = composer();
  EXPECT_FALSE(sendButton(*h)) << "idle, unfocused and empty";
  h->click(*field(*h, "question"));
  settle(*h);
  ASSERT_TRUE(sendButton(*h));
  EXPECT_FALSE(sendButton(*h)->enabled);
  EXPECT_TRUE(hasSymbol(*h, "arrow.up"));
  h->keyDown({"return"});
  settle(*h);
  EXPECT_TRUE(harness.turns.empty());

  h->insertText("  what is 2+2?  ");
  settle(*h);
  EXPECT_TRUE(sendButton(*h)->enabled);
  h->keyDown({"return"});
  settle(*h);
  ASSERT_EQ(harness.turns.size(), 1u);
  EXPECT_EQ(harness.turns[0], "what is 2+2?");
  EXPECT_EQ(field(*h, "question")->text, "");

  // Busy with nothing typed: a stop button, even without focus.
  h->mouseDown({1, 79});
  h->mouseUp({1, 79});
  publish(true, {message("u1", "user", "what is 2+2?")});
  settle(*h);
  ASSERT_TRUE(sendButton(*h));
  EXPECT_TRUE(hasSymbol(*h, "stop.fill"));
  h->click(*sendButton(*h));
  settle(*h);
  EXPECT_EQ(harness.cancels, 1);

  // Busy with text: it sends again.
  h->type(*field(*h, "question"), "and 3+3?");
  settle(*h);
  EXPECT_TRUE(hasSymbol(*h, "arrow.up"));
  h->click(*sendButton(*h));
  settle(*h);
  ASSERT_EQ(harness.turns.size(), 2u);
  EXPECT_EQ(harness.turns[1], "and 3+3?");
}

TEST_F(ComposerTest, BlankDraftStaysAndCannotBeSent) {
  auto h = composer();
  h->type(*field(*h, "question"), "   ");
  h->keyDown({"return"});
  settle(*h);
  EXPECT_TRUE(harness.turns.empty());
  EXPECT_EQ(field(*h, "question")->text, "   ");
  ASSERT_TRUE(sendButton(*h));
  EXPECT_FALSE(sendButton(*h)->enabled);
}

TEST_F(ComposerTest, ListeningShowsTheWaveAndSpeechLandsInTheField) {
  auto h = composer();
  h->type(*field(*h, "question"), "typed");
  voice->state.set(VoiceCapture::State::listening());
  settle(*h);
  EXPECT_NEAR(field(*h, "question")->opacity, 0, 1e-9);
  EXPECT_EQ(field(*h, "question")->text, "typed") << "the field keeps its text";
  EXPECT_TRUE(hasText(*h, "Listening\u2026"));
  EXPECT_FALSE(h->findByIdentifier("readAloud"));
  EXPECT_FALSE(sendButton(*h));
  voice->transcript.set("what is a");
  settle(*h);
  EXPECT_TRUE(hasText(*h, "what is a"));
  EXPECT_FALSE(hasText(*h, "Listening\u2026"));

  int take = voice->take;
  voice->state.set(VoiceCapture::State::captured("what is a prime"));
  settle(*h);
  EXPECT_EQ(field(*h, "question")->text, "what is a prime");
  EXPECT_TRUE(field(*h, "question")->focused);
  EXPECT_EQ(voice->take, take + 1);
  EXPECT_TRUE(voice->state->is(VoiceCapture::State::Kind::idle));
  EXPECT_EQ(voice->transcript.get(), "");
  EXPECT_TRUE(harness.turns.empty()) << "nothing is sent until the student sends it";
}

TEST_F(ComposerTest, TakesTheFocusWhenTheNotchAsks) {
  auto vm = std::make_shared<NotchViewModel>(*settings, &main);
  auto h = host(
      [this, vm] { return withEnvironment(ChatComposer{}.body(), false).environmentObject(vm); },
      {520, 80});
  EXPECT_FALSE(field(*h, "question")->focused);
  vm->wantsComposerFocus.set(true);
  settle(*h);
  EXPECT_TRUE(field(*h, "question")->focused);
  EXPECT_FALSE(vm->wantsComposerFocus.get()) << "the request is taken";
}

TEST_F(ComposerTest, ReadAloudToggleAndCard) {
  auto h = composer();
  auto toggle = h->findByAccessibilityLabel("Read aloud");
  ASSERT_TRUE(toggle);
  EXPECT_EQ(toggle->accessibilityValue, "Off");
  h->hover(*toggle);
  settle(*h);
  EXPECT_TRUE(hasText(*h, "Click to have Kestro speak its answers out loud as it writes them."));
  h->click(*h->findByIdentifier("readAloud"));
  settle(*h);
  EXPECT_TRUE(narrator->isEnabled.get());
  EXPECT_EQ(h->findByAccessibilityLabel("Read aloud")->accessibilityValue, "On");
  EXPECT_TRUE(
      hasText(*h, "Kestro speaks its answers out loud as it writes them. Click to turn it off."));
  // Turning it on starts getting the on-device voice; this build has none, so the load ends.
  for (int i = 0; i < 2000 && narrator->localVoice.get() != Narrator::LocalVoiceState::notDownloaded;
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    settle(*h);
  }
  EXPECT_FALSE(h->findByIdentifier("downloading"));
  narrator->localVoice.set(Narrator::LocalVoiceState::downloading);
  settle(*h);
  EXPECT_TRUE(h->findByIdentifier("downloading"));
}

}  // namespace
}  // namespace kestro::testing
