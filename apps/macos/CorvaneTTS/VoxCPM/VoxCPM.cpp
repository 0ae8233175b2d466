#include "CorvaneTTS/VoxCPM/VoxCPM.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "CorvaneCore/Configuration/CheckpointFiles.h"
#include "CorvaneCore/Generation/AudioGeneration.h"
#include "CorvaneCore/Tokenizers/MetaspaceTokenizer.h"
#include "Platform/Foundation/Async.h"
#include "Platform/Foundation/BPETokenizer.h"
#include "Platform/Foundation/Bundle.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/PretrainedTokenizer.h"
#include "Platform/Foundation/Text.h"
#include "Tensor/NN/Activations.h"
#include "Tensor/NN/Quantized.h"
#include "Tensor/Safetensors.h"
#include "Tensor/Tensor.h"

namespace corvane {

namespace fs = std::filesystem;
namespace nn = tensor::nn;
using tensor::Array;

namespace {

constexpr const char* kVoxCPMParameterMessage =
    "VoxCPM requires text, positive token and timestep limits, and finite guidance";

std::string voxcpmReplaceAll(std::string s, std::string_view from, std::string_view to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

// Ids from downloaded tokenizer files must name rows of the embedding table.
void voxcpmCheckIds(const std::vector<int>& ids, int vocabSize) {
  for (int id : ids)
    if (id < 0 || id >= vocabSize)
      throw AudioGenerationError::invalidInput("VoxCPM token " + std::to_string(id) +
                                               " is outside the vocabulary");
}

Array voxcpmLast(const Array& h) {
  const int B = h.shape(0), L = h.shape(1), H = h.shape(2);
  return tensor::reshape(tensor::slice(h, {0, L - 1, 0}, {B, L, H}), {B, H});
}

}  // namespace

std::shared_ptr<VoxCPMTokenizer> VoxCPMTokenizer::load(const fs::path& folder) {
  registerMetaspaceTokenizer();
  const kestro::TokenizerFolderReader reader(folder);
  const auto config = reader.tokenizerConfig();
  if (!config) throw kestro::TokenizerError::missingConfig();
  const nlohmann::json data = reader.tokenizerData();
  auto out = std::make_shared<VoxCPMTokenizer>();
  out->text_ = kestro::PretrainedTokenizerFactory::fromPretrained(*config, data, true);
  // The lookups read the same vocabulary; a form without merges has none.
  const auto model = data.find("model");
  if (model != data.end() && model->is_object() && model->value("type", nlohmann::json()) == "BPE")
    out->lookup_ = kestro::BPETokenizer::create(*config, data, kestro::Strictness::strict);
  return out;
}

VoxCPMTokenizer::~VoxCPMTokenizer() = default;

std::vector<int> VoxCPMTokenizer::encode(const std::string& text) const {
  return text_->encode(text, kestro::AddSpecialTokens::yes);
}
std::optional<int> VoxCPMTokenizer::tokenToId(const std::string& token) const {
  return text_->tokenToId(token);
}
std::optional<std::string> VoxCPMTokenizer::idToToken(int id) const {
  return lookup_ ? lookup_->idToToken(id) : std::nullopt;
}
std::optional<int> VoxCPMTokenizer::bosTokenId() const {
  return text_->bosTokenId();
}
std::optional<int> VoxCPMTokenizer::eosTokenId() const {
  return text_->eosTokenId();
}
std::optional<int> VoxCPMTokenizer::unknownTokenId() const {
  return lookup_ ? lookup_->unknownTokenId() : std::nullopt;
}

std::map<std::string, Array> loadVoxCPMWeights(const fs::path& folder) {
  const fs::path single = folder / "model.safetensors";
  if (fs::exists(single)) {
    std::map<std::string, Array> out;
    for (auto& [k, v] : tensor::load_safetensors(single.string()).arrays)
      out.insert_or_assign(k, v);
    return out;
  }
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.path().extension() == ".safetensors") files.push_back(entry.path());
  std::sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) {
    return a.filename().string() < b.filename().string();
  });
  if (files.empty())
    throw AudioGenerationError::modelNotInitialized("No .safetensors files found in " +
                                                    folder.string());
  std::map<std::string, Array> out;
  for (const auto& file : files)
    for (auto& [k, v] : tensor::load_safetensors(file.string()).arrays) out.insert_or_assign(k, v);
  return out;
}

std::optional<std::string> voxCPMHubToken() {
  if (const char* env = std::getenv("HF_TOKEN")) return std::string(env);
  return kestro::Bundle::main().infoString("HF_TOKEN");
}

