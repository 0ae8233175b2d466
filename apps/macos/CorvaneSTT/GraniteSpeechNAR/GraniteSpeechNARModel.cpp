#include "CorvaneSTT/GraniteSpeechNAR/GraniteSpeechNARModel.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "CorvaneCore/Configuration/CheckpointFiles.h"
#include "CorvaneSTT/GraniteSpeech/GraniteSpeechPrompt.h"
#include "CorvaneSTT/GraniteSpeech/GraniteSpeechWeights.h"
#include "CorvaneSTT/GraniteSpeech5CTC/GraniteSpeech5CTCModel.h"
#include "CorvaneSTT/GraniteSpeechNAR/GraniteSpeechNARFrontend.h"
#include "Platform/Foundation/Async.h"
#include "Platform/Foundation/PretrainedTokenizer.h"
#include "Tensor/NN/Quantized.h"
#include "Tensor/Runtime.h"
#include "Tensor/Safetensors.h"
#include "Tensor/Tensor.h"

namespace corvane {

namespace fs = std::filesystem;
namespace nn = tensor::nn;
using tensor::Array;
using tensor::Dtype;
using Weights = std::map<std::string, Array>;

namespace {

bool startsWith(const std::string& s, std::string_view prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

std::string trimmed(const std::string& s) {
  const char* blanks = " \t\n\r\f\v";
  const size_t first = s.find_first_not_of(blanks);
  if (first == std::string::npos) return "";
  return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

std::vector<int64_t> argmaxIds(const Array& scores) {
  const auto best = tensor::astype(tensor::argmax(scores, -1), Dtype::Int32).to_vector<int32_t>();
  return std::vector<int64_t>(best.begin(), best.end());
}

}  // namespace

GraniteSpeechNARModel::GraniteSpeechNARModel(const GraniteSpeechNARConfig& c)
    : config(c),
      encoder(c.encoderConfig, c.encoderLayerIndices),
      projector(c.projectorConfig),
      editor(c.textConfig, PreserveDType::Yes) {
  register_module("encoder", encoder);
  register_module("projector", projector);
  register_module("editor", editor);
}

Weights GraniteSpeechNARModel::sanitize(const Weights& weights) {
  Weights out;
  for (const auto& [name, value] : sanitizeGraniteSpeechWeights(weights)) {
    std::string key = name;
    if (startsWith(key, "language_model.model."))
      key = "editor.model." + key.substr(std::string_view("language_model.model.").size());
    else if (startsWith(key, "editor.") && !startsWith(key, "editor.model."))
      key = "editor.model." + key.substr(std::string_view("editor.").size());
    replaceAll(key, ".conv.bn.", ".conv.batch_norm.");
    replaceAll(key, ".conv.depth_conv.weight", ".conv.depth_conv.conv.weight");
    out.insert_or_assign(key, value);
  }
  return out;
}

std::shared_ptr<GraniteSpeechNARModel> GraniteSpeechNARModel::fromModelDirectory(
    const fs::path& folder) {
  GraniteSpeechNARConfig config;
  decodeJSONFile(folder / "config.json", [&](const nlohmann::json& json) {
    config = GraniteSpeechNARConfig::decode(json);
  });
  config.validate();
  auto model = nn::make<GraniteSpeechNARModel>(config);

  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.path().extension() == ".safetensors" &&
        entry.path().filename() != "out_llm.safetensors")
      files.push_back(entry.path());
  if (files.empty()) throw STTError::modelNotInitialized("No Granite Speech NAR safetensors found");
  std::sort(files.begin(), files.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename() < b.filename(); });
  Weights merged;
  for (const auto& file : files)
    for (auto& [key, value] : tensor::load_safetensors(file.string()).arrays)
      merged.insert_or_assign(key, value);
  const Weights weights = sanitize(merged);

