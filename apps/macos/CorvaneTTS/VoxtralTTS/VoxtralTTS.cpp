#include "CorvaneTTS/VoxtralTTS/VoxtralTTS.h"

#include <algorithm>
#include <cmath>

#include "CorvaneCore/Configuration/CheckpointFiles.h"
#include "CorvaneCore/Generation/AudioGeneration.h"
#include "CorvaneCore/KVCache/CacheFactories.h"
#include "CorvaneCore/KVCache/KVCacheStatus.h"
#include "CorvaneTTS/Registry/TTSModelError.h"
#include "Platform/Foundation/Async.h"
#include "Platform/Foundation/Files.h"
#include "Tensor/NN/Quantized.h"
#include "Tensor/Random.h"
#include "Tensor/Safetensors.h"
#include "Tensor/Tensor.h"

namespace corvane {

namespace fs = std::filesystem;
namespace nn = tensor::nn;
using tensor::Array;

namespace {

constexpr const char* kVoxtralParameterMessage =
    "Voxtral requires positive maxTokens/streamingInterval, at least two denoising steps and "
    "finite nonnegative guidance";
constexpr const char* kVoxtralDefaultVoice = "casual_male";
constexpr std::size_t kVoxtralContextFrames = 16;

void voxtralCheckParameters(const GenerateParameters& p, const VoxtralTTSGenerationOptions& o,
                            std::optional<double> interval) {
  const bool bad = (p.maxTokens && *p.maxTokens < 1) || o.denoisingSteps < 2 ||
                   !std::isfinite(o.guidanceScale) || o.guidanceScale < 0 ||
                   (interval && (!std::isfinite(*interval) || !(*interval > 0)));
  if (bad) throw AudioGenerationError::invalidInput(kVoxtralParameterMessage);
}

void voxtralCheckReference(bool hasReference) {
  if (hasReference)
    throw AudioGenerationError::invalidInput(
        "Voxtral TTS uses preset voices; this checkpoint does not expose reference-audio "
        "conditioning");
}

// A voice name that names a file inside "voice_embedding" and nowhere else.
bool voxtralPlainVoiceName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of("/\\") == std::string::npos && name.find('\0') == std::string::npos;
}

fs::path voxtralCanonical(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  return ec ? p.lexically_normal() : c;
}

bool voxtralSameTensor(const Array& a, const Array& b) {
  if (a.shape() != b.shape() || a.dtype() != b.dtype()) return false;
  return tensor::array_equal(a, b);
}

}  // namespace

void VoxtralTTSVoices::registerVoice(const std::string& name, const fs::path& file) {
  std::lock_guard guard(lock_);
  files_[name] = file;
  embeddings_.erase(name);
}

std::vector<std::string> VoxtralTTSVoices::names() const {
  std::lock_guard guard(lock_);
  std::vector<std::string> out;
  for (const auto& [name, file] : files_) out.push_back(name);
  return out;
}

std::pair<std::optional<Array>, std::optional<fs::path>> VoxtralTTSVoices::lookup(
    const std::string& name) const {
  std::lock_guard guard(lock_);
  std::pair<std::optional<Array>, std::optional<fs::path>> r;
  if (const auto it = embeddings_.find(name); it != embeddings_.end()) r.first = it->second;
  if (const auto it = files_.find(name); it != files_.end()) r.second = it->second;
  return r;
}

Array VoxtralTTSVoices::store(const std::string& name, const fs::path& file, const Array& matrix) {
  std::lock_guard guard(lock_);
  if (const auto it = embeddings_.find(name); it != embeddings_.end()) return it->second;
  const auto registered = files_.find(name);
  if (registered != files_.end() &&
      voxtralCanonical(registered->second) == voxtralCanonical(file))
    embeddings_.emplace(name, matrix);
  return matrix;
}