void quantizeVoxCPMModel(nn::Module& model, const std::map<std::string, Array>& weights,
                         const std::optional<BaseConfiguration::Quantization>& quantization,
                         const std::optional<BaseConfiguration::PerLayerQuantization>& perLayer) {
  if (!quantization && !perLayer) return;
  nn::quantize(
      model,
      [&](const std::string& path, const nn::Module&) -> std::optional<nn::QuantizationSpec> {
        if (!weights.count(path + ".scales")) return std::nullopt;
        std::optional<BaseConfiguration::Quantization> chosen;
        if (perLayer) chosen = perLayer->quantizationFor(path);
        if (!chosen) chosen = quantization;
        if (!chosen) return std::nullopt;
        return nn::QuantizationSpec{chosen->groupSize, chosen->bits,
                                    std::string(rawValue(chosen->mode()))};
      });
}

const VoxCPMConfiguration& VoxCPMModel::checked(const VoxCPMConfiguration& c) {
  c.validate();
  return c;
}

VoxCPMModel::VoxCPMModel(const VoxCPMConfiguration& c, std::shared_ptr<VoxCPMTokenizer> t)
    : config(checked(c)),
      tokenizer(std::move(t)),
      patchSize(c.patchSize),
      featDim(c.featDim),
      baseLM(c.baseConfig()),
      residualLM(c.residualConfig()),
      featEncoder(c.encoderLMConfig(), c.featDim),
      featDecoder(c.featDim,
                  nn::make<VoxCPMLocDiT>(c.ditLMConfig(), c.featDim, VoxCPMDiTConditioning::summed),
                  c.ditConfig.cfmConfig, false),
      fsqLayer(c.lmConfig.hiddenSize, c.scalarQuantizationLatentDim, c.scalarQuantizationScale),
      encToLmProj(c.encoderConfig.hiddenDim, c.lmConfig.hiddenSize),
      lmToDitProj(c.lmConfig.hiddenSize, c.ditConfig.hiddenDim),
      resToDitProj(c.lmConfig.hiddenSize, c.ditConfig.hiddenDim),
      stopProj(c.lmConfig.hiddenSize, c.lmConfig.hiddenSize),
      stopHead(c.lmConfig.hiddenSize, 2, nn::Linear::Bias::No),
      audioVAE(c.audioVaeConfig.voxCPM2Config(), true) {
  register_module("base_lm", baseLM);
  register_module("residual_lm", residualLM);
  register_module("feat_encoder", featEncoder);
  register_module("feat_decoder", featDecoder);
  register_module("fsq_layer", fsqLayer);
  register_module("enc_to_lm_proj", encToLmProj);
  register_module("lm_to_dit_proj", lmToDitProj);
  register_module("res_to_dit_proj", resToDitProj);
  register_module("stop_proj", stopProj);
  register_module("stop_head", stopHead);
  register_module("audio_vae", audioVAE);
}

GenerateParameters VoxCPMModel::defaultGenerationParameters() const {
  GenerateParameters p;
  p.maxTokens = 4096;
  p.kvGroupSize = 64;
  p.quantizedKVStart = 0;
  p.temperature = 1.0f;
  p.topP = 1.0f;
  p.topK = 0;
  p.minP = 0.0f;
  return p;
}

Array VoxCPMModel::encodeReferenceAudio(const Array& audio) {
  if (audio.ndim() != 1 || audio.size() == 0)
    throw AudioGenerationError::invalidInput(
        "VoxCPM reference audio must be a nonempty mono waveform");
  const int F = patchSize * audioVAE->hopLength;
  const int n = audio.shape(0);
  const int pad = (F - n % F) % F;
  Array w = tensor::astype(audio, tensor::float32);
  if (pad > 0) w = tensor::pad(w, {{pad, 0}});
  const Array frames = tensor::squeeze(audioVAE->encode(tensor::reshape(w, {1, -1, 1})), 0);
  const int patches = frames.shape(0) / patchSize;
  const Array kept = tensor::slice(frames, {0, 0}, {patches * patchSize, frames.shape(1)});
  return tensor::reshape(kept, {patches, patchSize, featDim});
}

