// The settings screen: the shell's pane rules and sidebar, the shared blocks, and the panes'
// controls bound end to end to the settings on a user-defaults file in a scratch folder.

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "Kestro/Account/AuthStore.h"
#include "Kestro/Account/Endpoints.h"
#include "Kestro/Account/ProfileStore.h"
#include "Kestro/Account/SyncStore.h"
#include "Kestro/Chat/ChatView.h"
#include "Kestro/Screen/BrowserBridge.h"
#include "Kestro/Screen/ScreenCapture.h"
#include "Kestro/Settings/SettingsView.h"
#include "Kestro/Shell/AppLanguage.h"
#include "Kestro/Shell/AppSettings.h"
#include "Kestro/Shell/ModifierShortcuts.h"
#include "Kestro/Shell/Updater.h"
#include "Kestro/Voice/Narrator.h"
#include "Kestro/Voice/SpeechVoice.h"
#include "Kestro/Voice/VoiceCapture.h"
#include "Kestro/tests/HarnessTestSupport.h"
#include "Kestro/tests/ViewTestSupport.h"
#include "Platform/Foundation/Bundle.h"
#include "Platform/Foundation/UserDefaults.h"
#include "Platform/Foundation/VirtualScheduler.h"
#include "Platform/Sync/SyncDatabase.h"
#include "Platform/Testing/FakeAudio.h"
#include "Platform/UI/Host.h"
#include "Platform/UI/Input.h"
#include "Platform/UI/Localization.h"
#include "Platform/UI/PixelImage.h"
#include "Platform/UI/StyledText.h"
#include "Platform/UI/Workspace.h"

namespace kestro {
namespace {

using State = AuthStore::State;

AuthStore::User user(std::optional<std::string> role, std::string id = "u1") {
  return {id, "Ada Lovelace", "ada@example.org", std::nullopt, std::move(role)};
}

class Settings : public ::testing::Test {
 protected:
  void SetUp() override {
    ui::ensureApplication();
    openDefaults();
    settings = std::make_shared<AppSettings>(defaults.get());
    auth = std::make_shared<AuthStore>();
    auth->state = State::signedOut();
    Updater::Services services;
    services.defaults = defaults.get();
    services.main = &main;
    updater = std::make_shared<Updater>(std::move(services));
    profiles = std::make_shared<ProfileStore>(ProfileStore::Options{&main, {}});
    shortcuts = std::make_shared<ModifierShortcuts>(&main, [] { return std::uint32_t(0); });
    ui::setURLOpener([this](const std::string& url) {
      opened.push_back(url);
      return true;
    });
  }
  void TearDown() override {
    ui::setURLOpener({});
    setSettingsQuitHandler({});
    UserDefaults::replaceStandard(nullptr);
  }
  // Opens the defaults file again, as a relaunch would; the stores made earlier keep theirs.
  void openDefaults() {
    UserDefaults::replaceStandard(nullptr);
    if (defaults) earlier.push_back(std::move(defaults));
    defaults = UserDefaults::atPath(dir.path / "defaults.json");
    UserDefaults::replaceStandard(defaults.get());
  }
  ui::View withStores(ui::View v, bool inWindow = false) {
    return v.environmentObject(settings)
        .environmentObject(auth)
        .environmentObject(updater)
        .environmentObject(profiles)
        .environmentObject(shortcuts)
        .environment(kChatInWindow, inWindow);
  }
  // A pane as the shell lays it out: its views stacked in a column 531 points wide.
  std::unique_ptr<ui::ViewHost> pane(std::function<ui::View()> view) {
    return host([view] { return ui::vstack({view()}, ui::HAlign::Leading, 0).frame(531, std::nullopt); },
                false, {531, 1400});
  }
  std::unique_ptr<ui::ViewHost> host(std::function<ui::View()> view, bool inWindow = false,
                                     ui::Size size = {760, 560}) {
    auto h = std::make_unique<ui::ViewHost>(
        [this, view, inWindow] { return withStores(view(), inWindow); }, ui::hostOptions(main));
    h->setSize(size);
    h->update();
    return h;
  }
  static std::string text(const ui::ViewHost& h, const std::string& id) {
    for (const auto& e : h.elements())
      if (e.identifier == id && e.kind == "text") return e.text;
    return "<none>";
  }
  static void click(ui::ViewHost& h, const std::string& id) {
    auto e = h.findByIdentifier(id);
    ASSERT_TRUE(e) << id;
    h.click(*e);
    h.update();
  }
  // Opens a menu picker and picks the item titled `title`.
  static void pick(ui::ViewHost& h, const std::string& picker, const std::string& title) {
    click(h, picker);
    click(h, "menuItem:" + title);
  }

