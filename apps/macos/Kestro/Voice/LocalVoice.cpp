#include "Kestro/Voice/LocalVoice.h"

#include <limits>
#include <stdexcept>

#include "CorvaneTTS/Families/SynthesisFamilies.h"
#include "Kestro/Voice/MLXThread.h"
#include "Kestro/Voice/ModelMirror.h"
#include "Platform/Foundation/Paths.h"
#include "Platform/Foundation/Thread.h"
#include "Tensor/Runtime.h"

namespace kestro {

namespace fs = std::filesystem;

namespace {

// The speech package's PocketTTS voice; its own asynchronous steps are queued on the model
// thread as well.
class PocketVoice final : public SpeechSynthesisModel {
 public:
  explicit PocketVoice(std::shared_ptr<corvane::PocketTTSModel> model) : model_(std::move(model)) {}
  Future<std::vector<float>> generate(const std::string& text, const std::string& voice) override {
    auto model = model_;
    return runTask(MLXThread::shared().executor(),
                   [model, text, voice]() -> Async<std::vector<float>> {
                     // The model's task keeps references to its arguments until it ends, so
                     // they live in this frame rather than as temporaries.
                     corvane::GenerateParameters parameters = model->defaultGenerationParameters();
                     const std::optional<std::string> named = voice;
                     const std::optional<tensor::Array> noAudio;
                     const std::optional<std::string> noText, noLanguage;
                     Async<tensor::Array> running =
                         model->generate(text, named, noAudio, noText, noLanguage, parameters);
                     tensor::Array audio = co_await std::move(running);
                     co_return audio.to_vector<float>();
                   })
        .result();
  }
  int sampleRate() const override { return model_->sampleRate(); }

 private:
  std::shared_ptr<corvane::PocketTTSModel> model_;
};

Future<std::shared_ptr<SpeechSynthesisModel>> voicePackageLoader(const fs::path& folder) {
  return runTask(MLXThread::shared().executor(),
                 [folder]() -> Async<std::shared_ptr<SpeechSynthesisModel>> {
                   Async<std::shared_ptr<corvane::PocketTTSModel>> loading =
                       corvane::PocketTTSModel::fromModelDirectory(folder);
                   std::shared_ptr<corvane::PocketTTSModel> model = co_await std::move(loading);
                   co_return std::make_shared<PocketVoice>(std::move(model));
                 })
      .result();
}

bool voicePackageBuilt() { return corvane::PocketTTSModel::isBuilt(); }

}  // namespace

struct LocalVoice::State {
  Loader loader;
  std::function<bool()> familyBuilt;
  ModelFiles files;
  std::shared_ptr<SpeechSynthesisModel> model;  // touched on the model thread only
};

LocalVoice::LocalVoice() : LocalVoice(Options{}) {}

LocalVoice::LocalVoice(Options options) : state_(std::make_shared<State>()) {
  State& s = *state_;
  s.loader = options.loader ? std::move(options.loader) : Loader(voicePackageLoader);
  // Asked before anything is fetched, so no model files come down for a family this build lacks.
  s.familyBuilt = options.familyBuilt ? std::move(options.familyBuilt)
                                      : std::function<bool()>([] { return voicePackageBuilt(); });
  s.files = ModelFiles::configured(
      "KESTRO_VOICE_MODELS", serverPath, options.source, options.origin,
      options.folder.empty() ? Paths::applicationSupport() / "Kestro" / "Voice" : options.folder,
      options.http);
}

Future<fs::path> LocalVoice::modelDirectory() const { return state_->files.directory(); }

Future<void> LocalVoice::load() {
  LocalVoice self = *this;
  return runTask(MLXThread::shared().executor(), [self]() -> Async<void> {
    State& s = *self.state_;
    if (s.model) co_return;
    if (s.familyBuilt && !s.familyBuilt())
      throw std::runtime_error("PocketTTS is not part of this build");
    Future<fs::path> finding = self.modelDirectory();
    fs::path folder = co_await finding;
    Future<std::shared_ptr<SpeechSynthesisModel>> loading = s.loader(folder);
    std::shared_ptr<SpeechSynthesisModel> model = co_await loading;
    if (!model) throw std::runtime_error("The voice could not be loaded");
    s.model = std::move(model);
  }).result();
}

Future<PcmBuffer> LocalVoice::speak(std::string text, std::string voice) {
  auto state = state_;
  auto caller = currentTask();
  return runTask(MLXThread::shared().executor(), [state, caller, text = std::move(text),
                                                  voice = std::move(voice)]() -> Async<PcmBuffer> {
    if (!state->model)
      throw std::runtime_error("The operation couldn't be completed. (The feature is not "
                               "supported.)");
    Future<std::vector<float>> generating = state->model->generate(text, voice);
    std::vector<float> samples = co_await generating;
    tensor::clear_cache();
    // A reading stopped meanwhile gets no audio.
    if (caller && caller->isCancelled()) throw CancellationError();
    co_return makePCMBuffer(samples, static_cast<double>(state->model->sampleRate()));
  }).result();
}

PcmBuffer LocalVoice::makePCMBuffer(const std::vector<float>& samples, double sampleRate) {
  auto invalid = [] {
    return std::invalid_argument("The data couldn't be written because it isn't in the correct "
                                 "format.");
  };
  if (samples.empty() || samples.size() > std::numeric_limits<std::uint32_t>::max() ||
      !(sampleRate > 0))
    throw invalid();
  auto buffer = PcmBuffer::create(AudioFormat::standard(sampleRate, 1),
                                  static_cast<std::uint32_t>(samples.size()));
  if (!buffer) throw invalid();
  std::copy(samples.begin(), samples.end(), buffer->floatChannelData(0));
  buffer->setFrameLength(static_cast<std::uint32_t>(samples.size()));
  return std::move(*buffer);
}

}  // namespace kestro