Array VoxCPMModel::generate(const std::string& text, const std::optional<Array>& refAudio,
                            const std::optional<std::string>& refText,
                            const VoxCPMGenerationParameters& p) {
  if (kestro::trimmingWhitespaceAndNewlines(text).empty() || p.maxTokens < 1 ||
      p.inferenceTimesteps < 1 || !std::isfinite(p.cfgValue) ||
      p.inferenceTimesteps == std::numeric_limits<int>::max())
    throw AudioGenerationError::invalidInput(kVoxCPMParameterMessage);
  if (refAudio.has_value() != refText.has_value())
    throw AudioGenerationError::invalidInput(
        "VoxCPM voice cloning requires both reference audio and its transcript");
  const float s = config.lmConfig.useMup ? 1.0f : static_cast<float>(config.lmConfig.scaleEmb);
  const std::string prompt = refText.value_or("") + text;
  if (!tokenizer) throw AudioGenerationError::modelNotInitialized("VoxCPM tokenizer not loaded");
  std::vector<int> ids = tokenizer->encode(prompt);
  ids.push_back(101);
  const int n = static_cast<int>(ids.size());
  if (n >= config.maxLength)
    throw AudioGenerationError::invalidInput("VoxCPM text exceeds the model context length");
  voxcpmCheckIds(ids, config.lmConfig.vocabSize);
  const int P = patchSize, D = featDim;

  Array input = Array(), condPatch = Array(), residualInput = Array(), b = Array();
  int S = n;
  VoxMiniCPMModel::Output base{Array(), {}};
  if (refAudio) {
    const Array R = encodeReferenceAudio(*refAudio);
    const int T = R.shape(0);
    if (static_cast<long long>(n) + T >= config.maxLength)
      throw AudioGenerationError::invalidInput(
          "VoxCPM reference and text exceed the model context length");
    S = n + T;
    std::vector<int> tokens = ids;
    tokens.resize(static_cast<std::size_t>(S), 0);
    const Array tok(tokens, {1, S}, tensor::int32);
    const Array features = tensor::expand_dims(
        tensor::concatenate({tensor::zeros({n, P, D}), tensor::astype(R, tensor::float32)}, 0), 0);
    std::vector<float> maskValues(static_cast<std::size_t>(S), 0.0f);
    std::fill(maskValues.begin(), maskValues.begin() + n, 1.0f);
    const Array textMask(maskValues, {1, S, 1});
    const Array audioMask = 1.0f - textMask;
    const Array featEmb = encToLmProj((*featEncoder)(features));
    input = textMask * (*baseLM->embedTokens)(tok)*s + audioMask * featEmb;
    condPatch = tensor::reshape(tensor::slice(features, {0, S - 1, 0, 0}, {1, S, P, D}), {1, P, D});
    base = (*baseLM)(input, nullptr, true);
    const Array enc = (*fsqLayer)(base.hidden) * audioMask + base.hidden * textMask;
    b = voxcpmLast(enc);
    residualInput = enc + audioMask * featEmb;
  } else {
    const Array tok(ids, {1, n}, tensor::int32);
    input = (*baseLM->embedTokens)(tok)*s;
    condPatch = tensor::zeros({1, P, D});
    base = (*baseLM)(input, nullptr, true);
    b = (*fsqLayer)(voxcpmLast(base.hidden));
    residualInput = base.hidden;
  }
  VoxKeyValueMemory baseMemory = std::move(base.memory);
  auto residual = (*residualLM)(residualInput, nullptr, true);
  VoxKeyValueMemory residualMemory = std::move(residual.memory);
  Array r = voxcpmLast(residual.hidden);

  const int steps = std::min(config.maxLength - S, p.maxTokens);
  std::vector<Array> patches;
  patches.reserve(static_cast<std::size_t>(std::min(steps, 4096)));
  for (int i = 0; i < steps; ++i) {
    kestro::checkCancellation();
    const Array mu = lmToDitProj(b) + resToDitProj(r);
    const Array cond = tensor::swapaxes(condPatch, 1, 2);
    const std::optional<Array> noise = patchNoise ? patchNoise(patches.size()) : std::nullopt;
    const Array drawn = featDecoder->sample(mu, P, cond, p.inferenceTimesteps, p.cfgValue, noise);
    const Array patch = tensor::swapaxes(drawn, 1, 2);
    patches.push_back(patch);
    const Array e = encToLmProj((*featEncoder)(tensor::expand_dims(patch, 1)));
    const Array logits = stopHead(nn::silu(stopProj(b)));
    const int flag = tensor::argmax(logits, -1).item<int>();
    if (i >= 6 && flag == 1) break;
    auto stepBase = (*baseLM)(e, &baseMemory, true);
    baseMemory = std::move(stepBase.memory);
    b = (*fsqLayer)(voxcpmLast(stepBase.hidden));
    auto stepResidual = (*residualLM)(tensor::expand_dims(b, 1) + e, &residualMemory, true);
    residualMemory = std::move(stepResidual.memory);
    r = voxcpmLast(stepResidual.hidden);
    tensor::eval({b, r, patch});
    condPatch = patch;
  }
  const Array latents = tensor::concatenate(patches, 1);
  Array audio = tensor::reshape(audioVAE->decode(latents), {-1});
  audio = tensor::astype(audio, tensor::float32);
  tensor::eval(audio);
  return audio;
}

