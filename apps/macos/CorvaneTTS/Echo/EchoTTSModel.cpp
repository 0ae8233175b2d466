#include "CorvaneTTS/Echo/EchoTTSModel.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <limits>
#include <string_view>

#include "CorvaneCodecs/FishS1DAC/FishS1DAC.h"
#include "CorvaneCore/Configuration/CheckpointFiles.h"
#include "Platform/Foundation/Hub/HubClient.h"
#include "Tensor/Runtime.h"
#include "Tensor/Safetensors.h"
#include "Tensor/Tensor.h"

namespace corvane {

namespace fs = std::filesystem;
using tensor::Array;
using tensor::Dtype;
using Weights = std::map<std::string, Array>;

namespace {

bool startsWith(const std::string& s, const std::string& p) {
  return s.rfind(p, 0) == 0;
}

// An optional sign and decimal digits that fit in 64 bits.
bool isInteger(const std::string& piece) {
  std::string_view digits(piece);
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  std::int64_t value = 0;
  const std::string text = piece.front() == '+' ? piece.substr(1) : piece;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

void replaceAll(std::string& s, const std::string& from, const std::string& to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

std::shared_ptr<EchoDiT> buildNetwork(const EchoTTSConfig& config) {
  config.validate();
  const auto& d = config.dit;
  const auto i = [](std::int64_t v) { return static_cast<int>(v); };
  return tensor::nn::make<EchoDiT>(
      i(d.latentSize), i(d.modelSize), i(d.numLayers), i(d.numHeads), i(d.intermediateSize),
      d.normEps, i(d.textVocabSize), i(d.textModelSize), i(d.textNumLayers), i(d.textNumHeads),
      i(d.textIntermediateSize), i(d.speakerPatchSize), i(d.speakerModelSize),
      i(d.speakerNumLayers), i(d.speakerNumHeads), i(d.speakerIntermediateSize),
      i(d.timestepEmbedSize), i(d.adalnRank), !config.deleteBlockwiseModules);
}

HubCache defaultHubCache() {
  return HubCache{kestro::HubClient::defaultCacheDirectory(), {}};
}

AudioGenerationError codecMissing() {
  return AudioGenerationError::modelNotInitialized("Fish S1 DAC is not loaded");
}
AudioGenerationError pcaMissing() {
  return AudioGenerationError::modelNotInitialized("Echo PCA state is not loaded");
}

Array firstRow(const Array& x) {
  tensor::Shape stop = x.shape();
  stop[0] = 1;
  return tensor::squeeze(tensor::slice(x, tensor::Shape(x.ndim(), 0), stop), 0);
}

// The rank-2 rules of the reference table.
Array monoOfMatrix(const Array& x) {
  if (x.shape(0) == 1) return x;
  if (x.shape(1) == 1) return tensor::transpose(x);
  if (x.shape(0) <= 8) return tensor::mean(x, 0, true);
  return tensor::transpose(tensor::mean(x, 1, true));
}

}  // namespace

EchoFishS1Codec::EchoFishS1Codec(std::shared_ptr<FishS1DAC> codec) : codec(std::move(codec)) {}
Array EchoFishS1Codec::encodeZQ(const Array& audio) {
  return codec->encodeZQ(audio);
}
Array EchoFishS1Codec::decodeZQ(const Array& latent) {
  return codec->decodeZQ(latent);
}
int EchoFishS1Codec::latentDim() const {
  return codec->latentDim;
}

EchoTTSModel::EchoTTSModel(const EchoTTSConfig& configIn,
                           std::shared_ptr<EchoTTSAudioCodec> fishAEIn,
                           std::optional<EchoTTSPCAState> pcaStateIn)
    : config(configIn),
      model(buildNetwork(configIn)),
      fishAE(std::move(fishAEIn)),
      pcaState(std::move(pcaStateIn)),
      sampleRate_(static_cast<int>(configIn.sampleRate)) {
  register_module("model", model);
}

GenerateParameters EchoTTSModel::defaultGenerationParameters() const {
  GenerateParameters p;
  p.maxTokens = static_cast<int>(config.sampler.sequenceLength);
  p.temperature = 0;
  p.topP = 1;
  p.topK = 0;
  p.minP = 0;
  return p;
}

std::map<std::string, Array> EchoTTSModel::sanitize(const Weights& weights) const {
  Weights out;
  for (const auto& [original, array] : weights) {
    if (original == "pca_components" || original == "pca_mean" || original == "latent_scale")
      continue;
    std::string key = startsWith(original, "model.") ? original : "model." + original;
    const std::string rest = key.substr(6);
    if (config.deleteBlockwiseModules &&
        (startsWith(rest, "latent_encoder.") || startsWith(rest, "latent_norm.") ||
         rest.find(".wk_latent.") != std::string::npos ||
         rest.find(".wv_latent.") != std::string::npos))
      continue;
    if (startsWith(rest, "cond_module.")) {
      auto parts = echoKeyPieces(rest);
      if (parts.size() >= 2 && isInteger(parts[1])) {
        parts.insert(parts.begin() + 1, "layers");
        key = "model." + echoJoinedKey(parts);
      }
    }
    auto parts = echoKeyPieces(key);
    for (auto& p : parts)
      if (!isInteger(p)) p = echoCamelCaseKeyComponent(p);
    out.insert_or_assign(echoJoinedKey(parts), array);
  }
  return out;
}

std::shared_ptr<EchoTTSModel> EchoTTSModel::load(const fs::path& folder, const HubCache& cache) {
  const EchoTTSConfig config = EchoTTSConfig::load(folder / "config.json");
  auto echo = std::make_shared<EchoTTSModel>(config);

  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const fs::path& p = entry.path();
    if (p.extension() == ".safetensors" && p.filename().string() != config.pcaFilename)
      files.push_back(p);
  }
  if (files.empty())
    throw AudioGenerationError::modelNotInitialized("No model safetensors found in " +
                                                    folder.string());
  std::sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) {
    return a.filename().string() < b.filename().string();
  });
  Weights weights;
  for (const auto& file : files)
    for (auto& [key, array] : tensor::load_safetensors(file.string()).arrays)
      if (!weights.emplace(key, array).second)
        throw AudioGenerationError::invalidInput("Duplicate Echo weight key: " + key);