  if (const auto& table = config.perLayerQuantization) {
    nn::quantize(
        *model,
        [&](const std::string& path, const nn::Module&) -> std::optional<nn::QuantizationSpec> {
          if (!weights.count(path + ".scales")) return std::nullopt;
          // Quantized checkpoints name the editor's layers without the inner "model.".
          std::string editorPath = path;
          if (startsWith(editorPath, "editor.model."))
            editorPath = "editor." + editorPath.substr(std::string_view("editor.model.").size());
          auto q = table->quantizationFor(editorPath);
          if (!q) q = table->quantizationFor(path);
          if (!q) return std::nullopt;
          return nn::QuantizationSpec{q->groupSize, q->bits, std::string(rawValue(q->mode()))};
        });
  }
  applyWeightsStrictly(*model, weights);
  model->tokenizer = loadGraniteSpeechTokenizer(folder);
  model->train(false);
  return model;
}

std::shared_ptr<GraniteSpeechNARModel> GraniteSpeechNARModel::fromPretrained(
    const std::string& repoID, const HubCache& cache) {
  const auto repo = RepoID::parse(repoID);
  if (!repo) throw STTModelError::invalidRepositoryID(repoID);
  return fromModelDirectory(
      ModelUtils::resolveOrDownloadModel(*repo, "safetensors", {}, std::nullopt, cache));
}

std::vector<int64_t> GraniteSpeechNARModel::makeEditSequence(const std::vector<int64_t>& h,
                                                             int64_t blank, int64_t minimum) {
  const int64_t k = static_cast<int64_t>(h.size());
  std::vector<int64_t> sequence(static_cast<size_t>(std::max(2 * k + 1, minimum)), blank);
  for (int64_t i = 0; i < k; ++i)
    sequence[static_cast<size_t>(2 * i + 1)] = h[static_cast<size_t>(i)];
  return sequence;
}

GraniteSpeechNARModel::ForwardResult GraniteSpeechNARModel::forward(const Array& features) {
  const auto encoded = (*encoder)(tensor::astype(features, Dtype::BFloat16));
  auto hypothesis = GraniteSpeech5CTCModel::collapse(
      argmaxIds(tensor::take(encoded.bpeLogits, 0, 0)), config.blankTokenId);
  return edit((*projector)(tensor::concatenate(encoded.states, -1)), std::move(hypothesis));
}

GraniteSpeechNARModel::ForwardResult GraniteSpeechNARModel::edit(const Array& audioEmbeddings,
                                                                 std::vector<int64_t> hypothesis) {
  ForwardResult result;
  result.hypothesis = std::move(hypothesis);
  Array audio = audioEmbeddings;
  if (config.scaleProjectedEmbeddings) audio = audio / Array(config.textConfig.embeddingMultiplier);
  const int64_t Q = audio.shape(1);

  const auto sequence =
      makeEditSequence(result.hypothesis, config.blankTokenId, config.minEditSequenceLength);
  std::vector<int32_t> ids(sequence.begin(), sequence.end());
  const Array text = tensor::astype(
      editor->model->embedTokens(Array(ids, {static_cast<int>(ids.size())})), audio.dtype());
  const Array x = tensor::expand_dims(tensor::concatenate({tensor::take(audio, 0, 0), text}, 0), 0);
  // The inner model multiplies by the embedding multiplier and runs every block unmasked.
  const Array h = (*editor->model)(std::nullopt, nullptr, x, GraniteSpeechLMModelInner::Mask::None);
  const int L = h.shape(1);
  const Array textStates = tensor::slice(h, {0, static_cast<int>(Q), 0}, {1, L, h.shape(2)});
  result.logits = tensor::astype(editor->logits(textStates), x.dtype());
  result.audioPositions = Q;
  return result;
}

STTGenerateParameters GraniteSpeechNARModel::defaultGenerationParameters() const {
  return recogniserDefaults(0, 1.0f, std::nullopt, 1200.0f);
}

STTOutput GraniteSpeechNARModel::generate(const Array& audio, const STTGenerateParameters&) {
  const auto started = std::chrono::steady_clock::now();
  STTOutput out;
  Array mono = audio.ndim() >= 2 ? tensor::mean(audio, -1) : audio;
  mono = tensor::astype(tensor::flatten(mono), Dtype::Float32);
  if (!tokenizer || mono.size() == 0) return out;
  if (mono.shape(0) < 320) mono = tensor::pad(mono, {{0, 320 - mono.shape(0)}});
  const Array features = tensor::expand_dims(narLogMelFeatures(mono), 0);
  const ForwardResult forwarded = forward(features);
  const auto finalIds = GraniteSpeech5CTCModel::collapse(
      argmaxIds(tensor::take(forwarded.logits, 0, 0)), config.blankTokenId);
  std::vector<int> ids(finalIds.begin(), finalIds.end());
  out.text = trimmed(tokenizer->decode(ids, kestro::SpecialTokens::skip));
  const double t =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const int64_t n = forwarded.logits.shape(1), N = static_cast<int64_t>(finalIds.size());
  out.promptTokens = n + forwarded.audioPositions;
  out.generationTokens = N;
  out.totalTokens = out.promptTokens + N;
  out.generationTps = static_cast<double>(N) / std::max(t, 0.001);
  out.totalTime = t;
  out.peakMemoryUsage = static_cast<double>(tensor::get_peak_memory()) / 1e9;
  return out;
}

STTWork GraniteSpeechNARModel::streamWork(const Array& audio, const STTGenerateParameters& p) {
  return wholeResultWork(weak_from_this().lock(), [this, audio, p] { return generate(audio, p); });
}

STTGenerationStream GraniteSpeechNARModel::generateStream(const Array& audio,
                                                          const STTGenerateParameters& p) {
  return makeGenerationStream(streamWork(audio, p));
}

STTGenerationStream GraniteSpeechNARModel::generateStream(const Array& audio,
                                                          const STTGenerateParameters& p,
                                                          kestro::Executor& executor) {
  return makeGenerationStream(streamWork(audio, p), executor);
}

}  // namespace corvane
