#include "Kestro/Voice/Narrator.h"

#include <algorithm>

#include "Kestro/Account/Endpoints.h"
#include "Kestro/Chat/ChatMessage.h"
#include "Kestro/Chat/ReplyLanguage.h"
#include "Kestro/Outcome.h"
#include "Kestro/Shell/AppSettings.h"
#include "Kestro/Voice/LocalModelLoader.h"
#include "Kestro/Voice/LocalVoice.h"
#include "Kestro/Voice/SpeechOutput.h"
#include "Kestro/Voice/SpeechVoice.h"
#include "Platform/Foundation/Dispatch.h"
#include "Platform/Foundation/Log.h"
#include "Platform/Foundation/UserDefaults.h"
#include "Platform/Foundation/Uuid.h"
#include "Platform/UI/Localization.h"

namespace kestro {

namespace {

using Language = SpeechScript::Language;

Logger& narratorLog() {
  static Logger log{"narrator"};
  return log;
}

bool spokenOnDevice(Language l) {
  return l == Language::english || l == Language::french || l == Language::german ||
         l == Language::spanish || l == Language::portuguese;
}

Language speechLanguage(ReplyLanguage reply) {
  switch (reply) {
    case ReplyLanguage::french:
      return Language::french;
    case ReplyLanguage::spanish:
      return Language::spanish;
    case ReplyLanguage::german:
      return Language::german;
    case ReplyLanguage::italian:
      return Language::italian;
    case ReplyLanguage::portuguese:
      return Language::portuguese;
    case ReplyLanguage::arabic:
    case ReplyLanguage::chinese:
    case ReplyLanguage::japanese:
      return Language::other;
    default:
      return Language::english;
  }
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
      local_(s.local ? std::move(s.local) : std::make_shared<LocalVoice>()),
      output_(std::make_unique<SpeechOutput>(s.output, &main_)),
      http_(s.http),
      apiBase_(s.apiBase ? std::move(s.apiBase)
                         : std::function<std::string()>([] { return apiBaseURL().text; })),
      alive_(std::make_shared<bool>(true)) {
  LocalModelLoader::Steps steps;
  steps.load = [local = local_] { return local->load(); };
  steps.started = [this] { localVoice = LocalVoiceState::downloading; };
  steps.succeeded = [this] { localVoice = LocalVoiceState::ready; };
  steps.failed = [this](const std::string& why, bool report) {
    if (report) narratorLog().error("On-device voice failed to load: {}", Public(why));
    localVoice = LocalVoiceState::notDownloaded;
  };
  loader_ = std::make_unique<LocalModelLoader>(main_, retryDelay, std::move(steps));
  // The first value is the current one, so the rate follows the setting from the start.
  settings.speechSpeed.publisher()
      .sink([this](const double& speed) { output_->setRate(static_cast<float>(speed)); })
      .store(cancellables_);
}

Narrator::~Narrator() {
  *alive_ = false;
  job_.cancel();
  if (chunks_) chunks_->finish();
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
  if (speakingID.get() != last.id) {
    stop();
    SpeechScript first(last.text);
    if (last.isStreaming ? first.chunks.size() < 2 : first.chunks.empty()) return;
    begin(last.id, std::nullopt);
  }
  SpeechScript script(last.text, language_);
  if (!language_) language_ = script.language;
  // The last chunk of a streaming answer may still grow, so it waits.
  std::size_t limit = script.chunks.size() - (last.isStreaming ? 1 : 0);
  for (; queuedCount_ < limit; ++queuedCount_)
    if (chunks_) chunks_->yield(script.chunks[queuedCount_]);
  if (!last.isStreaming && chunks_) {
    chunks_->finish();
    chunks_.reset();
  }
}

void Narrator::begin(const std::string& id, std::optional<Language> language) {
  problem = std::nullopt;
  speakingID = id;
  isPreparing = true;
  queuedCount_ = 0;
  language_ = language;
  if (localVoice.get() == LocalVoiceState::notDownloaded) loadLocal();
  auto [stream, continuation] = AsyncStream<std::string>::make();
  chunks_ = continuation;
  auto holder = std::make_shared<AsyncStream<std::string>>(std::move(stream));
  job_ = runTask(main_, [this, alive = alive_, holder]() -> Async<void> {
    if (!*alive) co_return;
    co_await read(std::move(*holder));
  });
}

Async<void> Narrator::read(AsyncStream<std::string> chunks) {
  auto alive = alive_;
  std::exception_ptr failure;
  try {
    output_->start();
    bool deviceFailed = false;
    while (true) {
      std::optional<std::string> chunk = co_await chunks.next();
      if (!chunk) break;
      checkCancellation();
      Language language = language_.value_or(Language::english);
      const SpeechVoice& voice = settings_.voice(language);
      std::optional<PcmBuffer> audio;
      if (!deviceFailed && localVoice.get() == LocalVoiceState::ready && spokenOnDevice(language)) {
        Future<PcmBuffer> speaking = local_->speak(*chunk, voice.id);
        auto spoken = co_await outcome(speaking);
        if (!*alive) co_return;
        if (spoken) {
          audio = std::move(*spoken.value);
        } else {
          try {
            std::rethrow_exception(spoken.error);
          } catch (const CancellationError&) {
            throw;
          } catch (const std::exception& e) {
            narratorLog().error("On-device voice failed: {}", Public(std::string(e.what())));
          }
          deviceFailed = true;
        }
      }
      if (!audio) {
        CloudSpeechRequest request{sessionToken, apiBase_(), http_};
        Future<PcmBuffer> fetching = cloudSpeech(request, *chunk, voice.cloud);
        PcmBuffer cloud = co_await fetching;
        audio = std::move(cloud);
      }
      if (!*alive) co_return;
      checkCancellation();
      if (auto converted = output_->convert(*audio)) output_->schedule(std::move(*converted));
      isPreparing = false;
    }
    Future<void> drained = output_->drain();
    co_await drained;
    if (!*alive) co_return;
    if (!currentTaskIsCancelled()) stop();
  } catch (...) {
    failure = std::current_exception();
  }
  // A stopped reading shows nothing, even when its request failed before the stop woke it.
  if (!failure || !*alive || currentTaskIsCancelled()) co_return;
  try {
    std::rethrow_exception(failure);
  } catch (const CancellationError&) {
    co_return;
  } catch (const SpeechError& e) {
    problem = std::string(e.what());
  } catch (...) {
    narratorLog().error("Reading aloud failed: {}", Public(describeError(failure)));
    problem = ui::localized("Couldn't read this answer aloud. Try again in a moment.");
  }
  if (!currentTaskIsCancelled()) stop();
}

void Narrator::stop() {
  if (speakingID.get()) skipped_.insert(*speakingID.get());
  job_.cancel();
  job_ = {};
  if (chunks_) {
    chunks_->finish();
    chunks_.reset();
  }
  output_->stop();
  speakingID = std::nullopt;
  isPreparing = false;
}

void Narrator::preview(const SpeechVoice& voice) {
  stop();
  settings_.selectVoice(voice);
  ReplyLanguage reply = ReplyLanguage::resolve(settings_.replyLanguage.get(),
                                               ui::StringTable::shared().language());
  begin("preview-" + Uuid::random().string(), speechLanguage(reply));
  if (chunks_) {
    chunks_->yield(reply.greeting(voice.id));
    chunks_->finish();
    chunks_.reset();
  }
}

void Narrator::loadLocal() {
  if (localVoice.get() == LocalVoiceState::notDownloaded) loader_->load();
}

void Narrator::shutdown() {
  stop();
  *alive_ = false;
  loader_->shutdown();
}

}  // namespace kestro
