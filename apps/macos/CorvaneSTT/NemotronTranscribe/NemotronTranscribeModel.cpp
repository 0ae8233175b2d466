#include "CorvaneSTT/NemotronTranscribe/NemotronTranscribeModel.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iostream>
#include <nlohmann/json.hpp>
#include <set>

#include "CorvaneCore/Configuration/BaseConfiguration.h"
#include "CorvaneCore/Configuration/CheckpointFiles.h"
#include "CorvaneCore/Generation/Samplers.h"
#include "CorvaneCore/Quantization/ModelOpt.h"
#include "CorvaneCore/Quantization/ModelOptLinear.h"
#include "CorvaneCore/Tokenizers/SentencePieceTokenizer.h"
#include "CorvaneSTT/Parakeet/NemoUtilities.h"
#include "CorvaneSTT/Registry/TextDelta.h"
#include "Platform/Foundation/Async.h"
#include "Platform/Foundation/PretrainedTokenizer.h"
#include "Platform/Foundation/Text.h"
#include "Tensor/Runtime.h"
#include "Tensor/Safetensors.h"
#include "Tensor/Tensor.h"

namespace corvane {

namespace fs = std::filesystem;
namespace nn = tensor::nn;
using tensor::Array;
using Task = NemotronTranscribeOptions::Task;
using NemotronClock = std::chrono::steady_clock;

namespace {

double nemotronSeconds(NemotronClock::time_point from, NemotronClock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

std::string nemotronTrimmed(std::string_view s) {
  return kestro::trimmingWhitespaceAndNewlines(s);
}

const kestro::Regex& nemotronAlignmentTagPattern() {
  static const kestro::Regex r = std::move(kestro::Regex::create(R"(^(?i:<spk:\d+>)$|^<(?:ev|sty):[^<>]*>$)").value());
  return r;
}

void nemotronReplaceAll(std::string& s, const std::string& from, const std::string& to) {
  if (from.empty()) return;
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

const char* const kNemotronTranscribeInstruction =
    "Produce a verbatim transcript of the audio. Preserve named entities, abbreviations, numbers, dates, "
    "measurements, acronyms, and technical terms as clearly as possible. Keep the same language as spoken and do "
    "not translate.";
const char* const kNemotronSpeakerInstruction =
    "Transcribe this audio with punctuation and capitalization. Include all spoken words and verbal fillers. Write "
    "numbers in their standard written form. Put speaker tags <spk:0> <spk:1> <spk:2> <spk:3> <spk:4> <spk:5> "
    "<spk:6> <spk:7> on the transcription.";
const char* const kNemotronRichInstruction =
    "Transcribe this audio with punctuation and capitalization. Include all spoken words and verbal fillers. Write "
    "numbers in their standard written form. Use <ev:*> and <sty:*> special tokens to recognize all non-speech "
    "verbatims and speaking style.";

bool nemotronStartsWith(const std::string& s, const char* prefix) {
  return std::string_view(s).starts_with(prefix);
}

}  // namespace

// ---------------------------------------------------------------- options

std::optional<Task> NemotronTranscribeOptions::taskFromRawValue(const std::string& raw) {
  if (raw == "transcribe") return Task::transcribe;
  if (raw == "translate") return Task::translate;
  if (raw == "saa") return Task::speakerAttribution;
  if (raw == "rich") return Task::rich;
  if (raw == "qa") return Task::questionAnswering;
  return std::nullopt;
}

std::string NemotronTranscribeOptions::rawValue(Task task) {
  switch (task) {
    case Task::transcribe: return "transcribe";
    case Task::translate: return "translate";
    case Task::speakerAttribution: return "saa";
    case Task::rich: return "rich";
    case Task::questionAnswering: return "qa";
  }
  return "";
}

// ---------------------------------------------------------------- model and prompt

NemotronTranscribeModel::NemotronTranscribeModel(const NemotronTranscribeConfiguration& c) : config_(c) {
  llm_ = nn::make<NemotronHLanguageModel>(c.text);
  perception = nn::make<NemotronPerception>(c);
  if (c.timestamps) ctcTimestamp = nn::make<NemotronCTCTimestamp>(nn::make<NemotronTimestampDecoder>(*c.timestamps));
  register_module("ctc_timestamp", ctcTimestamp);
  register_module("llm", llm_);
  register_module("perception", perception);
}

STTGenerateParameters NemotronTranscribeModel::defaultGenerationParameters() const {
  STTGenerateParameters p = recogniserDefaults(1024, 1.0f, std::nullopt, 1200.0f);
  p.repetitionContextSize = 64;
  return p;
}

std::optional<std::string> NemotronTranscribeModel::buildInstruction(const NemotronTranscribeOptions& options,
                                                                     const STTGenerateParameters& parameters,
                                                                     const std::string& audioToken) const {
  std::optional<Task> task = options.task;
  if (!task) task = parameters.task == "asr" ? Task::transcribe : NemotronTranscribeOptions::taskFromRawValue(parameters.task);
  if (!task) return std::nullopt;
  std::string text;
  if (options.prompt) {
    text = *options.prompt;
  } else {
    switch (*task) {
      case Task::transcribe: text = kNemotronTranscribeInstruction; break;
      case Task::translate:
        if (!parameters.language || parameters.language->empty()) return std::nullopt;
        text = "Translate the speech in this audio into " + *parameters.language + ".";
        break;
      case Task::speakerAttribution: text = kNemotronSpeakerInstruction; break;
      case Task::rich: text = kNemotronRichInstruction; break;
      case Task::questionAnswering: text = audioToken; break;
    }
  }
  std::vector<std::string> hotwords;
  for (const auto& h : options.hotwords)
    if (std::string t = nemotronTrimmed(h); !t.empty()) hotwords.push_back(std::move(t));
  if (!hotwords.empty()) {
    text += "\nContextual vocabulary: ";
    for (std::size_t i = 0; i < hotwords.size(); ++i) text += (i ? ", " : "") + hotwords[i];
  }
  std::size_t occurrences = 0;
  for (std::size_t at = text.find(audioToken); at != std::string::npos; at = text.find(audioToken, at + audioToken.size()))
    ++occurrences;
  if (occurrences >= 2) return std::nullopt;
  if (occurrences == 0) text += " " + audioToken;
  return text;
}

std::vector<std::string> NemotronTranscribeModel::chatTurns(const std::string& user,
                                                            const NemotronTranscribeOptions& options) const {
  return {"<|im_start|>system\n" + options.systemPrompt.value_or("") + "<|im_end|>\n",
          "<|im_start|>user\n" + user + "<|im_end|>\n",
          std::string("<|im_start|>assistant\n") + (options.enableThinking ? "<think>\n" : "<think></think>")};
}

std::vector<int64_t> NemotronTranscribeModel::encodeText(const std::string& text) const {
  const std::lock_guard<std::mutex> lock(tokenizerMutex_);
  const std::vector<int> ids = tokenizer->encode(text);
  return std::vector<int64_t>(ids.begin(), ids.end());
}

std::string NemotronTranscribeModel::decodeText(const std::vector<int64_t>& ids) const {
  const std::vector<int> narrow(ids.begin(), ids.end());
  const std::lock_guard<std::mutex> lock(tokenizerMutex_);
  return tokenizer->decode(narrow, kestro::SpecialTokens::keep);
}

std::optional<NemotronTranscribeModel::Inputs> NemotronTranscribeModel::prepareInputs(
    const Array& audio, const std::string& instruction, const NemotronTranscribeOptions& options) {
  if (!tokenizer) return std::nullopt;
  std::vector<int64_t> ids;
  for (const std::string& turn : chatTurns(instruction, options)) {
    const std::vector<int64_t> part = encodeText(turn);
    ids.insert(ids.end(), part.begin(), part.end());
  }
  const std::vector<int64_t> audioIds = encodeText(config_.audioToken);
  if (audioIds.size() != 1) return std::nullopt;
  if (std::count(ids.begin(), ids.end(), audioIds[0]) != 1) return std::nullopt;
  const auto m = static_cast<std::size_t>(std::find(ids.begin(), ids.end(), audioIds[0]) - ids.begin());
  const bool branches = options.wordTimestamps && supportsWordTimestamps();
  NemotronParallelEncoder::Output audioOut = (*perception)(audio, branches);
  const int T = audioOut.embeddings.shape(1);
  std::vector<int64_t> expanded(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(m));
  expanded.insert(expanded.end(), static_cast<std::size_t>(T), config_.padTokenID);
  expanded.insert(expanded.end(), ids.begin() + static_cast<std::ptrdiff_t>(m) + 1, ids.end());
  const std::vector<int32_t> narrow(expanded.begin(), expanded.end());
  const int L = static_cast<int>(narrow.size());
  const Array text = (*llm_->backbone->embeddings)(Array(narrow, {1, L}));
  const int D = text.shape(2), mi = static_cast<int>(m);
  std::vector<Array> parts;
  if (mi > 0) parts.push_back(tensor::slice(text, {0, 0, 0}, {1, mi, D}));
  parts.push_back(tensor::astype(audioOut.embeddings, text.dtype()));
  if (mi + T < L) parts.push_back(tensor::slice(text, {0, mi + T, 0}, {1, L, D}));
  Array embeddings = tensor::concatenate(parts, 1);
  tensor::eval(embeddings);
  return Inputs{std::move(expanded), std::move(embeddings), std::move(audioOut.speech), std::move(audioOut.speaker)};
}

// ---------------------------------------------------------------- generation

std::optional<std::vector<STTSegment>> NemotronTranscribeModel::speakerSegments(const std::string& text) {
  static const kestro::Regex tag = std::move(kestro::Regex::create("<spk:([0-7])>").value());
  const auto matches = tag.allMatches(text);
  if (matches.empty()) return std::nullopt;
  std::vector<STTSegment> out;
  for (std::size_t i = 0; i < matches.size(); ++i) {
    const std::size_t from = matches[i].groups[0].bytes.end;
    const std::size_t to = i + 1 < matches.size() ? matches[i + 1].groups[0].bytes.begin : text.size();
    STTSegment s;
    s["speaker"] = static_cast<int64_t>(matches[i].text(text, 1)[0] - '0');
    s["text"] = nemotronTrimmed(std::string_view(text).substr(from, to - from));
    out.push_back(std::move(s));
  }
  return out;
}

STTOutput NemotronTranscribeModel::runGeneration(const Array& input, const STTGenerateParameters& p,
                                                 const NemotronTranscribeOptions& options,
                                                 const std::function<void(const std::string&)>& onDelta) {
  const auto start = NemotronClock::now();
  auto empty = [&] {
    STTOutput o;
    o.totalTime = nemotronSeconds(start, NemotronClock::now());
    return o;
  };
  try {
    const Array audio = tensor::astype(input, tensor::float32);
    if (audio.ndim() != 1 || audio.shape(0) < config_.preprocessor.hopLength) return empty();
    if (!tensor::all(tensor::isfinite(audio)).item<bool>()) return empty();
    if (p.maxTokens < 0 || !std::isfinite(p.temperature) || p.temperature < 0 || !(p.repetitionPenalty > 0) ||
        options.prefillStepSize < 1 || !(options.minP >= 0 && options.minP <= 1) || !tokenizer)
      return empty();
    const auto instruction = buildInstruction(options, p, config_.audioToken);
    if (!instruction) return empty();
    auto inputs = prepareInputs(audio, *instruction, options);
    if (!inputs) return empty();

    NemotronHCache cache = llm_->makeCache();
    const int N = inputs->embeddings.shape(1), D = inputs->embeddings.shape(2);
    const int step = static_cast<int>(std::min<int64_t>(options.prefillStepSize, N));
    int K = 0;
    while (N - K > step && !kestro::currentTaskIsCancelled()) {
      const Array h = (*llm_->backbone)(std::nullopt, tensor::slice(inputs->embeddings, {0, K, 0}, {1, K + step, D}),
                                        &cache);
      std::vector<Array> work = cache.state();
      work.push_back(h);
      tensor::eval(work);
      K += step;
    }
    const Array hidden = (*llm_->backbone)(std::nullopt, tensor::slice(inputs->embeddings, {0, K, 0}, {1, N, D}), &cache);
    Array logits = (*llm_->lm_head)(tensor::slice(hidden, {0, hidden.shape(1) - 1, 0}, {1, hidden.shape(1), D}));
    {
      std::vector<Array> work = cache.state();
      work.push_back(logits);
      tensor::eval(work);
    }
    const auto prefillEnd = NemotronClock::now();

    std::unique_ptr<LogitSampler> sampler;
    if (p.temperature == 0)
      sampler = std::make_unique<ArgMaxSampler>();
    else
      sampler = std::make_unique<TopPSampler>(p.temperature, p.topP, static_cast<int>(p.topK), options.minP);
    const std::set<int64_t> ends(config_.eosTokenIDs.begin(), config_.eosTokenIDs.end());
    std::vector<int64_t> generated;
    std::string reported;
    const bool deltas = static_cast<bool>(onDelta) || p.verbose;
    auto report = [&](const std::string& delta) {
      if (delta.empty()) return;
      if (onDelta) onDelta(delta);
      if (p.verbose) std::cout << delta << std::flush;
    };
    if (p.maxTokens > 0 && !kestro::currentTaskIsCancelled()) {
      for (int64_t i = 1;; ++i) {
        const int V = logits.shape(-1);
        Array row = tensor::reshape(tensor::slice(logits, {0, logits.shape(1) - 1, 0}, {1, logits.shape(1), V}), {1, V});
        if (p.repetitionPenalty != 1.0f) {
          std::vector<int64_t> context = inputs->ids;
          context.insert(context.end(), generated.begin(), generated.end());
          if (p.repetitionContextSize >= 1 && static_cast<int64_t>(context.size()) > p.repetitionContextSize)
            context.erase(context.begin(), context.end() - p.repetitionContextSize);
          std::vector<float> values = tensor::flatten(tensor::astype(row, tensor::float32)).to_vector<float>();
          for (int64_t id : std::set<int64_t>(context.begin(), context.end())) {
            if (id < 0 || id >= V) continue;
            float& v = values[static_cast<std::size_t>(id)];
            v = v < 0 ? v * p.repetitionPenalty : v / p.repetitionPenalty;
          }
          row = Array(values, {1, V});
        }
        const int64_t token = tensor::astype(tensor::flatten(sampler->sample(row)), tensor::int32).to_vector<int32_t>()[0];
        if (ends.count(token)) break;
        generated.push_back(token);
        if (deltas) {
          const std::string decoded = decodeText(generated);
          if (decoded.find("\xEF\xBF\xBD") == std::string::npos && decoded.starts_with(reported)) {
            report(decoded.substr(reported.size()));
            reported = decoded;
          }
        }
        if (i == p.maxTokens) break;
        logits = (*llm_)(Array(std::vector<int32_t>{static_cast<int32_t>(token)}, {1, 1}), std::nullopt, &cache);
        std::vector<Array> work = cache.state();
        work.push_back(logits);
        tensor::eval(work);
        if (i % 256 == 0) tensor::clear_cache();
        if (kestro::currentTaskIsCancelled()) break;
      }
    }
    const std::string full = generated.empty() ? std::string() : decodeText(generated);
    if (full.starts_with(reported)) report(full.substr(reported.size()));
    if (p.verbose) std::cout << std::endl;

    STTOutput o;
    o.segments = speakerSegments(full);
    std::optional<Task> task = options.task ? options.task : NemotronTranscribeOptions::taskFromRawValue(p.task);
    const bool taskAllows = !task || (*task != Task::translate && *task != Task::questionAnswering);
    if (options.wordTimestamps && taskAllows && inputs->speech && inputs->speaker && ctcTimestamp && alignmentTokenizer) {
      std::string text = full;
      for (const std::string& special : alignmentSpecialTokens)
        if (!nemotronAlignmentTagPattern().matches(special)) nemotronReplaceAll(text, special, " ");
      const double duration =
          static_cast<double>(audio.shape(0)) / static_cast<double>(config_.preprocessor.sampleRate);
      try {
        o.segments = NemotronWordAlignment::align(text, *alignmentTokenizer, *ctcTimestamp, *inputs->speech,
                                                  *inputs->speaker, config_, p.language, duration);
      } catch (const NemotronWordAlignment::Error&) {
        // The transcript stands without word times.
      }
    }
    const auto end = NemotronClock::now();
    o.text = nemotronTrimmed(full);
    o.promptTokens = static_cast<int64_t>(inputs->ids.size());
    o.generationTokens = static_cast<int64_t>(generated.size());
    o.totalTokens = o.promptTokens + o.generationTokens;
    o.promptTps = static_cast<double>(o.promptTokens) / std::max(nemotronSeconds(start, prefillEnd), 0.001);
    o.generationTps = static_cast<double>(o.generationTokens) / std::max(nemotronSeconds(prefillEnd, end), 0.001);
    o.peakMemoryUsage = static_cast<double>(tensor::get_peak_memory()) / 1e9;
    o.totalTime = nemotronSeconds(start, NemotronClock::now());
    return o;
  } catch (const kestro::CancellationError&) {
    throw;
  } catch (const std::exception&) {
    // Recognition does not throw: an array-library failure is an empty result.
    return empty();
  }
}

STTOutput NemotronTranscribeModel::generate(const Array& audio, const STTGenerateParameters& parameters) {
  return runGeneration(audio, parameters, {}, {});
}

STTOutput NemotronTranscribeModel::generate(const Array& audio, const std::optional<STTGenerateParameters>& parameters,
                                            const NemotronTranscribeOptions& options) {
  return runGeneration(audio, parameters.value_or(defaultGenerationParameters()), options, {});
}

STTGenerationStream NemotronTranscribeModel::generateStream(const Array& audio, const STTGenerateParameters& parameters) {
  return generateStream(audio, parameters, NemotronTranscribeOptions{});
}

STTGenerationStream NemotronTranscribeModel::generateStream(const Array& audio,
                                                            const std::optional<STTGenerateParameters>& parameters,
                                                            const NemotronTranscribeOptions& options) {
  std::shared_ptr<NemotronTranscribeModel> owner = weak_from_this().lock();
  NemotronTranscribeModel* self = this;
  const STTGenerateParameters p = parameters.value_or(defaultGenerationParameters());
  return makeGenerationStream([owner, self, audio, p, options](const STTGenerationContinuation& out) {
    kestro::checkCancellation();
    STTOutput o = self->runGeneration(audio, p, options,
                                      [&](const std::string& delta) { out.yield(STTGeneration::token(delta)); });
    // A cancelled stream ends with the cancellation and no result.
    kestro::checkCancellation();
    out.yield(STTGeneration::result(std::move(o)));
  });
}

// ---------------------------------------------------------------- key conversion

NemotronTranscribeModel::Weights NemotronTranscribeModel::renameCheckpointKeys(const Weights& weights,
                                                                               bool includeTimestamps,
                                                                               int64_t upsamplingFactor,
                                                                               DuplicateKeys duplicates) {
  bool convert = false;
  for (const auto& [key, value] : weights)
    if (nemotronStartsWith(key, "llm.model.") || key.find(".preprocessor.featurizer.") != std::string::npos)
      convert = true;
  Weights out;
  for (const auto& [original, input] : weights) {
    std::string key = original;
    if (nemotronStartsWith(key, "llm.mtp.") || (!includeTimestamps && nemotronStartsWith(key, "ctc_timestamp.")) ||
        key.ends_with("._extra_state") || key == "ctc_timestamp.tokenizer.model_proto" ||
        key == "ctc_timestamp.decoder.upsample_factor")
      continue;
    if (nemotronStartsWith(key, "backbone.") || nemotronStartsWith(key, "lm_head.")) key = "llm." + key;
    static const std::vector<std::pair<std::string, std::string>> replacements = {
        {"llm.model.embed_tokens.", "llm.backbone.embeddings."},
        {"llm.model.norm.", "llm.backbone.norm_f."},
        {"llm.model.layers.", "llm.backbone.layers."},
        {"._fp32_params.", "."},
        {".ffn.net.0.", ".ffn.linear1."},
        {".ffn.net.3.", ".ffn.linear2."},
        {".preprocessor.featurizer.", ".preprocessor."},
    };
    for (const auto& [from, to] : replacements) nemotronReplaceAll(key, from, to);
    Array value = input;
    auto replaceEnding = [&](const std::string& ending, const std::string& by) {
      if (!key.ends_with(ending)) return false;
      key = key.substr(0, key.size() - ending.size()) + by;
      value = tensor::transpose(value, {0, 2, 1});
      return true;
    };
    if (!replaceEnding(".experts.gate_and_up_projs", ".switch_mlp.fc1.weight") &&
        !replaceEnding(".experts.down_projs", ".switch_mlp.fc2.weight")) {
      if (convert && key.ends_with(".conv1d.weight") && value.ndim() == 3 && value.shape(1) == 1)
        value = tensor::transpose(value, {0, 2, 1});
      else if (convert && key.ends_with(".subpixel_upsample.weight") && value.ndim() == 3 && value.shape(2) == 3)
        value = tensor::transpose(value, {0, 2, 1});
      else if (key == "ctc_timestamp.decoder.upsample.weight" && value.ndim() == 3 && value.shape(2) == upsamplingFactor)
        value = tensor::transpose(value, {1, 2, 0});
      else if (key == "ctc_timestamp.decoder.decoder_layers.0.weight" && value.ndim() == 3)
        value = tensor::squeeze(value, 2);
    }
    if (nemotronStartsWith(key, "llm.") && key.ends_with(".gate.weight")) value = tensor::astype(value, tensor::float32);
    if (duplicates == DuplicateKeys::refuse && out.count(key))
      throw STTError::modelNotInitialized("Duplicate Nemotron checkpoint tensors: " + key);
    out.insert_or_assign(key, value);
  }
  return out;
}

void NemotronTranscribeModel::stackExpertWeights(Weights& weights, std::optional<int64_t> expertCount,
                                                 bool evaluateEach) {
  static const kestro::Regex pattern = std::move(
      kestro::Regex::create(
          R"(^(.+)\.experts\.0\.(up_proj|down_proj)\.(weight|scales|biases|weight_scale_2|weight_global_scale|pre_quant_scale)$)")
          .value());
  std::vector<std::string> keys;
  for (const auto& [key, value] : weights) keys.push_back(key);
  for (const std::string& key : keys) {
    if (!weights.count(key)) continue;
    const auto m = pattern.firstMatch(key);
    if (!m || !pattern.matches(key)) continue;
    const std::string prefix(m->text(key, 1)), proj(m->text(key, 2)), kind(m->text(key, 3));
    const std::string head = prefix + ".experts.", tail = "." + proj + "." + kind;
    int64_t n = 0;
    if (expertCount) {
      n = *expertCount;
    } else {
      for (const auto& [k, v] : weights)
        if (k.starts_with(head) && k.ends_with(tail)) ++n;
    }
    if (n <= 0) continue;
    std::vector<std::string> names;
    for (int64_t i = 0; i < n; ++i) names.push_back(head + std::to_string(i) + tail);
    if (!std::all_of(names.begin(), names.end(), [&](const std::string& k) { return weights.count(k) > 0; })) continue;
    std::vector<Array> parts;
    for (const auto& k : names) {
      parts.push_back(weights.at(k));
      weights.erase(k);
    }
    Array stacked = tensor::stack(parts, 0);
    if (evaluateEach) tensor::eval(stacked);
    weights.insert_or_assign(prefix + ".switch_mlp." + (proj == "up_proj" ? "fc1" : "fc2") + "." + kind, stacked);
    if (evaluateEach) tensor::clear_cache();
  }
}

NemotronTranscribeModel::Weights NemotronTranscribeModel::sanitize(const Weights& weights, bool includeTimestamps,
                                                                   int64_t timestampUpsamplingFactor,
                                                                   std::optional<int64_t> expertCount) {
  Weights out = renameCheckpointKeys(weights, includeTimestamps, timestampUpsamplingFactor);
  stackExpertWeights(out, expertCount, false);
  return out;
}

// ---------------------------------------------------------------- loading


std::shared_ptr<NemotronTranscribeModel> NemotronTranscribeModel::fromDirectory(const fs::path& folder) {
  std::optional<NemotronTranscribeConfiguration> config;
  decodeJSONFile(folder / "config.json",
                 [&](const nlohmann::json& json) { config.emplace(NemotronTranscribeConfiguration(json)); });
  config->validate();
  auto model = nn::make<NemotronTranscribeModel>(*config);

  std::vector<fs::path> shards;
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.path().extension() == ".safetensors") shards.push_back(entry.path());
  std::sort(shards.begin(), shards.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
  if (shards.empty()) throw STTError::modelNotInitialized("No Nemotron Transcribe safetensors found");
  Weights weights;
  for (const auto& shard : shards)
    for (auto& [key, value] : tensor::load_safetensors(shard.string()).arrays)
      if (!weights.emplace(key, value).second)
        throw STTError::modelNotInitialized("Duplicate Nemotron checkpoint tensors");
  std::erase_if(weights, [](const auto& entry) { return entry.first.starts_with("llm.mtp."); });

  nlohmann::json object = nlohmann::json::parse(readFileText(folder / "config.json"));
  ModelOpt::prepare(weights, object, folder);

  bool hasDecoder = false;
  for (const auto& [key, value] : weights)
    if (key.starts_with("ctc_timestamp.decoder.") && !key.ends_with("upsample_factor")) hasDecoder = true;
  std::optional<std::vector<uint8_t>> modelProto;
  if (const auto it = weights.find("ctc_timestamp.tokenizer.model_proto"); it != weights.end())
    modelProto = tensor::astype(tensor::flatten(it->second), tensor::uint8).to_vector<uint8_t>();
  if (!hasDecoder && model->ctcTimestamp) model->ctcTimestamp = std::shared_ptr<NemotronCTCTimestamp>();

  weights = renameCheckpointKeys(weights, hasDecoder,
                                 config->timestamps ? config->timestamps->upsamplingFactor : 1, DuplicateKeys::refuse);
  stackExpertWeights(weights, config->text.experts, true);

  const std::string serialised = object.dump();
  const BaseConfiguration base = BaseConfiguration::decode(std::string_view(serialised));
  if (const auto table = base.perLayerQuantization()) {
    ModelOpt::quantize(*model, [&](const std::string& path, const nn::Module&) -> std::optional<nn::QuantizationSpec> {
      if (!weights.count(path + ".scales")) return std::nullopt;
      const auto q = table->quantizationFor(path);
      if (!q) return std::nullopt;
      return nn::QuantizationSpec{q->groupSize, q->bits, std::string(rawValue(q->mode()))};
    });
  }
  ModelOpt::installScaledLinears(*model, weights);
  applyWeightsStrictly(*model, weights);

  model->tokenizer = std::shared_ptr<const kestro::PretrainedTokenizer>(loadTokenizer(folder));
  if (model->encodeText(config->audioToken).size() != 1)
    throw STTError::modelNotInitialized("Nemotron tokenizer must encode the audio placeholder as one token");

  if (std::optional<std::string> text = [&]() -> std::optional<std::string> {
        try {
          return readFileText(folder / "tokenizer_config.json");
        } catch (const std::exception&) {
          return std::nullopt;
        }
      }()) {
    const nlohmann::json tc = nlohmann::json::parse(*text);
    if (tc.is_object()) model->alignmentSpecialTokens = nemotronSpecialTokenTexts(tc);
  }

  if (hasDecoder) {
    const fs::path sub = folder / "alignment_tokenizer";
    if (fs::exists(sub / "tokenizer.json")) {
      const nlohmann::json data = nlohmann::json::parse(readFileText(sub / "tokenizer.json"));
      const nlohmann::json* modelSection = data.is_object() && data.contains("model") ? &data["model"] : nullptr;
      if (modelSection && modelSection->is_object() && modelSection->value("type", "") == "Unigram") {
        model->alignmentTokenizer = NemotronAlignmentTokenizer::sentencePiece(
            std::make_shared<SentencePieceTokenizer>(SentencePieceTokenizer::fromTokenizerJSON(data)));
      } else {
        std::shared_ptr<const kestro::PretrainedTokenizer> library(loadTokenizer(sub));
        std::optional<int64_t> unknown;
        if (modelSection && modelSection->is_object() && modelSection->contains("unk_token") &&
            (*modelSection)["unk_token"].is_string())
          if (const auto id = library->tokenToId((*modelSection)["unk_token"].get<std::string>())) unknown = *id;
        model->alignmentTokenizer = NemotronAlignmentTokenizer::library(std::move(library), unknown);
      }
    } else if (fs::exists(sub / "tokenizer.model")) {
      const std::string bytes = readFileText(sub / "tokenizer.model");
      model->alignmentTokenizer = NemotronAlignmentTokenizer::sentencePiece(std::make_shared<SentencePieceTokenizer>(
          SentencePieceTokenizer::fromSentencePieceModelData(std::span<const std::uint8_t>(
              reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()))));
    } else if (modelProto) {
      model->alignmentTokenizer = NemotronAlignmentTokenizer::sentencePiece(std::make_shared<SentencePieceTokenizer>(
          SentencePieceTokenizer::fromSentencePieceModelData(*modelProto)));
    }
  }
  model->train(false);
  std::vector<Array> parameters;
  for (const auto& [key, value] : model->parameters()) parameters.push_back(value);
  tensor::eval(parameters);
  return model;
}

std::shared_ptr<NemotronTranscribeModel> NemotronTranscribeModel::fromPretrained(const std::string& text,
                                                                                 const std::optional<std::string>& hfToken,
                                                                                 const HubCache& cache) {
  const auto repo = RepoID::parse(text);
  if (!repo) throw STTModelError::invalidRepositoryID(text);
  return fromDirectory(
      ModelUtils::resolveOrDownloadModel(*repo, ".safetensors", {"alignment_tokenizer/*"}, hfToken, cache));
}

}  // namespace corvane
