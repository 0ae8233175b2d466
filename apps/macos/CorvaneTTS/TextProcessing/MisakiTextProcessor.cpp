#include "CorvaneTTS/TextProcessing/MisakiTextProcessor.h"

#include "Platform/Foundation/Text.h"
#include "Platform/Foundation/Thread.h"

#ifndef KESTRO_MISAKI_REPOSITORY_OWNER
#define KESTRO_MISAKI_REPOSITORY_OWNER "kestro"
#endif

namespace corvane {

RepoID MisakiTextProcessor::defaultRepository() { return RepoID{KESTRO_MISAKI_REPOSITORY_OWNER, "kitten-tts-g2p"}; }

MisakiTextProcessor::MisakiTextProcessor(HubCache cache, RepoID repository)
    : cache(std::move(cache)), repository(std::move(repository)) {}

namespace {

// The blocking download as a task; built outside the coroutine, whose frame then holds only
// the handle.
kestro::TaskHandle<std::filesystem::path> download(const RepoID& repo, const HubCache& cache) {
  return kestro::runTask(kestro::ConcurrentQueue::global(), [repo, cache] {
    return ModelUtils::resolveOrDownloadModel(repo, "safetensors", {}, std::nullopt, cache);
  });
}

}  // namespace

kestro::Async<void> MisakiTextProcessor::prepare() {
  const kestro::TaskHandle<std::filesystem::path> task = download(repository, cache);
  const std::filesystem::path folder = co_await task;
  std::lock_guard guard(lock_);
  resourceDirectory_ = folder;
}

std::shared_ptr<EnglishG2P> MisakiTextProcessor::g2p(bool british) {
  std::lock_guard guard(lock_);
  if (!resourceDirectory_) throw MisakiError(MisakiError::Kind::resourcesNotDownloaded);
  std::shared_ptr<EnglishG2P>& engine = british ? gbG2P_ : usG2P_;
  // Built under the lock, so two first calls build one engine; a failed build stores nothing.
  if (!engine) engine = std::make_shared<EnglishG2P>(british, "\u2753", *resourceDirectory_);
  return engine;
}

std::string MisakiTextProcessor::process(const std::string& text, const std::optional<std::string>& language) {
  const bool british = language && kestro::lowercased(*language).find("gb") != std::string::npos;
  // The engine's own lock keeps two conversions of one variant apart.
  return g2p(british)->phonemize(text, true).first;
}

bool MisakiTextProcessor::hasEngine(bool british) const {
  std::lock_guard guard(lock_);
  return static_cast<bool>(british ? gbG2P_ : usG2P_);
}

std::optional<std::filesystem::path> MisakiTextProcessor::resourceDirectory() const {
  std::lock_guard guard(lock_);
  return resourceDirectory_;
}

}  // namespace corvane
