#include "CorvaneSTT/FireRedASR2/FireRedASR2Model.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <nlohmann/json.hpp>

#include "CorvaneCore/Configuration/CheckpointFiles.h"
#include "CorvaneSTT/Qwen3ASR/AudioChunking.h"
#include "CorvaneSTT/SafetensorsFolder.h"
#include "Platform/Foundation/Text.h"
#include "Tensor/Tensor.h"

namespace corvane {

namespace fs = std::filesystem;
namespace nn = tensor::nn;
using tensor::Array;
using tensor::Dtype;
using Weights = std::map<std::string, Array>;

namespace {

bool contains(const std::string& s, std::string_view part) {
  return s.find(part) != std::string::npos;
}

void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

double seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

STTOutput emptyOutput(const std::optional<std::string>& language, double elapsed) {
  STTOutput out;
  out.language = language;
  out.totalTime = elapsed;
  return out;
}

}  // namespace

FireRedASR2Model::FireRedASR2Model(const FireRedASR2Config& c) : config(c), encoder(c), decoder(c) {
  register_module("encoder", encoder);
  register_module("decoder", decoder);
}

Weights FireRedASR2Model::sanitize(const Weights& weights) {
  static const auto numbered = kestro::Regex::create(R"(\.net\.(\d+)\.)");
  Weights out;
  for (const auto& [name, value] : weights) {
    std::string key = name;
    replaceAll(key, "encoder.input_preprocessor.conv.0.", "encoder.input_preprocessor.conv1.");
    replaceAll(key, "encoder.input_preprocessor.conv.2.", "encoder.input_preprocessor.conv2.");
    if (numbered)
      if (auto renamed = numbered->replaceAll(key, ".net_$1.")) key = *renamed;
    Array a = value;
    if ((contains(key, "pointwise_conv1.weight") || contains(key, "pointwise_conv2.weight") ||
         contains(key, "depthwise_conv.weight")) &&
        a.ndim() == 3)
      a = tensor::transpose(a, {0, 2, 1});
    else if (contains(key, "input_preprocessor.conv") && contains(key, "weight") && a.ndim() == 4)
      a = tensor::transpose(a, {0, 2, 3, 1});
    out.insert_or_assign(key, a);
  }
  if (!out.count("decoder.tgt_word_prj.weight"))
    if (auto tied = out.find("decoder.tgt_word_emb.weight"); tied != out.end())
      out.emplace("decoder.tgt_word_prj.weight", tied->second);
  return out;
}

std::shared_ptr<FireRedASR2Model> FireRedASR2Model::fromDirectory(const fs::path& folder) {
  FireRedASR2Config config;
  decodeJSONFile(folder / "config.json",
                 [&](const nlohmann::json& json) { config = FireRedASR2Config::decode(json); });
  auto model = nn::make<FireRedASR2Model>(config);
  if (fs::exists(folder / "cmvn.json")) {
    FireRedASR2CMVN cmvn;
    decodeJSONFile(folder / "cmvn.json",
                   [&](const nlohmann::json& json) { cmvn = FireRedASR2CMVN::decode(json); });
    // Statistics of another width would be skipped silently and the model would hear
    // unnormalised features.
    const size_t width = static_cast<size_t>(config.idim);
    if (cmvn.means.size() != width || cmvn.istd.size() != width)
      throw STTError::invalidInput("cmvn.json holds " + std::to_string(cmvn.means.size()) +
                                   " means and " + std::to_string(cmvn.istd.size()) +
                                   " inverse deviations; expected " + std::to_string(width) +
                                   " of each (idim)");
    const int n = static_cast<int>(width);
    model->cmvnStats.means = Array(cmvn.means, {n});
    model->cmvnStats.istd = Array(cmvn.istd, {n});
  }
  if (fs::exists(folder / "dict.txt"))
    model->tokenizer = std::make_shared<FireRedASR2Tokenizer>(folder);
  applyWeightsStrictly(*model, sanitize(loadAllSafetensors(folder)));
  model->train(false);
  return model;
}

std::shared_ptr<FireRedASR2Model> FireRedASR2Model::fromPretrained(const std::string& repository,
                                                                   const HubCache& cache) {
  const auto repo = RepoID::parse(repository);
  if (!repo) throw FireRedASR2ModelError("Invalid repository ID: " + repository);
  const fs::path folder =
      ModelUtils::resolveOrDownloadModel(*repo, "safetensors", {}, std::nullopt, cache);
  return fromDirectory(folder);
}

STTGenerateParameters FireRedASR2Model::defaultGenerationParameters() const {
  return recogniserDefaults(0, 0.95f, "English", 30.0f);
}

std::vector<std::string> FireRedASR2Model::vocabulary() const {
  return tokenizer ? tokenizer->vocabulary : std::vector<std::string>{};
}

Array FireRedASR2Model::encode(const Array& features) {
  return (*encoder)(features);
}

Array FireRedASR2Model::operator()(const Array& features, const Array& tokens) {
  const Array states = encode(features);
  auto [hidden, cache] = decoder->forward(tokens, states, std::nullopt);
  return decoder->tgtWordPrj(hidden);
}

std::pair<Array, FireRedASR2DecoderCache> FireRedASR2Model::decodeOneStep(
    const Array& tokens, const Array& encoderOutput, const FireRedASR2DecoderCache& cache) {
  const size_t n = static_cast<size_t>(decoder->nLayers);
  if (cache.layers.size() != n)
    return decoder->decodeStep(tokens, encoderOutput,
                               FireRedASR2DecoderCache::empty(decoder->nLayers));
  return decoder->decodeStep(tokens, encoderOutput, cache);
}

STTOutput FireRedASR2Model::generate(const Array& audio, int beamSize, float softmaxSmoothing,
                                     float lengthPenalty, float eosPenalty, int maxLen,
                                     const std::optional<std::string>& language) {
  const auto started = std::chrono::steady_clock::now();
  Array features = firered::computeFbank(audio);
  // Too short for one frame: nothing for the subsampler to read.
  if (features.shape(0) == 0) return emptyOutput(language, seconds(started));
  if (cmvnStats.means && cmvnStats.istd)
    features = firered::applyCMVN(features, *cmvnStats.means, *cmvnStats.istd);
  const Array states = encode(tensor::expand_dims(features, 0));
  auto [tokens, probabilities] =
      decoder->beamSearch(states, beamSize, maxLen, softmaxSmoothing, lengthPenalty, eosPenalty);
  if (auto end = std::find(tokens.begin(), tokens.end(), static_cast<int32_t>(config.eosID));
      end != tokens.end())
    tokens.erase(end, tokens.end());
  STTOutput out;
  if (tokenizer) out.text = tokenizer->decode(std::vector<int64_t>(tokens.begin(), tokens.end()));
  const size_t n = std::min(probabilities.size(), tokens.size());
  double sum = 0;
  for (size_t i = 0; i < n; ++i) sum += probabilities[i];
  const double confidence =
      std::round(1000.0 * (sum / static_cast<double>(std::max<size_t>(n, 1)))) / 1000.0;
  if (!out.text.empty())
    out.segments = std::vector<STTSegment>{{{"text", out.text}, {"confidence", confidence}}};
  out.language = language;
  out.generationTokens = out.totalTokens = static_cast<int64_t>(tokens.size());
  out.totalTime = seconds(started);
  return out;
}

STTOutput FireRedASR2Model::transcribe(const Array& audio, const STTGenerateParameters& p) {
  const int maxLen = static_cast<int>(std::clamp<int64_t>(p.maxTokens, 0, INT32_MAX));
  const auto piece = [&](const Array& a) {
    return generate(a, 3, 1.25f, 0.6f, 1.0f, maxLen, p.language);
  };
  if (audio.ndim() != 1 ||
      !(static_cast<double>(audio.shape(0)) > static_cast<double>(p.chunkDuration) * 16000.0))
    return piece(audio);
  const auto started = std::chrono::steady_clock::now();
  const auto chunks =
      splitAudioIntoChunks(audio, 16000, p.chunkDuration, p.minChunkDuration, 5.0f, 100.0f);
  const double total = static_cast<double>(audio.shape(0)) / 16000.0;
  std::vector<std::string> texts;
  std::vector<STTSegment> segments;
  int64_t tokens = 0;
  for (const auto& [chunk, start] : chunks) {
    const STTOutput r = piece(chunk);
    tokens += r.generationTokens;
    if (r.text.empty()) continue;
    texts.push_back(r.text);
    STTSegment s =
        r.segments && !r.segments->empty() ? r.segments->front() : STTSegment{{"text", r.text}};
    s["start"] = static_cast<double>(start);
    s["end"] =
        std::min(total, static_cast<double>(start) + static_cast<double>(chunk.shape(0)) / 16000.0);
    segments.push_back(std::move(s));
  }
  STTOutput out;
  for (size_t i = 0; i < texts.size(); ++i) out.text += (i ? " " : "") + texts[i];
  if (!segments.empty()) out.segments = std::move(segments);
  out.language = p.language;
  out.generationTokens = out.totalTokens = tokens;
  out.totalTime = seconds(started);
  return out;
}

STTOutput FireRedASR2Model::generate(const Array& audio, const STTGenerateParameters& p) {
  try {
    return transcribe(audio, p);
  } catch (const std::exception&) {
    return emptyOutput(p.language, 0);
  }
}

STTGenerationStream FireRedASR2Model::generateStream(const Array& audio,
                                                     const STTGenerateParameters& p) {
  std::shared_ptr<FireRedASR2Model> owner = weak_from_this().lock();
  FireRedASR2Model* self = this;
  return makeGenerationStream([owner, self, audio, p](const STTGenerationContinuation& out) {
    out.yield(STTGeneration::result(self->transcribe(audio, p)));
  });
}

}  // namespace corvane