kestro::Async<Array> VoxCPMModel::generate(const std::string& text,
                                           const std::optional<std::string>&,
                                           const std::optional<Array>& refAudio,
                                           const std::optional<std::string>& refText,
                                           const std::optional<std::string>&,
                                           const GenerateParameters& parameters) {
  co_return generate(text, refAudio, refText,
                     VoxCPMGenerationParameters{parameters.maxTokens.value_or(4096), 10, 2.0f});
}

AudioGenerationStream VoxCPMModel::generateStream(const std::string& text,
                                                  const std::optional<std::string>&,
                                                  const std::optional<Array>& refAudio,
                                                  const std::optional<std::string>& refText,
                                                  const std::optional<std::string>&,
                                                  const GenerateParameters& parameters) {
  auto self = std::dynamic_pointer_cast<VoxCPMModel>(shared_from_this());
  const VoxCPMGenerationParameters p{parameters.maxTokens.value_or(4096), 10, 2.0f};
  return makeModelStream<VoxCPMModel>(
      self,
      [text, refAudio, refText, p](
          std::shared_ptr<VoxCPMModel> model,
          const AudioGenerationStream::Continuation& out) -> kestro::Async<void> {
        const auto start = std::chrono::steady_clock::now();
        const Array audio = model->generate(text, refAudio, refText, p);
        const double elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        out.yield(AudioGeneration::audio(audio));
        AudioGenerationInfo info;
        info.promptTokenCount = 0;
        info.generationTokenCount = audio.shape(-1);
        info.prefillTime = 0;
        info.generateTime = elapsed;
        info.tokensPerSecond = static_cast<double>(audio.shape(-1)) / std::max(elapsed, 0.001);
        info.peakMemoryUsage = 0;
        out.yield(AudioGeneration::info(info));
        co_return;
      },
      AudioGenerationError::modelNotInitialized("Model deallocated"), streamExecutor);
}

std::map<std::string, Array> VoxCPMModel::sanitize(const std::map<std::string, Array>& weights) {
  std::map<std::string, Array> out, vae;
  for (const auto& [name, value] : weights) {
    if (name.starts_with("audio_vae.")) {
      vae.insert_or_assign(name.substr(10), value);
      continue;
    }
    std::string n = voxcpmReplaceAll(name, ".inv_freq", ".invFreq");
    n = voxcpmReplaceAll(n, ".long_factor", ".longFactor");
    n = voxcpmReplaceAll(n, ".short_factor", ".shortFactor");
    out.insert_or_assign(n, value);
  }
  for (auto& [name, value] : audioVAE->sanitize(vae))
    out.insert_or_assign("audio_vae." + name, value);
  if (const auto it = out.find("feat_encoder.special_token"); it != out.end()) {
    const Array v = it->second;
    out.erase(it);
    out.insert_or_assign("feat_encoder.specialToken", v);
  }
  for (const auto& [name, value] : parameters())
    if (!out.count(name) &&
        (name.find(".rope.") != std::string::npos || name.ends_with("time_embeddings.freqs")))
      out.emplace(name, value);
  return out;
}

std::shared_ptr<VoxCPMModel> VoxCPMModel::load(const fs::path& folder) {
  const VoxCPMConfiguration c = VoxCPMConfiguration::decode(
      std::string_view(kestro::readFileContents(folder / "config.json")));
  c.validate();
  auto tok = VoxCPMTokenizer::load(folder);
  auto model = std::make_shared<VoxCPMModel>(c, tok);
  const auto weights = model->sanitize(loadVoxCPMWeights(folder));
  quantizeVoxCPMModel(*model, weights, c.quantization, c.perLayerQuantization);
  const bool hasVAE = std::any_of(weights.begin(), weights.end(), [](const auto& kv) {
    return kv.first.starts_with("audio_vae.");
  });
  if (!hasVAE)
    throw AudioGenerationError::modelNotInitialized("VoxCPM requires AudioVAE safetensors weights");
  applyWeightsStrictly(*model, weights);
  tensor::eval(model->parameters());
  return model;
}

kestro::Async<std::shared_ptr<VoxCPMModel>> VoxCPMModel::fromModelDirectory(
    const fs::path& folder, const std::optional<std::string>&) {
  co_return load(folder);
}

kestro::Async<std::shared_ptr<VoxCPMModel>> VoxCPMModel::fromPretrained(
    const std::string& repositoryID, const HubCache& cache) {
  const auto token = voxCPMHubToken();
  const auto repo = RepoID::parse(repositoryID);
  if (!repo) throw AudioGenerationError::invalidInput("Invalid repository ID: " + repositoryID);
  const fs::path folder =
      ModelUtils::resolveOrDownloadModel(*repo, "safetensors", {}, token, cache);
  co_return load(folder);
}

}  // namespace corvane
