#include "CorvaneTTS/Confucius4/Confucius4Model.h"

#include <chrono>
#include <cmath>
#include <fstream>
#include <map>

#include <nlohmann/json.hpp>

#include "CorvaneCore/Archive/NumpyArchive.h"
#include "CorvaneCore/Tokenizers/MetaspaceTokenizer.h"
#include "CorvaneTTS/Confucius4/Confucius4Features.h"
#include "CorvaneTTS/Confucius4/Confucius4Validation.h"
#include "CorvaneTTS/Registry/TTSModelError.h"
#include "Platform/Foundation/Async.h"
#include "Platform/Foundation/Text.h"
#include "Tensor/NN/Module.h"
#include "Tensor/Safetensors.h"
#include "Tensor/Tensor.h"

namespace corvane {

namespace fs = std::filesystem;
using tensor::Array;

namespace {

constexpr const char* kParametersMessage = "Invalid Confucius4 generation parameters";
constexpr const char* kReferenceMessage = "Confucius4 requires a finite mono reference waveform";
constexpr int kFrontEndRate = 16000;
constexpr int kMinimumSamples = 2400;
constexpr int kMinimumFrames = 5;
constexpr int64_t kMaximumResamplerTaps = int64_t{1} << 24;

[[noreturn]] void invalid(const std::string& message) {
  throw AudioGenerationError::invalidInput(message);
}

const std::map<std::string, std::string>& languagePrompts() {
  static const std::map<std::string, std::string> table = {
      {"zh", "请用中文朗读接下来的文字"}, {"en", "请用英文朗读接下来的文字"},
      {"vi", "请用越南语朗读接下来的文字"}, {"ja", "请用日语朗读接下来的文字"},
      {"ko", "请用韩语朗读接下来的文字"}, {"th", "请用泰语朗读接下来的文字"}};
  return table;
}

void checkParameters(const GenerateParameters& p, const Confucius4GenerationOptions& o,
                     int referenceRate) {
  const bool ok =
      referenceRate >= 1 && o.diffusionSteps >= 1 && o.diffusionSteps <= 1000 &&
      std::isfinite(o.guidance) && o.guidance >= 0 && std::isfinite(p.temperature) &&
      p.temperature >= 0 && p.topP > 0 && p.topP <= 1 && p.topK >= 0 &&
      (!p.maxTokens || *p.maxTokens >= 2) &&
      (!p.repetitionPenalty || (std::isfinite(*p.repetitionPenalty) && *p.repetitionPenalty > 0)) &&
      // A rate whose reduced ratio needs a filter this long is no recording's.
      confucius4ResamplerTaps(referenceRate, kFrontEndRate) <= kMaximumResamplerTaps;
  if (!ok) invalid(kParametersMessage);
}

// A missing file is named, instead of surfacing as a JSON error about empty input.
nlohmann::json readJSON(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("Cannot read " + file.string());
  return nlohmann::json::parse(in);
}

std::map<std::string, Array> loadTensors(const fs::path& file) {
  return tensor::load_safetensors(file.string()).arrays;
}

}  // namespace

Confucius4Model::Confucius4Model(Components p)
    : config(p.config),
      semanticEncoder(std::move(p.semanticEncoder)),
      prefix(std::move(p.prefix)),
      t2s(std::move(p.t2s)),
      acoustic(std::move(p.acoustic)),
      speaker(std::move(p.speaker)),
      vocoder(std::move(p.vocoder)),
      mean(p.mean),
      std(p.std),
      melFilters(p.melFilters),
      window(p.window),
      tokenizer(std::move(p.tokenizer)) {}

GenerateParameters Confucius4Model::defaultGenerationParameters() const {
  GenerateParameters p;
  p.maxTokens = 512;
  p.temperature = 0.8f;
  p.topP = 0.8f;
  p.topK = 30;
  p.minP = 0.0f;
  p.repetitionPenalty = 10.0f;
  p.repetitionContextSize = 20;
  return p;
}

std::string Confucius4Model::buildPrompt(const std::string& text,
                                         const std::optional<std::string>& language) {
  const auto& table = languagePrompts();
  auto it = table.find(language.value_or("vi"));
  if (it == table.end()) it = table.find("en");
  return "You are a helpful assistant. " + it->second + ":" + text;
}

std::tuple<Array, int, int> Confucius4Model::synthesize(
    const std::string& text, const std::optional<Array>& refAudio,
    const std::optional<std::string>& language, const GenerateParameters& p,
    const Confucius4GenerationOptions& options) const {
  kestro::checkCancellation();
  if (kestro::trimmingWhitespaceAndNewlines(text).empty()) invalid("Text must not be empty");

  if (!refAudio || refAudio->size() == 0) invalid(kReferenceMessage);
  const Array& ref = *refAudio;
  if (!(ref.ndim() == 1 || (ref.ndim() == 2 && (ref.shape(0) == 1 || ref.shape(1) == 1)))) {
    invalid(kReferenceMessage);
  }
  auto samples = ref.astype(tensor::Dtype::Float32).flatten().to_vector<float>();
  for (const float s : samples) {
    if (!std::isfinite(s)) invalid(kReferenceMessage);
  }
  const int referenceRate = options.referenceSampleRate.value_or(config.sampleRate);
  checkParameters(p, options, referenceRate);

  samples = resampleSamples(samples, referenceRate, kFrontEndRate);
  if (samples.size() < kMinimumSamples) {
    invalid("Confucius4 reference must contain at least 0.15 seconds of audio");
  }
  const Array wave(samples);
  const Array features = filterBankFeatures(wave, melFilters, window);
  if (features.shape(1) < kMinimumFrames) {
    invalid("Reference audio is too short for semantic conditioning");
  }
  const Array semantic = (semanticEncoder->encode(features) - mean) / std;
  const Array condition = prefix->speakerCondition(semantic);
  const Array style = speaker->inference({wave}, kFrontEndRate).reshape({1, -1});
  const Array promptMel = referenceMel(wave);

  const std::vector<int> ids =
      tokenizer->encode(buildPrompt(text, language), kestro::AddSpecialTokens::yes);
  const int positions = prefix->tensor("text_position_embedding.embedding.weight").shape(0);
  const int vocabulary = prefix->tensor("text_projector.embed.weight").shape(0);
  const std::string textMessage = "Confucius4 text exceeds its learned text positions or vocabulary";
  if (ids.empty() || static_cast<int>(ids.size()) > positions) invalid(textMessage);
  for (const int id : ids) {
    if (id < 0 || id >= vocabulary) invalid(textMessage);
  }
  const int n = static_cast<int>(ids.size());
  const Array textEmbeddings =
      prefix->embedText(Array(std::vector<int32_t>(ids.begin(), ids.end()), {1, n}));
  tensor::eval(condition, style, promptMel, textEmbeddings);

  const auto [codes, hidden] = t2s->generateSemanticCodes(condition, textEmbeddings, p);
  const int promptFrames = promptMel.shape(1);
  const Array sequence = acoustic->conditionSequence(codes, hidden, promptFrames);
  const int frames = sequence.shape(1);
  const auto keys = tensor::random::split(tensor::random::key(p.seed.value_or(0)));
  const Array noise =
      tensor::random::normal({1, promptMel.shape(2), frames}, tensor::Dtype::Float32, 0.0f, 1.0f,
                             keys.second);
  Array mel = acoustic->sample(noise, tensor::transpose(promptMel, {0, 2, 1}), sequence, style,
                               options.diffusionSteps, options.guidance);
  mel = tensor::slice(mel, {0, 0, promptFrames}, {1, mel.shape(1), frames});

  kestro::checkCancellation();
  const Array waveform = (*vocoder)(mel).flatten();
  tensor::eval(waveform);
  bool finite = waveform.size() > 0;
  if (finite) {
    for (const float s : waveform.astype(tensor::Dtype::Float32).to_vector<float>()) {
      if (!std::isfinite(s)) {
        finite = false;
        break;
      }
    }
  }
  if (!finite) throw AudioGenerationError::generationFailed("Confucius4 produced invalid audio");
  return {waveform, n, codes.shape(1)};
}

kestro::Async<Array> Confucius4Model::generate(const std::string& text,
                                               const std::optional<std::string>&,
                                               const std::optional<Array>& refAudio,
                                               const std::optional<std::string>&,
                                               const std::optional<std::string>& language,
                                               const GenerateParameters& p) {
  co_return std::get<0>(synthesize(text, refAudio, language, p, {}));
}

kestro::Async<Array> Confucius4Model::generate(const std::string& text,
                                               const std::optional<Array>& refAudio,
                                               const std::optional<std::string>& language,
                                               const std::optional<GenerateParameters>& p,
                                               const Confucius4GenerationOptions& options) {
  co_return std::get<0>(
      synthesize(text, refAudio, language, p.value_or(defaultGenerationParameters()), options));
}

AudioGenerationStream Confucius4Model::stream(const std::string& text,
                                              const std::optional<Array>& refAudio,
                                              const std::optional<std::string>& language,
                                              const GenerateParameters& p,
                                              const Confucius4GenerationOptions& options) {
  auto self = std::static_pointer_cast<Confucius4Model>(shared_from_this());
  return makeModelStream<Confucius4Model>(
      self,
      [text, refAudio, language, p, options](
          std::shared_ptr<Confucius4Model> model,
          const AudioGenerationStream::Continuation& out) -> kestro::Async<void> {
        const auto start = std::chrono::steady_clock::now();
        auto [waveform, promptTokens, codes] =
            model->synthesize(text, refAudio, language, p, options);
        if (!out.yield(AudioGeneration::audio(waveform))) {
          throw kestro::CancellationError();
        }
        AudioGenerationInfo info;
        info.promptTokenCount = promptTokens;
        info.generationTokenCount = codes;
        info.prefillTime = 0;
        info.generateTime =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        info.tokensPerSecond = codes / std::max(info.generateTime, 0.000001);
        info.peakMemoryUsage = static_cast<double>(tensor::get_peak_memory()) / 1e9;
        out.yield(AudioGeneration::info(info));
        co_return;
      },
      AudioGenerationError::modelNotInitialized("Confucius4 model deallocated"), streamExecutor);
}

AudioGenerationStream Confucius4Model::generateStream(const std::string& text,
                                                      const std::optional<std::string>&,
                                                      const std::optional<Array>& refAudio,
                                                      const std::optional<std::string>&,
                                                      const std::optional<std::string>& language,
                                                      const GenerateParameters& p) {
  return stream(text, refAudio, language, p, {});
}

AudioGenerationStream Confucius4Model::generateStream(const std::string& text,
                                                      const std::optional<std::string>& voice,
                                                      const std::optional<Array>& refAudio,
                                                      const std::optional<std::string>& refText,
                                                      const std::optional<std::string>& language,
                                                      const GenerateParameters& p, double) {
  return generateStream(text, voice, refAudio, refText, language, p);
}

AudioGenerationStream Confucius4Model::generateStream(const std::string& text,
                                                      const std::optional<Array>& refAudio,
                                                      const std::optional<std::string>& language,
                                                      const std::optional<GenerateParameters>& p,
                                                      const Confucius4GenerationOptions& options) {
  return stream(text, refAudio, language, p.value_or(defaultGenerationParameters()), options);
}

// Loading ---------------------------------------------------------------------------------------

BigVGANConfig Confucius4Model::vocoderConfig() {
  BigVGANConfig c;
  c.numMels = 80;
  c.upsampleRates = {4, 4, 2, 2, 2, 2};
  c.upsampleKernelSizes = {8, 8, 4, 4, 4, 4};
  c.upsampleInitialChannel = 1536;
  c.resblock = BigVGANResBlockType::one;
  c.resblockKernelSizes = {3, 7, 11};
  c.resblockDilationSizes = {{1, 3, 5}, {1, 3, 5}, {1, 3, 5}};
  c.activation = BigVGANActivationType::snakebeta;
  c.snakeLogscale = true;
  c.useBiasAtFinal = false;
  c.useTanhAtFinal = false;
  return c;
}

std::shared_ptr<Confucius4Model> Confucius4Model::load(const fs::path& folder,
                                                       const Confucius4Dimensions& dims,
                                                       const BigVGANConfig& vocoderSettings) {
  const nlohmann::json configJSON = readJSON(folder / "config.json");
  const Confucius4Config config = Confucius4Config::decode(configJSON);
  if (config.sampleRate != 22050 || (config.quantBits != 4 && config.quantBits != 8) ||
      (config.quantGroupSize != 32 && config.quantGroupSize != 64 &&
       config.quantGroupSize != 128)) {
    invalid("Unsupported Confucius4 configuration");
  }

  auto semantic = loadTensors(folder / "w2vbert_mlx.safetensors");
  auto textToSemantic = loadTensors(folder / "t2s_model.safetensors");
  auto acousticWeights = loadTensors(folder / "s2a_mlx.safetensors");
  validateCheckpoint(semantic, textToSemantic, acousticWeights, config.quantBits,
                     config.quantGroupSize, dims);

  const auto stats = NumpyArchive::loadArrays(folder / "w2v_stats.npz");
  const auto bank = NumpyArchive::loadArrays(folder / "fbank_filters.npz");
  const std::string sidecars = "Invalid Confucius4 feature/statistics sidecars";
  const auto find = [&](const NumpyArchive::TensorArrays& from, const char* name) {
    const auto it = from.find(name);
    if (it == from.end()) invalid(sidecars);
    return it->second;
  };
  const int width = dims.semanticWidth;
  Array mean = find(stats, "mean"), std = find(stats, "std");
  const Array mel = find(bank, "mel"), window = find(bank, "window");
  if (mean.size() != width || std.size() != width || mel.shape() != tensor::Shape{257, 80} ||
      window.shape() != tensor::Shape{400} || !tensor::is_floating(mean.dtype()) ||
      !tensor::is_floating(std.dtype()) || !tensor::is_floating(mel.dtype()) ||
      !tensor::is_floating(window.dtype())) {
    invalid(sidecars);
  }
  // Flat, so the normalisation cannot broadcast the features to another shape.
  mean = mean.astype(tensor::Dtype::Float32).reshape({width});
  std = std.astype(tensor::Dtype::Float32).reshape({width});
  const auto meanValues = mean.to_vector<float>();
  const auto stdValues = std.to_vector<float>();
  for (int i = 0; i < width; ++i) {
    if (!std::isfinite(meanValues[i]) || !std::isfinite(stdValues[i]) || !(stdValues[i] > 0)) {
      invalid(sidecars);
    }
  }

  auto speaker = std::make_shared<CAMPPlus>(80, 192, 32, 4, 128, 32, "batchnorm-relu", true);
  const auto camWeights =
      CAMPPlus::sanitize(loadTensors(folder / "campplus.safetensors"), *speaker);
  speaker->update(tensor::nn::unflatten(camWeights), tensor::nn::Verify::All);
  speaker->train(false);

  auto vocoder = std::make_shared<BigVGAN>(vocoderSettings);
  const auto vocoderWeights =
      convertVocoderWeights(loadTensors(folder / "bigvgan_mlx.safetensors"), *vocoder);
  vocoder->update(tensor::nn::unflatten(vocoderWeights), tensor::nn::Verify::All);
  vocoder->train(false);

  const nlohmann::json tokenizerData = readJSON(folder / "checkpoints" / "tokenizer.json");
  if (!tokenizerData.is_object()) invalid("Invalid Confucius4 tokenizer JSON");
  const nlohmann::json tokenizerConfig = {{"tokenizer_class", "LlamaTokenizer"},
                                          {"bos_token", "<s>"},
                                          {"eos_token", "</s>"},
                                          {"unk_token", "<unk>"},
                                          {"add_bos_token", true},
                                          {"add_eos_token", false}};
  registerMetaspaceTokenizer();
  std::shared_ptr<kestro::PretrainedTokenizer> tokenizer =
      kestro::PretrainedTokenizerFactory::fromPretrained(tokenizerConfig, tokenizerData, true);

  Components parts;
  parts.config = config;
  parts.semanticEncoder = std::make_shared<Confucius4W2VBert>(
      std::move(semantic), config.quantGroupSize, config.quantBits, dims);
  parts.prefix = std::make_shared<Confucius4Prefix>(textToSemantic, config.quantGroupSize,
                                                    config.quantBits);
  parts.t2s = std::make_shared<Confucius4T2S>(std::move(textToSemantic), config.quantGroupSize,
                                              config.quantBits, dims);
  parts.acoustic = std::make_shared<Confucius4Acoustic>(
      std::move(acousticWeights), config.quantGroupSize, config.quantBits, dims);
  parts.speaker = std::move(speaker);
  parts.vocoder = std::move(vocoder);
  parts.mean = mean;
  parts.std = std;
  parts.melFilters = mel.astype(tensor::Dtype::Float32);
  parts.window = window.astype(tensor::Dtype::Float32);
  parts.tokenizer = std::move(tokenizer);
  return std::make_shared<Confucius4Model>(std::move(parts));
}

kestro::Async<std::shared_ptr<Confucius4Model>> Confucius4Model::fromModelDirectory(
    const fs::path& folder) {
  co_return load(folder);
}

kestro::Async<std::shared_ptr<Confucius4Model>> Confucius4Model::fromPretrained(
    const std::string& repositoryID, const HubCache& cache) {
  const auto repo = RepoID::parse(repositoryID);
  if (!repo) throw TTSModelError::invalidRepositoryID(repositoryID);
  const fs::path folder = ModelUtils::resolveOrDownloadModel(
      *repo, "safetensors", {"*.npz", "checkpoints/tokenizer.json"}, std::nullopt, cache);
  co_return load(folder);
}

}  // namespace corvane
