#include "CorvaneTTS/PocketTTS/PocketTTSModel.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>

#include "CorvaneCore/Configuration/BaseConfiguration.h"
#include "Platform/Foundation/Bundle.h"
#include "Platform/Foundation/Regex.h"
#include "Tensor/NN/Quantized.h"
#include "Tensor/Safetensors.h"
#include "Tensor/Tensor.h"

namespace corvane {

namespace fs = std::filesystem;
namespace nn = tensor::nn;
using tensor::Array;
using Weights = std::map<std::string, Array>;

namespace {

// Widths, counts and lengths far beyond any voice; they keep every shape product in range.
constexpr std::int64_t kMaxWidth = 1 << 16;
constexpr std::int64_t kMaxLayers = 256;
constexpr std::int64_t kMaxBins = 1 << 20;

[[noreturn]] void invalid(const std::string& what) {
  throw PocketTTSError::model("Invalid configuration value: " + what);
}

void checkCount(std::int64_t v, std::int64_t limit, const std::string& what, bool zeroOK = false) {
  if (v < (zeroOK ? 0 : 1) || v > limit) invalid(what);
}

void checkPositive(double v, const std::string& what) {
  if (!std::isfinite(v) || !(v > 0)) invalid(what);
}

/// Refuses sizes whose shape products would leave the ranges of the array types, before anything
/// is allocated. It runs after the voice's own checks, so a configuration that those refuse gets
/// their message.
void checkSizes(const PocketTTSModelConfig& c) {
  const auto& f = c.flowLM;
  checkCount(f.transformer.dModel, kMaxWidth, "flow_lm.transformer.d_model");
  checkCount(f.transformer.numHeads, kMaxWidth, "flow_lm.transformer.num_heads");
  if (f.transformer.dModel % f.transformer.numHeads != 0) invalid("flow_lm.transformer.num_heads");
  checkCount(f.transformer.numLayers, kMaxLayers, "flow_lm.transformer.num_layers", true);
  checkPositive(f.transformer.hiddenScale, "flow_lm.transformer.hidden_scale");
  if (f.transformer.hiddenScale * static_cast<double>(f.transformer.dModel) >= kMaxWidth * 4.0 ||
      static_cast<std::int64_t>(f.transformer.hiddenScale * static_cast<double>(f.transformer.dModel)) < 1)
    invalid("flow_lm.transformer.hidden_scale");
  checkPositive(f.transformer.maxPeriod, "flow_lm.transformer.max_period");
  checkCount(f.flow.dim, kMaxWidth, "flow_lm.flow.dim");
  checkCount(f.flow.depth, kMaxLayers, "flow_lm.flow.depth", true);
  checkCount(f.lookupTable.dim, kMaxWidth, "flow_lm.lookup_table.dim");
  checkCount(f.lookupTable.nBins, kMaxBins, "flow_lm.lookup_table.n_bins");
  if (f.ldim) checkCount(*f.ldim, kMaxWidth, "flow_lm.ldim");
  const auto& m = c.mimi;
  checkCount(m.sampleRate, 1 << 20, "mimi.sample_rate");
  checkCount(m.channels, 64, "mimi.channels");
  checkPositive(m.frameRate, "mimi.frame_rate");
  const auto& s = m.seanet;
  checkCount(s.dimension, kMaxWidth, "mimi.seanet.dimension");
  checkCount(s.channels, 64, "mimi.seanet.channels");
  checkCount(s.nFilters, kMaxWidth, "mimi.seanet.n_filters");
  checkCount(s.nResidualLayers, 64, "mimi.seanet.n_residual_layers", true);
  checkCount(s.kernelSize, 1024, "mimi.seanet.kernel_size");
  checkCount(s.residualKernelSize, 1024, "mimi.seanet.residual_kernel_size");
  checkCount(s.lastKernelSize, 1024, "mimi.seanet.last_kernel_size");
  checkCount(s.dilationBase, 64, "mimi.seanet.dilation_base");
  checkCount(s.compress, kMaxWidth, "mimi.seanet.compress");
  if (s.ratios.size() > 16) invalid("mimi.seanet.ratios");
  double hop = 1, filters = static_cast<double>(s.nFilters);
  for (int r : s.ratios) {
    if (r < 1 || r > 1024) invalid("mimi.seanet.ratios");
    hop *= r;
    filters *= 2;
  }
  if (hop > (1 << 20) || filters > kMaxWidth) invalid("mimi.seanet.ratios");
  const double frame = static_cast<double>(m.sampleRate) / m.frameRate;
  if (!std::isfinite(frame) || frame < 1 || frame > (1 << 24)) invalid("mimi.frame_rate");
  const double encoderRate = static_cast<double>(m.sampleRate) / hop;
  if (encoderRate != m.frameRate) {
    const double stride = encoderRate / m.frameRate;
    if (!(stride >= 1) || std::floor(stride) != stride || stride > 1024) invalid("mimi.frame_rate");
  }
  const auto& t = m.transformer;
  checkCount(t.dModel, kMaxWidth, "mimi.transformer.d_model");
  checkCount(t.numHeads, kMaxWidth, "mimi.transformer.num_heads");
  if (t.dModel % t.numHeads != 0) invalid("mimi.transformer.num_heads");
  checkCount(t.numLayers, kMaxLayers, "mimi.transformer.num_layers", true);
  checkCount(t.inputDimension, kMaxWidth, "mimi.transformer.input_dimension");
  if (t.inputDimension != s.dimension) invalid("mimi.transformer.input_dimension");
  if (t.outputDimensions.empty() || t.outputDimensions.size() > 8) invalid("mimi.transformer.output_dimensions");
  for (int d : t.outputDimensions)
    if (d < 1 || d > kMaxWidth) invalid("mimi.transformer.output_dimensions");
  if (t.outputDimensions.front() != s.dimension) invalid("mimi.transformer.output_dimensions");
  if (!std::isfinite(t.layerScale)) invalid("mimi.transformer.layer_scale");
  checkCount(t.context, 1 << 20, "mimi.transformer.context");
  checkCount(t.dimFeedforward, kMaxWidth * 4, "mimi.transformer.dim_feedforward");
  checkPositive(t.maxPeriod, "mimi.transformer.max_period");
  if (t.maxPeriod >= 2147483647.0 || t.maxPeriod < 1) invalid("mimi.transformer.max_period");
  checkCount(m.quantizer.dimension, kMaxWidth, "mimi.quantizer.dimension");
  checkCount(m.quantizer.outputDimension, kMaxWidth, "mimi.quantizer.output_dimension");
  if (m.quantizer.outputDimension != t.dModel) invalid("mimi.quantizer.output_dimension");
  for (const auto& cond : c.conditioners) {
    if (cond.lut) {
      checkCount(cond.lut->nBins, kMaxBins, "conditioners." + cond.name + ".lut.n_bins");
      checkCount(cond.lut->dim, kMaxWidth, "conditioners." + cond.name + ".lut.dim");
    }
    if (cond.continuous) checkCount(cond.continuous->dim, kMaxWidth, "conditioners." + cond.name + ".continuous.dim");
  }
}

std::string readText(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in)
    throw fs::filesystem_error("Cannot read", file, std::make_error_code(std::errc::no_such_file_or_directory));
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool startsWith(const std::string& s, const std::string& p) { return s.rfind(p, 0) == 0; }
bool endsWith(const std::string& s, const std::string& p) {
  return s.size() >= p.size() && s.compare(s.size() - p.size(), p.size(), p) == 0;
}

void replaceAll(std::string& s, const std::string& from, const std::string& to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

Weights readWeights(const fs::path& folder, const PocketTTSModelConfig& config) {
  std::vector<std::string> candidates;
  if (config.weightsName && isSafeRelativePath(*config.weightsName))
    candidates.push_back(*config.weightsName);
  candidates.push_back("model.safetensors");
  for (const auto& name : candidates)
    if (fs::is_regular_file(folder / name))
      return tensor::load_safetensors((folder / name).string()).arrays;
  std::vector<fs::path> shards;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (startsWith(name, "model-") && entry.path().extension() == ".safetensors")
      shards.push_back(entry.path());
  }
  if (shards.empty()) throw PocketTTSError::model("Model safetensors not found in " + folder.string());
  std::sort(shards.begin(), shards.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
  Weights all;
  for (const auto& shard : shards)
    for (auto& [key, array] : tensor::load_safetensors(shard.string()).arrays) all.insert_or_assign(key, array);
  return all;
}

}  // namespace

PocketTTSModel::PocketTTSModel(PocketTTSModelConfig configIn, fs::path folder,
                               std::shared_ptr<FlowLMModel> flowLM, std::shared_ptr<MimiAdapter> mimiIn)
    : config(std::move(configIn)),
      modelFolder(std::move(folder)),
      flow_lm(std::move(flowLM)),
      mimi(std::move(mimiIn)),
      speaker_proj_weight(tensor::zeros({static_cast<int>(config.flowLM.transformer.dModel),
                                         static_cast<int>(config.mimi.seanet.dimension)})),
      temp(config.temp),
      lsd_decode_steps(static_cast<int>(std::clamp<std::int64_t>(config.lsdDecodeSteps, -1, 1 << 20))),
      noise_clamp(config.noiseClamp),
      eos_threshold(config.eosThreshold) {
  register_module("flow_lm", flow_lm);
  register_module("mimi", mimi);
  register_parameter("speaker_proj_weight", speaker_proj_weight);
}

std::shared_ptr<PocketTTSModel> PocketTTSModel::fromConfig(const PocketTTSModelConfig& config,
                                                           const fs::path& modelFolder,
                                                           std::optional<bool> encoderEnabled) {
  const auto& fuser = config.fuser;
  bool fuserOK = fuser.cross.empty() && fuser.streamingSum.empty();
  for (const auto& name : fuser.sum) fuserOK = fuserOK && (name == "num_speakers" || name == "duration_delta");
  if (!fuserOK) throw PocketTTSError::model("Unsupported Pocket TTS conditioning fuser");
  const auto gelu = [](const std::string& g) { return g == "erf" || g == "tanh"; };
  if ((config.flowLM.timeRmsNorm != "rms" && config.flowLM.timeRmsNorm != "rms_var") ||
      !gelu(config.flowLM.transformer.gelu) || !gelu(config.mimi.gelu))
    throw PocketTTSError::model("Unsupported timestep normalization or GELU activation");
  const auto isSpeakerCount = [](const PocketTTSConditionerConfig& c) {
    return c.name == "num_speakers" && c.type == "lut" && c.lut;
  };
  const auto isDuration = [](const PocketTTSConditionerConfig& c) {
    return c.name == "duration_delta" && c.type == "continuous" && c.continuous;
  };
  for (const auto& c : config.conditioners) {
    if (isSpeakerCount(c)) continue;
    if (!isDuration(c)) throw PocketTTSError::model("Unsupported conditioner: " + c.name);
    if (c.continuous->dim % 2 != 0 || c.continuous->dim < 4)
      throw PocketTTSError::model("Continuous conditioning requires an even dim >= 4");
  }
  checkSizes(config);
  const int dModel = static_cast<int>(config.flowLM.transformer.dModel);
  std::shared_ptr<SpeakerCountConditioner> speakers;
  std::shared_ptr<ContinuousConditioner> duration;
  for (const auto& c : config.conditioners) {
    if (isSpeakerCount(c))
      speakers = nn::make<SpeakerCountConditioner>(static_cast<int>(c.lut->nBins), static_cast<int>(c.lut->dim),
                                                   dModel);
    else
      duration = nn::make<ContinuousConditioner>(static_cast<int>(c.continuous->dim), dModel,
                                                 c.continuous->scaleFactor, c.continuous->maxPeriod);
  }
  const int latentDim = static_cast<int>(config.flowLM.ldim.value_or(config.mimi.quantizer.dimension));
  std::optional<std::string> tokenizerPath = config.tokenizerName;
  auto flow = FlowLMModel::fromConfig(config.flowLM, latentDim, modelFolder, tokenizerPath, speakers, duration);
  auto adapter = MimiAdapter::fromConfig(config.mimi, encoderEnabled);
  auto model = std::make_shared<PocketTTSModel>(config, modelFolder, flow, adapter);
  model->validateSamplingParameters();
  return model;
}

std::optional<std::string> PocketTTSModel::hubToken() {
  if (const char* env = std::getenv("HF_TOKEN")) return std::string(env);
  return kestro::Bundle::main().infoString("HF_TOKEN");
}

void PocketTTSModel::validateSamplingParameters() const {
  const bool ok = lsd_decode_steps >= 1 && std::isfinite(temp) && !(temp < 0) &&
                  (!noise_clamp || (std::isfinite(*noise_clamp) && !(*noise_clamp < 0)));
  if (!ok)
    throw PocketTTSError::model(
        "Sampling requires positive lsd_decode_steps and finite, nonnegative temperature and noise_clamp");
}

std::map<std::string, Array> PocketTTSModel::sanitize(const Weights& weights) const {
  Weights kept;
  for (const auto& [key, array] : weights) {
    if (endsWith(key, ".learnt_padding") || key == "speaker_wavs" || key == "emb" || key == "audio_prompt")
      continue;
    kept.emplace(key, array);
  }
  const bool training = std::any_of(kept.begin(), kept.end(), [](const auto& kv) {
    return kv.first.find(".decoder.model.") != std::string::npos ||
           kv.first.find(".condition_provider.") != std::string::npos;
  });
  if (!training) return kept;

  const int R = static_cast<int>(config.mimi.seanet.ratios.size());
  const int L = static_cast<int>(config.mimi.seanet.nResidualLayers);
  std::vector<std::pair<std::string, std::string>> table;
  for (const bool isDecoder : {false, true}) {
    const std::string P = isDecoder ? "mimi.decoder" : "mimi.encoder";
    table.emplace_back(P + ".model.0", P + ".init_conv1d");
    int i = 1;
    for (int r = 0; r < R; ++r) {
      const std::string base = P + ".layers." + std::to_string(r);
      if (isDecoder) {
        table.emplace_back(P + ".model." + std::to_string(i + 1), base + ".upsample");
        i += 2;
      }
      for (int h = 0; h < L; ++h) {
        const std::string res = base + ".residuals." + std::to_string(h);
        table.emplace_back(P + ".model." + std::to_string(i) + ".block.1", res + ".block.0");
        table.emplace_back(P + ".model." + std::to_string(i) + ".block.3", res + ".block.1");
        i += 1;
      }
      if (!isDecoder) {
        table.emplace_back(P + ".model." + std::to_string(i + 1), base + ".downsample");
        i += 2;
      }
    }
    table.emplace_back(P + ".model." + std::to_string(i + 1), P + ".final_conv1d");
  }
  std::stable_sort(table.begin(), table.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });

