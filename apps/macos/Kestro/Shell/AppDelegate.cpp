#include "Kestro/Shell/AppDelegate.h"

#include <nlohmann/json.hpp>

#include <cstdlib>

#include "Kestro/Account/CourseStore.h"
#include "Kestro/Account/Endpoints.h"
#include "Kestro/Account/ProfileStore.h"
#include "Kestro/Account/StreakStore.h"
#include "Kestro/Account/SyncStore.h"
#include "Kestro/Chat/ChatStore.h"
#include "Kestro/Chat/ChatWindowController.h"
#include "Kestro/Chat/ReplyLanguage.h"
#include "Kestro/Screen/BrowserBridge.h"
#include "Kestro/Screen/ChromiumBrowser.h"
#include "Kestro/Screen/CursorCompanion.h"
#include "Kestro/Screen/PermissionGuide.h"
#include "Kestro/Screen/ScreenInk.h"
#include "Kestro/Shell/AppSettings.h"
#include "Kestro/Shell/LaunchOptions.h"
#include "Kestro/Shell/ModifierShortcuts.h"
#include "Kestro/Shell/NotchViewModel.h"
#include "Kestro/Shell/Updater.h"
#include "Kestro/Voice/MLXThread.h"
#include "Kestro/Voice/Narrator.h"
#include "Kestro/Voice/VoiceCapture.h"
#include "Platform/Foundation/Analytics.h"
#include "Platform/Foundation/Audio/AudioDevices.h"
#include "Platform/Foundation/Dispatch.h"
#include "Platform/Foundation/UserDefaults.h"
#include "Platform/Media/QtAudio.h"
#include "Platform/UI/Animation.h"
#include "Platform/UI/Application.h"
#include "Platform/UI/Input.h"
#include "Platform/UI/Localization.h"
#include "Platform/UI/Menus.h"
#include "Platform/UI/ScreenGrab.h"
#include "Platform/UI/Screens.h"
#include "Platform/UI/Window.h"

#include "Kestro/Shell/NotchWindowController.h"

#ifndef KESTRO_ANALYTICS_KEY
#define KESTRO_ANALYTICS_KEY ""
#endif
#ifndef KESTRO_ANALYTICS_HOST
#define KESTRO_ANALYTICS_HOST ""
#endif

