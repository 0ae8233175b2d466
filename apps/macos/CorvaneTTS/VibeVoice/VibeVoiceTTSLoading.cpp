// Loading the multi-speaker voice from a model folder or a Hub repository, with its tokenizer
// from the folder or from the repository its preprocessor configuration names.

#include <algorithm>
#include <cmath>
#include <system_error>

#include <nlohmann/json.hpp>

#include "CorvaneCore/Configuration/CheckpointFiles.h"
#include "CorvaneSTT/Registry/TextDelta.h"
#include "CorvaneTTS/Registry/TTSModelError.h"
#include "CorvaneTTS/VibeVoice/VibeVoiceTTS.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/Hub/HubClient.h"
#include "Tensor/NN/Quantized.h"
#include "Tensor/Safetensors.h"

namespace corvane {

namespace fs = std::filesystem;
namespace nn = tensor::nn;
using nlohmann::json;
using tensor::Array;

namespace {

constexpr const char* kNoTokenizer =
    "VibeVoice checkpoint has no tokenizer or language_model_pretrained_name";
constexpr const char* kNoRevision = "Could not resolve VibeVoice tokenizer revision";
constexpr const char* kTiedHead = "VibeVoice tied LM head differs from input embeddings";

bool isBitsAndBytes(const std::string& text) {
  const json object = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!object.is_object()) return false;
  const auto q = object.find("quantization_config");
  if (q == object.end() || !q->is_object()) return false;
  const auto method = q->find("quant_method");
  return method != q->end() && method->is_string() && method->get<std::string>() == "bitsandbytes";
}

// Every top-level "*.safetensors" file in file-name order; a key in two files is refused.
std::map<std::string, Array> readTTSWeights(const fs::path& folder) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.path().extension() == ".safetensors") files.push_back(entry.path());
  std::sort(files.begin(), files.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename() < b.filename(); });
  std::map<std::string, Array> merged;
  for (const auto& file : files)
    for (auto& [key, array] : tensor::load_safetensors(file.string()).arrays)
      if (!merged.emplace(key, array).second)
        throw AudioGenerationError::invalidInput("Duplicate VibeVoice checkpoint tensor: " + key);
  return merged;
}

