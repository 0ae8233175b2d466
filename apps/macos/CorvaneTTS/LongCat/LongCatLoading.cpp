#include <algorithm>
#include <climits>
#include <cmath>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "CorvaneCore/Configuration/CheckpointFiles.h"
#include "CorvaneTTS/LongCat/LongCatModel.h"
#include "CorvaneTTS/Registry/TTSModelError.h"
#include "Platform/Foundation/Hub/HubClient.h"
#include "Tensor/NN/Quantized.h"
#include "Tensor/Safetensors.h"

namespace corvane {

namespace fs = std::filesystem;
namespace nn = tensor::nn;
using tensor::Array;

namespace {

constexpr const char* kUnsupported =
    "Unsupported or inconsistent LongCat architecture configuration";

[[noreturn]] void refuse(const char* message) {
  throw AudioGenerationError::invalidInput(message);
}

bool finitePositive(float v) {
  return std::isfinite(v) && v > 0;
}

// Sizes become Tensor's int dimensions, so every size and product must fit one.
bool fitsInt(std::int64_t v) {
  return v > 0 && v <= INT_MAX;
}

bool product(std::int64_t a, std::int64_t b, std::int64_t& out) {
  return !__builtin_mul_overflow(a, b, &out) && fitsInt(out);
}

std::string readText(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    throw fs::filesystem_error("cannot read", file,
                               std::make_error_code(std::errc::no_such_file_or_directory));
  }
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

fs::path tokenizerFile(const fs::path& folder, const LongCatConfiguration& config,
                       const HubCache& cache, const std::string& revision) {
  std::error_code ec;
  for (const fs::path& candidate :
       {folder / "tokenizer" / "tokenizer.json", folder / "tokenizer.json"})
    if (fs::exists(candidate, ec)) return candidate;
  const auto repo = RepoID::parse(config.textEncoderModel);
  if (!repo) throw TTSModelError::invalidRepositoryID(config.textEncoderModel);
  if (cache.downloadFile)
    return cache.downloadFile(*repo, "tokenizer.json", revision, std::nullopt);
  kestro::HubClient client({cache.endpoint, std::nullopt, cache.directory, nullptr});
  return client.downloadFile(repo->text(), "tokenizer.json", revision);
}

std::map<std::string, Array> readWeights(const fs::path& folder) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.path().extension() == ".safetensors") files.push_back(entry.path());
  if (files.empty())
    throw AudioGenerationError::modelNotInitialized("LongCat safetensors weights are missing");
  std::sort(files.begin(), files.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename() < b.filename(); });
  std::map<std::string, Array> merged;
  for (const auto& file : files)
    for (auto& [key, array] : tensor::load_safetensors(file.string()).arrays)
      merged.insert_or_assign(key, array);
  return merged;
}

}  // namespace