namespace kestro {
namespace {

AppDelegate* gShared = nullptr;

// Every animated change of the notch state uses this spring.
void spring(const std::function<void()>& change) {
  ui::withAnimation(ui::Animation::spring(0.42, 0.82, 0), change);
}

std::string configured(const char* built, const char* variable) {
  if (*built) return built;
  const char* value = std::getenv(variable);
  return value ? value : "";
}

}  // namespace

template <class T, class... A>
std::shared_ptr<T> AppDelegate::make(const char* name, A&&... args) {
  auto member = std::make_shared<T>(std::forward<A>(args)...);
  if (env_.onCreate) env_.onCreate(name);
  return member;
}

AppDelegate::AppDelegate() : AppDelegate(Environment{}) {}

AppDelegate::AppDelegate(Environment environment)
    : env_(std::move(environment)),
      settings(make<AppSettings>("settings", env_.defaults)),
      voice(make<VoiceCapture>("voice", env_.voice)),
      harness(make<AgentHarness>("harness", env_.harness)),
      auth(make<AuthStore>("auth", env_.auth)),
      courses(make<CourseStore>("courses")),
      streak(make<StreakStore>("streak")),
      profile(make<ProfileStore>("profile")),
      shortcuts(make<ModifierShortcuts>("shortcuts", env_.main, env_.modifierFlags)),
      ink(make<ScreenInk>("ink")),
      permissionGuide(make<PermissionGuide>("permissionGuide")),
      updater(make<Updater>("updater", std::move(env_.updater))),
      browserBridge(make<BrowserBridge>("browserBridge")),
      alive_(std::make_shared<AppDelegate*>(this)) {}

AppDelegate::~AppDelegate() {
  *alive_ = nullptr;
  if (gShared == this) gShared = nullptr;
  if (thinkingTimeout_) thinkingTimeout_->cancel();
  if (pendingDockClose_) pendingDockClose_->cancel();
  cancellables_.removeAll();
}

AppDelegate* AppDelegate::shared() {
  return gShared;
}

NotchViewModel& AppDelegate::model() const {
  return notch_->viewModel();
}
NotchViewModel* AppDelegate::notchViewModel() const {
  return notch_ ? &notch_->viewModel() : nullptr;
}
ui::Window* AppDelegate::notchPanel() const {
  return notch_ ? &notch_->panel() : nullptr;
}

Scheduler& AppDelegate::main() const {
  return env_.main ? *env_.main : mainQueue();
}
UserDefaults& AppDelegate::defaults() const {
  return env_.defaults ? *env_.defaults : UserDefaults::standard();
}
Analytics& AppDelegate::analytics() const {
  return env_.analytics ? *env_.analytics : Analytics::shared();
}

std::optional<std::string> AppDelegate::storedSessionToken() const {
  return auth->storedToken();
}

Narrator& AppDelegate::narrator() {
  if (!narrator_) narrator_ = make<Narrator>("narrator", *settings, env_.narrator);
  return *narrator_;
}

ChatStore& AppDelegate::chat() {
  if (!chat_) chat_ = make<ChatStore>("chat", *harness, env_.defaults, env_.main);
  return *chat_;
}

SyncStore& AppDelegate::sync() {
  if (!sync_) {
    // The connector asks for the token from its own queue, also while the delegate is being
    // torn down: holding the sign-in store for the call keeps it alive until the read is done.
    std::weak_ptr<AuthStore> weakAuth = auth;
    sync_ = make<SyncStore>("sync", [weakAuth]() -> std::optional<std::string> {
      auto a = weakAuth.lock();
      return a ? a->storedToken() : std::nullopt;
    }, env_.syncDatabase, env_.auth.apiBase);
  }
  return *sync_;
}

CursorCompanion& AppDelegate::cursorCompanion() {
  if (!cursorCompanion_) {
    cursorCompanion_ = make<CursorCompanion>("cursorCompanion", env_.defaults, env_.main);
    permissionGuide->companion = cursorCompanion_;
  }
  return *cursorCompanion_;
}

void AppDelegate::startAnalytics() {
  Analytics::Configuration config;
  config.projectKey = configured(KESTRO_ANALYTICS_KEY, "KESTRO_ANALYTICS_KEY");
  config.host = configured(KESTRO_ANALYTICS_HOST, "KESTRO_ANALYTICS_HOST");
  config.captureErrors = true;
  analytics().setup(config);
  analytics().registerSuperProperty("app_platform", "macos");
}

void AppDelegate::resetCapture() {
  voice->take = voice->take + 1;
  voice->stopRecording();
  voice->transcript = std::string();
  voice->state = VoiceCapture::State::idle();
}

void AppDelegate::applicationDidFinishLaunching() {
  using VState = VoiceCapture::State;
  std::weak_ptr<AppDelegate*> weak = alive_;
  // Runs `f` with the delegate while it is alive.
  auto with = [weak](auto f) {
    return [weak, f](const auto&... values) {
      if (auto a = weak.lock(); a && *a) f(**a, values...);
    };
  };
  Scheduler& mainQ = main();

  startAnalytics();                                                  // 1
  gShared = this;                                                    // 2
  browserBridge->onConnect = with([](AppDelegate& d, const std::optional<std::string>& b) { d.browserConnected(b); });
  browserBridge->onDisconnect =
      with([](AppDelegate& d, const std::optional<std::string>& b) { d.browserDisconnected(b); });  // 3
  BrowserBridge::installManifests();                                 // 4
  browserBridge->start();
  // Covered windows keep their pixels only when something redirects them: ask for that unless a
  // compositing manager already does, so a mark can be captured without our own panels.
  if (ui::application::screenCaptureAllowed()) ui::screengrab::prepare();
  narrator();  // the narrator and the chat store are first touched here
  chat();
  NotchEnvironment stores{settings, voice,   narrator_, chat_,  auth,   courses,
                          ink,      updater, browserBridge, streak, profile};
  notch_ = make<NotchWindowController>("notch", stores, NotchWindowController::Options{env_.main, {}});  // 5
  NotchViewModel& vm = model();
  courses->attach(sync().db());                                      // 6
  streak->attach(sync().db());
  profile->attach(sync().db());
  backdrop_ = make<BackdropWindowController>("backdrop", notch_->sharedViewModel());  // 7
  buildMainMenu();                                                   // 8
  if (env_.desktopIntegration) installStatusItem();
  if (env_.desktopIntegration) {                                     // 9, 10
    clickOutsideMonitor_ = ui::monitors::addGlobalMouseDown(with([](AppDelegate& d, const ui::MouseDownEvent&) {
      d.handleClickOutside();
    }));
    otherAppObserver_ = ui::monitors::observeOtherApplicationActivated(with([](AppDelegate& d) { d.otherAppActivated(); }));
    screenObserver_ = ui::screens::observeChanges(with([](AppDelegate& d) { d.screensChanged(); }));
  }
  voice->inputDevice = [s = settings.get()] { return s->microphone.get(); };  // 11
  voice->sessionToken = [weak]() -> std::optional<std::string> {
    auto a = weak.lock();
    return a && *a ? (*a)->storedSessionToken() : std::nullopt;
  };
  voice->language = [s = settings.get()] { return s->replyLanguage.get(); };
  voice->loadLocal();

  voice->state.publisher()                                           // 12
      .sink(with([](AppDelegate& d, const VState& s) {
        if (d.notch_) d.model().holdOpenForVoice = !s.is(VState::Kind::idle);
      }))
      .store(cancellables_);
  combineLatest(voice->state.publisher(), chat().isBusy.publisher(), narrator().speakingID.publisher())  // 13
      .map([](const std::tuple<VState, bool, std::optional<std::string>>& t) {
        return std::get<0>(t).is(VState::Kind::idle) && !std::get<1>(t) && !std::get<2>(t).has_value();
      })
      .removeDuplicates()
      .debounce(milliseconds(300), mainQ)
      .filter([](bool quiet) { return quiet; })
      .sink(with([](AppDelegate& d, bool) {
        if (d.notch_) d.model().isVoiceTurn = false;
      }))
      .store(cancellables_);
  voice->state.publisher()                                           // 14
      .filter([](const VState& s) { return s.is(VState::Kind::idle); })
      .sink(with([](AppDelegate& d, const VState&) {
        // GCC 12 warns that the empty optional moved into the property may be uninitialized; an empty
        // optional's payload is never read (GCC bug 80635).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
        d.ink->gesture = std::nullopt;
#pragma GCC diagnostic pop
      }))
      .store(cancellables_);
  combineLatest(chat().messages.publisher(), chat().problem.publisher(), chat().isBusy.publisher())  // 15
      .receiveOn(mainQ)
      .sink(with([](AppDelegate& d, const std::tuple<std::vector<ChatMessage>, std::optional<std::string>, bool>& t) {
        d.deliverAnswer(std::get<0>(t), std::get<1>(t), std::get<2>(t));
      }))
      .store(cancellables_);
  vm.isOpen.publisher()                                              // 16
      .filter([](bool open) { return open; })
      .sink(with([](AppDelegate& d, bool) {
        if (!d.notch_) return;
        auto& model = d.model();
        if (!model.isThinking) return;
        model.isThinking = false;
        if (d.thinkingTimeout_) d.thinkingTimeout_->cancel();
      }))
      .store(cancellables_);
  escapeMonitor_ = ui::monitors::addLocalKeyDown([weak](const ui::KeyEvent& e) {  // 17
    auto a = weak.lock();
    return a && *a && (*a)->handleKeyDown(e);
  });
  vm.isBusy = [weak] {                                               // 18
    auto a = weak.lock();
    if (!a || !*a) return false;
    AppDelegate& d = **a;
    return d.chat().isBusy.get() || !d.voice->state->is(VoiceCapture::State::Kind::idle);
  };
  chat().messages.publisher()                                        // 19
      .receiveOn(mainQ)
      .sink(with([](AppDelegate& d, const std::vector<ChatMessage>&) {
        if (d.notch_) d.model().scheduleIdleClose();
      }))
      .store(cancellables_);
  settings->idleCloseDelay.publisher()                               // 20
      .dropFirst()
      .receiveOn(mainQ)
      .sink(with([](AppDelegate& d, double) {
        if (d.notch_) d.model().scheduleIdleClose();
      }))
      .store(cancellables_);
  vm.isOpen.publisher()                                              // 21
      .removeDuplicates()
      .filter([](bool open) { return !open; })
      .sink(with([](AppDelegate& d, bool) { d.giveFocusBack(); }))
      .store(cancellables_);
  harness->sessionToken = voice->sessionToken;                       // 22
  narrator().sessionToken = voice->sessionToken;
  harness->replyLanguage = [s = settings.get()]() -> std::optional<std::string> {
    auto language = ReplyLanguage::fromRawValue(s->replyLanguage.get());
    if (!language) return std::nullopt;
    return language->englishName();
  };
  settings->replyLanguage.publisher()                                // 23
      .dropFirst()
      .removeDuplicates()
      .receiveOn(mainQ)
      .sink(with([](AppDelegate& d, const std::string&) {
        if (d.harness->port()) d.harness->sendSession();
      }))
      .store(cancellables_);
  narrator().loadLocal();                                            // 24
  chat().messages.publisher()                                        // 25
      .receiveOn(mainQ)
      .sink(with([](AppDelegate& d, const std::vector<ChatMessage>& m) { d.narrator().feed(m); }))
      .store(cancellables_);
  harness->appRequestHandler = [weak](const std::string& kind, const nlohmann::json& request) {  // 26
    auto a = weak.lock();
    if (!a || !*a) return makeFailedFuture<nlohmann::json>(std::make_exception_ptr(std::runtime_error("cancelled")));
    return (*a)->handleAppRequest(kind, request);
  };
  voice->state.publisher()                                           // 27
      .receiveOn(mainQ)
      .sink(with([](AppDelegate& d, const VState& s) {
        if (s.kind != VState::Kind::failed && s.kind != VState::Kind::denied) return;
        // The home tab tells what went wrong: a take that fails while the notch is open on
        // another tab turns it there, or the student would see nothing at all.
        if (d.notch_ && d.model().isOpen && d.model().tab.get() != NotchTab::home)
          spring([&] { d.model().tab = NotchTab::home; });
        d.showVoiceProblem();
      }))
      .store(cancellables_);
  auth->presentationWindow = notchPanel();                       // 28
  auth->state.publisher()                                            // 29
      .removeDuplicates()
      .receiveOn(mainQ)
      .sink(with([](AppDelegate& d, const AuthStore::State& s) { d.authStateChanged(s); }))
      .store(cancellables_);
  auth->pendingProvider.publisher()                                  // 30
      .sink(with([](AppDelegate& d, const std::optional<AuthStore::Provider>& p) {
        if (d.notch_) d.model().holdOpenForSignIn = p.has_value();
      }))
      .store(cancellables_);
  auth->restore();                                                   // 31
  shortcuts->onHoldStart = with([](AppDelegate& d) { d.holdStarted(); });  // 32
  shortcuts->onHoldEnd = with([](AppDelegate& d) { d.holdEnded(); });
  shortcuts->onDoubleTap = with([](AppDelegate& d) { d.openForTyping(); });
  swipeMonitor_ = ui::monitors::addLocalScrollWheel([weak](const ui::ScrollEvent& e) {  // 33
    auto a = weak.lock();
    return a && *a && (*a)->handleScroll(e);
  });
  settings->cursorCompanionEnabled.publisher()                       // 34
      .sink(with([](AppDelegate& d, bool on) { d.companionSettingChanged(on); }))
      .store(cancellables_);
  settings->showInDock.publisher()                                   // 35
      .removeDuplicates()
      .sink(with([](AppDelegate& d, bool show) {
        using ui::application::ActivationPolicy;
        ui::application::setActivationPolicy(show ? ActivationPolicy::regular : ActivationPolicy::accessory);
        if (!show && d.notch_) d.notchPanel()->orderFront();
      }))
      .store(cancellables_);
  settings->pushToTalkEnabled.publisher()                            // 36
      .sink(with([](AppDelegate& d, bool on) { d.shortcuts->isHoldEnabled = on; }))
      .store(cancellables_);
  settings->pushToTalkChord.publisher()
      .sink(with([](AppDelegate& d, const ModifierChord& c) { d.shortcuts->holdChord = c; }))
      .store(cancellables_);
  settings->textModeKey.publisher()
      .sink(with([](AppDelegate& d, const ModifierKey& k) { d.shortcuts->doubleTapKey = k; }))
      .store(cancellables_);
  shortcuts->start();                                                // 37
  honourLaunchSwitch();                                              // 38
}

void AppDelegate::honourLaunchSwitch() {
  auto choice = chooseLaunchSwitch(env_.arguments);
  if (!choice || !notch_) return;
  NotchViewModel& vm = model();
  switch (*choice) {
    case LaunchSwitch::settings: openSettings(); break;
    case LaunchSwitch::permissions:
      vm.asksPermissions = true;
      vm.open();
      break;
    case LaunchSwitch::cheatSheet: {
      std::weak_ptr<AppDelegate*> weak = alive_;
      courses->state.publisher()
          .compactMap([](const CourseStore::State& s) -> std::optional<Course> {
            if (s.kind != CourseStore::State::Kind::loaded || s.courses.empty()) return std::nullopt;
            return s.courses.front();
          })
          .first()
          .receiveOn(main())
          .sink([weak](const Course& c) {
            if (auto a = weak.lock(); a && *a && (*a)->notch_) (*a)->model().open(c);
          })
          .store(cancellables_);
      break;
    }
    case LaunchSwitch::chat:
      vm.tab = NotchTab::chat;
      vm.open();
      break;
    case LaunchSwitch::open: vm.open(); break;
  }
}

void AppDelegate::applicationWillTerminate() {
  browserBridge->stop();
  // The delegate outlives the main loop, so its model and network work ends here: a load or a
  // reply that lands later must find nothing waiting to resume on the loop, nor on the model
  // thread, which is joined last.
  voice->shutdown();
  if (narrator_) narrator_->shutdown();
  // The stores' database watches would post their next result to the gone loop too.
  if (courses) courses->attach(nullptr);
  if (profile) profile->attach(nullptr);
  if (streak) streak->attach(nullptr);
  MLXThread::shared().shutdown();
  clickOutsideMonitor_.cancel();
  swipeMonitor_.cancel();
  escapeMonitor_.cancel();
}

// Voice turns and answer delivery.

void AppDelegate::holdStarted() {
  if (!notch_) return;
  NotchViewModel& vm = model();
  cursorCompanion().dismissBubble(true);
  if (vm.requiresSignIn) {
    vm.open();
    return;
  }
  spring([&] { vm.openCourse = std::nullopt; });
  if (vm.isOpen && vm.tab.get() == NotchTab::settings) spring([&] { vm.tab = NotchTab::home; });
  narrator().stop();
  vm.isVoiceTurn = true;
  voice->start();
  if (settings->drawWhileTalking) ink->begin();
}

void AppDelegate::holdEnded() {
  ink->finish();
  bool marked = ink->gesture->has_value();
  std::weak_ptr<AppDelegate*> weak = alive_;
  voice->stop(marked, [weak] {
    if (auto a = weak.lock(); a && *a) (*a)->transcriptionFinished();
  });
}

void AppDelegate::transcriptionFinished() {
  const auto& s = voice->state.get();
  if (s.kind == VoiceCapture::State::Kind::captured) {
    handleSpokenQuestion(s.text);
    return;
  }
  showVoiceProblem();
}

void AppDelegate::sendWithMark(const std::string& text) {
  // The question leaves once the mark's capture is done; nothing else waits for it.
  std::weak_ptr<AppDelegate*> weak = alive_;
  ink->gestureTask().onComplete(main(), [weak, text](const Future<std::optional<InkGesture>>& mark) {
    auto a = weak.lock();
    if (!a || !*a) return;
    std::optional<InkGesture> gesture;
    if (!mark.error()) gesture = mark.get();
    (*a)->chat().send(text, gesture);
  });
}

void AppDelegate::handleSpokenQuestion(const std::string& text) {
  if (!notch_) return;
  NotchViewModel& vm = model();
  if (vm.isOpen) {
    askInNotch(text);
    return;
  }
  spokenDelivery_ = chooseSpokenDelivery(narrator().isEnabled, settings->cursorCompanionEnabled);
  thinkingFrom_ = chat().messages->size();
  vm.tab = NotchTab::chat;
  vm.isThinking = true;
  sendWithMark(text);
  resetCapture();
  if (thinkingTimeout_) thinkingTimeout_->cancel();
  std::weak_ptr<AppDelegate*> weak = alive_;
  thinkingTimeout_ = WorkItem::make([weak] {
    if (auto a = weak.lock(); a && *a) (*a)->endThinking();
  });
  main().asyncAfter(seconds(45), thinkingTimeout_);
}

void AppDelegate::askInNotch(const std::string& text) {
  sendWithMark(text);
  resetCapture();
  if (notch_) spring([&] { model().tab = NotchTab::chat; });
}

void AppDelegate::deliverAnswer(const std::vector<ChatMessage>& messages, const std::optional<std::string>& problem,
                                bool isBusy) {
  if (!notch_ || !model().isThinking) return;
  auto step = nextDeliveryStep(messages, thinkingFrom_, problem.has_value(), isBusy, spokenDelivery_);
  using A = DeliveryStep::Action;
  switch (step.action) {
    case A::wait: return;
    case A::endThinking: endThinking(); return;
    case A::stopThinking: stopThinking(); return;
    case A::holdForBubble:
      if (thinkingTimeout_) thinkingTimeout_->cancel();
      return;
    case A::showBubble: {
      if (thinkingTimeout_) thinkingTimeout_->cancel();
      std::string text = step.reply->text;
      stopThinking();
      bool windowShown = chatWindowShown();
      if (!windowShown) cursorCompanion().showAnswer(SpeechScript::speakableText(text));
      return;
    }
  }
}

ChatWindowController& AppDelegate::chatWindow() {
  if (!chatWindow_) {
    // Built once, with the stores of the moment; the delegate outlives the window.
    chatWindow_ = std::make_unique<ChatWindowController>([this] {
      ui::View content = ChatWindowView{}.body();
      return notch_ ? notch_->withEnvironment(content) : content;
    });
    if (!chatWindowVisible) {
      chatWindowVisible = [this] {
        ui::Window* w = chatWindow_ ? chatWindow_->window() : nullptr;
        return w && w->isOccludedVisible();
      };
    }
  }
  return *chatWindow_;
}

bool AppDelegate::chatWindowShown() {
  return chatWindowVisible && chatWindowVisible();
}

void AppDelegate::endThinking() {
  if (!notch_) return;
  NotchViewModel& vm = model();
  if (!vm.isThinking) return;
  if (thinkingTimeout_) thinkingTimeout_->cancel();
  thinkingTimeout_.reset();
  vm.isThinking = false;
  if (!vm.isOpen) {
    vm.tab = NotchTab::chat;
    vm.open();
    notchPanel()->makeKeyAndOrderFront();
  }
}

void AppDelegate::stopThinking() {
  if (thinkingTimeout_) thinkingTimeout_->cancel();
  thinkingTimeout_.reset();
  if (notch_) model().isThinking = false;
}

void AppDelegate::openForTyping() {
  if (!notch_) return;
  NotchViewModel& vm = model();
  if (vm.requiresSignIn) {
    vm.open();
    return;
  }
  spring([&] { vm.openCourse = std::nullopt; });
  if (vm.isOpen) {
    spring([&] { vm.tab = NotchTab::chat; });
  } else {
    vm.tab = NotchTab::chat;
    vm.open();
  }
  vm.wantsComposerFocus = true;
  notchPanel()->makeKeyAndOrderFront();
}

void AppDelegate::showVoiceProblem() {
  if (!notch_) return;
  NotchViewModel& vm = model();
  if (vm.isOpen || voice->state->is(VoiceCapture::State::Kind::idle)) return;
  vm.tab = NotchTab::home;
  vm.open();
  notchPanel()->makeKeyAndOrderFront();
}

// Sign-in reactions and the agent's requests.

void AppDelegate::authStateChanged(const AuthStore::State& state) {
  if (!notch_) return;
  NotchViewModel& vm = model();
  using Kind = AuthStore::State::Kind;
  switch (state.kind) {
    case Kind::loading: return;
    case Kind::signedIn: {
      analytics().identify(state.user->id);
      if (vm.requiresSignIn) {
        vm.requiresSignIn = false;
        vm.tab = NotchTab::home;
      }
      if (!checkedPermissions_) {
        checkedPermissions_ = true;
        bool microphone = env_.microphoneAuthorized ? env_.microphoneAuthorized()
                                                    : makeSystemCapturePermission()->status() == CaptureAuthorization::granted;
        bool screen = env_.screenCaptureAllowed ? env_.screenCaptureAllowed()
                                                : ui::application::screenCaptureAllowed();
        if (!microphone || !screen) {
          vm.tab = NotchTab::home;
          vm.asksPermissions = true;
          vm.open();
        }
      }
      (void)sync().connect();
      harness->wantsRunning = true;
      if (!harness->hasProcess()) harness->start();
      if (harness->port()) harness->sendSession();
      return;
    }
    case Kind::signedOut: {
      vm.requiresSignIn = true;
      vm.asksPermissions = false;
      vm.open();
      narrator().stop();
      bool tokenStored = storedSessionToken().has_value();
      // A sign-out because the server could not be reached keeps the data for the next try.
      (void)sync().disconnect(!tokenStored);
      analytics().reset();
      if (tokenStored) return;
      harness->stopAndDeleteData();
      return;
    }
  }
}

Future<nlohmann::json> AppDelegate::handleAppRequest(const std::string& kind, const nlohmann::json&) {
  if (kind == "page_context") return browserBridge->pageContext();
  return makeFailedFuture<nlohmann::json>(std::make_exception_ptr(AgentLinkError::make(AgentLinkError::Code::unsupportedURL)));
}

// Menus, status item and the desktop.

void AppDelegate::buildMainMenu() {
  using ui::KeyEquivalent;
  using ui::MenuItem;
  using ui::Modifiers;
  std::weak_ptr<AppDelegate*> weak = alive_;
  auto action = [weak](void (AppDelegate::*member)()) {
    return [weak, member] {
      if (auto a = weak.lock(); a && *a) ((**a).*member)();
    };
  };
  auto key = [](std::string k) {
    bool upper = k.size() == 1 && k[0] >= 'A' && k[0] <= 'Z';
    if (upper) k[0] = static_cast<char>(k[0] - 'A' + 'a');
    return KeyEquivalent{k, upper ? Modifiers::Command | Modifiers::Shift : Modifiers::Command};
  };
  auto quit = env_.quit;
  // Items without an action here are handled by the focused view (editing) or have no
  // counterpart on this desktop; they show disabled.
  std::vector<ui::Menu> menus = {
      {"Kestro",
       {MenuItem{ui::localized("About Kestro")},
        MenuItem{ui::localized("Check for Updates…"), [u = updater.get()] { u->checkForUpdates(); }},
        MenuItem::separatorItem(),
        MenuItem{ui::localized("Settings…"), action(&AppDelegate::openSettings), key(",")},
        MenuItem::separatorItem(),
        MenuItem{ui::localized("Hide Kestro"), action(&AppDelegate::hideNotch), key("h")},
        MenuItem{ui::localized("Quit Kestro"), quit, key("q")}}},
      {ui::localized("Edit"),
       {MenuItem{ui::localized("Undo"), {}, key("z")}, MenuItem{ui::localized("Redo"), {}, key("Z")}, MenuItem::separatorItem(),
        MenuItem{ui::localized("Cut"), {}, key("x")}, MenuItem{ui::localized("Copy"), {}, key("c")}, MenuItem{ui::localized("Paste"), {}, key("v")},
        MenuItem{ui::localized("Select All"), {}, key("a")}}},
      {ui::localized("Window"),
       {MenuItem{ui::localized("Open Notch"), action(&AppDelegate::openNotch)}, MenuItem{ui::localized("Close Window"), {}, key("w")},
        MenuItem{ui::localized("Minimize"), {}, key("m")}}},
  };
  ui::MainMenu::shared().install(std::move(menus));
}

void AppDelegate::installStatusItem() {
  using ui::MenuItem;
  std::weak_ptr<AppDelegate*> weak = alive_;
  auto action = [weak](void (AppDelegate::*member)()) {
    return [weak, member] {
      if (auto a = weak.lock(); a && *a) ((**a).*member)();
    };
  };
  std::vector<MenuItem> items = {
      MenuItem{ui::localized("Open Notch"), action(&AppDelegate::openNotch)},
      MenuItem{ui::localized("Open Kestro"), action(&AppDelegate::openWebApp)},
      MenuItem::separatorItem(),
      MenuItem{ui::localized("Settings…"), action(&AppDelegate::openSettings), ui::KeyEquivalent{",", ui::Modifiers::Command}},
      MenuItem{ui::localized("Check for Updates…"), [u = updater.get()] { u->checkForUpdates(); }},
      MenuItem::separatorItem(),
      MenuItem{ui::localized("Quit Kestro"), env_.quit, ui::KeyEquivalent{"q", ui::Modifiers::Command}},
  };
  statusItem_ = std::make_unique<ui::StatusItem>("graduationcap.fill", "Kestro", std::move(items));
}

void AppDelegate::openNotch() {
  if (notch_) model().open();
}

void AppDelegate::hideNotch() {
  if (notch_) model().close();
}

void AppDelegate::openSettings() {
  if (!notch_) return;
  NotchViewModel& vm = model();
  if (vm.isOpen) {
    spring([&] { vm.tab = NotchTab::settings; });
    return;
  }
  vm.tab = NotchTab::settings;
  vm.open();
}

void AppDelegate::openWebApp() {
  if (env_.openURL) {
    env_.openURL(webAppURL().text);
    return;
  }
  ui::application::openURL(webAppURL().text);
}

void AppDelegate::handleClickOutside() {
  if (isPointerOverDock()) {
    if (pendingDockClose_) pendingDockClose_->cancel();
    std::weak_ptr<AppDelegate*> weak = alive_;
    pendingDockClose_ = WorkItem::make([weak] {
      if (auto a = weak.lock(); a && *a) (*a)->closeNotchUnlessHeld();
    });
    main().asyncAfter(seconds(0.6), pendingDockClose_);
    return;
  }
  closeNotchUnlessHeld();
}

bool AppDelegate::isPointerOverDock() const {
  ui::Point p = env_.pointerLocation ? env_.pointerLocation() : ui::input::pointerLocation();
  auto prefs = env_.dockPreferences ? env_.dockPreferences() : readDockPreferences();
  return isPointOverDock(p, ui::screens::all(), prefs);
}

void AppDelegate::closeNotchUnlessHeld() {
  if (!notch_) return;
  NotchViewModel& vm = model();
  bool held = vm.holdOpenForVoice || vm.holdOpenForSignIn || vm.holdOpenForPopover || vm.asksPermissions.get();
  if (!held) vm.close();
}

bool AppDelegate::handleKeyDown(const ui::KeyEvent& event) {
  if (!notch_ || event.window != notchPanel()) return false;
  NotchViewModel& vm = model();
  vm.scheduleIdleClose();
  if (event.keyCode == ui::keycode::escape && vm.isOpen && !shortcuts->isPaused) {
    cancelVoiceTurnAndClose();
    return true;
  }
  return false;
}

void AppDelegate::cancelVoiceTurnAndClose() {
  if (!notch_) return;
  if (!voice->state->is(VoiceCapture::State::Kind::idle)) resetCapture();
  model().close();
}

bool AppDelegate::applicationShouldHandleReopen(bool) {
  if (pendingDockClose_) pendingDockClose_->cancel();
  if (notch_) model().open();
  return true;
}

bool AppDelegate::handleScroll(const ui::ScrollEvent& event) {
  if (!notch_ || event.window != notchPanel()) return false;
  NotchViewModel& vm = model();
  const auto& state = courses->state.get();
  bool eligible = event.hasPreciseDeltas && event.momentumPhase == ui::EventPhase::None && vm.isOpen &&
                  vm.tab.get() == NotchTab::home && !vm.openCourse->has_value() && !vm.requiresSignIn &&
                  !vm.asksPermissions && voice->state->is(VoiceCapture::State::Kind::idle) && state.kind == CourseStore::State::Kind::loaded &&
                  state.courses.size() >= 2;
  if (!eligible) return false;
  auto outcome = trackSwipe(swipe_, event);
  if (outcome.courseStep != 0) courses->select(courses->selectedIndex() + outcome.courseStep);
  return outcome.swallow;
}

void AppDelegate::otherAppActivated() {
  // Our own windows never count as another application on this desktop.
  closeNotchUnlessHeld();
}

void AppDelegate::screensChanged() {
  auto screen = notchScreen();
  if (!screen) return;
  if (notch_) {
    model().update(*screen);
    notch_->place(*screen);
  }
  if (backdrop_) backdrop_->place(*screen);
}

void AppDelegate::giveFocusBack() {
  if (!notch_ || !notchPanel()->isKey()) return;
  ui::application::activatePreviousApplication();
}

// Cursor companion and browser announcements.

void AppDelegate::companionSettingChanged(bool enabled) {
  CursorCompanion& companion = cursorCompanion();
  bool old = companion.isEnabled;
  companion.isEnabled = enabled;
  if (enabled != old) {
    if (!enabled) {
      companion.hide();
      return;
    }
    companion.show();
  } else if (!enabled) {
    return;
  }
  std::weak_ptr<AppDelegate*> weak = alive_;
  main().asyncAfter(seconds(1), [weak] {
    if (auto a = weak.lock(); a && *a) (*a)->showCompanionIntro();
  });
}

void AppDelegate::showCompanionIntro() {
  if (!settings->pushToTalkEnabled) return;
  std::string text = ui::localized("Hold %@ to ask me something", {settings->pushToTalkChord->sentenceName()});
  if (!defaults().boolValue(CursorCompanion::kIntroShownKey, false)) cursorCompanion().say(text, true);
}

void AppDelegate::browserConnected(const std::optional<std::string>& browser) {
  if (!settings->cursorCompanionEnabled) return;
  std::string key = browser.value_or("unknown");
  auto name = browser ? ChromiumBrowser::displayName(*browser) : std::nullopt;
  auto announced = defaults().stringList(kAnnouncedBrowsersKey).value_or(UserDefaults::StringList{});
  if (std::find(announced.begin(), announced.end(), key) != announced.end()) {
    auto it = browserDisconnectedAt_.find(key);
    if (it != browserDisconnectedAt_.end() && main().now() - it->second < seconds(3)) return;
    cursorCompanion().say(name ? ui::localized("%@’s connected again", {*name}) : ui::localized("Your browser’s connected again"),
                          false);
    return;
  }
  announced.push_back(key);
  defaults().setStringList(kAnnouncedBrowsersKey, announced);
  cursorCompanion().say(name ? ui::localized("%@ extension is connected", {*name}) : ui::localized("Browser extension is connected"),
                        false);
}

void AppDelegate::browserDisconnected(const std::optional<std::string>& browser) {
  browserDisconnectedAt_[browser.value_or("unknown")] = main().now();
}

}  // namespace kestro