// The commit becomes a folder name: only a hash of hexadecimal digits may.
bool isCommitHash(const std::string& commit) {
  if (commit.size() < 7 || commit.size() > 64) return false;
  return std::all_of(commit.begin(), commit.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

fs::path ttsTokenizerFolder(const fs::path& folder, const HubCache& cache) {
  std::error_code ec;
  if (fs::exists(folder / "tokenizer.json", ec)) return folder;
  if (fs::exists(folder / "tokenizer" / "tokenizer.json", ec)) return folder / "tokenizer";
  const json pre = json::parse(kestro::readFileContents(folder / "preprocessor_config.json"));
  std::optional<RepoID> repo;
  if (pre.is_object()) {
    const auto it = pre.find("language_model_pretrained_name");
    if (it != pre.end() && it->is_string()) repo = RepoID::parse(it->get<std::string>());
  }
  if (!repo) throw AudioGenerationError::modelNotInitialized(kNoTokenizer);
  kestro::HubClient client({cache.endpoint, std::nullopt, cache.directory, nullptr});
  const auto info = client.modelInfo(repo->text(), "main");
  if (!info.commit || !isCommitHash(*info.commit))
    throw AudioGenerationError::modelNotInitialized(kNoRevision);
  std::string flat = repo->text();
  std::replace(flat.begin(), flat.end(), '/', '_');
  const fs::path destination = cache.directory / "corvane" / "tokenizers" / flat / *info.commit;
  const std::vector<std::string> names = {"tokenizer.json", "tokenizer_config.json",
                                          "special_tokens_map.json"};
  std::vector<kestro::HubRepoFile> files;
  for (const auto& name : names) files.push_back({name, std::nullopt});
  client.downloadSnapshot(repo->text(), *info.commit, destination, names, files, 8, {});
  return destination;
}

bool sameTensor(const Array& a, const Array& b) {
  if (a.shape() != b.shape() || a.dtype() != b.dtype()) return false;
  return tensor::array_equal(a, b);
}

}  // namespace

std::map<std::string, Array> VibeVoiceTTSModel::sanitize(
    const std::map<std::string, Array>& weights) const {
  std::map<std::string, tensor::Shape> shapes;
  for (const auto& [path, array] : parameters()) shapes.emplace(path, array.shape());
  std::map<std::string, Array> out;
  const std::string rotary = "rotary_emb.inv_freq";
  for (const auto& [key, value] : weights) {
    const std::string path = sanitizeVibeVoiceKey(key);
    if (path.size() >= rotary.size() &&
        path.compare(path.size() - rotary.size(), rotary.size(), rotary) == 0)
      continue;
    if (out.count(path))
      throw AudioGenerationError::invalidInput("Duplicate VibeVoice tensor: " + path);
    Array array = value;
    const auto it = shapes.find(path);
    // The scaling factors are stored as scalars or as one-element arrays.
    if (it != shapes.end() && it->second.empty() && array.size() == 1 && array.ndim() > 0)
      array = tensor::reshape(array, {});
    if (array.ndim() == 3 && (it == shapes.end() || it->second != array.shape()))
      array = path.find("convtr") != std::string::npos ? tensor::transpose(array, {1, 2, 0})
                                                       : tensor::swapaxes(array, 1, 2);
    out.emplace(path, std::move(array));
  }
  if (configuration.decoder.tieWordEmbeddings && out.count("lm_head.weight")) {
    for (const char* suffix : {"weight", "scales", "biases"}) {
      const auto head = out.find(std::string("lm_head.") + suffix);
      if (head == out.end()) continue;
      const auto embedding = out.find(std::string("language_model.embed_tokens.") + suffix);
      if (embedding == out.end() || !sameTensor(head->second, embedding->second))
        throw AudioGenerationError::invalidInput(kTiedHead);
      out.erase(head);
    }
  }
  return out;
}

std::shared_ptr<VibeVoiceTTSModel> VibeVoiceTTSModel::load(const fs::path& folder,
                                                           const HubCache& cache) {
  const std::string text = kestro::readFileContents(folder / "config.json");
  const auto config = VibeVoiceTTSConfiguration::decode(std::string_view(text));
  config.validate();
  if (isBitsAndBytes(text))
    throw AudioGenerationError::invalidInput(
        "VibeVoice requires original or MLX safetensors; bitsandbytes weights are unsupported");
  auto model = std::make_shared<VibeVoiceTTSModel>(config);
  const auto weights = model->sanitize(readTTSWeights(folder));
  if (config.quantization) {
    const auto& perLayer = *config.quantization;
    nn::quantize(
        *model,
        [&](const std::string& path, const nn::Module&) -> std::optional<nn::QuantizationSpec> {
          if (!weights.count(path + ".scales")) return std::nullopt;
          const auto q = perLayer.quantizationFor(path);
          if (!q) return std::nullopt;
          return nn::QuantizationSpec{q->groupSize, q->bits, std::string(rawValue(q->mode()))};
        });
  }
  applyWeightsStrictly(*model, weights);
  model->train(false);
  std::vector<Array> all;
  for (const auto& [path, array] : model->parameters()) all.push_back(array);
  tensor::eval(all);
  bool scalingOk = true;
  for (const float v : model->speechScalingFactor.astype(tensor::Dtype::Float32).to_vector<float>())
    scalingOk = scalingOk && std::isfinite(v) && v != 0.0f;
  for (const float v : model->speechBiasFactor.astype(tensor::Dtype::Float32).to_vector<float>())
    scalingOk = scalingOk && std::isfinite(v);
  if (!scalingOk)
    throw AudioGenerationError::invalidInput("Invalid VibeVoice speech scaling factors");

  std::shared_ptr<const kestro::PretrainedTokenizer> tokenizer =
      loadTokenizer(ttsTokenizerFolder(folder, cache));
  const std::pair<const char*, int> controls[] = {{"<|vision_start|>", speechStartTokenID},
                                                  {"<|vision_end|>", speechEndTokenID},
                                                  {"<|vision_pad|>", speechDiffusionTokenID}};
  for (const auto& [token, id] : controls)
    if (tokenizer->tokenToId(token) != id)
      throw AudioGenerationError::invalidInput(
          std::string("Incompatible VibeVoice speech tokenizer: ") + token);
  int eos = tokenizer->eosTokenId().value_or(tokenizer->tokenToId("<|endoftext|>").value_or(-1));
  if (eos < 0 || eos >= config.decoder.vocabularySize)
    throw AudioGenerationError::invalidInput("VibeVoice tokenizer has no valid EOS");
  model->eosTokenID = eos;
  model->controlTokens = {speechStartTokenID, speechEndTokenID, speechDiffusionTokenID, eos};
  if (const auto bos = tokenizer->bosTokenId();
      bos && *bos >= 0 &&
      std::find(model->controlTokens.begin(), model->controlTokens.end(), *bos) ==
          model->controlTokens.end())
    model->controlTokens.push_back(*bos);
  model->tokenizer = std::move(tokenizer);
  return model;
}

kestro::Async<std::shared_ptr<VibeVoiceTTSModel>> VibeVoiceTTSModel::fromModelDirectory(
    const fs::path& folder, const HubCache& cache) {
  co_return load(folder, cache);
}

kestro::Async<std::shared_ptr<VibeVoiceTTSModel>> VibeVoiceTTSModel::fromPretrained(
    const std::string& repositoryID, const HubCache& cache) {
  const auto repo = RepoID::parse(repositoryID);
  if (!repo) throw TTSModelError::invalidRepositoryID(repositoryID);
  const fs::path folder =
      ModelUtils::resolveOrDownloadModel(*repo, "safetensors", {}, std::nullopt, cache);
  co_return load(folder, cache);
}

}  // namespace corvane
