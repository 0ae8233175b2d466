// Loading a TADA voice from its folder or from the Hub: the configuration, the language-model
// and codec-decoder checkpoints (applied strictly, no renaming), and a Llama 3 tokenizer that is
// checked against the ids the prompt layout relies on.

#include <nlohmann/json.hpp>

#include "CorvaneCore/Configuration/CheckpointFiles.h"
#include "CorvaneSTT/Registry/TextDelta.h"
#include "CorvaneTTS/Registry/TTSModelError.h"
#include "CorvaneTTS/TADA/TADAError.h"
#include "CorvaneTTS/TADA/TADALoading.h"
#include "CorvaneTTS/TADA/TADAModel.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/Hub/HubClient.h"
#include "Platform/Foundation/PretrainedTokenizer.h"
#include "Tensor/Safetensors.h"
#include "Tensor/Tensor.h"

namespace corvane {

namespace fs = std::filesystem;
using tensor::Array;

namespace {

std::map<std::string, Array> tadaWeightsFile(const fs::path& file) {
  return tensor::load_safetensors(file.string()).arrays;
}

void tadaEvaluate(tensor::nn::Module& module) {
  std::vector<Array> all;
  for (const auto& [name, value] : module.parameters()) all.push_back(value);
  tensor::eval(all);
}

}  // namespace

std::unique_ptr<kestro::HubClient> TADAModel::makeHubClient(
    const HubCache& cache, const std::optional<std::string>& hfToken) {
  // An empty token means none (not the environment's).
  const std::string token = hfToken && !hfToken->empty() ? *hfToken : std::string();
  return std::make_unique<kestro::HubClient>(
      kestro::HubClient::Options{cache.endpoint, token, cache.directory, nullptr});
}

std::shared_ptr<TADAModel> TADAModel::load(const fs::path& folder, const HubCache& cache,
                                           const std::optional<fs::path>& tokenizerDirectory,
                                           const std::optional<std::string>& hfToken,
                                           const TADAComponentSizes& components) {
  const fs::path configFile = tadaConfigurationFile(folder);
  const TADAConfiguration configuration =
      TADAConfiguration::decode(nlohmann::json::parse(kestro::readFileContents(configFile)));
  auto voice = std::make_shared<TADAModel>(configuration, components);
  applyWeightsStrictly(*voice, tadaWeightsFile(configFile.parent_path() / "weights.safetensors"));

  auto decoder = std::make_shared<TADACodecDecoder>(components);
  applyWeightsStrictly(*decoder, tadaWeightsFile(folder / "decoder" / "weights.safetensors"));
  voice->_decoder = decoder;
  voice->_directory = folder;

  fs::path tokenizerFolder;
  std::error_code ec;
  if (tokenizerDirectory) {
    tokenizerFolder = *tokenizerDirectory;
  } else if (fs::exists(folder / "tokenizer.json", ec)) {
    tokenizerFolder = folder;
  } else {
    const auto repo = RepoID::parse(configuration.tokenizerRepo);
    if (!repo) throw TADAError::invalidInput("Invalid tokenizer repository");
    const std::optional<std::string> token =
        hfToken && !hfToken->empty() ? hfToken : std::nullopt;
    std::unique_ptr<kestro::HubClient> client;
    const auto fetch = [&](const std::string& file) {
      if (cache.downloadFile) return cache.downloadFile(*repo, file, "main", token);
      if (!client) client = makeHubClient(cache, hfToken);
      return client->downloadFile(repo->text(), file, "main");
    };
    fetch("tokenizer.json");
    tokenizerFolder = fetch("tokenizer_config.json").parent_path();
  }
  std::shared_ptr<const kestro::PretrainedTokenizer> tokenizer = loadTokenizer(tokenizerFolder);
  tadaCheckTokenizer(*tokenizer);
  voice->_tokenizer = std::move(tokenizer);
  tadaEvaluate(*voice);
  tadaEvaluate(*decoder);
  return voice;
}

kestro::Async<std::shared_ptr<TADAModel>> TADAModel::fromModelDirectory(
    fs::path folder, HubCache cache, std::optional<fs::path> tokenizerDirectory,
    std::optional<std::string> hfToken) {
  co_return load(folder, cache, tokenizerDirectory, hfToken);
}

kestro::Async<std::shared_ptr<TADAModel>> TADAModel::fromPretrained(
    std::string repositoryID, HubCache cache, std::optional<std::string> hfToken) {
  const auto repo = RepoID::parse(repositoryID);
  if (!repo) throw TTSModelError::invalidRepositoryID(repositoryID);
  const fs::path folder = ModelUtils::modelFolder(*repo, cache);
  const auto client = makeHubClient(cache, hfToken);
  std::error_code ec;
  bool complete = true;
  for (std::string_view file : kTADASnapshotFiles)
    if (!fs::exists(folder / fs::path(std::string(file)), ec)) complete = false;
  if (!complete) {
    std::vector<std::string> files(kTADASnapshotFiles.begin(), kTADASnapshotFiles.end());
    client->downloadSnapshot(repo->text(), "main", folder, files, std::nullopt, 8);
  }
  co_return load(folder, cache, std::nullopt, hfToken);
}

}  // namespace corvane
