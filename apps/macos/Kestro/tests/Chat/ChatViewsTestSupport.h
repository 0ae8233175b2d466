#pragma once

// A chat store over a scripted supervisor, and a view host on a virtual main queue, for the
// chat view tests.

#include <gtest/gtest.h>

#include <QImage>

#include <memory>
#include <string>
#include <vector>

#include "Kestro/Chat/ChatStore.h"
#include "Kestro/Chat/ChatView.h"
#include "Kestro/Shell/AppSettings.h"
#include "Kestro/Voice/Narrator.h"
#include "Kestro/Voice/VoiceCapture.h"
#include "Platform/Foundation/Audio/AudioFormat.h"
#include "Platform/Foundation/Dispatch.h"
#include "Platform/Foundation/UserDefaults.h"
#include "Platform/Foundation/VirtualScheduler.h"
#include "Platform/Testing/FakeAudio.h"
#include "Platform/UI/Host.h"
#include "Platform/UI/Scope.h"

namespace kestro::testing {

// Records turns instead of posting them.
class ScriptedHarness : public AgentHarness {
 public:
  explicit ScriptedHarness(Scheduler& main) : AgentHarness(options(main)) {}

  std::vector<std::string> turns;
  int cancels = 0;

  Future<void> send(const std::string& text, std::shared_ptr<const MarkImage>,
                    std::optional<std::string>) override {
    turns.push_back(text);
    return makeReadyFuture();
  }
  void cancel() override { ++cancels; }

 private:
  static Options options(Scheduler& main) {
    Options o;
    o.main = &main;
    return o;
  }
};

inline agent::Message message(std::string id, std::string role, std::string text,
                              double at = 1000) {
  agent::Message m;
  m.id = std::move(id);
  m.role = std::move(role);
  m.text = std::move(text);
  m.at = at;
  return m;
}

inline agent::Message::Tool tool(std::string name, std::string status,
                                 std::optional<std::string> id = std::nullopt) {
  agent::Message::Tool t;
  t.id = std::move(id);
  t.name = std::move(name);
  t.status = std::move(status);
  return t;
}

inline agent::Message::Tool showSteps(std::string id, std::vector<SolveStep> steps,
                                      std::string problem = "") {
  auto t = tool("show_steps", "done", std::move(id));
  agent::Message::ToolInput in;
  in.steps = std::move(steps);
  if (!problem.empty()) in.problem = std::move(problem);
  t.input = in;
  return t;
}

inline agent::Message::Tool checkStep(long long step, bool correct) {
  auto t = tool("check_step", "done");
  agent::Message::ToolInput in;
  in.step = step;
  in.correct = correct;
  t.input = in;
  return t;
}

inline std::string outputPath(const std::string& name) {
  return std::string(KESTRO_TEST_BINARY_DIR) + "/" + name;
}

// Distinct colours in a rendered image: a blank or one-colour render has very few.
inline int distinctColors(const QImage& image, int step = 3) {
  std::vector<unsigned> seen;
  for (int y = 0; y < image.height(); y += step)
    for (int x = 0; x < image.width(); x += step) {
      unsigned c = image.pixel(x, y) & 0xF8F8F8u;  // ignore the lowest bits of antialiasing
      if (std::find(seen.begin(), seen.end(), c) == seen.end()) seen.push_back(c);
      if (seen.size() > 4096) return int(seen.size());
    }
  return int(seen.size());
}

class ChatViewTest : public ::testing::Test {
 protected:
  void SetUp() override { ui::ensureApplication(); }

  VirtualScheduler main;
  ScopedMainQueue mainQueue{main};
  std::unique_ptr<UserDefaults> defaults = UserDefaults::inMemory();
  ScriptedHarness harness{main};
  std::shared_ptr<ChatStore> chat = std::make_shared<ChatStore>(harness, defaults.get(), &main);

  void publish(bool busy, std::vector<agent::Message> messages) {
    harness.snapshot = agent::Snapshot{busy, std::move(messages)};
    main.runUntilIdle();
  }

  // A host whose root gets the chat store in its environment.
  std::unique_ptr<ui::ViewHost> host(std::function<ui::View()> root, ui::Size size) {
    auto chat = this->chat;
    auto h = std::make_unique<ui::ViewHost>([root, chat] { return root().environmentObject(chat); },
                                            ui::hostOptions(main));
    h->setSize(size);
    settle(*h);
    return h;
  }

  void settle(ui::ViewHost& h) {
    for (int i = 0; i < 5; ++i) {
      main.runUntilIdle();
      h.update();
    }
  }

  static std::vector<ui::Element> find(const ui::ViewHost& h, const std::string& kind,
                                       const std::string& text) {
    std::vector<ui::Element> out;
    for (auto& e : h.elements())
      if (e.kind == kind && e.text == text) out.push_back(e);
    return out;
  }
  // The text field carrying this identity (its element holds the text and the enabled state).
  static std::optional<ui::Element> field(const ui::ViewHost& h, const std::string& id) {
    for (auto& e : h.elements())
      if (e.kind == "textField" && e.identifier == id) return e;
    return std::nullopt;
  }
  static bool hasSymbol(const ui::ViewHost& h, const std::string& name) {
    return !find(h, "symbol", name).empty();
  }
  static bool hasText(const ui::ViewHost& h, const std::string& s) {
    return h.findByText(s).has_value();
  }
};

// The rest of what the chat screens read from the environment: settings, a narrator that
// speaks nothing and a voice capture on a fake microphone.
class ChatScreenTest : public ChatViewTest {
 protected:
  std::shared_ptr<AppSettings> settings = std::make_shared<AppSettings>(defaults.get());
  std::shared_ptr<Narrator> narrator =
      std::make_shared<Narrator>(*settings, Narrator::Services{&main, {}, {}});
  FakeAudioInput input{AudioFormat::standard(48000, 1)};
  FakeCapturePermission permission{CaptureAuthorization::granted};
  std::shared_ptr<VoiceCapture> voice = [this] {
    VoiceCapture::Services s;
    s.input = &input;
    s.permission = &permission;
    s.audioQueue = &main;
    s.main = &main;
    s.playsSound = false;
    return std::make_shared<VoiceCapture>(std::move(s));
  }();

  ui::View withEnvironment(ui::View v, bool inWindow) const {
    return v.environment(kChatInWindow, inWindow)
        .environmentObject(settings)
        .environmentObject(narrator)
        .environmentObject(voice);
  }
  // Lets what is pending happen, then lets `s` seconds pass.
  void wait(ui::ViewHost& h, double s) {
    settle(h);
    main.advance(seconds(s));
    settle(h);
  }
};

}  // namespace kestro::testing