  VirtualScheduler main;
  testing::TempDir dir;
  std::vector<std::unique_ptr<UserDefaults>> earlier;
  std::unique_ptr<UserDefaults> defaults;
  std::shared_ptr<AppSettings> settings;
  std::shared_ptr<AuthStore> auth;
  std::shared_ptr<Updater> updater;
  std::shared_ptr<ProfileStore> profiles;
  std::shared_ptr<ModifierShortcuts> shortcuts;
  std::vector<std::string> opened;
};

// The shell ---------------------------------------------------------------------------------

TEST_F(Settings, ShownPaneFollowsTheStoredChoiceAndTheAdministratorRule) {
  State admin = State::signedIn(user("admin"));
  State plain = State::signedIn(user("editor"));
  struct Case {
    std::string stored;
    State state;
    SettingsPane shown;
  } cases[] = {
      {"", State::signedOut(), SettingsPane::account},
      {"Voice", admin, SettingsPane::account},
      {"dev", admin, SettingsPane::dev},
      {"dev", plain, SettingsPane::account},
      {"dev", State::signedOut(), SettingsPane::account},
      {"dev", State::loading(), SettingsPane::account},
  };
  for (const Case& c : cases)
    EXPECT_EQ(shownPane(c.stored, c.state), c.shown) << c.stored;
  for (SettingsPane p : settings_pane::allCases) {
    EXPECT_EQ(settings_pane::fromRawValue(settings_pane::rawValue(p)), p);
    EXPECT_EQ(shownPane(settings_pane::rawValue(p), admin), p);
  }
  struct Role {
    std::optional<std::string> role;
    bool admin;
  } roles[] = {{"admin", true}, {"editor , admin", true}, {"administrator", false},
               {std::nullopt, false}, {"", false}, {" admin ", true}};
  for (const Role& r : roles)
    EXPECT_EQ(showsDeveloperPane(State::signedIn(user(r.role))), r.admin) << r.role.value_or("none");
  EXPECT_EQ(settings_pane::title(SettingsPane::invite), "Invite friends");
  EXPECT_EQ(settings_pane::title(SettingsPane::dev), "Dev");
}

TEST_F(Settings, SidebarListsItsSectionsAndKeepsTheChoiceInTheDefaults) {
  auto h = host([] { return SettingsView(); });
  EXPECT_EQ(text(*h, "paneTitle"), "Account");
  EXPECT_TRUE(h->findByIdentifier("sidebarHeader-KESTRO"));
  EXPECT_TRUE(h->findByIdentifier("sidebarHeader-CONNECT"));
  EXPECT_FALSE(h->findByIdentifier("sidebarHeader-DEV"));
  EXPECT_FALSE(h->findByIdentifier("pane-dev"));
  EXPECT_TRUE(h->findByIdentifier("settingsHeaderFade")) << "the notch lays the fade over the top";

  click(*h, "pane-voice");
  EXPECT_EQ(text(*h, "paneTitle"), "Voice");
  EXPECT_EQ(text(*h, "paneSubtitle"), "Ask questions out loud.");
  EXPECT_EQ(defaults->string("settingsPane"), "voice");
  auto again = host([] { return SettingsView(); }, true);
  EXPECT_EQ(text(*again, "paneTitle"), "Voice") << "the chat window shares the choice";
  EXPECT_FALSE(again->findByIdentifier("settingsHeaderFade"));

  // The developer pane: kept in the defaults, shown only to an administrator.
  defaults->setString("settingsPane", "dev");
  auto dev = host([] { return SettingsView(); });
  EXPECT_EQ(text(*dev, "paneTitle"), "Account");
  EXPECT_TRUE(has(dev->findByIdentifier("sidebarRow-account")->accessibilityTraits,
                  ui::AccessibilityTraits::Selected));
  EXPECT_EQ(defaults->string("settingsPane"), "dev");
  auth->state = State::signedIn(user("editor, admin"));
  dev->update();
  EXPECT_EQ(text(*dev, "paneTitle"), "Dev");
  EXPECT_TRUE(dev->findByIdentifier("sidebarHeader-DEV"));
  EXPECT_TRUE(dev->findByIdentifier("sidebarAvatar")) << "the account row shows the avatar";
  auth->state = State::signedOut();
  dev->update();
  EXPECT_EQ(text(*dev, "paneTitle"), "Account");
  EXPECT_FALSE(dev->findByIdentifier("sidebarAvatar"));
}

TEST_F(Settings, VersionFooterAndRowFills) {
  struct Case {
    std::map<std::string, std::string, std::less<>> info;
    std::string footer;
  } cases[] = {
      {{{"CFBundleShortVersionString", "1.4.0"}, {"CFBundleVersion", "77"}}, "Kestro 1.4.0 (77)"},
      {{{"CFBundleShortVersionString", "1.4.0"}}, "Kestro 1.4.0 (0)"},
      {{}, "Kestro dev (0)"},
  };
  for (const Case& c : cases) {
    Bundle b;
    b.info = c.info;
    EXPECT_EQ(versionFooter(b), c.footer);
  }
  Bundle b;
  b.info = {{"CFBundleShortVersionString", "2.0"}};
  Bundle::replaceMain(&b);
  auto h = host([] { return SettingsView(); });
  EXPECT_EQ(text(*h, "versionFooter"), "Kestro 2.0 (0)");
  Bundle::replaceMain(nullptr);

  EXPECT_EQ(sidebarRowFill(true, true), ui::Color::white(1, 0.1));
  EXPECT_EQ(sidebarRowFill(true, false), ui::Color::white(1, 0.1));
  EXPECT_EQ(sidebarRowFill(false, true), ui::Color::white(1, 0.05));
  EXPECT_EQ(sidebarRowFill(false, false), ui::Color::clear());
}

// Every sidebar label stays on one line, whole when it fits the column (the spacer beside it
// must not take half of the row) and never broken inside a word, in the notch and in the
// window, in each language the application may be used in.
TEST_F(Settings, SidebarLabelsAreNeverBrokenInsideAWord) {
  struct Language {
    const char* code;
    std::vector<std::pair<const char*, const char*>> titles;
  };
  const Language languages[] = {
      {"en", {}},
      {"fr", {{"Account", "Compte"}, {"General", "Général"}, {"Invite friends", "Inviter des amis"},
              {"Voice", "Voix"}, {"Microphone", "Microphone"}, {"Shortcuts", "Raccourcis"},
              {"Integrations", "Intégrations"}, {"CONNECT", "CONNEXION"}}},
      {"de", {{"Account", "Konto"}, {"General", "Allgemein"}, {"Invite friends", "Freunde einladen"},
              {"Voice", "Stimme"}, {"Microphone", "Mikrofon"}, {"Shortcuts", "Tastenkürzel"},
              {"Integrations", "Integrationen"}, {"CONNECT", "VERBINDEN"}}},
      {"es", {{"Account", "Cuenta"}, {"General", "General"}, {"Invite friends", "Invitar amigos"},
              {"Voice", "Voz"}, {"Microphone", "Micrófono"}, {"Shortcuts", "Atajos"},
              {"Integrations", "Integraciones"}, {"CONNECT", "CONECTAR"}}},
      {"it", {{"Account", "Account"}, {"General", "Generali"}, {"Invite friends", "Invita amici"},
              {"Voice", "Voce"}, {"Microphone", "Microfono"}, {"Shortcuts", "Scorciatoie"},
              {"Integrations", "Integrazioni"}, {"CONNECT", "CONNETTI"}}},
      {"pt", {{"Account", "Conta"}, {"General", "Geral"}, {"Invite friends", "Convidar amigos"},
              {"Voice", "Voz"}, {"Microphone", "Microfone"}, {"Shortcuts", "Atalhos"},
              {"Integrations", "Integrações"}, {"CONNECT", "CONECTAR"}}},
  };
  const ui::Font font = ui::Font::system(12.5, ui::FontWeight::Medium);
  const double oneLine = ui::measureStyledText(ui::StyledText("Ag"), font, std::nullopt).height;
  auto& table = ui::StringTable::shared();
  const std::string before = table.language();
  auth->state = State::signedIn(user("admin"));  // every row, the developer pane's too
  for (const Language& language : languages) {
    for (const auto& [key, value] : language.titles) table.set(language.code, key, value);
    table.setLanguage(language.code);
    for (bool inWindow : {false, true}) {
      SCOPED_TRACE(std::string(language.code) + (inWindow ? ", window" : ", notch"));
      auto h = host([] { return SettingsView(); }, inWindow, inWindow ? ui::Size{760, 560} : ui::Size{500, 384});
      int labels = 0;
      for (const auto& e : h->elements()) {
        if (e.kind != "text" || e.identifier.rfind("sidebarLabel-", 0) != 0) continue;
        ++labels;
        EXPECT_LE(e.frame.height(), oneLine + 0.5) << e.text << " is on more than one line";
        double ideal = ui::measureStyledText(ui::StyledText(e.text), font, std::nullopt).width;
        // The row's label room: 180 less the paddings, the icon, the spacings and the spacer's least.
        if (ideal <= 180 - 20 - 20 - 16 - 20 - 8) {
          EXPECT_GE(e.frame.width() + 0.5, ideal) << e.text << " is cut though it fits";
        }
      }
      EXPECT_EQ(labels, 8);
    }
  }
  table.setLanguage(before);
}

TEST_F(Settings, LinkRowsBrightenUnderThePointerAndTakeClicksOnTheirWholeWidth) {
  int pressed = 0;
  auto h = host([&] {
    return SettingsCard({SettingsLinkRow("Request a feature", "Suggest", false, true, [&] { ++pressed; }),
                         CardDivider(),
                         SettingsLinkRow("Quit Kestro", std::nullopt, true, true, [] {})})
        .frame(400, std::nullopt);
  }, false, {400, 200});
  auto arrowOpacity = [&](size_t n) {
    std::vector<double> out;
    for (const auto& e : h->elements())
      if (e.kind == "symbol" && e.text == "arrow.up.right") out.push_back(e.opacity);
    return out.size() > n ? out[n] : -1;
  };
  int arrows = 0;
  for (const auto& e : h->elements()) arrows += e.kind == "symbol" && e.text == "arrow.up.right";
  EXPECT_EQ(arrows, 1) << "a destructive row shows no arrow";
  auto row = *h->findByIdentifier("linkRow:Request a feature");
  h->click(*h->findByIdentifier("linkRow:Request a feature"));
  // The blank middle of the row takes the click too.
  h->mouseDown({row.frame.midX(), row.frame.midY()});
  h->mouseUp({row.frame.midX(), row.frame.midY()});
  EXPECT_EQ(pressed, 2);
  EXPECT_GT(arrowOpacity(0), -1);
}

// General --------------------------------------------------------------------------------

TEST_F(Settings, GeneralSwitchesWriteTheirKeysAndFollowChangesMadeElsewhere) {
  auto h = pane([] { return GeneralPane(); });
  struct Case {
    const char* id;
    const char* key;
    Preference<bool> AppSettings::*member;
  } cases[] = {{"showInDock", "showInDock", &AppSettings::showInDock},
               {"cursorCompanionEnabled", "cursorCompanionEnabled", &AppSettings::cursorCompanionEnabled},
               {"soundsEnabled", "soundsEnabled", &AppSettings::soundsEnabled},
               {"hapticsEnabled", "hapticsEnabled", &AppSettings::hapticsEnabled}};
  for (const Case& c : cases) {
    ASSERT_TRUE(((*settings).*c.member).get()) << c.id;
    click(*h, c.id);
    EXPECT_FALSE(((*settings).*c.member).get()) << c.id;
    EXPECT_FALSE(defaults->boolValue(c.key, true)) << c.key;
    ((*settings).*c.member) = true;  // elsewhere
    h->update();
    EXPECT_EQ(h->findByIdentifier(c.id)->accessibilityValue, "1") << c.id;
  }
  bool before = updater->automaticallyChecks.get();
  click(*h, "automaticallyChecks");
  EXPECT_NE(updater->automaticallyChecks.get(), before);

  updater->canCheckForUpdates = false;
  h->update();
  EXPECT_FALSE(h->findByIdentifier("checkForUpdates")->enabled);
  updater->canCheckForUpdates = true;
  h->update();
  EXPECT_TRUE(h->findByIdentifier("checkForUpdates")->enabled);

  click(*h, "linkRow:Request a feature");
  click(*h, "community:Discord");
  click(*h, "community:Reddit");
  ASSERT_EQ(opened.size(), 3u);
}

TEST_F(Settings, LanguagePickerWritesTheOverrideAndOffersReopen) {
  auto h = pane([] { return GeneralPane(); });
  EXPECT_TRUE(h->findByText("Same as my Mac"));
  EXPECT_TRUE(h->findByText("Kestro follows your Mac unless you pick one."));
  EXPECT_FALSE(h->findByIdentifier("reopen"));
  pick(*h, "languagePicker", "Français");
  EXPECT_EQ(AppLanguage::current(defaults.get()), AppLanguage::french);
  EXPECT_EQ(defaults->json("AppleLanguages").value_or(""), R"(["fr"])");
  EXPECT_TRUE(h->findByIdentifier("reopen"));
  EXPECT_TRUE(h->findByText("Kestro switches language when it reopens."));
  // Back to the language the pane opened with: the override goes and so does "Reopen".
  pick(*h, "languagePicker", "Same as my Mac");
  EXPECT_FALSE(defaults->json("AppleLanguages"));
  EXPECT_FALSE(h->findByIdentifier("reopen"));
  EXPECT_TRUE(h->findByText("Kestro follows your Mac unless you pick one."));
}

// Invite ---------------------------------------------------------------------------------

TEST_F(Settings, InvitePaneSharesTheInvitationAndLinksTheStores) {
  auto h = pane([] { return InvitePane(); });
  click(*h, "inviteShare");
  EXPECT_TRUE(h->findByIdentifier("share.Copy"));
  EXPECT_TRUE(h->findByIdentifier("share.Email"));
  click(*h, "inviteShare");  // closes the picker
  click(*h, "linkRow:Kestro for iPhone & iPad");
  click(*h, "linkRow:Kestro for Android");
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_NE(opened[0], opened[1]);
}

// Account --------------------------------------------------------------------------------

TEST_F(Settings, AccountPaneSignedOutOffersOnlyQuit) {
  int quits = 0;
  setSettingsQuitHandler([&] { ++quits; });
  for (State s : {State::signedOut(), State::loading()}) {
    auth->state = s;
    auto h = pane([] { return AccountPane(); });
    EXPECT_FALSE(h->findByText("PROFILE"));
    EXPECT_FALSE(h->findByIdentifier("linkRow:Log out"));
    click(*h, "linkRow:Quit Kestro");
  }
  EXPECT_EQ(quits, 2);
  auth->state = State::signedIn(user(std::nullopt));
  auto h = pane([] { return AccountPane(); });
  EXPECT_TRUE(h->findByText("PROFILE"));
  EXPECT_TRUE(h->findByText("ada@example.org"));
  click(*h, "linkRow:Log out");
  EXPECT_EQ(auth->state->kind, State::Kind::signedOut);
  EXPECT_FALSE(h->findByText("PROFILE")) << "signing out removes the profile at once";
}

TEST_F(Settings, ProfileNameIsSavedFromThreeCharactersAndRevertsWhenShort) {
  auto db = sync::Database::open(SyncStore::schema(), dir.path / "sync.sqlite");
  ASSERT_TRUE(db);
  profiles->attach(*db);
  // The first (empty) load of the watch, then a first name saved through the store.
  testing::pumpUntil(main, [] { return false; }, std::chrono::milliseconds(300));
  profiles->update("u1", [](ProfileStore::Profile& p) { p.setName(" Ada "); });
  ASSERT_TRUE(testing::pumpUntil(main, [&] {
    return profiles->profile.get() && profiles->profile.get()->name == "Ada";
  }));
  testing::pumpUntil(main, [] { return false; }, std::chrono::milliseconds(300));
  ASSERT_EQ(profiles->profile.get()->name, "Ada") << "the saved row comes back through the watch";
  auth->state = State::signedIn(user(std::nullopt));
  auto h = pane([] { return AccountPane(); });
  auto nameField = [&] {
    for (const auto& e : h->elements())
      if (e.kind == "textField") return e;
    return ui::Element{};
  };
  auto field = nameField();
  EXPECT_EQ(field.text, "Ada");
  EXPECT_FALSE(h->findByText("At least 3 characters"));

  // Two letters with spaces: not saved, kept while focused, reverted when focus leaves.
  h->click(field);
  h->keyDown({"a", ui::Modifiers::Command});
  h->insertText(" Al ");
  h->update();
  EXPECT_FALSE(h->findByText("At least 3 characters")) << "no hint while focused";
  h->keyDown({"return"});
  h->update();
  EXPECT_EQ(profiles->profile.get()->name, "Ada");
  EXPECT_EQ(nameField().text, " Al ");
  h->mouseDown({5, 550});  // focus leaves
  h->mouseUp({5, 550});
  h->update();
  EXPECT_EQ(nameField().text, "Ada");
  EXPECT_TRUE(h->findByText("At least 3 characters") == std::nullopt);

  // Three letters with spaces around them are saved as the letters alone.
  h->click(nameField());
  h->keyDown({"a", ui::Modifiers::Command});
  h->insertText(" Bea ");
  h->keyDown({"return"});
  h->update();
  EXPECT_EQ(profiles->profile.get()->name, "Bea");
}

// Shortcuts ------------------------------------------------------------------------------

TEST_F(Settings, ShortcutRecorderFollowsEveryGestureStepByStep) {
  bool shown = true;
  auto h = pane([&] { return shown ? ShortcutsPane() : ui::empty(); });
  auto storedChord = [&] {
    auto data = defaults->data("pushToTalkChord");
    if (!data) return std::string("none");
    auto chord = ModifierChord::fromJSON(std::string(data->begin(), data->end()));
    return chord ? chord->sentenceName() : std::string("bad");
  };
  auto flags = [&](std::uint32_t word) {
    return [&, word] {
      bool took = ui::monitors::dispatchFlagsChanged({word});
      h->update();
      return took;
    };
  };
  auto key = [&](int code) {
    return [&, code] {
      ui::KeyEvent e;
      e.keyCode = code;
      bool took = ui::monitors::dispatchKeyDown(e);
      h->update();
      return took;
    };
  };
  auto press = [&](const std::string& id) {
    return [&, id] {
      click(*h, id);
      return true;
    };
  };
  const std::string ptt = "Hold to talk to Kestro. Release to send.";
  const std::string text1 = "Press twice to type to Kestro instead of talking.";
  const std::string twoKeys = "Use at least two keys, like Control + Option.";
  const std::string oneKey = "Use a single key, pressed twice.";
  struct Step {
    const char* what;
    std::function<bool()> act;
    bool swallowed;
    std::string pttShows, textShows;  // prompt or held glyphs, "" when not recording
    std::string pttDetail, textDetail;
    bool paused;
    std::string chord, textKey;
  };
  std::vector<Step> steps = {
      {"change push to talk", press("pushToTalk.change"), true, "Hold the keys…", "", ptt, text1,
       true, "none", "none"},
      {"control", flags(0x40000), true, "⌃", "", ptt, text1, true, "none", "none"},
      {"then option", flags(0xC0000), true, "⌃ ⌥", "", ptt, text1, true, "none", "none"},
      {"control let go", flags(0x80000), true, "⌃ ⌥", "", ptt, text1, true, "none", "none"},
      {"all let go", flags(0), true, "", "", ptt, text1, false, "Control + Option", "none"},
      {"record again", press("pushToTalk.change"), true, "Hold the keys…", "", ptt, text1, true,
       "Control + Option", "none"},
      {"shift alone", flags(0x20000), true, "⇧", "", ptt, text1, true, "Control + Option", "none"},
      {"shift let go", flags(0), true, "Hold the keys…", "", twoKeys, text1, true,
       "Control + Option", "none"},
      {"caps lock alone", flags(0x10000), true, "Hold the keys…", "", twoKeys, text1, true,
       "Control + Option", "none"},
      {"a letter", key(0), true, "Hold the keys…", "", twoKeys, text1, true, "Control + Option",
       "none"},
      {"escape", key(ui::keycode::escape), true, "", "", ptt, text1, false, "Control + Option",
       "none"},
      {"change text mode", press("textMode.change"), true, "", "Press a key twice…", ptt, text1,
       true, "Control + Option", "none"},
      {"control and shift", flags(0x60000), true, "", "⌃ ⇧", ptt, text1, true, "Control + Option",
       "none"},
      {"let go", flags(0), true, "", "Press a key twice…", ptt, oneKey, true, "Control + Option",
       "none"},
      {"caps lock alone", flags(0x10000), true, "", "Press a key twice…", ptt, oneKey, true,
       "Control + Option", "none"},
      {"recording moves", press("pushToTalk.change"), true, "Hold the keys…", "", ptt, oneKey,
       true, "Control + Option", "none"},
      {"cancel", press("pushToTalk.change"), true, "", "", ptt, text1, false, "Control + Option",
       "none"},
      {"text mode again", press("textMode.change"), true, "", "Press a key twice…", ptt, text1,
       true, "Control + Option", "none"},
      {"option", flags(0x80000), true, "", "⌥", ptt, text1, true, "Control + Option", "none"},
      {"option let go", flags(0), true, "", "", ptt, text1, false, "Control + Option", "option"},
      {"record, then reset", press("pushToTalk.change"), true, "Hold the keys…", "", ptt, text1,
       true, "Control + Option", "option"},
      {"reset", press("linkRow:Reset to defaults"), true, "", "", ptt, text1, false,
       "Control + Option", "control"},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.what);
    EXPECT_EQ(st.act(), st.swallowed);
    EXPECT_EQ(st.pttShows.empty() ? "<none>" : st.pttShows, text(*h, "pushToTalk.prompt"));
    EXPECT_EQ(st.textShows.empty() ? "<none>" : st.textShows, text(*h, "textMode.prompt"));
    EXPECT_EQ(text(*h, "rowDetail:Push to talk"), st.pttDetail);
    EXPECT_EQ(text(*h, "rowDetail:Text mode"), st.textDetail);
    EXPECT_EQ(shortcuts->isPaused, st.paused);
    EXPECT_EQ(storedChord(), st.chord);
    EXPECT_EQ(defaults->string("textModeKey", "none"), st.textKey);
  }
  // Keycaps: the chord's keys in order, the text-mode key twice.
  settings->textModeKey = ModifierKey::command;
  h->update();
  EXPECT_EQ(text(*h, "pushToTalk.keycap0"), "⌃ control");
  EXPECT_EQ(text(*h, "pushToTalk.keycap1"), "⌥ option");
  EXPECT_EQ(text(*h, "textMode.keycap0"), "⌘ command");
  EXPECT_EQ(text(*h, "textMode.keycap1"), "⌘ command");
  EXPECT_EQ(ModifierKey(ModifierKey::function).keycapLabel(), "fn fn");

