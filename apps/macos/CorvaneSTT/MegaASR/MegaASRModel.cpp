#include "CorvaneSTT/MegaASR/MegaASRModel.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <set>

#include "CorvaneCore/Configuration/CheckpointFiles.h"
#include "CorvaneCore/Generation/Samplers.h"
#include "CorvaneSTT/Qwen3ASR/AudioChunking.h"
#include "Platform/Foundation/Async.h"
#include "Platform/Foundation/Log.h"
#include "Platform/Foundation/Paths.h"
#include "Platform/Foundation/Text.h"
#include "Tensor/Runtime.h"
#include "Tensor/Safetensors.h"
#include "Tensor/Tensor.h"

namespace corvane {

namespace fs = std::filesystem;
using tensor::Array;
using tensor::Dtype;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kSampleRate = 16000;
constexpr int kPrefillStep = 2048;
constexpr int64_t kRouterMinimumSamples = 201;
constexpr std::size_t kRepetitionWindow = 24;
constexpr std::size_t kRepetitionDistinct = 4;
constexpr auto kGateSlice = std::chrono::milliseconds(50);
const std::string kReplacementCharacter = "\xEF\xBF\xBD";

const kestro::Logger& megaLog() {
  static const kestro::Logger log{"mega-asr"};
  return log;
}

double seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

bool startsWith(const std::string& s, const std::string& prefix) {
  return s.rfind(prefix, 0) == 0;
}

/// Releases the gate on every path out of the scope that took it.
class GateHold {
 public:
  explicit GateHold(std::counting_semaphore<1>& gate) : gate_(gate) {}
  ~GateHold() { gate_.release(); }
  GateHold(const GateHold&) = delete;
  GateHold& operator=(const GateHold&) = delete;

 private:
  std::counting_semaphore<1>& gate_;
};

std::map<std::string, Array> readSidecar(const fs::path& file) {
  return tensor::load_safetensors(file.string()).arrays;
}

bool isEnd(int32_t t) {
  return t == kQwen3ASRImEndId || t == kQwen3ASREndOfTextId;
}

}  // namespace

MegaASRModel::MegaASRModel(MegaASRConfig c, std::shared_ptr<MegaASRAudioQualityRouter> r,
                           std::shared_ptr<Qwen3ASRModel> b, std::shared_ptr<MegaASRLoRAState> a)
    : config(std::move(c)), router(std::move(r)), backbone(std::move(b)), adapters(std::move(a)) {}

// ---------------------------------------------------------------- loading

fs::path MegaASRModel::resolveSidecar(const std::string& path, const fs::path& folder) {
  return resolveMegaASRSidecar(path, folder);
}

std::shared_ptr<MegaASRModel> MegaASRModel::fromModelDirectory(const fs::path& folder) {
  MegaASRConfig config;
  decodeJSONFile(folder / "config.json",
                 [&](const nlohmann::json& json) { config = MegaASRConfig::decode(json); });
  // The adapters are added to dense matrices.
  if (config.asr.perLayerQuantization)
    throw STTError::invalidInput("Mega-ASR requires dense base weights");
  const fs::path routerFile = resolveSidecar(config.routerWeights, folder);
  const fs::path loraFile = resolveSidecar(config.loraWeights, folder);
  auto router = MegaASRAudioQualityRouter::fromWeights(readSidecar(routerFile), config.routerHeads);
  const auto factors = readSidecar(loraFile);
  auto backbone = Qwen3ASRModel::fromModelDirectory(folder);
  auto adapters = std::make_shared<MegaASRLoRAState>(backbone, factors);
  backbone->eval();
  return std::make_shared<MegaASRModel>(std::move(config), std::move(router), std::move(backbone),
                                        std::move(adapters));
}

std::shared_ptr<MegaASRModel> MegaASRModel::fromPretrained(const std::string& text,
                                                           const HubCache& cache) {
  std::string expanded = text;
  if (!expanded.empty() && expanded[0] == '~')
    expanded = kestro::Paths::home().string() + expanded.substr(1);
  std::error_code ec;
  if (fs::is_regular_file(fs::path(expanded) / "config.json", ec))
    return fromModelDirectory(expanded);
  const auto repo = RepoID::parse(text);
  if (!repo) throw STTModelError::invalidRepositoryID(text);
  std::optional<std::string> token;
  if (const char* value = std::getenv("HF_TOKEN")) token = std::string(value);
  return fromModelDirectory(ModelUtils::resolveOrDownloadModel(
      *repo, "safetensors", {"extras/*.safetensors"}, token, cache));
}

// ---------------------------------------------------------------- requests

STTGenerateParameters MegaASRModel::defaultGenerationParameters() const {
  return recogniserDefaults(8192, 0.95f, std::nullopt, 1200.0f);
}