VoxtralTTSModel::VoxtralTTSModel(const VoxtralTTSConfiguration& c)
    : backbone(c),
      acousticHead(c),
      audioDecoder(c),
      audioEmbeddings(static_cast<int>(c.audioEmbeddingRows()), static_cast<int>(c.dim)),
      configuration_(c) {
  register_module("backbone", backbone);
  register_module("acoustic_transformer", acousticHead);
  register_module("audio_tokenizer", audioDecoder);
  register_module("audio_embeddings", audioEmbeddings);
}

GenerateParameters VoxtralTTSModel::defaultGenerationParameters() const {
  GenerateParameters p;
  p.maxTokens = 4096;
  p.temperature = 0;
  p.topP = 1.0f;
  p.topK = 0;
  p.minP = 0;
  p.kvGroupSize = 64;
  p.quantizedKVStart = 0;
  return p;
}

Array VoxtralTTSModel::voiceEmbedding(const std::string& name) {
  const auto [loaded, file] = voices_.lookup(name);
  if (loaded) return *loaded;
  if (!file) throw AudioGenerationError::invalidInput("Missing Voxtral voice embedding: " + name);
  const auto tensors = tensor::load_safetensors(file->string()).arrays;
  const auto shapeError = [&] {
    return AudioGenerationError::invalidInput("Invalid Voxtral voice embedding shape for " + name);
  };
  std::optional<Array> matrix;
  if (const auto it = tensors.find("embedding"); it != tensors.end())
    matrix = it->second;
  else if (tensors.size() == 1)
    matrix = tensors.begin()->second;
  if (!matrix || !textProcessor) throw shapeError();
  const auto rows = textProcessor->voiceLengths.find(name);
  if (rows == textProcessor->voiceLengths.end()) throw shapeError();
  if (matrix->ndim() != 2 || matrix->shape(0) != rows->second ||
      matrix->shape(1) != configuration_.dim)
    throw shapeError();
  tensor::eval(*matrix);
  const bool finite = !tensor::is_floating(matrix->dtype()) ||
                      tensor::all(tensor::isfinite(*matrix)).item<bool>();
  if (!finite) throw AudioGenerationError::invalidInput("Nonfinite Voxtral voice embedding: " + name);
  return voices_.store(name, *file, *matrix);
}

Array VoxtralTTSModel::promptEmbeddings(const std::vector<int>& tokens, const std::string& voice) {
  // Ids come from a downloaded "tekken.json": each must name a row of the token embedding.
  for (const int id : tokens)
    if (id < 0 || id >= configuration_.vocabularySize)
      throw AudioGenerationError::invalidInput("Voxtral prompt token " + std::to_string(id) +
                                               " is outside the vocabulary");
  const int L = static_cast<int>(tokens.size());
  const Array ids = Array(tokens, {1, L}, tensor::int32);
  const Array e = tensor::squeeze((*backbone->embedTokens)(ids), 0);
  const Array rows = tensor::astype(voiceEmbedding(voice), e.dtype());
  const int n = rows.shape(0);
  const Array mask = tensor::equal(tensor::squeeze(ids, 0),
                                   Array(static_cast<int>(configuration_.audioID)));
  const Array index = tensor::clip(tensor::cumsum(tensor::astype(mask, tensor::int32), 0) - Array(1),
                                   Array(0), Array(n - 1));
  const Array column = tensor::reshape(tensor::astype(mask, e.dtype()), {L, 1});
  const Array result = e + column * (tensor::take(rows, index, 0) - e);
  return tensor::expand_dims(result, 0);
}

Array VoxtralTTSModel::offsetAudioCodes(const Array& codes) const {
  std::vector<int> offsets{0};
  const std::int64_t C = configuration_.acousticCodebooks;
  for (std::int64_t i = 0; i < C; ++i)
    offsets.push_back(static_cast<int>(configuration_.semanticSize + 2 +
                                       i * (configuration_.acousticSize + 2)));
  return codes + tensor::astype(Array(offsets, {static_cast<int>(offsets.size())}, tensor::int32),
                                codes.dtype());
}

