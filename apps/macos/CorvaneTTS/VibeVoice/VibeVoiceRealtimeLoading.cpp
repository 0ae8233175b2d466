// The realtime voice's configuration and its check, the voice caches, and loading a model
// folder or a Hub repository.

#include <algorithm>
#include <climits>
#include <cmath>
#include <system_error>

#include <nlohmann/json.hpp>

#include "CorvaneCore/Configuration/CheckpointFiles.h"
#include "CorvaneCore/Configuration/Decoding.h"
#include "CorvaneCore/KVCache/KVCacheSimple.h"
#include "CorvaneSTT/Registry/TextDelta.h"
#include "CorvaneTTS/KugelAudio/KugelAudioConfiguration.h"
#include "CorvaneTTS/Registry/TTSModelError.h"
#include "CorvaneTTS/VibeVoice/VibeVoiceRealtime.h"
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

constexpr const char* kUnsupported = "Unsupported VibeVoice Realtime configuration";
constexpr const char* kBadScaling =
    "VibeVoice speech scaling factors must be finite scalars with nonzero scale";
constexpr const char* kDefaultTokenizerRepository = "Qwen/Qwen2.5-0.5B";

template <class T>
void readOptional(const json& o, const char* key, T& field) {
  if (auto v = decoding::optional<T>(o, key, "")) field = *v;
}

bool positiveFinite(float v) {
  return std::isfinite(v) && v > 0;
}

// The per-layer table on this system's module paths; two entries that meet would leave the
// setting to the table's order, so they are refused.
std::optional<BaseConfiguration::PerLayerQuantization> remappedQuantization(const json& document) {
  std::optional<BaseConfiguration::PerLayerQuantization> q;
  try {
    q = BaseConfiguration::decode(document).perLayerQuantization();
  } catch (const std::exception&) {
    return std::nullopt;  // a document without the base sections has no quantization
  }
  if (!q) return q;
  std::map<std::string, std::string> origin;
  std::map<std::string, BaseConfiguration::QuantizationOption> renamed;
  auto originals = q->perLayerQuantization.begin();
  for (auto& [path, option] : remapPerLayerQuantizationKeys(q->perLayerQuantization)) {
    const std::string& original = (originals++)->first;
    const auto [at, fresh] = origin.emplace(path, original);
    if (!fresh)
      throw DecodingError(DecodingError::Kind::dataCorrupted, "quantization",
                          "VibeVoice quantization entries \"" + at->second + "\" and \"" +
                              original + "\" name the same layer");
    renamed.emplace(path, option);
  }
  q->perLayerQuantization = std::move(renamed);
  return q;
}

}  // namespace

// ---- configuration --------------------------------------------------------------------------

Qwen2Configuration VibeVoiceRealtimeConfig::defaultDecoder() {
  Qwen2Configuration d;
  d.hiddenSize = 896;
  d.hiddenLayers = 24;
  d.intermediateSize = 4864;
  d.attentionHeads = 14;
  d.kvHeads = 2;
  d.vocabularySize = 151936;
  d.rmsNormEps = 1e-6f;
  d.ropeTheta = 1000000.0f;
  d.ropeTraditional = false;
  d.tieWordEmbeddings = false;
  return d;
}

VibeVoiceRealtimeConfig VibeVoiceRealtimeConfig::decode(const json& o) {
  decoding::expectObject(o, "");
  VibeVoiceRealtimeConfig c;
  readOptional(o, "model_type", c.modelType);
  if (const json* a = decoding::member(o, "acoustic_tokenizer_config", ""))
    c.acousticTokenizerConfig = VibeVoiceAcousticConfig::decode(*a, "acoustic_tokenizer_config");
  if (const json* d = decoding::member(o, "diffusion_head_config", ""))
    c.diffusionHeadConfig = VibeVoiceDiffusionConfig::decode(*d, "diffusion_head_config");
  if (const json* d = decoding::member(o, "decoder_config", ""))
    c.decoderConfig = Qwen2Configuration::decode(*d, "decoder_config");
  readOptional(o, "tts_backbone_num_hidden_layers", c.ttsBackboneNumHiddenLayers);
  c.acousticVaeDim = c.acousticTokenizerConfig.vaeDim;
  readOptional(o, "acoustic_vae_dim", c.acousticVaeDim);
  if (auto rate = decoding::optional<int>(o, "sample_rate", ""))
    c.sampleRate = *rate;
  else if (auto other = decoding::optional<int>(o, "sampling_rate", ""))
    c.sampleRate = *other;
  c.quantization = remappedQuantization(o);
  return c;
}

