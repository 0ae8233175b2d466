#include "Kestro/Narrator.h"

#include "Kestro/AppSettings.h"
#include "Kestro/ChatMessage.h"
#include "Kestro/ReplyLanguage.h"
#include "Kestro/SpeechScript.h"
#include "Kestro/SpeechVoice.h"
#include "Platform/Foundation/Dispatch.h"
#include "Platform/Foundation/Language.h"
#include "Platform/Foundation/Log.h"
#include "Platform/Foundation/UserDefaults.h"
#include "Platform/UI/Localization.h"

namespace kestro {

namespace {

Logger& narratorLog() {
  static Logger log{"narrator"};
  return log;
}

// Until the voice subsystem brings a voice, a reading ends with a clear sentence.
void unavailableSpeaker(std::string, const SpeechVoice&, std::function<void(Result<void>)> done) {
  done(Error(ui::localized("Reading aloud isn't available on this computer yet.")));
}

SpeechScript::Language detectLanguage(const std::string& text) {
  LanguageRecognizer recognizer;
  recognizer.processString(text);
  auto code = recognizer.dominantLanguage().value_or("en");
  auto language = SpeechScript::fromCode(code);
  return language ? *language : SpeechScript::Language::other;
}

}  // namespace

Narrator::Narrator(AppSettings& settings) : Narrator(settings, Services{}) {}

Narrator::Narrator(AppSettings& settings, Services s)
    : isEnabled(this, settings.defaults().boolValue("readAloudEnabled", false),
                [this](bool old) { enabledChanged(old); }),
      speakingID(this, std::nullopt),
      isPreparing(this, false),
      localVoice(this, LocalVoiceState::notDownloaded),
      problem(this, std::nullopt),
      settings_(settings),
      main_(s.main ? *s.main : mainQueue()),
      speaker_(s.speaker ? std::move(s.speaker) : Speaker(unavailableSpeaker)),
      voiceLoader_(std::move(s.voiceLoader)),
      alive_(std::make_shared<bool>(true)) {}

Narrator::~Narrator() {
  *alive_ = false;
}

void Narrator::enabledChanged(bool) {
  bool on = isEnabled.get();
  settings_.defaults().setBool("readAloudEnabled", on);
  if (!on) {
    stop();
    return;
  }
  // Only answers that arrive from now on are read.
  skipped_ = knownIDs_;
  if (localVoice.get() == LocalVoiceState::notDownloaded) loadLocal();
}

void Narrator::feed(const std::vector<ChatMessage>& messages) {
  bool firstSight = knownIDs_.empty();
  for (const auto& m : messages) knownIDs_.insert(m.id);
  if (firstSight) skipped_.insert(knownIDs_.begin(), knownIDs_.end());
  if (messages.empty() || !isEnabled.get()) return;

  const ChatMessage& last = messages.back();
  if (last.role != ChatMessage::Role::assistant || skipped_.count(last.id) || last.error) return;
  if (speakingID.get() == last.id) return;
  // The stand-in voice reads an answer whole, once it has finished streaming.
  if (last.isStreaming) return;
  stop();
  begin(last);
}

void Narrator::begin(const ChatMessage& message) {
  std::string text = SpeechScript::speakableText(message.text);
  if (text.empty()) return;
  problem = std::nullopt;
  speakingID = message.id;
  isPreparing = true;
  if (localVoice.get() == LocalVoiceState::notDownloaded) loadLocal();

  const SpeechVoice& voice = settings_.voice(detectLanguage(text));
  std::uint64_t mine = ++reading_;
  speaker_(std::move(text), voice, [this, alive = alive_, main = &main_, mine](Result<void> done) {
    std::optional<std::string> failure;
    if (!done) failure = done.error().message();
    main->async([this, alive, mine, failure] {
      if (!*alive || reading_ != mine) return;
      isPreparing = false;
      if (failure) {
        narratorLog().error("Reading aloud failed: {}", Public(*failure));
        problem = *failure;
      }
      stop();
    });
  });
}

void Narrator::preview(const SpeechVoice& voice) {
  stop();
  settings_.selectVoice(voice);
  ReplyLanguage language =
      ReplyLanguage::resolve(settings_.replyLanguage.get(), ui::StringTable::shared().language());
  ++reading_;
  speaker_(language.greeting(voice.id), voice, [](Result<void>) {});
}

void Narrator::stop() {
  if (speakingID.get()) skipped_.insert(*speakingID.get());
  ++reading_;
  speakingID = std::nullopt;
  isPreparing = false;
}

void Narrator::loadLocal() {
  if (!voiceLoader_ || loading_ || localVoice.get() != LocalVoiceState::notDownloaded) return;
  loading_ = true;
  localVoice = LocalVoiceState::downloading;
  voiceLoader_([this, alive = alive_, main = &main_](Result<void> loaded) {
    std::optional<std::string> failure;
    if (!loaded) failure = loaded.error().message();
    main->async([this, alive, failure] {
      if (!*alive) return;
      loading_ = false;
      if (failure) {
        narratorLog().error("On-device voice failed to load: {}", Public(*failure));
        localVoice = LocalVoiceState::notDownloaded;
      } else {
        localVoice = LocalVoiceState::ready;
      }
    });
  });
}

}  // namespace kestro