Array MegaASRModel::prepareRequestAudio(const Array& audio, const STTGenerateParameters& p) {
  if (!std::isfinite(p.temperature) || p.temperature < 0 || !(p.repetitionPenalty > 0) ||
      !std::isfinite(p.repetitionPenalty))
    throw STTError::invalidInput("Invalid sampling parameters");
  // The caches stay in full precision: a quantized-cache request is not this family's.
  if (p.kvBits) throw STTError::invalidInput("Mega-ASR does not quantize its key-value caches");
  if (audio.ndim() != 1 && audio.ndim() != 2)
    throw STTError::invalidInput("Audio must have 1 or 2 dimensions, found " +
                                 std::to_string(audio.ndim()));
  if (audio.size() == 0) throw STTError::invalidInput("Audio is empty");
  return tensor::astype(audio.ndim() == 2 ? tensor::mean(audio, -1) : audio, Dtype::Float32);
}

void MegaASRModel::applyRouting(const Array& audio, MegaASRRoutingMode mode) {
  bool wanted = mode == MegaASRRoutingMode::robust;
  if (mode == MegaASRRoutingMode::automatic)
    wanted = audio.shape(0) >= kRouterMinimumSamples && router->route(audio).usesLoRA();
  if (wanted == adapters->active) return;
  adapters->swap(wanted);
}

void MegaASRModel::acquireInferenceGate() {
  while (!inferenceGate.try_acquire_for(kGateSlice))
    if (kestro::currentTaskIsCancelled()) throw kestro::CancellationError();
}

STTOutput MegaASRModel::transcribe(const Array& audio,
                                   const std::optional<STTGenerateParameters>& parameters,
                                   const std::string& context, MegaASRRoutingMode mode) {
  const STTGenerateParameters p = parameters.value_or(defaultGenerationParameters());
  try {
    const Array prepared = prepareRequestAudio(audio, p);
    inferenceGate.acquire();
    GateHold hold(inferenceGate);
    applyRouting(prepared, mode);
    return runTranscription(prepared, p, context, {});
  } catch (const std::exception& e) {
    megaLog().error("Mega-ASR transcription failed: {}", std::string(e.what()));
    return {};
  }
}

STTGenerationStream MegaASRModel::transcribeStream(
    const Array& audio, const std::optional<STTGenerateParameters>& parameters,
    const std::string& context, MegaASRRoutingMode mode) {
  std::shared_ptr<MegaASRModel> owner = weak_from_this().lock();
  MegaASRModel* self = this;
  const STTGenerateParameters p = parameters.value_or(defaultGenerationParameters());
  return makeGenerationStream(
      [owner, self, audio, p, context, mode](const STTGenerationContinuation& out) {
        const Array prepared = prepareRequestAudio(audio, p);
        self->acquireInferenceGate();
        GateHold hold(self->inferenceGate);
        kestro::checkCancellation();
        self->applyRouting(prepared, mode);
        STTOutput o = self->runTranscription(prepared, p, context, [&](const std::string& delta) {
          out.yield(STTGeneration::token(delta));
        });
        kestro::checkCancellation();
        out.yield(STTGeneration::result(std::move(o)));
      });
}

STTOutput MegaASRModel::generate(const Array& audio, const STTGenerateParameters& p) {
  return transcribe(audio, p, "", MegaASRRoutingMode::automatic);
}

STTGenerationStream MegaASRModel::generateStream(const Array& audio,
                                                 const STTGenerateParameters& p) {
  return transcribeStream(audio, p, "", MegaASRRoutingMode::automatic);
}

// ---------------------------------------------------------------- decoding