VibeVoiceRealtimeConfig VibeVoiceRealtimeConfig::decode(std::string_view text) {
  const json object = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (object.is_discarded())
    throw DecodingError(DecodingError::Kind::dataCorrupted, "", "the text is not valid JSON");
  return decode(object);
}

void VibeVoiceRealtimeConfig::validate() const {
  const auto& a = acousticTokenizerConfig;
  const auto& f = diffusionHeadConfig;
  const auto& d = decoderConfig;
  const auto atLeastOne = [](const std::vector<int>& v) {
    return std::all_of(v.begin(), v.end(), [](int x) { return x >= 1; });
  };
  const auto nonNegative = [](const std::vector<int>& v) {
    return std::all_of(v.begin(), v.end(), [](int x) { return x >= 0; });
  };
  const auto decoderRatios = a.resolvedDecoderRatios();
  const auto decoderDepths = a.resolvedDecoderDepths();
  bool ok = modelType == "vibevoice_streaming" && a.causal && a.channels == 1 &&
            !a.encoderRatios.empty() && atLeastOne(a.encoderRatios) &&
            a.encoderDepths.size() == a.encoderRatios.size() + 1 && nonNegative(a.encoderDepths) &&
            atLeastOne(decoderRatios) && decoderDepths.size() == decoderRatios.size() + 1 &&
            nonNegative(decoderDepths) && positiveFinite(a.layernormEps) &&
            std::isfinite(a.layerScaleInitValue) && a.vaeDim >= 1 && a.encoderNFilters >= 1 &&
            a.decoderNFilters >= 1;
  ok = ok && acousticVaeDim == a.vaeDim && f.latentSize == a.vaeDim;
  ok = ok && d.intermediateSize >= 1 && d.attentionHeads >= 1 && d.vocabularySize >= 1 &&
       d.kvHeads >= 1 && d.hiddenSize >= 1 && d.hiddenSize == f.hiddenSize &&
       d.hiddenSize % d.attentionHeads == 0 && d.attentionHeads % d.kvHeads == 0;
  ok = ok && ttsBackboneNumHiddenLayers >= 1 && ttsBackboneNumHiddenLayers < d.hiddenLayers;
  ok = ok && f.headLayers >= 0 && positiveFinite(f.headFFNRatio) && positiveFinite(f.rmsNormEps) &&
       f.ddpmNumSteps >= 1 && f.ddpmNumInferenceSteps >= 1 &&
       f.ddpmNumSteps >= f.ddpmNumInferenceSteps &&
       (f.predictionType == "epsilon" || f.predictionType == "v_prediction" ||
        f.predictionType == "sample") &&
       (f.ddpmBetaSchedule == "cosine" || f.ddpmBetaSchedule == "scaled_linear" ||
        f.ddpmBetaSchedule == "squaredcos_cap_v2" || f.ddpmBetaSchedule == "linear");
  ok = ok && sampleRate >= 1;
  // What the networks need to be built at all, refused with the same message: widths that fit,
  // a feed-forward width that is a number, finite norms and an even rotary head.
  ok = ok && !a.decoderWidths().empty() && f.ffnWidth() && f.hiddenSize <= INT_MAX / 3 &&
       std::isfinite(d.rmsNormEps) && (d.hiddenSize / d.attentionHeads) % 2 == 0;
  if (!ok) throw AudioGenerationError::invalidInput(kUnsupported);
}

// ---- voice caches ---------------------------------------------------------------------------

std::vector<std::string> availableVoices(const std::optional<fs::path>& modelFolder) {
  std::vector<std::string> names;
  if (!modelFolder) return names;
  std::error_code ec;
  fs::directory_iterator it(*modelFolder / "voices", ec), end;
  for (; !ec && it != end; it.increment(ec))
    if (it->path().extension() == ".safetensors") names.push_back(it->path().stem().string());
  std::sort(names.begin(), names.end());
  return names;
}

