// Loading a Chatterbox voice from a model folder or a Hub repository.

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include "CorvaneCore/Configuration/CheckpointFiles.h"
#include "CorvaneCore/Generation/AudioGeneration.h"
#include "CorvaneSTT/Registry/TextDelta.h"
#include "CorvaneTTS/Chatterbox/ChatterboxLog.h"
#include "CorvaneTTS/Chatterbox/ChatterboxModel.h"
#include "CorvaneTTS/Chatterbox/T3GPT2Model.h"
#include "Platform/Foundation/Bundle.h"
#include "Platform/Foundation/Hub/HubClient.h"
#include "Tensor/NN/Quantized.h"
#include "Tensor/Safetensors.h"
#include "Tensor/Tensor.h"

namespace corvane {

namespace fs = std::filesystem;
namespace nn = tensor::nn;
using tensor::Array;
using tensor::Dtype;

namespace {

bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

std::string readText(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw fs::filesystem_error("Cannot read", file, std::make_error_code(std::errc::io_error));
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool isFloating(Dtype d) {
  return d == Dtype::Float32 || d == Dtype::Float16 || d == Dtype::BFloat16 || d == Dtype::Float64;
}

bool isInteger(Dtype d) {
  return d == Dtype::Int32 || d == Dtype::Int64 || d == Dtype::Int16 || d == Dtype::Int8 ||
         d == Dtype::UInt8 || d == Dtype::UInt16 || d == Dtype::UInt32;
}

[[noreturn]] void badConditioning(const std::string& key, const std::string& why) {
  throw std::runtime_error("\"" + key + "\" " + why);
}

// The eight arrays of the built-in voice, each checked for the shape and type the pipeline reads.
DefaultConditioning readConditioning(const fs::path& file, const ChatterboxConfiguration& c) {
  const auto arrays = tensor::load_safetensors(file.string()).arrays;
  auto get = [&](const std::string& key) -> std::optional<Array> {
    const auto it = arrays.find(key);
    if (it == arrays.end()) return std::nullopt;
    return it->second;
  };
  auto floats = [&](const std::string& key, const tensor::Shape& shape, Array otherwise) {
    const auto a = get(key);
    if (!a) return otherwise;
    if (!isFloating(a->dtype()) || a->shape() != shape)
      badConditioning(key, "must be float " + chatterboxShape(shape) + ", got " + chatterboxShape(a->shape()));
    return a->astype(Dtype::Float32);
  };
  auto tokens = [&](const std::string& key, std::int64_t vocabulary) {
    const auto a = get(key);
    if (!a) return tensor::zeros({1, 0}, Dtype::Int32);
    if (!isInteger(a->dtype()) || a->ndim() != 2 || a->shape(0) != 1)
      badConditioning(key, "must be integer [1, n], got " + chatterboxShape(a->shape()));
    const Array t = a->astype(Dtype::Int64);
    if (t.size() > 0 && (tensor::min(t).item<std::int64_t>() < 0 || tensor::max(t).item<std::int64_t>() >= vocabulary))
      badConditioning(key, "holds tokens outside a vocabulary of " + std::to_string(vocabulary));
    return a->astype(Dtype::Int32);
  };
  const auto& hp = c.t3Config;
  const Array speakerEmb =
      floats("t3.speaker_emb", {1, static_cast<int>(hp.speakerEmbedSize)},
             tensor::zeros({1, static_cast<int>(hp.speakerEmbedSize)}));
  const Array condTokens =
      tokens("t3.cond_prompt_speech_tokens", std::min<std::int64_t>(hp.speechTokensDictSize, hp.startSpeechToken));
  Array emotion = Array({0.5f}, {1, 1, 1});
  if (const auto e = get("t3.emotion_adv")) {
    if (!isFloating(e->dtype()) || e->size() != 1)
      badConditioning("t3.emotion_adv", "must be one float, got " + chatterboxShape(e->shape()));
    emotion = e->astype(Dtype::Float32);
  }
  const Array xVector = floats("gen.embedding", {1, 192}, tensor::zeros({1, 192}));
  const Array promptToken = tokens("gen.prompt_token", ChatterboxConstants::speechVocabSize);
  Array promptTokenLen = Array({0}, {1}, Dtype::Int32);
  if (const auto l = get("gen.prompt_token_len")) {
    if (!isInteger(l->dtype()) || l->size() != 1)
      badConditioning("gen.prompt_token_len", "must be one integer, got " + chatterboxShape(l->shape()));
    promptTokenLen = l->astype(Dtype::Int32);
  }
  Array promptFeat = tensor::zeros({1, 0, 80});
  if (const auto f = get("gen.prompt_feat")) {
    if (!isFloating(f->dtype()) || f->ndim() != 3 || f->shape(0) != 1 || (f->shape(1) != 80 && f->shape(2) != 80))
      badConditioning("gen.prompt_feat", "must be float [1, F, 80] or [1, 80, F], got " + chatterboxShape(f->shape()));
    promptFeat = f->astype(Dtype::Float32);
  }
  return DefaultConditioning(speakerEmb, condTokens, emotion, xVector, promptToken, promptTokenLen, promptFeat,
                             Array({0}, {1}, Dtype::Int32));
}

// Loaded parameters that inference never reads; a checkpoint may leave them out.
bool unusedParameter(const std::string& key) {
  static const std::set<std::string> names{"t3.tfmr.embed_tokens.weight", "t3.text_head.weight", "t3.tfmr.wte.weight",
                                           "ve.similarity_weight", "ve.similarity_bias"};
  return names.count(key) > 0 || key.rfind("t3.speech_pos_emb.", 0) == 0;
}

}  // namespace

ChatterboxSizes& ChatterboxModel::defaultSizes() {
  static ChatterboxSizes sizes;
  return sizes;
}

std::optional<HubCache>& ChatterboxModel::defaultHubCache() {
  static std::optional<HubCache> cache;
  return cache;
}

namespace {
HubCache publicCache() {
  if (const auto& c = ChatterboxModel::defaultHubCache()) return *c;
  return HubCache{kestro::HubClient::defaultCacheDirectory(), {}};
}
}  // namespace

std::optional<std::string> ChatterboxModel::hubToken() {
  if (const char* env = std::getenv("HF_TOKEN")) return std::string(env);
  return kestro::Bundle::main().infoString("HF_TOKEN");
}

std::map<std::string, Array> ChatterboxModel::loadWeights(const fs::path& folder) {
  if (present(folder / "model.safetensors")) return tensor::load_safetensors((folder / "model.safetensors").string()).arrays;
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const fs::path& p = entry.path();
    if (p.extension() == ".safetensors" && p.filename() != "conds.safetensors") files.push_back(p);
  }
  std::sort(files.begin(), files.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
  if (files.empty())
    throw AudioGenerationError::modelNotInitialized("No .safetensors files found in " + folder.string());
  std::map<std::string, Array> merged;
  for (const auto& file : files)
    for (auto& [key, array] : tensor::load_safetensors(file.string()).arrays) merged.insert_or_assign(key, array);
  return merged;
}

std::shared_ptr<ChatterboxModel> ChatterboxModel::loadModelDirectory(const fs::path& folder,
                                                                     const std::optional<std::string>& hfToken,
                                                                     const ChatterboxSizes& sizes,
                                                                     const HubCache& cache) {
  const ChatterboxConfiguration config = present(folder / "config.json")
                                             ? ChatterboxConfiguration::decode(readText(folder / "config.json"))
                                             : ChatterboxConfiguration::defaultConfiguration();
  auto model = std::make_shared<ChatterboxModel>(config, sizes);
  model->modelDir_ = folder;
  const auto weights = model->sanitize(loadWeights(folder));

  if (config.quantization || config.perLayerQuantization)
    nn::quantize(*model, [&](const std::string& path, const nn::Module&) -> std::optional<nn::QuantizationSpec> {
      if (!weights.count(path + ".scales")) return std::nullopt;
      std::optional<BaseConfiguration::Quantization> q;
      if (config.perLayerQuantization) q = config.perLayerQuantization->quantizationFor(path);
      if (!q) q = config.quantization;
      if (!q) return std::nullopt;
      return nn::QuantizationSpec{q->groupSize, q->bits, std::string(rawValue(q->mode()))};
    });
  // Keys that name no parameter stay ignored; every parameter must be supplied with its shape,
  // except the few that inference never reads.
  std::set<std::string> parameters;
  for (const auto& [key, value] : model->parameters()) parameters.insert(key);
  std::map<std::string, Array> known;
  for (const auto& [key, value] : weights)
    if (parameters.count(key)) known.emplace(key, value);
  const auto absent = applyWeightsStrictly(*model, known, unusedParameter);
  if (!absent.empty()) {
    std::string names;
    for (const auto& n : absent) names += (names.empty() ? "" : ", ") + n;
    chatterboxPrint("Warning: The checkpoint leaves out unused parameters: " + names);
  }

  prepareTokenizerFiles(folder);
  try {
    model->tokenizer = std::shared_ptr<kestro::PretrainedTokenizer>(loadTokenizer(folder));
  } catch (const std::exception& e) {
    chatterboxPrint(std::string("Warning: Could not load tokenizer from model folder: ") + e.what());
  }
  if (present(folder / "conds.safetensors")) {
    try {
      model->defaultConditioning = readConditioning(folder / "conds.safetensors", config);
    } catch (const std::exception& e) {
      chatterboxPrint(std::string("Warning: Could not load default conditioning from conds.safetensors: ") + e.what());
    }
  }
  try {
    S3TokenizerConfig tokenizerSizes;
    tokenizerSizes.nAudioState = sizes.s3TokenizerWidth;
    tokenizerSizes.nAudioHead = sizes.s3TokenizerHeads;
    tokenizerSizes.nAudioLayer = sizes.s3TokenizerLayers;
    model->s3Tokenizer = S3TokenizerV2::fromPretrained(S3TokenizerV2::defaultRepository,
                                                       S3TokenizerV2::defaultTokenizerName, hfToken, cache,
                                                       tokenizerSizes);
    chatterboxPrint("[Chatterbox] Loaded S3TokenizerV2 from " + S3TokenizerV2::defaultRepository);
  } catch (const std::exception& e) {
    chatterboxPrint(std::string("Warning: Could not load S3TokenizerV2: ") + e.what());
    chatterboxPrint("  Voice cloning will fall back to default conditioning tokens.");
  }
  return model;
}

std::shared_ptr<ChatterboxModel> ChatterboxModel::loadFromPretrained(const std::string& repositoryID,
                                                                     const ChatterboxSizes& sizes,
                                                                     const HubCache& cache) {
  const auto token = hubToken();
  const auto repo = RepoID::parse(repositoryID);
  if (!repo) throw AudioGenerationError::invalidInput("Invalid repository ID: " + repositoryID);
  const fs::path folder = ModelUtils::resolveOrDownloadModel(*repo, "safetensors", {}, token, cache);
  return loadModelDirectory(folder, token, sizes, cache);
}

kestro::Async<std::shared_ptr<ChatterboxModel>> ChatterboxModel::fromPretrained(const std::string& repositoryID) {
  co_return loadFromPretrained(repositoryID, defaultSizes(), publicCache());
}

kestro::Async<std::shared_ptr<ChatterboxModel>> ChatterboxModel::fromModelDirectory(
    const fs::path& folder, const std::optional<std::string>& hfToken) {
  co_return loadModelDirectory(folder, hfToken, defaultSizes(), publicCache());
}

}  // namespace corvane
