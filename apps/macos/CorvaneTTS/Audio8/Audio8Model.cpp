#include "CorvaneTTS/Audio8/Audio8Model.h"

#include <chrono>
#include <cmath>
#include <fstream>
#include <sstream>

#include "CorvaneCore/Generation/AudioGeneration.h"
#include "CorvaneSTT/Registry/TextDelta.h"
#include "CorvaneTTS/Audio8/Audio8Weights.h"
#include "CorvaneTTS/Registry/TTSModelError.h"
#include "Platform/Foundation/Async.h"
#include "Platform/Foundation/BPETokenizer.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/Text.h"
#include "Tensor/NN/Quantized.h"
#include "Tensor/Safetensors.h"
#include "Tensor/Tensor.h"

namespace corvane {

using tensor::Array;
namespace fs = std::filesystem;
namespace nn = tensor::nn;

namespace {

constexpr const char* audio8ReferenceMessage =
    "Audio8 reference must be a finite, nonempty mono waveform at 44,100 Hz";

const kestro::Regex& audio8Whitespace() {
  static const auto regex = kestro::Regex::create("\\p{White_Space}+");
  return *regex;
}

// Mono in one of the layouts a caller may hand over: [N], [1, N], [N, 1] or [1, N, 1].
bool audio8AcceptedShape(const Array& a) {
  if (a.size() < 1) return false;
  switch (a.ndim()) {
    case 1:
      return true;
    case 2:
      return a.shape(0) == 1 || a.shape(1) == 1;
    case 3:
      return a.shape(0) == 1 && a.shape(2) == 1;
    default:
      return false;
  }
}

bool audio8AllFinite(const Array& a) {
  const Array f = tensor::contiguous(tensor::astype(tensor::reshape(a, {-1}), tensor::float32));
  const float* p = f.data<float>();
  for (std::int64_t i = 0; i < f.size(); ++i)
    if (!std::isfinite(p[i])) return false;
  return true;
}

}  // namespace

std::string normalizeAudio8Text(const std::string& text) {
  const auto replaced = audio8Whitespace().replaceAll(text, " ");
  return kestro::trimmingWhitespaceAndNewlines(replaced ? *replaced : text);
}

std::string prepareReferenceText(const std::string& text) {
  static const auto speaker = kestro::Regex::create("<\\|speaker:\\d+\\|>");
  const std::string normalized = normalizeAudio8Text(text);
  if (speaker->firstMatch(normalized)) return normalized;
  return "<|speaker:0|>" + normalized;
}

Audio8Model::Audio8Model(const Audio8Config& c, const Audio8CodecSizes& codecSizes)
    : config(c), model(c), codec(c, codecSizes) {
  register_module("model", model);
  register_module("codec", codec);
}

GenerateParameters Audio8Model::defaultGenerationParameters() const {
  GenerateParameters p;
  p.maxTokens = 512;
  p.temperature = 0.7f;
  p.topP = 0.9f;
  p.topK = 50;
  p.minP = 0.0f;
  return p;
}

Audio8Prompt Audio8Model::buildAudio8Prompt(const std::string& text,
                                            const std::optional<std::string>& refText,
                                            bool hasReference) const {
  if (!tokenizer_)
    throw AudioGenerationError::modelNotInitialized("Audio8 tokenizer is unavailable");
  const std::string normalized = normalizeAudio8Text(text);
  if (normalized.empty()) throw AudioGenerationError::invalidInput("Text must not be empty");
  const auto encode = [&](std::initializer_list<std::string> segments) {
    std::vector<int> ids;
    for (const auto& segment : segments) {
      const auto part = tokenizer_->encode(segment, kestro::AddSpecialTokens::no);
      ids.insert(ids.end(), part.begin(), part.end());
    }
    return ids;
  };
  const std::vector<int> user = encode({"<|im_end|>\n", "<|im_start|>user\n", normalized,
                                        "<|im_end|>\n", "<|im_start|>assistant\n<|voice|>"});
  Audio8Prompt prompt;
  if (!hasReference) {
    prompt.prefix = encode({"<|im_start|>system\n", "convert the provided text to speech"});
    prompt.prefix.insert(prompt.prefix.end(), user.begin(), user.end());
    return prompt;
  }
  if (!refText || normalizeAudio8Text(*refText).empty())
    throw AudioGenerationError::invalidInput("refText is required with Audio8 reference audio");
  prompt.prefix =
      encode({"<|im_start|>system\n",
              "convert the provided text to speech reference to the following:\n\nText:\n",
              prepareReferenceText(*refText), "\n\nSpeech:\n"});
  prompt.suffix = user;
  return prompt;
}

Array Audio8Model::makeInputGrid(const std::vector<int>& prefix, const std::vector<int>& suffix,
                                 const std::optional<Array>& referenceCodes) const {
  const int C = static_cast<int>(config.numCodebooks);
  const int P = static_cast<int>(prefix.size()), S = static_cast<int>(suffix.size());
  std::vector<int> codes;
  int R = 0;
  if (referenceCodes) {
    const Array c = tensor::contiguous(tensor::astype(*referenceCodes, tensor::int32));
    R = c.shape(2);
    codes.assign(c.data<int>(), c.data<int>() + static_cast<std::size_t>(C) * R);
  }
  const int T = P + R + S;
  std::vector<int> grid(static_cast<std::size_t>(C + 1) * T, 0);
  for (int i = 0; i < P; ++i) grid[i] = prefix[i];
  for (int i = 0; i < S; ++i) grid[P + R + i] = suffix[i];
  for (int f = 0; f < R; ++f) {
    grid[P + f] = static_cast<int>(config.semanticBeginID) + codes[f];
    for (int k = 1; k <= C; ++k)
      grid[static_cast<std::size_t>(k) * T + P + f] =
          codes[static_cast<std::size_t>(k - 1) * R + f];
  }
  return Array(grid, {1, C + 1, T});
}

Audio8Model::Run Audio8Model::run(const std::string& text, const std::optional<Array>& refAudio,
                                  const std::optional<std::string>& refText,
                                  const GenerateParameters& parameters, bool doSample) {
  const Audio8Prompt prompt = buildAudio8Prompt(text, refText, refAudio.has_value());
  std::optional<Array> referenceCodes;
  if (refAudio) {
    if (!audio8AcceptedShape(*refAudio) || !audio8AllFinite(*refAudio))
      throw AudioGenerationError::invalidInput(audio8ReferenceMessage);
    // The context is checked before the codec runs: a long reference costs tens of GFLOP per
    // second of audio only to be refused afterwards.
    const std::int64_t frames = (refAudio->size() + codec->frameSize - 1) / codec->frameSize;
    if (static_cast<std::int64_t>(prompt.prefix.size() + prompt.suffix.size()) + frames >=
        config.maxSeqLen)
      throw AudioGenerationError::invalidInput("Audio8 prompt exceeds its context window");
    referenceCodes = codec->encode(*refAudio);
    tensor::eval(*referenceCodes);
  }
  const Array grid = makeInputGrid(prompt.prefix, prompt.suffix, referenceCodes);
  const Array codes = generateAudio8Frames(*model, grid, parameters, doSample);
  Array audio = codec->decode(codes);
  tensor::eval(audio);
  return {audio, grid.shape(2), codes.shape(2)};
}

kestro::Async<Array> Audio8Model::generate(const std::string& text,
                                           const std::optional<std::string>&,
                                           const std::optional<Array>& refAudio,
                                           const std::optional<std::string>& refText,
                                           const std::optional<std::string>&,
                                           const GenerateParameters& parameters) {
  co_return run(text, refAudio, refText, parameters, true).audio;
}

kestro::Async<Array> Audio8Model::generate(const std::string& text,
                                           const std::optional<Array>& refAudio,
                                           const std::optional<std::string>& refText,
                                           const std::optional<GenerateParameters>& parameters,
                                           Audio8GenerationOptions options) {
  co_return run(text, refAudio, refText, parameters ? *parameters : defaultGenerationParameters(),
                options.doSample)
      .audio;
}

AudioGenerationStream Audio8Model::generateStream(const std::string& text,
                                                  const std::optional<std::string>&,
                                                  const std::optional<Array>& refAudio,
                                                  const std::optional<std::string>& refText,
                                                  const std::optional<std::string>&,
                                                  const GenerateParameters& parameters) {
  auto self = std::dynamic_pointer_cast<Audio8Model>(shared_from_this());
  return makeModelStream<Audio8Model>(
      self,
      [text, refAudio, refText, parameters](
          std::shared_ptr<Audio8Model> model,
          const AudioGenerationStream::Continuation& out) -> kestro::Async<void> {
        const auto start = std::chrono::steady_clock::now();
        const Run result = model->run(text, refAudio, refText, parameters, true);
        out.yield(AudioGeneration::audio(result.audio));
        // A consumer that has left ends the stream with the cancellation error.
        kestro::checkCancellation();
        const double elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        AudioGenerationInfo info;
        info.promptTokenCount = result.promptTokens;
        info.generationTokenCount = result.frames;
        info.prefillTime = 0;
        info.generateTime = elapsed;
        info.tokensPerSecond = result.frames / std::max(elapsed, 0.000001);
        info.peakMemoryUsage = static_cast<double>(tensor::get_peak_memory()) / 1e9;
        out.yield(AudioGeneration::info(info));
        co_return;
      });
}

std::shared_ptr<Audio8Model> Audio8Model::load(const fs::path& folder,
                                               const Audio8CodecSizes& codecSizes) {
  const Audio8Config config =
      Audio8Config::decode(std::string_view(kestro::readFileContents(folder / "config.json")));
  config.validate();
  const std::string& codecName = config.codecFilename;
  const std::string suffix = ".safetensors";
  const bool bare = !codecName.empty() && fs::path(codecName).filename().string() == codecName &&
                    codecName != "." && codecName != ".." && codecName.size() > suffix.size() &&
                    codecName.compare(codecName.size() - suffix.size(), suffix.size(), suffix) == 0;
  if (!bare)
    throw AudioGenerationError::invalidInput("Audio8 requires its published safetensors codec");

  auto voice = std::make_shared<Audio8Model>(config, codecSizes);
  auto weights = tensor::load_safetensors((folder / "model.safetensors").string()).arrays;
  for (auto& [key, value] : tensor::load_safetensors((folder / codecName).string()).arrays) {
    if (!weights.emplace(key, value).second)
      throw AudioGenerationError::invalidInput("Duplicate Audio8 weight: " + key);
  }
  const auto sanitized = audio8::sanitize(weights);
  if (config.quantization) {
    const auto& q = *config.quantization;
    nn::quantize(
        *voice,
        [&](const std::string& path, const nn::Module&) -> std::optional<nn::QuantizationSpec> {
          if (!sanitized.count(path + ".scales")) return std::nullopt;
          return nn::QuantizationSpec{q.groupSize, q.bits, std::string(rawValue(q.mode()))};
        });
  }
  voice->update(sanitized, nn::Verify::Strict);
  voice->train(false);

  std::shared_ptr<kestro::PretrainedTokenizer> tokenizer = loadTokenizer(folder);
  // Every id the tokenizer can produce must index the token embedding.
  if (const auto* bpe = dynamic_cast<const kestro::BPETokenizer*>(tokenizer.get())) {
    const auto largest = bpe->largestId();
    if (largest && *largest >= config.vocabSize)
      throw AudioGenerationError::invalidInput(
          "Audio8 tokenizer ids reach past the vocabulary: largest id " + std::to_string(*largest) +
          ", vocab_size " + std::to_string(config.vocabSize));
  }
  const std::pair<std::string, std::int64_t> special[] = {
      {"<|im_end|>", config.eosTokenID},
      {"<|semantic:0|>", config.semanticBeginID},
      {"<|semantic:" + std::to_string(config.codebookSize - 1) + "|>", config.semanticEndID}};
  for (const auto& [token, id] : special) {
    const auto found = tokenizer->tokenToId(token);
    if (!found || *found != id)
      throw AudioGenerationError::invalidInput("Audio8 tokenizer has an incompatible " + token +
                                               " ID");
  }
  voice->tokenizer_ = std::move(tokenizer);
  return voice;
}

Audio8CodecSizes& Audio8Model::defaultCodecSizes() {
  static Audio8CodecSizes sizes;
  return sizes;
}

kestro::Async<std::shared_ptr<Audio8Model>> Audio8Model::fromModelDirectory(
    const fs::path& folder) {
  co_return load(folder, defaultCodecSizes());
}

kestro::Async<std::shared_ptr<Audio8Model>> Audio8Model::fromPretrained(
    const std::string& repositoryID, const HubCache& cache) {
  const auto repo = RepoID::parse(repositoryID);
  if (!repo) throw TTSModelError::invalidRepositoryID(repositoryID);
  const fs::path folder =
      ModelUtils::resolveOrDownloadModel(*repo, "safetensors", {}, std::nullopt, cache);
  co_return load(folder, defaultCodecSizes());
}

}  // namespace corvane