Array VoxtralTTSModel::decodeFrames(const std::vector<Array>& frames, std::size_t start) {
  const std::size_t context = start > kVoxtralContextFrames ? start - kVoxtralContextFrames : 0;
  std::vector<Array> window(frames.begin() + static_cast<std::ptrdiff_t>(context), frames.end());
  const Array codes = tensor::concatenate(window, 1);
  Array audio = tensor::reshape((*audioDecoder)(codes), {-1});
  const int drop = static_cast<int>((start - context) * configuration_.samplesPerFrame());
  audio = tensor::astype(tensor::slice(audio, {drop}, {audio.shape(0)}), tensor::float32);
  tensor::eval(audio);
  return audio;
}

Array VoxtralTTSModel::generateAudio(const std::string& text, const std::string& voice,
                                     const GenerateParameters& parameters,
                                     const VoxtralTTSGenerationOptions& options,
                                     std::optional<double> interval,
                                     const std::function<void(const Array&)>& onChunk) {
  kestro::checkCancellation();
  configuration_.validate();
  voxtralCheckParameters(parameters, options, interval);
  if (parameters.seed) tensor::random::seed(*parameters.seed);
  if (!textProcessor)
    throw AudioGenerationError::modelNotInitialized("Voxtral speech tokenizer");
  const std::vector<int> tokens = textProcessor->encode(text, voice, options.sanitizeText);
  const std::int64_t room =
      configuration_.maxPositionEmbeddings - static_cast<std::int64_t>(tokens.size());
  if (room <= 0) throw AudioGenerationError::invalidInput("Voxtral prompt exceeds the model context");
  const auto cacheRequest = parameters.resolvedCacheConfiguration();
  KVCacheList caches;
  for (std::int64_t i = 0; i < configuration_.layers; ++i)
    caches.push_back(makeAttentionKVCache(cacheRequest));
  kestro::checkCancellation();
  const auto evalState = [&](const Array& hidden) {
    std::vector<Array> state{hidden};
    for (const auto& cache : caches)
      for (const Array& a : cache->state()) state.push_back(a);
    tensor::eval(state);
  };
  Array hidden = (*backbone)(promptEmbeddings(tokens, voice), caches);
  evalState(hidden);
  const std::int64_t limit = std::min<std::int64_t>(room, parameters.maxTokens.value_or(4096));
  std::size_t chunk = std::numeric_limits<std::size_t>::max();
  if (interval) {
    double s = *interval * static_cast<double>(configuration_.frameRate);
    s = std::min(s, std::ldexp(1.0, 62));
    chunk = std::max<std::size_t>(1, static_cast<std::size_t>(s));
  }
  std::vector<Array> frames;
  std::size_t emitted = 0;
  const int dim = static_cast<int>(configuration_.dim);
  for (std::int64_t step = 0; step < limit; ++step) {
    kestro::checkCancellation();
    const int L = hidden.shape(1);
    const Array last = tensor::reshape(tensor::slice(hidden, {0, L - 1, 0}, {1, L, dim}), {1, dim});
    const std::optional<Array> noise = frameNoise ? frameNoise(frames.size()) : std::nullopt;
    const Array codes =
        acousticHead->decodeFrame(last, options.denoisingSteps, noise, options.guidanceScale);
    tensor::eval(codes);
    if (tensor::slice(codes, {0, 0}, {1, 1}).item<int>() <= 1) break;
    frames.push_back(tensor::expand_dims(codes, 1));
    const Array feedback =
        tensor::sum((*audioEmbeddings)(offsetAudioCodes(codes)), 1, /*keepdims=*/true);
    hidden = (*backbone)(feedback, caches);
    evalState(hidden);
    if (cacheRequest) applyKVCacheConfiguration(caches, *cacheRequest);
    if (interval && frames.size() - emitted >= chunk) {
      const Array audio = decodeFrames(frames, emitted);
      emitted = frames.size();
      if (onChunk) onChunk(audio);
    }
  }
  if (frames.empty())
    throw AudioGenerationError::generationFailed("Voxtral generated no audio frames");
  if (emitted < frames.size()) return decodeFrames(frames, emitted);
  return tensor::zeros({0}, tensor::float32);
}