void LongCatModel::validateArchitecture(const LongCatConfiguration& c) {
  const auto& t = c.textEncoderConfig;
  const auto& v = c.vaeConfig;
  std::int64_t scratch = 0;
  if (!fitsInt(c.ditDim) || !fitsInt(c.ditHeads) || c.ditDim % c.ditHeads != 0 ||
      (c.ditDim / c.ditHeads) % 2 != 0 || !product(c.ditDim, 6, scratch))
    refuse(kUnsupported);
  if (!fitsInt(c.ditDepth) || !finitePositive(c.ditFfMult) || !finitePositive(c.ditEps))
    refuse(kUnsupported);
  const double ff = std::trunc(static_cast<double>(c.ditFfMult * static_cast<float>(c.ditDim)));
  if (!(ff >= 1 && ff <= INT_MAX)) refuse(kUnsupported);
  if (!fitsInt(c.latentDim) || !fitsInt(c.latentHop) || !fitsInt(c.samplingRate) ||
      !finitePositive(c.maxWavDuration))
    refuse(kUnsupported);
  const double limit = std::trunc(static_cast<double>(
      c.maxWavDuration * static_cast<float>(c.samplingRate) / static_cast<float>(c.latentHop)));
  // A reference just under the limit is padded by three frames before encoding.
  if (!(limit <= INT_MAX) || !product(static_cast<std::int64_t>(limit) + 3, c.latentHop, scratch))
    refuse(kUnsupported);
  if (c.ditAdalnType != "global" && c.ditAdalnType != "local") refuse(kUnsupported);
  if (t.dModel != c.ditTextDim) refuse(kUnsupported);
  if (!fitsInt(t.dKv) || !fitsInt(t.dFf) || !fitsInt(t.numLayers) || !fitsInt(t.numHeads) ||
      t.vocabSize < 2 || !fitsInt(t.vocabSize) || !fitsInt(t.dModel) ||
      !product(t.dKv, t.numHeads, scratch) || t.relativeAttentionNumBuckets < 4 ||
      !fitsInt(t.relativeAttentionNumBuckets) || t.relativeAttentionNumBuckets % 4 != 0 ||
      !fitsInt(t.relativeAttentionMaxDistance) ||
      t.relativeAttentionNumBuckets / 4 >= t.relativeAttentionMaxDistance ||
      !finitePositive(t.layerNormEpsilon))
    refuse(kUnsupported);
  if (!fitsInt(v.channels) || v.strides.empty() || v.strides.size() != v.cMults.size())
    refuse(kUnsupported);
  for (std::size_t i = 0; i < v.strides.size(); ++i) {
    if (!fitsInt(v.strides[i]) || v.strides[i] % 2 != 0 || !fitsInt(v.cMults[i]))
      refuse(kUnsupported);
    // Kernels of twice the stride, and the ladder's widths, must fit too.
    if (!product(v.strides[i], 2, scratch) || !product(v.channels, v.cMults[i], scratch))
      refuse(kUnsupported);
  }
  if (v.latentDim != c.latentDim || !product(v.latentDim, 2, scratch) ||
      v.encoderLatentDim != scratch)
    refuse(kUnsupported);
  std::int64_t strideProduct = 1;
  for (const auto s : v.strides)
    if (!product(strideProduct, s, strideProduct)) refuse(kUnsupported);
  if (v.downsamplingRatio != c.latentHop || v.downsamplingRatio != strideProduct ||
      v.sampleRate != c.samplingRate || v.inChannels != 1 || !finitePositive(v.scale))
    refuse(kUnsupported);

  const auto ladder = longCatChannelLadder(v);
  const std::size_t n = v.strides.size();
  const bool averaging = v.downsampleShortcut == "averaging";
  const bool duplicating = v.upsampleShortcut == "duplicating";
  for (std::size_t i = 0; i < n; ++i) {
    std::int64_t phases = 0;
    product(ladder[i], v.strides[i], phases);
    // A ladder step that overflows is no integral ratio either.
    const bool integral = phases > 0 && phases % ladder[i + 1] == 0;
    if ((averaging || duplicating) && !integral)
      refuse("LongCat VAE shortcut channel ratios must be integral");
  }
  if ((v.outShortcut == "averaging" && ladder[n] % v.encoderLatentDim != 0) ||
      (v.inShortcut == "duplicating" && ladder[n] % v.latentDim != 0))
    refuse("LongCat VAE latent shortcut ratios must be integral");
}

std::optional<BaseConfiguration::Quantization> LongCatModel::quantizationFilter(
    const std::string& path, const std::map<std::string, Array>& weights,
    const LongCatConfiguration& config,
    const std::optional<BaseConfiguration::PerLayerQuantization>& perLayer) {
  if (path.rfind("vae.", 0) == 0) return std::nullopt;
  if (weights.empty() || !weights.count(path + ".scales")) return std::nullopt;
  if (perLayer) {
    if (auto q = perLayer->quantizationFor(path)) return q;
  }
  return config.quantization;
}

std::shared_ptr<LongCatModel> LongCatModel::load(const fs::path& folder, const HubCache& cache,
                                                 const std::string& tokenizerRevision) {
  const std::string text = readText(folder / "config.json");
  const LongCatConfiguration config = LongCatConfiguration::decode(std::string_view(text));
  validateArchitecture(config);
  SentencePieceTokenizer tokenizer = SentencePieceTokenizer::fromTokenizerJSONURL(
      tokenizerFile(folder, config, cache, tokenizerRevision));
  if (tokenizer.vocabularySize() > config.textEncoderConfig.vocabSize ||
      tokenizer.tokenID("</s>") != 1)
    refuse("LongCat requires a compatible UMT5 vocabulary with EOS token 1");
  auto model = std::make_shared<LongCatModel>(config, std::move(tokenizer));
  const auto weights = readWeights(folder);
  const auto perLayer = BaseConfiguration::decode(std::string_view(text)).perLayerQuantization();
  if (config.quantization || perLayer) {
    nn::quantize(
        *model,
        [&](const std::string& path, const nn::Module&) -> std::optional<nn::QuantizationSpec> {
          const auto q = quantizationFilter(path, weights, config, perLayer);
          if (!q) return std::nullopt;
          return nn::QuantizationSpec{q->groupSize, q->bits, std::string(rawValue(q->mode()))};
        });
  }
  applyWeightsStrictly(*model, weights);
  return model;
}

kestro::Async<std::shared_ptr<LongCatModel>> LongCatModel::fromModelDirectory(
    const fs::path& folder, const HubCache& cache, const std::string& tokenizerRevision) {
  co_return load(folder, cache, tokenizerRevision);
}

kestro::Async<std::shared_ptr<LongCatModel>> LongCatModel::fromPretrained(
    const std::string& repositoryID, const HubCache& cache) {
  const auto repo = RepoID::parse(repositoryID);
  if (!repo) throw TTSModelError::invalidRepositoryID(repositoryID);
  const fs::path folder =
      ModelUtils::resolveOrDownloadModel(*repo, "safetensors", {}, std::nullopt, cache);
  co_return load(folder, cache, "main");
}

}  // namespace corvane