  // Every parameter must come from the checkpoint: a partial one would speak noise.
  applyWeightsStrictly(*echo, echo->sanitize(weights));

  const fs::path pcaFile = folder / config.pcaFilename;
  if (!fs::exists(pcaFile))
    throw AudioGenerationError::modelNotInitialized("Missing PCA state file: " +
                                                    config.pcaFilename);
  EchoTTSPCAState pca = loadEchoPCAState(pcaFile, static_cast<int>(config.dit.latentSize));

  auto codec =
      std::make_shared<EchoFishS1Codec>(FishS1DAC::fromPretrained(config.fishCodecRepo, cache));
  checkEchoPCAWidth(pca, codec->latentDim());
  echo->pcaState = std::move(pca);
  echo->fishAE = std::move(codec);
  return echo;
}

kestro::Async<std::shared_ptr<EchoTTSModel>> EchoTTSModel::fromModelDirectory(
    const fs::path& folder, const HubCache& cache) {
  co_return load(folder, cache);
}

kestro::Async<std::shared_ptr<EchoTTSModel>> EchoTTSModel::fromPretrained(
    const std::string& repositoryID, const HubCache& cache) {
  const auto repo = RepoID::parse(repositoryID);
  if (!repo) throw AudioGenerationError::invalidInput("Invalid repository ID: " + repositoryID);
  const fs::path folder =
      ModelUtils::resolveOrDownloadModel(*repo, "safetensors", {}, std::nullopt, cache);
  co_return load(folder, defaultHubCache());
}

