#include "Kestro/Voice/LocalTranscriber.h"

#include <algorithm>
#include <stdexcept>

#include "CorvaneSTT/Sonark2/Sonark2Model.h"
#include "Kestro/Voice/MLXThread.h"
#include "Kestro/Voice/ModelMirror.h"
#include "Platform/Foundation/Paths.h"
#include "Platform/Foundation/Text.h"
#include "Platform/Foundation/Thread.h"
#include "Tensor/Runtime.h"

namespace kestro {

namespace fs = std::filesystem;

namespace {

bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// The speech package's Sonark-2 recogniser, called on the model thread.
class Sonark2Recogniser final : public SpeechRecognitionModel {
 public:
  explicit Sonark2Recogniser(std::shared_ptr<corvane::Sonark2Model> model)
      : model_(std::move(model)) {}
  std::string generate(const std::vector<float>& samples) override {
    tensor::Array audio(samples.data(), tensor::Shape{static_cast<int>(samples.size())});
    return model_->generate(audio, corvane::Sonark2Model::defaultGenerationParameters()).text;
  }

 private:
  std::shared_ptr<corvane::Sonark2Model> model_;
};

std::shared_ptr<SpeechRecognitionModel> packageLoader(const fs::path& folder,
                                                      const fs::path& speechFolder) {
  corvane::HubCache cache;
  cache.directory = speechFolder;
  return std::make_shared<Sonark2Recogniser>(
      corvane::Sonark2Model::fromDirectory(folder, tensor::bfloat16, cache));
}

bool packageBuilt() { return corvane::Sonark2Model::isBuilt(); }

}  // namespace

struct LocalTranscriber::State {
  Loader loader;
  std::function<bool()> familyBuilt;
  ModelFiles files;  // mirrored in "sonark-2.5"
  fs::path speechFolder, checkpointCache;
  std::shared_ptr<SpeechRecognitionModel> model;  // touched on the model thread only
};

LocalTranscriber::LocalTranscriber() : LocalTranscriber(Options{}) {}

LocalTranscriber::LocalTranscriber(Options options) : state_(std::make_shared<State>()) {
  State& s = *state_;
  s.loader = options.loader ? std::move(options.loader) : Loader(packageLoader);
  // Asked before anything is fetched, so no model files come down for a family this build lacks.
  s.familyBuilt = options.familyBuilt ? std::move(options.familyBuilt)
                                      : std::function<bool()>([] { return packageBuilt(); });
  s.speechFolder = options.speechFolder.empty() ? Paths::applicationSupport() / "Kestro" / "Speech"
                                                : options.speechFolder;
  s.files = ModelFiles::configured("KESTRO_SPEECH_MODELS", serverPath, options.source,
                                   options.origin, s.speechFolder / "sonark-2.5", options.http);
  s.checkpointCache = s.speechFolder / "corvane" / "sonark2";
}

const fs::path& LocalTranscriber::modelFolder() const { return state_->files.folder; }
const fs::path& LocalTranscriber::checkpointCache() const { return state_->checkpointCache; }

const std::vector<std::string>& LocalTranscriber::servedLanguages() {
  static const std::vector<std::string> codes = {
      "en", "es", "fr", "de", "it", "pt", "nl", "pl", "ru", "uk", "ro", "cs", "sk",
      "bg", "hr", "sv", "da", "fi", "et", "lv", "lt", "hu", "sl", "mt", "el"};
  return codes;
}

bool LocalTranscriber::serves(std::string_view code) {
  const auto& codes = servedLanguages();
  return std::find(codes.begin(), codes.end(), code) != codes.end();
}

bool LocalTranscriber::isCompleteCheckpoint(const fs::path& folder) {
  std::error_code error;
  for (const char* name : {"config.json", "model.safetensors", ".complete.json"})
    if (!fs::exists(folder / name, error)) return false;
  return true;
}

std::vector<fs::path> LocalTranscriber::completeCheckpoints() const {
  std::vector<fs::path> found;
  std::error_code error;
  fs::directory_iterator it(state_->checkpointCache, error);
  if (error) return found;
  for (const auto& entry : it) {
    // A link never counts, so nothing outside the cache is loaded or removed through it.
    if (entry.is_symlink(error) || !entry.is_directory(error)) continue;
    if (isCompleteCheckpoint(entry.path())) found.push_back(entry.path());
  }
  std::sort(found.begin(), found.end());
  return found;
}

Future<fs::path> LocalTranscriber::modelDirectory() const {
  LocalTranscriber self = *this;
  return state_->files.directory([self](const ModelMirror::Manifest* served) -> std::optional<fs::path> {
    if (!served) {
      // Offline without a stored manifest: a checkpoint converted earlier still serves.
      auto checkpoints = self.completeCheckpoints();
      if (!checkpoints.empty()) return checkpoints.front();
      throw ModelMirrorError(ModelMirrorError::Code::notConnected,
                             "The Internet connection appears to be offline.");
    }
    for (const auto& file : served->files) {
      if (!endsWith(file.path, archiveSuffix)) continue;
      // A digest of another form names no checkpoint, so it can never point elsewhere.
      if (isLowerHexDigest(file.sha256)) {
        fs::path converted = self.state_->checkpointCache / file.sha256;
        std::error_code error;
        if (!fs::is_symlink(converted, error) && isCompleteCheckpoint(converted)) return converted;
      }
      break;
    }
    return std::nullopt;
  });
}

void LocalTranscriber::removeStaleFiles(const fs::path& loadedFrom) const {
  const State& s = *state_;
  if (s.files.isLocalFolder()) return;
  std::error_code error;
  for (fs::directory_iterator it(s.files.folder, error), end; !error && it != end;
       it.increment(error))
    if (endsWith(it->path().filename().string(), archiveSuffix)) {
      std::error_code ignored;
      fs::remove(it->path(), ignored);
    }

  std::optional<std::string> spare;
  std::string cache = s.checkpointCache.lexically_normal().string();
  std::string loaded = loadedFrom.lexically_normal().string();
  if (!cache.empty() && cache.back() != '/') cache += '/';
  if (loaded.rfind(cache, 0) == 0) {
    spare = loadedFrom.lexically_normal().filename().string();
    if (spare->empty()) spare = loadedFrom.lexically_normal().parent_path().filename().string();
  } else if (auto stored = ModelMirror::storedManifest(s.files.folder)) {
    for (const auto& file : stored->files)
      if (endsWith(file.path, archiveSuffix)) {
        if (isLowerHexDigest(file.sha256)) spare = file.sha256;
        break;
      }
  }
  for (const auto& checkpoint : completeCheckpoints()) {
    if (spare && checkpoint.filename().string() == *spare) continue;
    std::error_code ignored;
    fs::remove_all(checkpoint, ignored);
  }
}

Future<void> LocalTranscriber::load() {
  LocalTranscriber self = *this;
  return runTask(MLXThread::shared().executor(), [self]() -> Async<void> {
    State& s = *self.state_;
    if (s.model) co_return;
    if (s.familyBuilt && !s.familyBuilt())
      throw std::runtime_error("Sonark-2 is not part of this build");
    Future<fs::path> finding = self.modelDirectory();
    fs::path folder = co_await finding;
    auto model = s.loader(folder, s.speechFolder);
    if (!model) throw std::runtime_error("The recogniser could not be loaded");
    self.removeStaleFiles(folder);
    model->generate(std::vector<float>(16000, 0.0f));  // warm-up: one second of silence
    tensor::clear_cache();
    s.model = std::move(model);
  }).result();
}

Future<std::string> LocalTranscriber::transcribe(std::vector<float> samples) {
  auto state = state_;
  return runTask(MLXThread::shared().executor(), [state, samples = std::move(samples)] {
    if (!state->model)
      throw std::runtime_error("The operation couldn't be completed. (The feature is not "
                               "supported.)");
    if (samples.empty()) return std::string();
    std::string text = state->model->generate(samples);
    tensor::clear_cache();
    return trimmingWhitespaceAndNewlines(text);
  }).result();
}

}  // namespace kestro
