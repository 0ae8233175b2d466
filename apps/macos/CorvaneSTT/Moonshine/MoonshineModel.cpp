#include "CorvaneSTT/Moonshine/MoonshineModel.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "CorvaneCore/Configuration/CheckpointFiles.h"
#include "CorvaneSTT/Registry/HubAccess.h"
#include "CorvaneSTT/SafetensorsFolder.h"
#include "Tensor/Random.h"
#include "Tensor/Tensor.h"

namespace corvane {

namespace fs = std::filesystem;
namespace nn = tensor::nn;
using tensor::Array;
using tensor::Dtype;
using Weights = std::map<std::string, Array>;

namespace {

bool startsWith(const std::string& s, std::string_view prefix) {
  return s.rfind(prefix, 0) == 0;
}

bool endsWith(const std::string& s, std::string_view suffix) {
  return s.size() >= suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string trimmed(const std::string& text) {
  const char* space = " \t\n\r\v\f";
  const size_t b = text.find_first_not_of(space);
  if (b == std::string::npos) return "";
  return text.substr(b, text.find_last_not_of(space) - b + 1);
}

}  // namespace

MoonshineModel::MoonshineModel(const MoonshineConfig& c, std::shared_ptr<MoonshineTokenizer> t)
    : config(c), tokenizer(std::move(t)), encoder(c), decoder(c) {
  register_module("encoder", encoder);
  register_module("decoder", decoder);
  if (!c.tieWordEmbeddings) {
    projOut = nn::make<nn::Linear>(static_cast<int>(c.hiddenSize), static_cast<int>(c.vocabSize),
                                   nn::Linear::Bias::No);
    register_module("proj_out", projOut);
  }
}

Weights MoonshineModel::sanitize(const Weights& weights, bool tieWordEmbeddings) {
  Weights out;
  for (const auto& [name, value] : weights) {
    std::string key = name;
    if (startsWith(key, "model.encoder.") || startsWith(key, "model.decoder."))
      key = key.substr(6);
    else if (tieWordEmbeddings && startsWith(key, "proj_out."))
      continue;
    const bool convolution =
        key.find("conv") != std::string::npos && endsWith(key, ".weight") && value.ndim() == 3;
    out.insert_or_assign(key, convolution ? tensor::transpose(value, {0, 2, 1}) : value);
  }
  return out;
}

std::shared_ptr<MoonshineModel> MoonshineModel::fromDirectory(const fs::path& folder) {
  MoonshineConfig config;
  decodeJSONFile(folder / "config.json",
                 [&](const nlohmann::json& json) { config = MoonshineConfig::decode(json); });
  std::shared_ptr<MoonshineTokenizer> tokenizer;
  try {
    tokenizer = std::make_shared<MoonshineTokenizer>(folder);
  } catch (const std::exception&) {
    tokenizer.reset();
  }
  auto model = nn::make<MoonshineModel>(config, tokenizer);
  // The strict update: parameters a checkpoint lacks would otherwise keep random values, and a
  // checkpoint already in [out, k, in] layout would load transposed.
  applyWeightsStrictly(*model, sanitize(loadAllSafetensors(folder), config.tieWordEmbeddings));
  model->train(false);
  return model;
}

std::shared_ptr<MoonshineModel> MoonshineModel::fromPretrained(const std::string& text,
                                                               const HubCache& cache) {
  if (const auto local = localModelPath(text)) return fromDirectory(*local);
  const auto token = hubAccessToken();
  const auto repo = RepoID::parse(text);
  if (!repo) throw STTError::invalidInput("Invalid Moonshine repository ID: " + text);
  return fromDirectory(ModelUtils::resolveOrDownloadModel(*repo, "safetensors",
                                                          {"*.json", "tokenizer.*"}, token, cache));
}

STTGenerateParameters MoonshineModel::defaultGenerationParameters() const {
  return recogniserDefaults(200, 1.0f, std::nullopt, 1200.0f);
}

Array MoonshineModel::logitsForHidden(const Array& hidden) {
  return config.tieWordEmbeddings ? decoder->embedTokens->as_linear(hidden) : projOut(hidden);
}

std::string MoonshineModel::decode(const std::vector<int64_t>& tokens) const {
  if (tokenizer) return tokenizer->decode(tokens);
  std::string text;
  for (int64_t id : tokens) {
    if (id >= 0 && id < 128)
      text.push_back(static_cast<char>(id));
    else
      text += "<" + std::to_string(id) + ">";
  }
  return text;
}

STTOutput MoonshineModel::generate(const Array& audio, const STTGenerateParameters& p) {
  const auto started = std::chrono::steady_clock::now();
  const Array mono =
      tensor::astype(audio.ndim() >= 2 ? tensor::mean(audio, -1) : audio, Dtype::Float32);
  std::vector<int64_t> generated;
  const int64_t steps = std::max<int64_t>(p.maxTokens, 0);
  // Below 895 samples the stem leaves no frame to attend to.
  if (steps > 0 && mono.ndim() == 1 && mono.shape(0) >= 895) {
    const Array encoded = (*encoder)(mono);
    std::vector<int32_t> tokens{static_cast<int32_t>(config.decoderStartTokenId)};
    for (int64_t step = 0; step < steps; ++step) {
      const int n = static_cast<int>(tokens.size());
      const Array hidden = (*decoder)(Array(tokens, {1, n}), encoded);
      const Array last = tensor::slice(hidden, {0, n - 1, 0}, {1, n, hidden.shape(2)});
      const Array logits = tensor::squeeze(logitsForHidden(last), 1);
      const int64_t next =
          p.temperature > 0
              ? tensor::random::categorical(logits / Array(p.temperature), -1).item<int64_t>()
              : tensor::argmax(logits, -1).item<int64_t>();
      if (next == config.eosTokenId) break;
      tokens.push_back(static_cast<int32_t>(next));
      generated.push_back(next);
    }
  }
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  STTOutput out;
  out.text = trimmed(decode(generated));
  out.segments = std::vector<STTSegment>{{{"text", out.text}, {"start", 0.0}, {"end", 0.0}}};
  out.generationTokens = static_cast<int64_t>(generated.size());
  out.totalTokens = out.generationTokens + 1;
  out.generationTps = static_cast<double>(out.generationTokens) / std::max(elapsed, 0.001);
  out.totalTime = elapsed;
  return out;
}

STTGenerationStream MoonshineModel::generateStream(const Array& audio,
                                                   const STTGenerateParameters& p) {
  return makeGenerationStream(
      wholeResultWork(weak_from_this().lock(), [this, audio, p] { return generate(audio, p); }));
}

}  // namespace corvane