kestro::Async<Array> VoxtralTTSModel::generate(const std::string& text, const std::string& voice,
                                               const VoxtralTTSGenerationOptions& options,
                                               const GenerateParameters& parameters) {
  co_return generateAudio(text, voice, parameters, options, std::nullopt, {});
}

kestro::Async<Array> VoxtralTTSModel::generate(const std::string& text,
                                               const std::optional<std::string>& voice,
                                               const std::optional<Array>& refAudio,
                                               const std::optional<std::string>& refText,
                                               const std::optional<std::string>&,
                                               const GenerateParameters& parameters) {
  const VoxtralTTSGenerationOptions options = generationOptions;
  configuration_.validate();
  voxtralCheckParameters(parameters, options, std::nullopt);
  voxtralCheckReference(refAudio.has_value() || refText.has_value());
  co_return generateAudio(text, voice.value_or(kVoxtralDefaultVoice), parameters, options,
                          std::nullopt, {});
}

AudioGenerationStream VoxtralTTSModel::generateStream(const std::string& text,
                                                      const std::optional<std::string>& voice,
                                                      const std::optional<Array>& refAudio,
                                                      const std::optional<std::string>& refText,
                                                      const std::optional<std::string>& language,
                                                      const GenerateParameters& parameters) {
  return generateStream(text, voice, refAudio, refText, language, parameters, 2.0);
}

AudioGenerationStream VoxtralTTSModel::generateStream(const std::string& text,
                                                      const std::optional<std::string>& voice,
                                                      const std::optional<Array>& refAudio,
                                                      const std::optional<std::string>& refText,
                                                      const std::optional<std::string>&,
                                                      const GenerateParameters& parameters,
                                                      double interval) {
  auto self = std::dynamic_pointer_cast<VoxtralTTSModel>(shared_from_this());
  const VoxtralTTSGenerationOptions options = generationOptions;
  const std::string chosen = voice.value_or(kVoxtralDefaultVoice);
  const bool hasReference = refAudio.has_value() || refText.has_value();
  return makeModelStream<VoxtralTTSModel>(
      self,
      [text, chosen, hasReference, parameters, options, interval](
          std::shared_ptr<VoxtralTTSModel> model,
          const AudioGenerationStream::Continuation& out) -> kestro::Async<void> {
        model->configuration_.validate();
        voxtralCheckParameters(parameters, options, interval);
        voxtralCheckReference(hasReference);
        const Array rest = model->generateAudio(
            text, chosen, parameters, options, interval,
            [&](const Array& chunk) { out.yield(AudioGeneration::audio(chunk)); });
        if (rest.size() > 0) out.yield(AudioGeneration::audio(rest));
        co_return;
      },
      AudioGenerationError::modelNotInitialized("Model deallocated"), streamExecutor);
}

std::map<std::string, Array> VoxtralTTSModel::sanitize(const std::map<std::string, Array>& weights) {
  static const std::string g0 = "parametrizations.weight.original0";
  static const std::string g1 = "parametrizations.weight.original1";
  std::map<std::string, Array> out;
  for (const auto& [key, tensorValue] : weights) {
    if (key == "output.weight" || key.starts_with("language_model.model.lm_head.") ||
        key.ends_with(g1))
      continue;
    std::string newKey = normalizeVoxtralWeightKey(key);
    Array value = tensorValue;
    if (key.ends_with(g0)) {
      const std::string partner = key.substr(0, key.size() - 9) + "original1";
      const auto v = weights.find(partner);
      const auto incomplete = [&] {
        return AudioGenerationError::invalidInput("Incomplete Voxtral weight normalization: " + key);
      };
      if (v == weights.end() || v->second.ndim() != 3) throw incomplete();
      if (value.shape() != tensor::Shape{v->second.shape(0), 1, 1}) throw incomplete();
      const Array direction = v->second;
      const Array s = tensor::sum(tensor::square(direction), std::vector<int>{1, 2}, true);
      value = value * direction / tensor::sqrt(s + Array(1e-12f));
      newKey = newKey.substr(0, newKey.size() - g0.size()) + "weight";
    }
    if (const auto held = out.find(newKey); held != out.end()) {
      if (voxtralSameTensor(held->second, value)) continue;
      throw AudioGenerationError::invalidInput("Conflicting Voxtral checkpoint aliases: " + newKey);
    }
    out.emplace(newKey, value);
  }
  return out;
}