STTOutput MegaASRModel::runTranscription(const Array& audio, const STTGenerateParameters& p,
                                         const std::string& context,
                                         const TextDeltaReceiver& receiver) {
  Qwen3ASRModel& b = *backbone;
  if (!b.tokenizer) throw STTError::modelNotInitialized("Tokenizer not loaded");
  const auto start = Clock::now();
  const auto language = b.resolveLanguage(p.language);
  std::unique_ptr<LogitSampler> sampler;
  if (p.temperature == 0)
    sampler = std::make_unique<ArgMaxSampler>();
  else
    sampler = std::make_unique<TopPSampler>(p.temperature, p.topP, static_cast<int>(p.topK), 0.0f);
  const auto chunks =
      splitAudioIntoChunks(audio, kSampleRate, p.chunkDuration, p.minChunkDuration, 5.0f, 100.0f);
  std::vector<std::string> texts;
  std::vector<std::optional<std::string>> languages;
  std::vector<STTSegment> segments;
  int64_t promptTokens = 0, generated = 0;
  double decodeSeconds = 0;

  const auto decodeText = [&](const std::vector<int32_t>& tokens) {
    return b.tokenizer->decode(std::vector<int>(tokens.begin(), tokens.end()));
  };
  const auto emit = [&](const std::string& text, std::string& emitted) {
    if (text.size() <= emitted.size() || !startsWith(text, emitted)) return;
    if (emitted.empty() && !texts.empty()) receiver(" ");
    receiver(text.substr(emitted.size()));
    emitted = text;
  };

  bool stopped = false;
  for (const auto& [chunk, chunkStart] : chunks) {
    if (stopped || kestro::currentTaskIsCancelled()) break;
    const int64_t remaining = p.maxTokens - generated;
    if (remaining < 1) break;
    const Qwen3ASRAudioInput input = b.preprocessAudio(chunk);
    const Array ids = b.buildPrompt(input.numAudioTokens, context, language);
    const Array audioEmbeddings = b.getAudioFeatures(input.features, input.featureAttentionMask);
    tensor::eval(audioEmbeddings);
    const Array tokenEmbeddings = (*b.model->embedTokens)(ids);
    const Array merged = b.mergeAudioFeatures(
        tokenEmbeddings, tensor::astype(audioEmbeddings, tokenEmbeddings.dtype()), ids);
    KVCacheList caches = b.makeCache();
    const int L = ids.shape(1), D = merged.shape(2);
    promptTokens += L;

    int pos = 0;
    while (L - pos > 1) {
      if (kestro::currentTaskIsCancelled()) {
        stopped = true;
        break;
      }
      const int step = std::min(L - pos - 1, kPrefillStep);
      const Array h =
          (*b.model)(std::nullopt, tensor::slice(merged, {0, pos, 0}, {1, pos + step, D}), &caches);
      tensor::eval(h);
      pos += step;
    }
    if (stopped) break;
    Array logits =
        b.logits((*b.model)(std::nullopt, tensor::slice(merged, {0, pos, 0}, {1, L, D}), &caches));
    tensor::eval(logits);

    const auto decodeStart = Clock::now();
    std::vector<int32_t> tokens;
    std::string emitted;
    for (int64_t s = 0; s < remaining; ++s) {
      if (kestro::currentTaskIsCancelled()) {
        stopped = true;
        break;
      }
      const int V = logits.shape(2), Lg = logits.shape(1);
      std::vector<float> scores =
          tensor::astype(tensor::slice(logits, {0, Lg - 1, 0}, {1, Lg, V}), Dtype::Float32)
              .to_vector<float>();
      if (p.repetitionPenalty != 1.0f && !tokens.empty()) {
        const std::size_t window =
            static_cast<std::size_t>(std::max<int64_t>(p.repetitionContextSize, 1));
        const std::size_t from = tokens.size() > window ? tokens.size() - window : 0;
        const std::set<int32_t> recent(tokens.begin() + static_cast<std::ptrdiff_t>(from),
                                       tokens.end());
        for (int32_t t : recent) {
          if (t < 0 || t >= V) continue;
          float& v = scores[static_cast<std::size_t>(t)];
          v = v > 0 ? v / p.repetitionPenalty : v * p.repetitionPenalty;
        }
      }
      const int32_t token = tensor::astype(sampler->sample(Array(scores, {1, V})), Dtype::Int32)
                                .to_vector<int32_t>()[0];
      if (isEnd(token)) break;
      tokens.push_back(token);
      if (receiver) {
        const std::string decoded = decodeText(tokens);
        const std::string lower = kestro::lowercased(decoded);
        const std::string header = "language";
        const bool writingHeader = !language && decoded.find("<asr_text>") == std::string::npos &&
                                   (startsWith(header, lower) || startsWith(lower, header));
        if (!writingHeader) {
          const std::string soFar = b.parseOutput(decoded, language).second;
          if (!soFar.ends_with(kReplacementCharacter)) emit(soFar, emitted);
        }
      }
      if (p.repetitionPenalty == 1.0f && tokens.size() >= kRepetitionWindow) {
        const std::set<int32_t> distinct(tokens.end() - kRepetitionWindow, tokens.end());
        if (distinct.size() < kRepetitionDistinct) break;
      }
      if (static_cast<int64_t>(tokens.size()) >= remaining) break;
      logits = b.logits(
          (*b.model)(std::nullopt,
                     (*b.model->embedTokens)(Array(std::vector<int32_t>{token}, {1, 1})), &caches));
      tensor::eval(logits);
    }
    if (stopped) break;
    decodeSeconds += seconds(Clock::now() - decodeStart);
    const auto [chunkLanguage, text] = b.parseOutput(decodeText(tokens), language);
    if (receiver) emit(text, emitted);
    texts.push_back(text);
    languages.push_back(chunkLanguage);
    generated += static_cast<int64_t>(tokens.size());
    STTSegment segment;
    segment["text"] = text;
    segment["start"] = static_cast<double>(chunkStart);
    segment["end"] =
        static_cast<double>(chunk.shape(0)) / kSampleRate + static_cast<double>(chunkStart);
    segments.push_back(std::move(segment));
    tensor::clear_cache();
  }

  const double total = seconds(Clock::now() - start);
  STTOutput o;
  for (std::size_t i = 0; i < texts.size(); ++i) o.text += (i ? " " : "") + texts[i];
  o.segments = std::move(segments);
  o.language = joinDetectedLanguages(languages);
  o.promptTokens = promptTokens;
  o.generationTokens = generated;
  o.totalTokens = promptTokens + generated;
  o.totalTime = total;
  o.promptTps = static_cast<double>(promptTokens) / std::max(total - decodeSeconds, 1e-9);
  o.generationTps = static_cast<double>(generated) / std::max(decodeSeconds, 1e-9);
  o.peakMemoryUsage = static_cast<double>(tensor::get_peak_memory()) / 1e9;
  return o;
}

}  // namespace corvane
