#include "CorvaneSTT/Sonark2/Sonark2Model.h"

#include <cstdlib>

#include "CorvaneSTT/NemotronASR/NemotronASRConfig.h"
#include "CorvaneSTT/Parakeet/NemoUtilities.h"
#include "CorvaneSTT/Parakeet/ParakeetModel.h"
#include "CorvaneSTT/Sonark2/Sonark2Checkpoint.h"
#include "Platform/Foundation/Paths.h"

namespace corvane {

namespace fs = std::filesystem;
using tensor::Array;
using tensor::Dtype;

namespace {

// Sonark-2 under the shared recognition interface, whose default parameters are per model.
class Sonark2Recogniser : public STTGenerationModel {
 public:
  explicit Sonark2Recogniser(std::shared_ptr<Sonark2Model> model) : model_(std::move(model)) {}
  STTGenerateParameters defaultGenerationParameters() const override {
    return Sonark2Model::defaultGenerationParameters();
  }
  using STTGenerationModel::generate;
  using STTGenerationModel::generateStream;
  STTOutput generate(const Array& audio, const STTGenerateParameters& parameters) override {
    return model_->generate(audio, parameters);
  }
  STTGenerationStream generateStream(const Array& audio, const STTGenerateParameters& parameters) override {
    return model_->generateStream(audio, parameters);
  }

 private:
  std::shared_ptr<Sonark2Model> model_;
};

std::optional<std::string> environmentToken() {
  if (const char* token = std::getenv("HF_TOKEN")) return std::string(token);
  return std::nullopt;
}

fs::path expandingTilde(const std::string& text) {
  if (text == "~") return kestro::Paths::home();
  if (text.rfind("~/", 0) == 0) return kestro::Paths::home() / text.substr(2);
  return text;
}

}  // namespace

Sonark2Model::Sonark2Model(Sonark2Config config_, std::shared_ptr<ParakeetModel> backbone_)
    : config(std::move(config_)), backbone(std::move(backbone_)) {
  register_module("backbone", backbone);
}

std::shared_ptr<Sonark2Model> Sonark2Model::fromDirectory(const fs::path& folder, Dtype computeDType,
                                                          const HubCache& cache) {
  const fs::path converted = resolveSonark2Checkpoint(folder, cache);
  Sonark2Config config = Sonark2Config::decode(
      nlohmann::json::parse(replaceNonFiniteJSONNumbers(readFileText(converted / "config.json"))));
  auto backbone = ParakeetModel::fromDirectory(converted, computeDType);
  return std::make_shared<Sonark2Model>(std::move(config), std::move(backbone));
}

bool Sonark2Model::isBuilt() { return true; }

Dtype Sonark2Model::computeDType() const { return backbone->computeDType; }

void Sonark2Model::setComputeDType(Dtype dtype) { backbone->computeDType = dtype; }

std::shared_ptr<STTGenerationModel> Sonark2Model::fromPretrained(const std::string& text, Dtype computeDType,
                                                                 const HubCache& cache) {
  const fs::path local = expandingTilde(text);
  std::error_code ec;
  if (fs::exists(local, ec)) return fromDirectory(local, computeDType, cache)->recogniser();
  const auto repo = RepoID::parse(text);
  if (!repo) throw STTModelError::invalidRepositoryID(text);
  const fs::path configFile = ModelUtils::resolveModelConfig(*repo, environmentToken(), cache);
  const auto metadata = Sonark2Checkpoint::Metadata::decode(nlohmann::json::parse(readFileText(configFile)));
  std::string extension = "safetensors";
  std::vector<std::string> patterns;
  if (metadata.artifact) {
    extension = "zst";
    patterns.push_back(metadata.artifact->filename);
  } else if (metadata.isPackedCheckpoint()) {
    extension = "tessolv";
  }
  const fs::path folder = ModelUtils::resolveOrDownloadModel(*repo, extension, patterns, environmentToken(), cache);
  return fromDirectory(folder, computeDType, cache)->recogniser();
}

STTGenerateParameters Sonark2Model::defaultGenerationParameters() { return parakeetGenerationDefaults(); }

STTOutput Sonark2Model::generate(const Array& audio, const STTGenerateParameters& parameters) {
  if (audio.size() == 0) return STTOutput{};
  return backbone->generate(audio, parameters);
}

STTGenerationStream Sonark2Model::generateStream(const Array& audio, const STTGenerateParameters& parameters) {
  if (audio.size() == 0)
    return makeGenerationStream(
        [](const STTGenerationContinuation&) { throw STTError::invalidInput("Expected nonempty mono audio"); });
  return backbone->generateStream(audio, parameters);
}

std::shared_ptr<STTGenerationModel> Sonark2Model::recogniser() {
  return std::make_shared<Sonark2Recogniser>(shared_from_this());
}

}  // namespace corvane