std::pair<Array, AudioGenerationInfo> EchoTTSModel::generateWithInfo(
    const std::string& text, const std::optional<Array>& refAudio, std::uint64_t seed,
    std::optional<int> numSteps, std::optional<int> sequenceLength,
    const std::optional<std::vector<int>>& blocks) {
  const auto started = std::chrono::steady_clock::now();
  const int steps = numSteps.value_or(static_cast<int>(config.sampler.numSteps));
  const int frames = sequenceLength.value_or(static_cast<int>(config.sampler.sequenceLength));
  if (steps < 0)
    throw AudioGenerationError::invalidInput("Invalid number of steps: " + std::to_string(steps));
  if (frames < 1)
    throw AudioGenerationError::invalidInput("Invalid frame count (maxTokens): " +
                                             std::to_string(frames));
  if (blocks) {
    if (blocks->empty())
      throw AudioGenerationError::invalidInput("Invalid block lengths: none given");
    std::int64_t total = 0;
    for (const int n : *blocks) {
      if (n < 1)
        throw AudioGenerationError::invalidInput("Invalid block length: " + std::to_string(n));
      total += n;
    }
    if (total > std::numeric_limits<int>::max() / 3)
      throw AudioGenerationError::invalidInput("Invalid block lengths: " + std::to_string(total) +
                                               " frames");
  }

  const EchoTextTokens tokens =
      echoTextTokens({text}, static_cast<int>(config.maxTextLength), config.normalizeText);
  kestro::checkCancellation();

  const int patch = static_cast<int>(config.dit.speakerPatchSize);
  const int K = static_cast<int>(config.dit.latentSize);
  const int F = static_cast<int>(config.audioDownsampleFactor);
  std::optional<std::pair<Array, Array>> speaker;
  if (const auto ref = echoMonoReference(refAudio)) {
    if (!fishAE) throw codecMissing();
    if (!pcaState) throw pcaMissing();
    auto encoded = echoEncodeReference(
        *fishAE, pcaState->pcaComponents, pcaState->pcaMean, ref->astype(Dtype::Float32),
        static_cast<int>(config.maxSpeakerLatentLength), F * 640, F, pcaState->latentScale, patch);
    if (encoded.first.shape(1) > 0) speaker = std::move(encoded);
  }
  if (!speaker) speaker = {tensor::zeros({1, patch, K}), tensor::zeros({1, patch}, Dtype::Bool)};

  Array latents;
  if (blocks) {
    if (config.deleteBlockwiseModules)
      throw AudioGenerationError::invalidInput(
          "Blockwise generation requires latent-prefix modules. Set deleteBlockwiseModules=false "
          "in the model "
          "config.");
    latents = echoSampleLatentsBlockwise(*model, speaker->first, speaker->second, tokens.ids,
                                         tokens.mask, seed, steps, config.sampler, *blocks, noise);
  } else {
    latents = echoSampleLatents(*model, speaker->first, speaker->second, tokens.ids, tokens.mask,
                                seed, steps, config.sampler, frames, noise);
  }
  kestro::checkCancellation();
  if (!fishAE) throw codecMissing();
  if (!pcaState) throw pcaMissing();
  Array audio = echoLatentsToAudio(*fishAE, pcaState->pcaComponents, pcaState->pcaMean, latents,
                                   pcaState->latentScale);
  kestro::checkCancellation();
  audio = echoTrimTrailingFlat(audio, firstRow(latents), F);
  const Array wav = firstRow(firstRow(audio));

  AudioGenerationInfo info;
  info.promptTokenCount = tokens.ids.shape(1);
  info.generationTokenCount = latents.shape(1);
  info.prefillTime = 0;
  info.generateTime = std::max(
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(), 0.000001);
  info.tokensPerSecond = info.generationTokenCount / info.generateTime;
  info.peakMemoryUsage = static_cast<double>(tensor::get_peak_memory()) / 1e9;
  return {tensor::contiguous(wav), info};
}

kestro::Async<Array> EchoTTSModel::generate(const std::string& text,
                                            const std::optional<std::string>&,
                                            const std::optional<Array>& refAudio,
                                            const std::optional<std::string>&,
                                            const std::optional<std::string>&,
                                            const GenerateParameters& parameters) {
  co_return generateWithInfo(text, refAudio, 0, std::nullopt, parameters.maxTokens, std::nullopt)
      .first;
}

AudioGenerationStream EchoTTSModel::generateStream(const std::string& text,
                                                   const std::optional<std::string>&,
                                                   const std::optional<Array>& refAudio,
                                                   const std::optional<std::string>&,
                                                   const std::optional<std::string>&,
                                                   const GenerateParameters& parameters) {
  auto self = std::static_pointer_cast<EchoTTSModel>(shared_from_this());
  const std::optional<int> maxTokens = parameters.maxTokens;
  return makeModelStream<EchoTTSModel>(
      self,
      [text, refAudio, maxTokens](
          std::shared_ptr<EchoTTSModel> echo,
          const AudioGenerationStream::Continuation& out) -> kestro::Async<void> {
        auto [audio, info] =
            echo->generateWithInfo(text, refAudio, 0, std::nullopt, maxTokens, std::nullopt);
        out.yield(AudioGeneration::info(info));
        out.yield(AudioGeneration::audio(audio));
        co_return;
      },
      AudioGenerationError::modelNotInitialized("Model deallocated"), streamExecutor);
}

