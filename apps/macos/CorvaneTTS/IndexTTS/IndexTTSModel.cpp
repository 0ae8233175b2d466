#include "CorvaneTTS/IndexTTS/IndexTTSModel.h"

#include <algorithm>
#include <fstream>

#include "CorvaneCore/Configuration/CheckpointFiles.h"
#include "Platform/Foundation/Hub/HubClient.h"
#include "Platform/Foundation/Log.h"
#include "Platform/Foundation/Paths.h"
#include "Platform/Foundation/Text.h"
#include "Tensor/Safetensors.h"

namespace corvane {

namespace fs = std::filesystem;
using tensor::Array;
using Weights = std::map<std::string, Array>;

namespace {

const kestro::Logger& log() {
  static const kestro::Logger logger("indextts");
  return logger;
}

bool startsWith(const std::string& s, const std::string& prefix) {
  return s.rfind(prefix, 0) == 0;
}
bool endsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

const char* const kVocoderPrefixes[] = {"bigvgan.",   "ups.",        "speaker_encoder.",
                                        "resblocks.", "conv_pre.",   "conv_post.",
                                        "conds.",     "cond_layer.", "activation_post."};

bool isVocoderKey(const std::string& key) {
  for (const char* p : kVocoderPrefixes)
    if (startsWith(key, p)) return true;
  return false;
}

bool isFile(const fs::path& p) {
  std::error_code error;
  return fs::exists(p, error);
}

bool isDecimal(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::vector<std::string> splitDots(const std::string& key) {
  std::vector<std::string> parts;
  std::size_t at = 0;
  for (;;) {
    const std::size_t dot = key.find('.', at);
    parts.push_back(key.substr(at, dot == std::string::npos ? std::string::npos : dot - at));
    if (dot == std::string::npos) return parts;
    at = dot + 1;
  }
}

void replaceEvery(std::string& s, const std::string& from, const std::string& to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

// The perceiver's checkpoint names, first matching row wins; to_kv splits into key and value.
bool renamePerceiver(const std::string& key, const Array& value, Weights& out) {
  static const std::pair<const char*, const char*> rows[] = {
      {".0.to_q.weight", ".attention.linear_q.weight"},
      {".0.to_kv.weight", nullptr},
      {".0.to_out.weight", ".attention.linear_out.weight"},
      {".0.linear_q.", ".attention.linear_q."},
      {".0.linear_k.", ".attention.linear_k."},
      {".0.linear_v.", ".attention.linear_v."},
      {".0.linear_out.", ".attention.linear_out."},
      {".1.0.weight", ".feed_forward.w_1.weight"},
      {".1.2.weight", ".feed_forward.w_2.weight"},
      {".1.0.bias", ".feed_forward.w_1.bias"},
      {".1.2.bias", ".feed_forward.w_2.bias"},
      {".1.w_1.", ".feed_forward.w_1."},
      {".1.w_2.", ".feed_forward.w_2."},
  };
  for (const auto& [pattern, to] : rows) {
    if (key.find(pattern) == std::string::npos) continue;
    if (to) {
      std::string k = key;
      replaceEvery(k, pattern, to);
      out.insert_or_assign(k, value);
      return true;
    }
    const auto halves = tensor::split(value, 2, 0);
    std::string k = key, v = key;
    replaceEvery(k, pattern, ".attention.linear_k.weight");
    replaceEvery(v, pattern, ".attention.linear_v.weight");
    out.insert_or_assign(k, halves[0]);
    out.insert_or_assign(v, halves[1]);
    return true;
  }
  return false;
}

bool isProjectionWeight(const std::string& key) {
  return startsWith(key, "gpt.h.") && endsWith(key, ".weight") &&
         (key.find(".attn.c_attn.") != std::string::npos ||
          key.find(".attn.c_proj.") != std::string::npos ||
          key.find(".mlp.c_fc.") != std::string::npos ||
          key.find(".mlp.c_proj.") != std::string::npos);
}

}  // namespace

IndexTTSModel::IndexTTSModel(const IndexTTSConfig& configIn, std::shared_ptr<IndexTTSCore> coreIn,
                             std::shared_ptr<IndexTTSBigVGANConditioning> vocoderIn,
                             std::shared_ptr<SentencePieceTokenizer> tokenizerIn,
                             std::optional<fs::path> modelDirectoryIn)
    : config(configIn),
      core(coreIn ? std::move(coreIn) : std::make_shared<IndexTTSCore>(configIn)),
      vocoder(std::move(vocoderIn)),
      modelDirectory(std::move(modelDirectoryIn)),
      tokenizer(std::move(tokenizerIn)) {}

Weights IndexTTSModel::sanitize(const Weights& weights) {
  bool sourceLayout = false;
  for (const auto& [key, value] : weights)
    sourceLayout |= key.find("num_batches_tracked") != std::string::npos;
  Weights out;
  for (const auto& [original, value] : weights) {
    if (original.find("num_batches_tracked") != std::string::npos ||
        original.find("pos_enc") != std::string::npos)
      continue;
    if (isVocoderKey(original)) continue;
    std::string key = original;
    if (startsWith(key, "model.")) key = key.substr(6);
    if (startsWith(key, "indextts.")) key = key.substr(9);
    if (isVocoderKey(key)) continue;
    if (key == "perceiver_encoder.norm.gamma") key = "perceiver_encoder.norm.weight";
    if (key == "perceiver_encoder.norm.beta") continue;
    Array v = value;
    if (sourceLayout) {
      if (isProjectionWeight(key) && v.ndim() == 2) {
        v = tensor::transpose(v, {1, 0});
      } else if (key.find("conv") != std::string::npos && v.ndim() == 3) {
        v = tensor::transpose(v, {0, 2, 1});
      } else if (key.find("conv") != std::string::npos && v.ndim() == 4) {
        v = tensor::transpose(v, {0, 2, 3, 1});
      }
      if (startsWith(key, "conditioning_encoder.embed.conv.")) {
        auto parts = splitDots(key);
        if (parts.size() > 4 && isDecimal(parts[3]) && parts[3].size() < 10) {
          const int n = std::stoi(parts[3]);
          if (n > 0 && n % 2 == 0) {
            parts[3] = std::to_string(n / 2);
            std::string joined;
            for (std::size_t i = 0; i < parts.size(); ++i) joined += (i ? "." : "") + parts[i];
            out.insert_or_assign(joined, v);
            continue;
          }
        }
      }
    }
    if (startsWith(key, "perceiver_encoder.layers.") && renamePerceiver(key, v, out)) continue;
    out.insert_or_assign(key, v);
  }
  return out;
}

Weights IndexTTSModel::loadWeights(const fs::path& folder) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.path().extension() == ".safetensors") files.push_back(entry.path());
  if (files.empty()) throw IndexTTSError::missingWeights(folder);
  std::sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) {
    return a.filename().string() < b.filename().string();
  });
  Weights weights;
  for (const auto& file : files)
    for (auto& [key, array] : tensor::load_safetensors(file.string()).arrays)
      weights.insert_or_assign(key, array);
  return weights;
}