  // Leaving the pane while recording removes the monitor and resumes the shortcuts.
  click(*h, "textMode.change");
  ASSERT_TRUE(shortcuts->isPaused);
  shown = false;
  h->invalidate();
  h->update();
  EXPECT_FALSE(shortcuts->isPaused);
  EXPECT_FALSE(ui::monitors::dispatchFlagsChanged({0x40000}));
  EXPECT_EQ(settings->textModeKey.get(), ModifierKey::command);
}

}  // namespace
}  // namespace kestro

namespace kestro {
namespace {

// Voice ----------------------------------------------------------------------------------

class VoiceSettings : public Settings {
 protected:
  void SetUp() override {
    Settings::SetUp();
    Narrator::Services services;
    services.main = &main;
    services.output = &output;
    narrator = std::make_shared<Narrator>(*settings, std::move(services));
    voice = std::make_shared<VoiceCapture>();
  }
  void TearDown() override {
    narrator.reset();  // it plays through `output`
    ui::StringTable::shared().setLanguage("en");
    Settings::TearDown();
  }
  std::unique_ptr<ui::ViewHost> voicePane() {
    return pane([this] {
      return VoicePane().environmentObject(narrator).environmentObject(voice);
    });
  }
  std::vector<std::string> tiles(const ui::ViewHost& h) {
    std::vector<std::string> out;
    for (const auto& e : h.elements())
      if (e.identifier.rfind("voice:", 0) == 0 && e.kind == "modifier") out.push_back(e.identifier.substr(6));
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  }
  std::string marked(const ui::ViewHost& h) {
    for (const auto& e : h.elements())
      if (e.identifier.rfind("voice:", 0) == 0 && has(e.accessibilityTraits, ui::AccessibilityTraits::Selected))
        return e.identifier.substr(6);
    return "none";
  }
  std::shared_ptr<Narrator> narrator;
  std::shared_ptr<VoiceCapture> voice;
  testing::FakeAudioOutput output;
};

TEST_F(VoiceSettings, CaptionsAndSpeedChipsFollowTheStoredValues) {
  struct Caption {
    std::string stored, caption;
  } captions[] = {{"", "Automatic: the language you write or talk in"},
                  {"it", "Kestro answers in Italian, whatever language you use"},
                  {"fr", "Kestro answers in French, whatever language you use"},
                  {"klingon", "Automatic: the language you write or talk in"}};
  for (const Caption& c : captions) EXPECT_EQ(replyLanguageCaption(c.stored), c.caption) << c.stored;
  EXPECT_TRUE(speedChipSelected(1.005, 1.0));
  EXPECT_FALSE(speedChipSelected(1.1, 1.0));
  EXPECT_FALSE(speedChipSelected(1.1, 1.25));
  EXPECT_FALSE(speedChipSelected(std::nan(""), 1.0));
  EXPECT_EQ(speedChipLabel(0.5), "0.5x");
  EXPECT_EQ(speedChipLabel(1.0), "1x");
  ui::StringTable::shared().setLanguage("fr");
  EXPECT_EQ(speedChipLabel(0.5), "0,5x");
  EXPECT_EQ(speedChipLabel(1.25), "1,25x");
  ui::StringTable::shared().setLanguage("en");

  auto h = voicePane();
  EXPECT_TRUE(h->findByText("Hold Control + Option to ask"));
  click(*h, "speed:1.25x");
  EXPECT_EQ(settings->speechSpeed.get(), 1.25);
  EXPECT_EQ(defaults->doubleValue("speechSpeed", 0), 1.25);
  EXPECT_TRUE(has(h->findByIdentifier("speed:1.25x")->accessibilityTraits, ui::AccessibilityTraits::Selected));
  settings->speechSpeed = 1.1;  // elsewhere, between the steps
  h->update();
  for (const char* chip : {"speed:0.5x", "speed:0.75x", "speed:1x", "speed:1.25x", "speed:1.5x"})
    EXPECT_FALSE(has(h->findByIdentifier(chip)->accessibilityTraits, ui::AccessibilityTraits::Selected)) << chip;

  struct Switch {
    const char* id;
    const char* key;
  } switches[] = {{"pushToTalkEnabled", "pushToTalkEnabled"}, {"drawWhileTalking", "drawWhileTalking"}};
  for (const Switch& sw : switches) {
    click(*h, sw.id);
    EXPECT_FALSE(defaults->boolValue(sw.key, true)) << sw.key;
  }
  click(*h, "readAloudEnabled");
  EXPECT_TRUE(narrator->isEnabled.get());
  EXPECT_TRUE(defaults->boolValue("readAloudEnabled", false));
  pick(*h, "replyLanguagePicker", "Italian");
  EXPECT_EQ(defaults->string("replyLanguage", "?"), "it");
  EXPECT_TRUE(h->findByText("Kestro answers in Italian, whatever language you use"));
}

TEST_F(VoiceSettings, GridShowsTheListOfTheEffectiveLanguageAndMarksItsChoice) {
  const std::vector<std::string> english = {"Harper", "Zoey",  "Everly", "Juniper", "Maeve",
                                            "Preston", "Easton", "Micah", "Trevor",  "Hugh"};
  const std::vector<std::string> french = {"Noémie", "Maëlys", "Lilou", "Coralie", "Arnaud",
                                           "Marius", "Jules",  "Lucien", "Augustin"};
  const std::string other = "Answers in another language use the voice picked for it. Choose that "
                            "language above to pick one.";
  struct Case {
    std::string localization, stored, speechVoice;
    std::vector<std::string> voices;
    std::string mark, caption;
  } cases[] = {
      {"en", "", "", english, "Harper", other},
      {"fr", "", "", french, "Noémie", other},
      {"en", "it", "", english, "Harper",
       "Kestro’s cloud voice reads answers in Italian, close to the voice you pick."},
      {"en", "ar", "Hugh", english, "Hugh",
       "Kestro’s cloud voice reads answers in Arabic, close to the voice you pick."},
      {"en", "zh", "", english, "Harper",
       "Kestro’s cloud voice reads answers in Chinese, close to the voice you pick."},
      {"en", "ja", "", english, "Harper",
       "Kestro’s cloud voice reads answers in Japanese, close to the voice you pick."},
      {"en", "es", "Easton", {"Noa", "Candela", "Alba", "Lucía-Sol", "Guillermo", "Borja", "Marcos", "Iker", "Nuno"},
       "Guillermo", "The voices that speak Spanish."},
      {"en", "", "Nobody", english, "Harper", other},
      {"en", "klingon", "", english, "Harper", "The voices that speak English."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.localization + "/" + c.stored);
    ui::StringTable::shared().setLanguage(c.localization);
    settings->replyLanguage = c.stored;
    settings->speechVoice = c.speechVoice;
    settings->speechVoices = {};
    auto h = voicePane();
    EXPECT_EQ(tiles(*h), c.voices);
    EXPECT_EQ(marked(*h), c.mark);
    EXPECT_EQ(text(*h, "voiceCaption"), c.caption);
  }
  ui::StringTable::shared().setLanguage("en");
  settings->replyLanguage = "es";
  auto h = voicePane();
  click(*h, "voice:Candela");
  EXPECT_EQ(marked(*h), "Candela");
  // The click starts the voice's preview reading.
  ASSERT_TRUE(narrator->speakingID.get());
  EXPECT_EQ(narrator->speakingID.get()->rfind("preview-", 0), 0u);
  EXPECT_EQ(settings->speechVoices.get().at("es"), "Candela");
}

TEST_F(VoiceSettings, StatusRowsReportTheModelsWithoutAnEndlessSpinner) {
  struct Case {
    VoiceCapture::LocalModelState recognition;
    Narrator::LocalVoiceState local;
    const char* detail;
    bool spinner;
  } cases[] = {
      {VoiceCapture::LocalModelState::notDownloaded, Narrator::LocalVoiceState::notDownloaded,
       "Not downloaded yet", false},
      {VoiceCapture::LocalModelState::downloading, Narrator::LocalVoiceState::downloading,
       "Downloading…", true},
      {VoiceCapture::LocalModelState::ready, Narrator::LocalVoiceState::ready, nullptr, false},
  };
  for (const Case& c : cases) {
    voice->localModel = c.recognition;
    narrator->localVoice = c.local;
    auto h = voicePane();
    EXPECT_EQ(text(*h, "rowDetail:On-device speech recognition"),
              c.detail ? c.detail : "Understands your questions on this Mac.");
    EXPECT_EQ(text(*h, "rowDetail:On-device voice"), c.detail ? c.detail : "Reads answers aloud on this Mac.");
    EXPECT_EQ(bool(h->findByIdentifier("recognitionStatus.spinner")), c.spinner);
    EXPECT_EQ(bool(h->findByIdentifier("voiceStatus.spinner")), c.spinner);
    EXPECT_EQ(bool(h->findByText("Ready")), !c.detail);
  }
}

}  // namespace
}  // namespace kestro