std::string echoNormalizeText(const std::string& input) {
  std::string s = input;
  static const std::pair<const char*, const char*> replacements[] = {
      {"\xE2\x80\xA6", "..."},
      {"\xE2\x80\x99", "'"},
      {"\xE2\x80\x9C", "\""},
      {"\xE2\x80\x9D", "\""},
      {"\n", " "},
      {":", ","},
      {";", ","},
      {"\xE2\x80\x94", ", "},
  };
  for (const auto& [from, to] : replacements) replaceAll(s, from, to);
  if (startsWith(s, "[") || startsWith(s, "(") || s.find("S1") != std::string::npos ||
      s.find("S2") != std::string::npos)
    return s;
  return "[S1] " + s;
}

EchoTextTokens echoTextTokens(const std::vector<std::string>& texts, int maxLength,
                              bool normalize) {
  EchoTextTokens out;
  std::vector<std::vector<std::int32_t>> lists;
  std::size_t longest = 0;
  for (const auto& text : texts) {
    const std::string t = normalize ? echoNormalizeText(text) : text;
    std::vector<std::int32_t> ids{0};
    for (const unsigned char byte : t) ids.push_back(byte);
    longest = std::max(longest, ids.size());
    lists.push_back(std::move(ids));
    out.texts.push_back(t);
  }
  const int N = static_cast<int>(texts.size());
  const int L = static_cast<int>(
      std::min<std::int64_t>(std::max(maxLength, 0), static_cast<std::int64_t>(longest)));
  std::vector<std::int32_t> ids(static_cast<std::size_t>(N) * L, 0);
  std::vector<bool> mask(ids.size(), false);
  for (int n = 0; n < N; ++n)
    for (int j = 0; j < std::min<int>(L, static_cast<int>(lists[n].size())); ++j) {
      ids[static_cast<std::size_t>(n) * L + j] = lists[n][j];
      mask[static_cast<std::size_t>(n) * L + j] = true;
    }
  out.ids = Array(ids, {N, L});
  out.mask = Array(mask, {N, L});
  return out;
}

std::optional<Array> echoMonoReference(const std::optional<Array>& audio) {
  if (!audio) return std::nullopt;
  const Array& x = *audio;
  if (x.ndim() == 1) return tensor::expand_dims(x, 0);
  if (x.ndim() == 2) return monoOfMatrix(x);
  if (x.ndim() != 3) return std::nullopt;
  if (x.shape(0) != 1) return monoOfMatrix(firstRow(x));
  const Array first = firstRow(x);
  if (x.shape(1) == 1) return first;  // [1, 1, T]: x[0, 0] as [1, T]
  if (x.shape(2) == 1) return tensor::transpose(first);
  return monoOfMatrix(first);
}

std::vector<std::string> echoKeyPieces(const std::string& key) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at <= key.size()) {
    const std::size_t dot = std::min(key.find('.', at), key.size());
    if (dot > at) out.push_back(key.substr(at, dot - at));
    at = dot + 1;
  }
  return out;
}

std::string echoJoinedKey(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : ".") + p;
  return out;
}

std::string echoCamelCaseKeyComponent(const std::string& piece) {
  if (piece == "attention_adaln") return "attentionAdaLN";
  if (piece == "mlp_adaln") return "mlpAdaLN";
  if (piece.find('_') == std::string::npos) return piece;
  std::vector<std::string> parts;
  std::size_t at = 0;
  while (at <= piece.size()) {
    const std::size_t bar = std::min(piece.find('_', at), piece.size());
    if (bar > at) parts.push_back(piece.substr(at, bar - at));
    at = bar + 1;
  }
  if (parts.empty()) return piece;
  std::string out = parts.front();
  for (std::size_t i = 1; i < parts.size(); ++i) {
    std::string p = parts[i];
    p[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(p[0])));
    out += p;
  }
  return out;
}

}  // namespace corvane