void checkVoiceCache(const VibeVoiceTensors& t, const VibeVoiceRealtimeConfig& config) {
  const auto& d = config.decoderConfig;
  const int hidden = d.hiddenSize;
  const int headSize = d.hiddenSize / d.attentionHeads;
  for (const char* name : {"lm_hidden", "tts_lm_hidden", "neg_tts_lm_hidden"}) {
    const auto it = t.find(name);
    const bool ok = it != t.end() && it->second.ndim() == 3 && it->second.shape(0) == 1 &&
                    it->second.shape(1) >= 1 && it->second.shape(2) == hidden;
    if (!ok)
      throw AudioGenerationError::invalidInput(std::string("Invalid VibeVoice voice tensor: ") +
                                               name);
  }
  const int upper = config.ttsBackboneNumHiddenLayers;
  const std::pair<std::string, int> prefixes[] = {
      {"lm", d.hiddenLayers - upper}, {"tts_lm", upper}, {"neg_tts_lm", upper}};
  for (const auto& [prefix, count] : prefixes) {
    int length = -1;
    for (int i = 0; i < count; ++i) {
      const auto key = t.find(prefix + "_key_" + std::to_string(i));
      const auto value = t.find(prefix + "_value_" + std::to_string(i));
      bool ok = key != t.end() && value != t.end() && key->second.ndim() == 4 &&
                value->second.shape() == key->second.shape();
      if (ok) {
        const auto& s = key->second.shape();
        ok = s[0] == 1 && s[1] == d.kvHeads && s[3] == headSize && s[2] >= 1 &&
             (length < 0 || s[2] == length);
        length = static_cast<int>(s[2]);
      }
      if (!ok)
        throw AudioGenerationError::invalidInput("Invalid VibeVoice " + prefix +
                                                 " voice cache layer " + std::to_string(i));
    }
  }
}

VibeVoiceTensors loadVoiceCache(const std::optional<fs::path>& modelFolder,
                                const VibeVoiceRealtimeConfig& config, const std::string& name) {
  if (!modelFolder || name.find('/') != std::string::npos || name.find('\\') != std::string::npos ||
      name == "." || name == "..")
    throw AudioGenerationError::invalidInput("Invalid voice name or missing model directory");
  const fs::path file = *modelFolder / "voices" / (name + ".safetensors");
  std::error_code ec;
  if (!fs::exists(file, ec)) {
    std::string list;
    for (const auto& voice : availableVoices(modelFolder))
      list += (list.empty() ? "" : ", ") + voice;
    throw AudioGenerationError::invalidInput("Voice cache not found: " + name +
                                             ". Available voices: " + list);
  }
  VibeVoiceTensors tensors = tensor::load_safetensors(file.string()).arrays;
  checkVoiceCache(tensors, config);
  return tensors;
}

KVCacheList makeVoiceKVCaches(const std::string& prefix, int count, const VibeVoiceTensors& t) {
  KVCacheList caches;
  for (int i = 0; i < count; ++i) {
    auto cache = std::make_shared<KVCacheSimple>();
    cache->setState(
        {t.at(prefix + "_key_" + std::to_string(i)), t.at(prefix + "_value_" + std::to_string(i))});
    caches.push_back(std::move(cache));
  }
  return caches;
}

// ---- loading --------------------------------------------------------------------------------

VibeVoiceTensors VibeVoiceRealtimeModel::sanitize(const VibeVoiceTensors& weights) const {
  std::map<std::string, tensor::Shape> shapes;
  for (const auto& [path, array] : parameters()) shapes.emplace(path, array.shape());
  VibeVoiceTensors out;
  // std::map visits the keys in sorted order, so which of two keys wins is reproducible.
  for (const auto& [key, value] : weights) {
    const std::string path = sanitizeVibeVoiceKey(key);
    if (path.find("rotary_emb.inv_freq") != std::string::npos) continue;
    Array array = value;
    const auto it = shapes.find(path);
    if (it != shapes.end() && array.ndim() == 3 && array.shape() != it->second) {
      const Array upsample = tensor::transpose(array, {1, 2, 0});
      const Array swapped = tensor::transpose(array, {0, 2, 1});
      if (path.find("convtr") != std::string::npos && upsample.shape() == it->second)
        array = upsample;
      else if (swapped.shape() == it->second)
        array = swapped;
    }
    out.insert_or_assign(path, std::move(array));
  }
  return out;
}

namespace {

// Every top-level "*.safetensors" file in file-name order; a later file's key replaces an
// earlier one.
VibeVoiceTensors readRealtimeWeights(const fs::path& folder) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.path().extension() == ".safetensors") files.push_back(entry.path());
  if (files.empty()) throw AudioGenerationError::modelNotInitialized("No VibeVoice weights found");
  std::sort(files.begin(), files.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename() < b.filename(); });
  VibeVoiceTensors merged;
  for (const auto& file : files)
    for (auto& [key, array] : tensor::load_safetensors(file.string()).arrays)
      merged.insert_or_assign(key, array);
  return merged;
}