std::shared_ptr<VoxtralTTSModel> VoxtralTTSModel::load(const fs::path& folder) {
  const VoxtralTTSConfiguration c =
      VoxtralTTSConfiguration::decode(std::string_view(kestro::readFileContents(folder / "config.json")));
  c.validate();
  c.validateBuildable();
  auto processor = std::make_shared<VoxtralTTSTextProcessor>(folder);
  const auto agrees = [&](const char* token, std::int64_t id) {
    const auto it = processor->special.find(token);
    return it != processor->special.end() && it->second == id;
  };
  if (!agrees("<s>", c.bosID) || !agrees("[AUDIO]", c.audioID) ||
      !agrees("[BEGIN_AUDIO]", c.beginAudioID))
    throw AudioGenerationError::invalidInput(
        "Voxtral tokenizer and model control token IDs disagree");
  auto model = std::make_shared<VoxtralTTSModel>(c);
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.path().extension() == ".safetensors") files.push_back(entry.path());
  std::sort(files.begin(), files.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename() < b.filename(); });
  std::map<std::string, Array> weights;
  for (const auto& file : files)
    for (auto& [key, value] : tensor::load_safetensors(file.string()).arrays)
      if (!weights.emplace(key, value).second)
        throw AudioGenerationError::invalidInput("Duplicate Voxtral tensor: " + key);
  if (weights.empty())
    throw AudioGenerationError::modelNotInitialized("No Voxtral safetensors weights at " +
                                                    folder.string());
  const auto sanitized = sanitize(weights);
  if (c.quantization) {
    const auto& q = *c.quantization;
    nn::quantize(*model,
                 [&](const std::string& path, const nn::Module&) -> std::optional<nn::QuantizationSpec> {
                   if (!sanitized.count(path + ".scales")) return std::nullopt;
                   const auto chosen = q.quantizationFor(path);
                   if (!chosen) return std::nullopt;
                   return nn::QuantizationSpec{chosen->groupSize, chosen->bits,
                                               std::string(rawValue(chosen->mode()))};
                 });
  }
  applyWeightsStrictly(*model, sanitized);
  tensor::eval(model->parameters());
  model->textProcessor = processor;
  for (const auto& [name, rows] : processor->voiceLengths) {
    // A downloaded "tekken.json" names the files: only plain names stay inside the folder.
    if (!voxtralPlainVoiceName(name)) continue;
    const fs::path file = folder / "voice_embedding" / (name + ".safetensors");
    std::error_code ec;
    if (fs::is_regular_file(file, ec)) model->voices_.registerVoice(name, file);
  }
  if (model->availableVoices().empty())
    throw AudioGenerationError::modelNotInitialized(
        "Voxtral requires voice_embedding/*.safetensors");
  return model;
}

kestro::Async<std::shared_ptr<VoxtralTTSModel>> VoxtralTTSModel::fromModelDirectory(
    const fs::path& folder) {
  co_return load(folder);
}

kestro::Async<std::shared_ptr<VoxtralTTSModel>> VoxtralTTSModel::fromPretrained(
    const std::string& repositoryID, const HubCache& cache) {
  const auto repo = RepoID::parse(repositoryID);
  if (!repo) throw TTSModelError::invalidRepositoryID(repositoryID);
  const fs::path folder = ModelUtils::resolveOrDownloadModel(
      *repo, "safetensors", {"voice_embedding/*.safetensors"}, std::nullopt, cache);
  co_return load(folder);
}

}  // namespace corvane