std::shared_ptr<IndexTTSBigVGANConditioning> IndexTTSModel::loadVocoder(
    const IndexTTSBigVGANConditioningConfig& c, const Weights& weights) {
  auto vocoder = std::make_shared<IndexTTSBigVGANConditioning>(c);
  const Weights converted = vocoder->sanitize(weights);
  for (const auto& [key, value] : vocoder->parameters())
    if (!IndexTTSBigVGANConditioning::isDesignedFilter(key) && !converted.count(key))
      return nullptr;
  applyWeightsStrictly(*vocoder, converted, IndexTTSBigVGANConditioning::isDesignedFilter);
  return vocoder;
}

std::optional<fs::path> IndexTTSModel::findCachedTokenizerModel(const RepoID& repo,
                                                                const HubCache& cache) {
  try {
    kestro::HubClient::Options options;
    options.endpoint = cache.endpoint;
    options.token = std::string();
    options.cacheDirectory = cache.directory;
    const kestro::HubClient client(options);
    const std::string name = repo.namespaceName + "/" + repo.name;
    const fs::path folder = client.repoCacheFolder(name);
    if (const auto revision = client.cachedRevision(name, "main")) {
      const std::string r = kestro::trimmingWhitespaceAndNewlines(*revision);
      // Used as one folder name only: nothing that climbs out of "snapshots".
      if (!r.empty() && r != "." && r != ".." && r.find('/') == std::string::npos &&
          r.find('\\') == std::string::npos && isFile(folder / "snapshots" / r / "tokenizer.model"))
        return folder / "snapshots" / r / "tokenizer.model";
    }
    std::error_code error;
    std::vector<fs::path> snapshots;
    for (fs::directory_iterator it(folder / "snapshots", error), end; !error && it != end;
         it.increment(error))
      snapshots.push_back(it->path());
    if (error) return std::nullopt;
    std::sort(snapshots.begin(), snapshots.end(), [](const fs::path& a, const fs::path& b) {
      return a.filename().string() < b.filename().string();
    });
    for (const auto& s : snapshots)
      if (isFile(s / "tokenizer.model")) return s / "tokenizer.model";
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

std::optional<fs::path> IndexTTSModel::findTokenizerModel(const fs::path& folder,
                                                          const std::string& name,
                                                          const HubCache& cache) {
  if (isFile(folder / "tokenizer.model")) return folder / "tokenizer.model";
  if (name.empty()) return std::nullopt;
  fs::path named(name);
  if (name[0] == '~') {
    std::string rest = name.substr(1);
    while (!rest.empty() && rest.front() == '/') rest.erase(rest.begin());
    named = kestro::Paths::home() / rest;
  }
  if (isFile(named) && named.filename() == "tokenizer.model") return named;
  if (isFile(named / "tokenizer.model")) return named / "tokenizer.model";
  if (const auto repo = RepoID::parse(name)) {
    const fs::path downloaded = ModelUtils::modelFolder(*repo, cache) / "tokenizer.model";
    if (isFile(downloaded)) return downloaded;
    return findCachedTokenizerModel(*repo, cache);
  }
  return std::nullopt;
}

std::shared_ptr<SentencePieceTokenizer> IndexTTSModel::loadTokenizer(const fs::path& folder,
                                                                     const std::string& name,
                                                                     const HubCache& cache) {
  const auto build = [](const fs::path& file) -> std::shared_ptr<SentencePieceTokenizer> {
    try {
      return std::make_shared<SentencePieceTokenizer>(
          SentencePieceTokenizer::fromSentencePieceModelURL(file));
    } catch (const std::exception& error) {
      log().error("IndexTTS tokenizer {} could not be read: {}", kestro::Public(file.string()),
                  kestro::Public(std::string(error.what())));
      return nullptr;
    }
  };
  if (const auto file = findTokenizerModel(folder, name, cache)) return build(*file);
  const auto repo = RepoID::parse(name);
  if (!repo) return nullptr;
  fs::path downloaded;
  try {
    downloaded =
        ModelUtils::resolveOrDownloadModel(*repo, ".model", {"*.model"}, std::nullopt, cache);
  } catch (const std::exception& error) {
    log().error("IndexTTS tokenizer {} could not be downloaded: {}", kestro::Public(name),
                kestro::Public(std::string(error.what())));
    return nullptr;
  }
  return isFile(downloaded / "tokenizer.model") ? build(downloaded / "tokenizer.model") : nullptr;
}

std::shared_ptr<IndexTTSModel> IndexTTSModel::load(const fs::path& folder, const HubCache& cache) {
  const IndexTTSConfig config = IndexTTSConfig::load(folder / "config.json");
  validateConfig(config);
  config.checkSizes();
  config.bigvgan.checkSizes();
  const Weights weights = loadWeights(folder);
  auto vocoder = loadVocoder(config.bigvgan, weights);
  auto tokenizer = loadTokenizer(folder, config.tokenizerName, cache);
  auto core = std::make_shared<IndexTTSCore>(config);
  // Every core parameter must come from the checkpoint and nothing else may.
  core->update(tensor::nn::unflatten(sanitize(weights)), tensor::nn::Verify::All);
  core->train(false);
  return std::make_shared<IndexTTSModel>(config, std::move(core), std::move(vocoder),
                                         std::move(tokenizer), folder);
}

kestro::Async<std::shared_ptr<IndexTTSModel>> IndexTTSModel::fromModelDirectory(
    const fs::path& folder, const HubCache& cache) {
  co_return load(folder, cache);
}

kestro::Async<std::shared_ptr<IndexTTSModel>> IndexTTSModel::fromPretrained(
    const std::string& repositoryID, const HubCache& cache) {
  const auto repo = RepoID::parse(repositoryID);
  if (!repo) throw IndexTTSError::invalidRepositoryID(repositoryID);
  const fs::path folder =
      ModelUtils::resolveOrDownloadModel(*repo, ".safetensors", {"*.model"}, std::nullopt, cache);
  co_return load(folder, cache);
}

}  // namespace corvane