// The scaling factors hold one element each, stored as a scalar or a one-element array.
void shapeScalingFactors(VibeVoiceTensors& weights) {
  for (const char* name : {"speech_scaling_factor", "speech_bias_factor"}) {
    const auto it = weights.find(name);
    if (it == weights.end()) continue;
    if (it->second.size() != 1) throw AudioGenerationError::invalidInput(kBadScaling);
    it->second = tensor::reshape(it->second, {});
  }
}

std::shared_ptr<const kestro::PretrainedTokenizer> realtimeTokenizer(
    const fs::path& folder, const std::optional<fs::path>& tokenizerDirectory,
    const std::optional<std::string>& hfToken, const HubCache& cache) {
  if (tokenizerDirectory) return loadTokenizer(*tokenizerDirectory);
  std::error_code ec;
  if (fs::exists(folder / "tokenizer.json", ec)) return loadTokenizer(folder);
  std::string name = kDefaultTokenizerRepository;
  if (fs::exists(folder / "preprocessor_config.json", ec)) {
    const json pre = json::parse(kestro::readFileContents(folder / "preprocessor_config.json"),
                                 nullptr, /*allow_exceptions=*/false);
    if (pre.is_object()) {
      const auto it = pre.find("language_model_pretrained_name");
      if (it != pre.end() && it->is_string()) name = it->get<std::string>();
    }
  }
  const auto repo = RepoID::parse(name);
  if (!repo) throw TTSModelError::invalidRepositoryID(name);
  std::string flat = repo->text();
  std::replace(flat.begin(), flat.end(), '/', '_');
  const fs::path destination = cache.directory / "corvane" / "tokenizers" / flat;
  kestro::HubClient client({cache.endpoint, hfToken, cache.directory, nullptr});
  client.downloadSnapshot(repo->text(), "main", destination,
                          {"tokenizer*.json", "vocab.json", "merges.txt", "config.json"});
  return loadTokenizer(destination);
}

}  // namespace

std::shared_ptr<VibeVoiceRealtimeModel> VibeVoiceRealtimeModel::load(
    const fs::path& folder, const std::optional<fs::path>& tokenizerDirectory,
    const std::optional<std::string>& hfToken, const HubCache& cache) {
  const std::string text = kestro::readFileContents(folder / "config.json");
  const auto config = VibeVoiceRealtimeConfig::decode(std::string_view(text));
  config.validate();
  auto model = std::make_shared<VibeVoiceRealtimeModel>(config);
  auto weights = model->sanitize(readRealtimeWeights(folder));
  shapeScalingFactors(weights);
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
  const auto finite = [](const Array& a) {
    for (const float v : a.astype(tensor::Dtype::Float32).to_vector<float>())
      if (!std::isfinite(v)) return false;
    return true;
  };
  if (model->speechScalingFactor.size() != 1 || model->speechBiasFactor.size() != 1 ||
      !finite(model->speechScalingFactor) || !finite(model->speechBiasFactor) ||
      model->speechScalingFactor.astype(tensor::Dtype::Float32).item<float>() == 0.0f)
    throw AudioGenerationError::invalidInput(kBadScaling);
  model->modelDirectory = folder;
  model->tokenizer = realtimeTokenizer(folder, tokenizerDirectory, hfToken, cache);
  return model;
}

kestro::Async<std::shared_ptr<VibeVoiceRealtimeModel>> VibeVoiceRealtimeModel::fromModelDirectory(
    const fs::path& folder, const std::optional<fs::path>& tokenizerDirectory,
    const std::optional<std::string>& hfToken, const HubCache& cache) {
  co_return load(folder, tokenizerDirectory, hfToken, cache);
}

kestro::Async<std::shared_ptr<VibeVoiceRealtimeModel>> VibeVoiceRealtimeModel::fromPretrained(
    const std::string& repositoryID, const std::optional<std::string>& hfToken,
    const HubCache& cache) {
  const auto repo = RepoID::parse(repositoryID);
  if (!repo) throw TTSModelError::invalidRepositoryID(repositoryID);
  const fs::path folder = ModelUtils::resolveOrDownloadModel(
      *repo, "safetensors", {"voices/*.safetensors"}, hfToken, cache);
  co_return load(folder, std::nullopt, hfToken, cache);
}

}  // namespace corvane