  std::set<std::string> own;
  for (const auto& [key, _] : parameters()) own.insert(key);
  static const std::regex gating(R"((\.(?:encoder|decoder)_transformer\.transformer\.layers\.\d+)\.(linear[12])\.)");
  static const std::regex wrapper(R"(\.(conv|convtr)\.(weight|bias)$)");
  static const std::pair<const char*, const char*> renames[] = {
      {"flow_lm.condition_provider.conditioners.speaker_wavs.output_proj.weight", "speaker_proj_weight"},
      {"flow_lm.speaker_proj_weight", "speaker_proj_weight"},
      {"flow_lm.condition_provider.conditioners.transcript_in_segment.", "flow_lm.conditioner."},
      {"flow_lm.condition_provider.conditioners.num_speakers.", "flow_lm.num_speakers."},
      {"flow_lm.condition_provider.conditioners.duration_delta.", "flow_lm.duration_delta."},
      {"flow_lm.backbone.", "flow_lm.transformer."},
      {"flow_lm.flow.", "flow_lm.flow_net."},
      {"mimi.model.", "mimi."},
  };
  Weights out;
  for (const auto& [original, array] : kept) {
    if (original.find(".w_s_t.") != std::string::npos || original.find(".quantizer.vq.") != std::string::npos ||
        original.find(".quantizer.logvar_proj.") != std::string::npos)
      continue;
    std::string key = original;
    for (const auto& [from, to] : renames) replaceAll(key, from, to);
    for (const auto& [from, to] : table) {
      if (startsWith(key, from + ".")) {
        key = to + key.substr(from.size());
        break;
      }
    }
    replaceAll(key, ".in_proj_weight", ".in_proj.weight");
    key = std::regex_replace(key, gating, "$1.gating.$2.");
    if (!own.count(key)) key = std::regex_replace(key, wrapper, ".$1.$1.$2");
    Array value = array;
    if (array.ndim() == 3 && endsWith(key, ".weight")) {
      if (key.find(".convtr.") != std::string::npos && startsWith(key, "mimi.upsample."))
        value = tensor::transpose(array, {0, 2, 1});
      else if (key.find(".convtr.") != std::string::npos)
        value = tensor::transpose(array, {1, 2, 0});
      else
        value = tensor::transpose(array, {0, 2, 1});
    }
    out.insert_or_assign(key, value);
  }
  return out;
}

std::shared_ptr<PocketTTSModel> PocketTTSModel::load(const fs::path& folder) {
  const nlohmann::json raw = nlohmann::json::parse(readText(folder / "config.json"));
  const PocketTTSModelConfig config = PocketTTSModelConfig::decode(raw);
  Weights weights = readWeights(folder, config);
  bool encoder = false;
  if (config.mimi.encoderEnabled) {
    for (const auto& [key, _] : weights) {
      std::string k = key;
      if (startsWith(k, "mimi.model.")) k = "mimi." + k.substr(11);
      else replaceAll(k, "mimi.model.", "mimi.");
      if (startsWith(k, "mimi.encoder.")) {
        encoder = true;
        break;
      }
    }
  }
  auto model = fromConfig(config, folder, encoder);
  weights = model->sanitize(weights);

  nlohmann::json base = raw;
  base["model_type"] = config.modelType;
  if (raw.contains("quantization") && raw["quantization"].is_object()) {
    base["quantization"] = raw["quantization"];
  } else if (raw.contains("quantization_config") && raw["quantization_config"].is_object()) {
    base["quantization"] = raw["quantization_config"];
  } else {
    base.erase("quantization");
  }
  if (const auto perLayer = BaseConfiguration::decode(static_cast<const nlohmann::json&>(base)).perLayerQuantization()) {
    nn::quantize(*model, [&](const std::string& path, const nn::Module&) -> std::optional<nn::QuantizationSpec> {
      if (!weights.count(path + ".scales")) return std::nullopt;
      const auto q = perLayer->quantizationFor(path);
      if (!q) return std::nullopt;
      return nn::QuantizationSpec{q->groupSize, q->bits, std::string(rawValue(q->mode()))};
    });
  }
  model->update(weights, nn::Verify::Strict);
  model->train(false);
  model->flow_lm->cacheConditioning();
  return model;
}

kestro::Async<std::shared_ptr<PocketTTSModel>> PocketTTSModel::fromModelDirectory(const fs::path& folder) {
  co_return load(folder);
}

kestro::Async<std::shared_ptr<PocketTTSModel>> PocketTTSModel::fromPretrained(const std::string& repositoryID,
                                                                              const HubCache& cache) {
  const auto token = hubToken();
  const auto repo = RepoID::parse(repositoryID);
  if (!repo) throw PocketTTSError("PocketTTSModel", 1, "Invalid repository ID: " + repositoryID);
  const fs::path folder = ModelUtils::resolveOrDownloadModel(
      *repo, "safetensors", {"*.model", "voices/*.safetensors", "embeddings/*.safetensors"}, token, cache);
  co_return load(folder);
}

}  // namespace corvane
