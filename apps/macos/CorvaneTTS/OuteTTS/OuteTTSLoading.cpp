// The OuteTTS loaders: a Qwen3 checkpoint whose vocabulary holds the speech codec's tokens, its
// tokenizer, the two-codebook 24 kHz Descript codec and the default speaker.

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "CorvaneCore/Configuration/CheckpointFiles.h"
#include "CorvaneSTT/Registry/TextDelta.h"
#include "CorvaneTTS/BundleFinder/BundleFinder.h"
#include "CorvaneTTS/LlamaTTS/SafetensorsWeights.h"
#include "CorvaneTTS/OuteTTS/OuteTTSModel.h"
#include "CorvaneTTS/Registry/TTSModelError.h"
#include "Tensor/Tensor.h"

namespace corvane {

namespace fs = std::filesystem;
namespace nn = tensor::nn;

kestro::Async<std::shared_ptr<OuteTTSModel>> OuteTTSModel::fromPretrained(
    const std::string& repoId, const std::optional<std::string>& hfToken, const HubCache& cache) {
  const auto repo = RepoID::parse(repoId);
  if (!repo) throw TTSModelError::invalidRepositoryID(repoId);
  const fs::path folder =
      ModelUtils::resolveOrDownloadModel(*repo, "safetensors", {}, hfToken, cache);
  co_return co_await fromModelDirectory(folder, cache);
}

kestro::Async<std::shared_ptr<OuteTTSModel>> OuteTTSModel::fromModelDirectory(
    const fs::path& folder, const HubCache& cache) {
  BaseConfiguration base;
  Qwen3Configuration config;
  decodeJSONFile(folder / "config.json", [&](const nlohmann::json& json) {
    base = BaseConfiguration::decode(json);
    if (base.modelType != "qwen3" && base.modelType != "outetts")
      throw AudioGenerationError::invalidInput(
          "This OuteTTS loader supports Qwen3-based OuteTTS 1.0 checkpoints");
    config = Qwen3Configuration::decode(json);
  });
  if (config.sampleRate != 24000)
    throw AudioGenerationError::invalidInput("OuteTTS speech DAC requires a 24 kHz checkpoint");
  auto model = nn::make<OuteTTSModel>(config);
  const auto weights = model->sanitize(loadSafetensorsWeights(folder));
  if (const auto table = base.perLayerQuantization()) quantizeStoredLayers(*model, *table, weights);
  applyWeightsStrictly(*model, weights);
  tensor::eval(model->parameters());

  model->tokenizer = loadTokenizer(folder);
  checkTokenizerFits(*model->tokenizer, config.vocabularySize);
  model->tokenMap = OuteTTSTokenMap(*model->tokenizer, config.vocabularySize, 1024);

  std::shared_ptr<DescriptDAC> codec;
  if (fs::is_regular_file(folder / "audio_codec" / "config.json"))
    codec = DescriptDAC::fromModelDirectory(folder / "audio_codec");
  else
    codec = co_await DescriptDAC::fromPretrained("mlx-community/dac-speech-24khz-1.5kbps", cache);
  model->codecBox = std::make_shared<OuteTTSCodecBox>(OuteTTSCodecBox{codec});
  if (codec->sampleRate != 24000 || codec->config.nCodebooks != 2 ||
      codec->config.codebookSize != 1024 || codec->hopLength != 320)
    throw AudioGenerationError::invalidInput("OuteTTS requires the two-codebook 24 kHz speech DAC");

  std::optional<fs::path> speakerFile;
  if (fs::is_regular_file(folder / "default_speaker.json"))
    speakerFile = folder / "default_speaker.json";
  else
    speakerFile = BundleFinder::url("outetts_default_speaker", "json");
  if (!speakerFile)
    throw AudioGenerationError::modelNotInitialized(
        "OuteTTS needs a default speaker: neither " + (folder / "default_speaker.json").string() +
        " nor the packaged outetts_default_speaker.json exists");
  model->speaker = OuteTTSSpeaker::load(*speakerFile);
  model->train(false);
  co_return model;
}

}  // namespace corvane