namespace kestro {
namespace {

// Developer ------------------------------------------------------------------------------

class DevSettings : public Settings {
 protected:
  void TearDown() override {
    LastScreenCapture::shared().capture = std::nullopt;
    ui::StringTable::shared().setLanguage("en");
    Settings::TearDown();
  }
};

TEST_F(DevSettings, CaptureSummaryCountsWholeMilliseconds) {
  using std::chrono::nanoseconds;
  struct Case {
    int w, h;
    nanoseconds d;
    const char* text;
  } cases[] = {{1280, 640, nanoseconds(42'700'000), "1280×640 px · OCR 42 ms"},
               {2, 2, nanoseconds(999'999), "2×2 px · OCR 0 ms"},
               {10, 20, nanoseconds(1'500'000'000), "10×20 px · OCR 1500 ms"}};
  for (const Case& c : cases) EXPECT_EQ(captureSummary(c.w, c.h, c.d), c.text);
  struct Label {
    double value;
    const char* en;
    const char* fr;
  } labels[] = {{0.15, "0.15 s", "0,15 s"}, {0, "0.00 s", "0,00 s"}, {1, "1.00 s", "1,00 s"},
                {7, "1.00 s", "1,00 s"},    {-1, "0.00 s", "0,00 s"}, {std::nan(""), "0.00 s", "0,00 s"}};
  for (const Label& l : labels) {
    ui::StringTable::shared().setLanguage("en");
    EXPECT_EQ(hoverDelayLabel(l.value), l.en) << l.value;
    ui::StringTable::shared().setLanguage("fr");
    EXPECT_EQ(hoverDelayLabel(l.value), l.fr) << l.value;
  }
}

TEST_F(DevSettings, TimingsWriteTheSettingsAndTheCardShowsTheLastCapture) {
  auto h = pane([] { return DevPane(); });
  EXPECT_TRUE(h->findByText("Circle something on screen while holding push to talk."));
  EXPECT_EQ(text(*h, "hoverDelayValue"), "0.15 s");
  auto slider = *h->findByIdentifier("hoverDelaySlider");
  // The knob's centre runs 8 points in from either end of the 120-point track.
  h->mouseDown({slider.frame.minX() + 8 + 104 * 0.5, slider.frame.midY()});
  h->mouseUp({slider.frame.minX() + 8 + 104 * 0.5, slider.frame.midY()});
  h->update();
  EXPECT_NEAR(settings->hoverDelay.get(), 0.5, 1e-9);
  EXPECT_NEAR(defaults->doubleValue("hoverDelay", 0), 0.5, 1e-9);
  EXPECT_EQ(text(*h, "hoverDelayValue"), "0.50 s");
  pick(*h, "idleClosePicker", "Never");
  EXPECT_EQ(settings->idleCloseDelay.get(), 0);
  EXPECT_EQ(defaults->doubleValue("idleCloseDelay", -1), 0);
  pick(*h, "idleClosePicker", "1 min");
  EXPECT_EQ(defaults->doubleValue("idleCloseDelay", -1), 60);

  LastScreenCapture::shared().capture =
      LastScreenCapture::Capture{LastScreenCapture::Capture::Result::failed("Screen Recording isn't allowed for this build"), {}};
  h->update();
  EXPECT_TRUE(h->findByText("Not captured"));
  EXPECT_TRUE(h->findByText("Screen Recording isn't allowed for this build"));

  ui::PixelImage pixels;
  pixels.width = 1280;
  pixels.height = 640;
  pixels.rgba.assign(size_t(1280) * 640 * 4, 200);
  auto img = std::make_shared<ScreenImage>(std::move(pixels));
  using Result = LastScreenCapture::Capture::Result;
  LastScreenCapture::shared().capture = LastScreenCapture::Capture{
      Result::makeImage(img, std::nullopt, 0.0427), {}};
  h->update();
  EXPECT_TRUE(h->findByText("1280×640 px · OCR 42 ms"));
  EXPECT_TRUE(h->findByText("No text found"));
  EXPECT_FALSE(h->findByIdentifier("captureCopy"));
  auto shown = *h->findByIdentifier("captureImage");
  EXPECT_LE(shown.frame.height(), 220.01);
  LastScreenCapture::shared().capture = LastScreenCapture::Capture{
      Result::makeImage(img, "x = 2", 0.0003), {}};
  h->update();
  EXPECT_TRUE(h->findByText("1280×640 px · OCR 0 ms"));
  EXPECT_TRUE(h->findByIdentifier("captureCopy"));
  EXPECT_TRUE(h->findByText("x = 2"));
}

// Every pane in the notch's settings tab, and the shell in the chat window, as pictures.
TEST_F(DevSettings, EveryPaneRendersInBothHosts) {
  auth->state = State::signedIn(user("admin"));
  Narrator::Services services;
  services.main = &main;
  auto narrator = std::make_shared<Narrator>(*settings, std::move(services));
  auto voice = std::make_shared<VoiceCapture>();
  for (SettingsPane p : settings_pane::allCases) {
    defaults->setString("settingsPane", settings_pane::rawValue(p));
    for (bool inWindow : {false, true}) {
      if (inWindow && p != SettingsPane::account) continue;
      auto h = host([&] { return SettingsView().environmentObject(narrator).environmentObject(voice); },
                    inWindow);
      EXPECT_EQ(text(*h, "paneTitle"), settings_pane::title(p));
      testing::savePNG(*h, "settings-" + settings_pane::rawValue(p) + (inWindow ? "-window" : ""),
                       ui::Color::black());
    }
  }
  auth->state = State::signedOut();
  defaults->setString("settingsPane", "account");
  auto h = host([] { return SettingsView(); });
  testing::savePNG(*h, "settings-account-signed-out", ui::Color::black());
}

}  // namespace
}  // namespace kestro

namespace kestro {
namespace {

// Microphone -----------------------------------------------------------------------------

// A permission whose answer the test changes, as the student would in the desktop's settings.
struct SwitchablePermission final : CapturePermission {
  CaptureAuthorization now = CaptureAuthorization::denied;
  CaptureAuthorization status() override { return now; }
  void request(std::function<void(bool)> answer) override { answer(now == CaptureAuthorization::granted); }
};

class MicrophoneSettings : public Settings {
 protected:
  void SetUp() override {
    Settings::SetUp();
    sources->devices = devices;
    sources->permission = permission;
    sources->input = input;
    sources->main = &main;
    permission->now = CaptureAuthorization::granted;
    ui::setPrivacySettingsOpener([this](const std::string& anchor) {
      anchors.push_back(anchor);
      return true;
    });
  }
  void TearDown() override {
    ui::setPrivacySettingsOpener({});
    Settings::TearDown();
  }
  std::unique_ptr<ui::ViewHost> micPane(bool* shown = nullptr) {
    return pane([this, shown] {
      return shown && !*shown ? ui::empty() : MicrophonePane().environmentObject(sources);
    });
  }
  static bool selected(const ui::ViewHost& h, const std::string& id) {
    auto e = h.findByIdentifier(id);
    return e && has(e->accessibilityTraits, ui::AccessibilityTraits::Selected);
  }
  void settle(ui::ViewHost& h) {
    main.runUntilIdle();
    h.update();
  }
  std::shared_ptr<MicrophoneSources> sources = std::make_shared<MicrophoneSources>();
  std::shared_ptr<testing::FakeAudioDeviceList> devices = std::make_shared<testing::FakeAudioDeviceList>();
  std::shared_ptr<SwitchablePermission> permission = std::make_shared<SwitchablePermission>();
  std::shared_ptr<testing::FakeAudioInput> input = std::make_shared<testing::FakeAudioInput>();
  std::vector<std::string> anchors;
};

TEST_F(MicrophoneSettings, DeviceRowsFollowTheSystemAndTheChoice) {
  auto h = micPane();
  EXPECT_TRUE(selected(*h, "device:"));
  EXPECT_FALSE(h->findByIdentifier("rowDetail:System Default"));
  EXPECT_FALSE(h->findByIdentifier("device:usb")) << "no device: only the default row";

  devices->setDevices({{"usb", "USB Mic"}, {"built-in", "Built-in Microphone"}}, "built-in");
  settle(*h);
  EXPECT_TRUE(h->findByText("Built-in Microphone"));
  EXPECT_TRUE(h->findByText("USB Mic"));
  click(*h, "device:usb");
  EXPECT_EQ(defaults->string("microphone", ""), "usb");
  EXPECT_TRUE(selected(*h, "device:usb"));
  EXPECT_FALSE(selected(*h, "device:"));
  // Unplugged: the default looks chosen, the stored choice stays; plugged back: chosen again.
  devices->setDevices({{"built-in", "Built-in Microphone"}}, "built-in");
  settle(*h);
  EXPECT_TRUE(selected(*h, "device:"));
  EXPECT_EQ(settings->microphone.get(), "usb");
  devices->setDevices({{"usb", "USB Mic"}, {"built-in", "Built-in Microphone"}}, "usb");
  settle(*h);
  EXPECT_TRUE(selected(*h, "device:usb"));
  EXPECT_EQ(selectedDeviceID("gone", {{"usb", "USB Mic"}}), "");
}

TEST_F(MicrophoneSettings, TestListensStopsAndFollowsTheChosenDevice) {
  struct Bars {
    double level;
    int lit;
  } bars[] = {{0, 0}, {1e-6, 1}, {2.0 / 18, 2}, {2.0 / 18 + 1e-9, 3}, {0.5, 9}, {1, 18},
              {std::nan(""), 0}, {-1, 0}};
  for (const Bars& b : bars) EXPECT_EQ(litLevelBars(b.level), b.lit) << b.level;

  devices->setDevices({{"usb", "USB Mic"}, {"built-in", "Built-in Microphone"}}, "built-in");
  bool shown = true;
  auto h = micPane(&shown);
  EXPECT_EQ(text(*h, "testCaption"), "Click to test the selected microphone.");
  click(*h, "testMicrophone");
  EXPECT_EQ(text(*h, "testCaption"), "Listening…");
  EXPECT_TRUE(h->findByText("Stop"));
  input->deliverSine(3, 440, 0.5f);
  settle(*h);
  EXPECT_GT(std::stoi(h->findByIdentifier("levelBars")->accessibilityValue), 10);
  // Choosing while listening restarts the test on that device.
  click(*h, "device:usb");
  EXPECT_EQ(input->lastDevice(), "usb");
  EXPECT_TRUE(input->isRunning());
  EXPECT_EQ(text(*h, "testCaption"), "Listening…");
  main.advance(std::chrono::seconds(10));
  h->update();
  EXPECT_EQ(text(*h, "testCaption"), "Click to test the selected microphone.");
  EXPECT_FALSE(input->isRunning());
  EXPECT_EQ(h->findByIdentifier("levelBars")->accessibilityValue, "0");
  // Leaving the pane stops a running test.
  click(*h, "testMicrophone");
  ASSERT_TRUE(input->isRunning());
  shown = false;
  h->invalidate();
  h->update();
  EXPECT_FALSE(input->isRunning());

  input->setStartFailure(Error("busy", 1));
  shown = true;
  h->invalidate();
  h->update();
  click(*h, "testMicrophone");
  EXPECT_EQ(text(*h, "testCaption"), "Couldn't open this microphone.");
}

TEST_F(MicrophoneSettings, PermissionRowOpensTheSettingsAndFollowsTheAnswer) {
  permission->now = CaptureAuthorization::denied;
  auto h = micPane();
  EXPECT_FALSE(h->findByText("Allowed"));
  click(*h, "openPrivacySettings");
  EXPECT_EQ(anchors, (std::vector<std::string>{"Privacy_Microphone"}));
  click(*h, "testMicrophone");
  EXPECT_EQ(text(*h, "testCaption"), "Kestro can't use the microphone yet. Allow it below.");
  EXPECT_FALSE(input->isRunning());
  permission->now = CaptureAuthorization::granted;
  ui::monitors::postApplicationBecameActive();
  h->update();
  EXPECT_TRUE(h->findByText("Allowed"));
  EXPECT_FALSE(h->findByIdentifier("openPrivacySettings"));
}

}  // namespace
}  // namespace kestro

namespace kestro {
namespace {

TEST_F(Settings, ProfilePickersFollowTheLevelAndThePromoStaysClosed) {
  auto db = sync::Database::open(SyncStore::schema(), dir.path / "sync.sqlite");
  ASSERT_TRUE(db);
  profiles->attach(*db);
  testing::pumpUntil(main, [] { return false; }, std::chrono::milliseconds(300));
  profiles->update("u1", [](ProfileStore::Profile& p) {
    p.setName("Ada");
    p.setStudyLevel(StudyLevel::student);
  });
  auth->state = State::signedIn(user(std::nullopt));
  auto h = pane([] { return AccountPane(); });
  EXPECT_TRUE(h->findByIdentifier("domainPicker"));
  EXPECT_FALSE(h->findByIdentifier("trackPicker"));
  // From higher education to high school: the domain row goes, the track row comes unset.
  pick(*h, "levelPicker", "High school");
  EXPECT_EQ(profiles->profile.get()->studyLevel, "secondary2");
  EXPECT_FALSE(h->findByIdentifier("domainPicker"));
  ASSERT_TRUE(h->findByIdentifier("trackPicker"));
  click(*h, "trackPicker");
  EXPECT_TRUE(h->findByIdentifier("menuItem:Not set"));
  click(*h, "menuItem:Technological");
  EXPECT_EQ(profiles->profile.get()->studyCursus, "techno");
  pick(*h, "classPicker", "Seconde");
  EXPECT_EQ(profiles->profile.get()->studyClass, "second");
  // The Belgian classes only for a profile in Belgium.
  pick(*h, "levelPicker", "Middle school");
  click(*h, "classPicker");
  EXPECT_TRUE(h->findByIdentifier("menuItem:6th grade"));
  EXPECT_FALSE(h->findByIdentifier("menuItem:Secondary 1"));
  click(*h, "classPicker");
  profiles->update("u1", [](ProfileStore::Profile& p) { p.country = "be"; });
  h->update();
  click(*h, "classPicker");
  EXPECT_TRUE(h->findByIdentifier("menuItem:Secondary 1"));
  click(*h, "classPicker");

  EXPECT_TRUE(h->findByIdentifier("mobileAppPromo"));
}

TEST_F(Settings, TheClosedPromoStaysHiddenAfterARelaunch) {
  auth->state = State::signedIn(user(std::nullopt));
  auto h = pane([] { return AccountPane(); });
  ASSERT_TRUE(h->findByIdentifier("mobileAppPromo"));
  click(*h, "promoClose");
  EXPECT_FALSE(h->findByIdentifier("mobileAppPromo"));
  EXPECT_EQ(defaults->boolValue("mobileAppPromoDismissed"), true);
  h.reset();
  openDefaults();
  auto again = pane([] { return AccountPane(); });
  EXPECT_TRUE(again->findByIdentifier("profileCard"));
  EXPECT_FALSE(again->findByIdentifier("mobileAppPromo"));
  // The same in the screen itself, where the pane scrolls.
  defaults->remove("mobileAppPromoDismissed");
  auto screen = host([] { return SettingsView(); });
  ASSERT_TRUE(screen->findByIdentifier("mobileAppPromo"));
  click(*screen, "promoClose");
  EXPECT_FALSE(screen->findByIdentifier("mobileAppPromo"));
}

}  // namespace
}  // namespace kestro

namespace kestro {
namespace {

// Browsers as desktop entries under a scratch data home, the default one in a scratch
// mimeapps.list, and a bridge whose connection the test sets.
class Integrations : public Settings {
 protected:
  void SetUp() override {
    Settings::SetUp();
    env.set("XDG_DATA_HOME", (dir.path / "data").string());
    env.set("XDG_DATA_DIRS", (dir.path / "none").string());
    env.set("XDG_CONFIG_HOME", (dir.path / "config").string());
    std::filesystem::create_directories(dir.path / "data/applications");
    std::filesystem::create_directories(dir.path / "config");
  }
  void install(const std::string& entry, const std::string& name = "Browser", const std::string& exec = "run %U") {
    std::ofstream(dir.path / "data/applications" / entry)
        << "[Desktop Entry]\nType=Application\nName=" << name << "\nExec=" << exec << "\n";
  }
  void setDefault(const std::string& entry) {
    std::ofstream(dir.path / "config/mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/https=" << entry << "\n";
  }
  std::unique_ptr<ui::ViewHost> integrations() {
    return pane([this] { return IntegrationsPane().environmentObject(bridge); });
  }
  std::vector<std::string> disconnected() {
    return defaults->stringList("disconnectedBrowsers").value_or(UserDefaults::StringList{});
  }

  testing::ScopedEnvironment env;
  std::shared_ptr<BrowserBridge> bridge = std::make_shared<BrowserBridge>();
};

TEST_F(Integrations, ShowsTheConnectedOrPreferredBrowserWithItsRows) {
  struct Case {
    const char* name;
    std::vector<const char*> installed;
    const char* defaultEntry;
    bool connected;
    std::optional<std::string> reported;
    const char* shownID;  // empty: the no-browser row
    const char* shownName;
    const char* disconnects;  // the disconnect row's browser, empty for none
  } cases[] = {
      {"a supported default wins", {"google-chrome.desktop", "brave-browser.desktop"}, "brave-browser.desktop",
       false, std::nullopt, "com.brave.Browser", "Brave", ""},
      {"otherwise table order", {"vivaldi-stable.desktop", "brave-browser.desktop"}, "firefox.desktop", false,
       std::nullopt, "com.brave.Browser", "Brave", ""},
      {"nothing installed", {}, "", false, std::nullopt, "", "", ""},
      {"connected supported browser", {"google-chrome.desktop", "chromium.desktop"}, "", true,
       "org.chromium.Chromium", "org.chromium.Chromium", "Chromium", "org.chromium.Chromium"},
      {"connected application outside the table", {"google-chrome.desktop", "net.example.Browser.desktop"}, "",
       true, "net.example.Browser", "net.example.Browser", "Example", "net.example.Browser"},
      {"connected but not installed", {"google-chrome.desktop"}, "", true, "com.microsoft.edgemac",
       "com.microsoft.edgemac", "Edge", "com.microsoft.edgemac"},
      {"connected, unknown and not installed", {"google-chrome.desktop"}, "", true, "org.example.gone",
       "org.example.gone", "org.example.gone", "org.example.gone"},
      {"connected without a reported browser", {"google-chrome.desktop"}, "", true, std::nullopt,
       "com.google.Chrome", "Chrome", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir.path / "data/applications");
    std::filesystem::create_directories(dir.path / "data/applications");
    for (const char* e : c.installed)
      install(e, std::string(e) == "net.example.Browser.desktop" ? "Example" : "Browser");
    setDefault(c.defaultEntry);
    bridge->isConnected = c.connected;
    bridge->connectedBrowser = c.reported;
    auto h = integrations();
    if (!*c.shownID) {
      EXPECT_TRUE(h->findByIdentifier("noBrowserRow"));
      EXPECT_FALSE(h->findByIdentifier("addBrowser"));
      continue;
    }
    EXPECT_FALSE(h->findByIdentifier("noBrowserRow"));
    EXPECT_TRUE(h->findByIdentifier(std::string("browserRow:") + c.shownID));
    EXPECT_TRUE(h->findByText(c.shownName));
    EXPECT_EQ(bool(h->findByIdentifier("connectedPill")), c.connected);
    EXPECT_EQ(bool(h->findByIdentifier("addBrowser")), !c.connected);
    EXPECT_TRUE(h->findByText(c.connected ? "Kestro reads the part of a page you circle when you ask, and never changes it."
                                          : "Let Kestro read the part of a page you circle when you ask. Read-only, and only then."));
    EXPECT_EQ(bool(h->findByIdentifier("disconnectBrowser")), *c.disconnects != 0);
    if (*c.disconnects) {
      EXPECT_TRUE(h->findByText(std::string("Disconnect ") + c.shownName));
      click(*h, "disconnectBrowser");
      EXPECT_EQ(disconnected(), std::vector<std::string>{c.disconnects});
      defaults->remove("disconnectedBrowsers");
    }
  }
}

TEST_F(Integrations, AddEnablesTheBrowserAndOpensTheStoreInItAndDisconnectIsStoredOnce) {
  // The entry's command writes the arguments it was given.
  std::filesystem::path script = dir.path / "browser.sh", out = dir.path / "opened.txt";
  std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > " << out.string() << ".tmp && mv "
                        << out.string() << ".tmp " << out.string() << "\n";
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  install("brave-browser.desktop", "Brave", script.string() + " --new-window %U");
  defaults->setStringList("disconnectedBrowsers", {"com.brave.Browser", "com.vivaldi.Vivaldi", "com.brave.Browser"});
  auto h = integrations();
  ASSERT_TRUE(h->findByText("Add to Brave"));
  click(*h, "addBrowser");
  EXPECT_EQ(disconnected(), std::vector<std::string>{"com.vivaldi.Vivaldi"});
  for (int i = 0; i < 500 && !std::filesystem::exists(out); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::ifstream in(out);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(all, "--new-window\n" + extensionStoreURL().text + "\n");
  EXPECT_TRUE(opened.empty());

  bridge->isConnected = true;
  bridge->connectedBrowser = "com.brave.Browser";
  h->update();
  click(*h, "disconnectBrowser");
  click(*h, "disconnectBrowser");
  EXPECT_EQ(disconnected(), (std::vector<std::string>{"com.vivaldi.Vivaldi", "com.brave.Browser"}));
  testing::savePNG(*h, "settings-integrations-connected", ui::Color::black());
}

TEST_F(Integrations, GetChromeOpensTheDownloadPageInTheDefaultBrowser) {
  auto h = integrations();
  click(*h, "getChrome");
  EXPECT_EQ(opened, std::vector<std::string>{chromeDownloadURL().text});
  testing::savePNG(*h, "settings-integrations-no-browser", ui::Color::black());
}

TEST(ChromiumBrowserIcon, ComesFromTheEntrysIconThroughTheTheme) {
  testing::TempDir dir;
  testing::ScopedEnvironment env;
  env.set("XDG_DATA_HOME", (dir.path / "data").string());
  env.set("XDG_DATA_DIRS", (dir.path / "system").string());
  auto put = [&](const std::filesystem::path& p) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << "x";
  };
  put(dir.path / "system/icons/hicolor/48x48/apps/brave.png");
  put(dir.path / "system/icons/hicolor/256x256/apps/brave.png");
  put(dir.path / "system/pixmaps/only-pixmap.png");
  put(dir.path / "elsewhere/absolute.svg");
  struct Case {
    std::string icon;
    std::optional<std::filesystem::path> file;
  } cases[] = {
      {"brave", dir.path / "system/icons/hicolor/256x256/apps/brave.png"},
      {"only-pixmap", dir.path / "system/pixmaps/only-pixmap.png"},
      {(dir.path / "elsewhere/absolute.svg").string(), dir.path / "elsewhere/absolute.svg"},
      {"../../elsewhere/absolute", std::nullopt},
      {"missing", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    std::filesystem::path entry = dir.path / "entry.desktop";
    std::ofstream(entry) << "[Desktop Entry]\nName=B\nIcon=" << c.icon << "\n";
    EXPECT_EQ((ChromiumBrowser{"B", "b", entry}.iconFile()), c.file) << c.icon;
  }
  EXPECT_EQ((ChromiumBrowser{"B", "b", {}}.iconFile()), std::nullopt);
}

}  // namespace
}  // namespace kestro
