// Loading an Irodori voice from a model folder or a Hub repository.
#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <vector>

#include "CorvaneCore/Configuration/CheckpointFiles.h"
#include "CorvaneCore/Generation/AudioGeneration.h"
#include "CorvaneCore/Tokenizers/MetaspaceTokenizer.h"
#include "CorvaneTTS/Irodori/IrodoriLoading.h"
#include "CorvaneTTS/Irodori/IrodoriTTSModel.h"
#include "Tensor/NN/Quantized.h"
#include "Tensor/Safetensors.h"

namespace corvane {

namespace fs = std::filesystem;
namespace nn = tensor::nn;
using tensor::Array;

namespace {

std::shared_ptr<kestro::PretrainedTokenizer> loadTokenizer(const fs::path& folder) {
  registerMetaspaceTokenizer();
  const kestro::TokenizerFolderReader reader(folder);
  const auto config = reader.tokenizerConfig();
  if (!config) throw kestro::TokenizerError::missingConfig();
  return kestro::PretrainedTokenizerFactory::fromPretrained(*config, reader.tokenizerData(), true);
}

bool isJSONObjectFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  std::stringstream text;
  text << in.rdbuf();
  const auto parsed = nlohmann::json::parse(text.str(), nullptr, false);
  return !parsed.is_discarded() && parsed.is_object();
}

}  // namespace

std::shared_ptr<IrodoriTTSModel> IrodoriTTSModel::load(const fs::path& folder,
                                                       const HubCache& cache,
                                                       const std::optional<fs::path>& cacheRoot) {
  const IrodoriTTSConfig config = IrodoriTTSConfig::load(folder / "config.json");
  auto irodori = std::make_shared<IrodoriTTSModel>(config);

  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.path().extension() == ".safetensors" && entry.is_regular_file())
      files.push_back(entry.path());
  if (files.empty())
    throw AudioGenerationError::modelNotInitialized("No model safetensors in " + folder.string());
  std::sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) {
    return a.filename().string() < b.filename().string();
  });
  std::map<std::string, Array> merged;
  for (const auto& file : files)
    for (auto& [key, array] : tensor::load_safetensors(file.string()).arrays)
      merged.insert_or_assign(key, array);
  const auto weights = sanitize(merged);

  if (const auto q = irodoriReadQuantization(folder / "config.json"))
    nn::quantize(
        *irodori,
        [&](const std::string& path, const nn::Module&) -> std::optional<nn::QuantizationSpec> {
          if (!weights.count(path + ".scales")) return std::nullopt;
          return nn::QuantizationSpec{q->first, q->second, "affine"};
        });
  // Every parameter must come from the checkpoint: a partial one would speak noise.
  applyWeightsStrictly(*irodori, weights);

  if (fs::exists(folder / "dacvae" / "config.json"))
    irodori->dacvae = DACVAE::fromModelDirectory(folder / "dacvae");
  else
    irodori->dacvae = DACVAE::fromPretrained(config.dacvaeRepo, cache).get();

  const auto& dit = config.dit;
  const bool sharedCaption = dit.captionTokenizerRepoResolved() == dit.textTokenizerRepo;
  if (fs::exists(folder / "tokenizer" / "tokenizer_config.json")) {
    irodori->tokenizer =
        loadTokenizer(irodoriPreparedTokenizerDirectory(folder / "tokenizer", cacheRoot));
    if (sharedCaption) irodori->captionTokenizer = irodori->tokenizer;
  } else if (const auto repo = RepoID::parse(dit.textTokenizerRepo)) {
    const fs::path snapshot =
        ModelUtils::resolveOrDownloadModel(*repo, "json", {}, std::nullopt, cache);
    // The snapshot stays as downloaded: its patched copy lives in the content-addressed cache.
    const bool patchable = isJSONObjectFile(snapshot / "tokenizer.json") &&
                           isJSONObjectFile(snapshot / "tokenizer_config.json");
    irodori->tokenizer = loadTokenizer(
        patchable ? irodoriPreparedTokenizerDirectory(snapshot, cacheRoot) : snapshot);
    if (sharedCaption) {
      irodori->captionTokenizer = irodori->tokenizer;
    } else if (const auto captionRepo = RepoID::parse(dit.captionTokenizerRepoResolved())) {
      irodori->captionTokenizer = loadTokenizer(
          ModelUtils::resolveOrDownloadModel(*captionRepo, "json", {}, std::nullopt, cache));
    }
  }
  if (!irodori->tokenizer)
    throw IrodoriTTSError::tokenizer("Could not load tokenizer from " + dit.textTokenizerRepo);
  return irodori;
}

kestro::Async<std::shared_ptr<IrodoriTTSModel>> IrodoriTTSModel::fromModelDirectory(
    const fs::path& folder, const HubCache& cache) {
  co_return load(folder, cache);
}

kestro::Async<std::shared_ptr<IrodoriTTSModel>> IrodoriTTSModel::fromPretrained(
    const std::string& repositoryID, const HubCache& cache) {
  const auto repo = RepoID::parse(repositoryID);
  if (!repo) throw AudioGenerationError::invalidInput("Invalid repository ID: " + repositoryID);
  const fs::path folder = ModelUtils::resolveOrDownloadModel(
      *repo, "safetensors", {"dacvae/*", "tokenizer/*"}, std::nullopt, cache);
  co_return load(folder, cache);
}

}  // namespace corvane
