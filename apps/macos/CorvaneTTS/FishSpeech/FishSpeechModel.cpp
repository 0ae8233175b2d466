#include "CorvaneTTS/FishSpeech/FishSpeechModel.h"

#include <chrono>
#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>

#include "CorvaneCodecs/FishS1DAC/FishS1DACLayers.h"
#include "CorvaneCore/Generation/AudioGeneration.h"
#include "CorvaneTTS/FishSpeech/FishSpeechWeights.h"
#include "Platform/Foundation/Async.h"
#include "Platform/Foundation/BPETokenizer.h"
#include "Platform/Foundation/Text.h"
#include "Tensor/NN/Quantized.h"
#include "Tensor/Random.h"
#include "Tensor/Tensor.h"

namespace corvane {

namespace fs = std::filesystem;
namespace nn = tensor::nn;
using tensor::Array;

namespace {

int fishValue(const Array& a) {
  return tensor::contiguous(tensor::astype(tensor::reshape(a, {-1}), tensor::int32)).data<int>()[0];
}

std::string fishShape(const Array& a) {
  std::string s = "[";
  for (int i = 0; i < a.ndim(); ++i) s += (i ? ", " : "") + std::to_string(a.shape(i));
  return s + "]";
}

}  // namespace

FishSpeechModel::FishSpeechModel(const FishSpeechConfig& c) : config(c), model(c) {
  register_module("model", model);
}

GenerateParameters FishSpeechModel::defaultGenerationParameters() const {
  GenerateParameters p;
  p.maxTokens = 1024;
  p.temperature = 0.7f;
  p.topP = 0.7f;
  p.topK = 0;
  p.minP = 0.0f;
  return p;
}

int FishSpeechModel::endTokenID() const {
  // One end id for the bias and the loop: a bias that opened another id would let every chunk
  // run to its budget.
  if (tokenizer)
    if (const auto id = tokenizer->tokenToId("<|im_end|>")) return *id;
  return static_cast<int>(config.eosTokenID);
}

Array FishSpeechModel::makeSemanticLogitBias() const {
  if (!tokenizer) throw AudioGenerationError::modelNotInitialized("Tokenizer not loaded");
  const std::int64_t e = endTokenID();
  const std::int64_t W = std::max({config.textConfig.vocabSize,
                                   static_cast<std::int64_t>(tokenizer->vocabSize()),
                                   config.semanticEndTokenID + 1, e + 1});
  if (W > config.textConfig.vocabSize)
    throw AudioGenerationError::invalidInput(
        "Fish Speech logit bias needs " + std::to_string(W) + " entries but the text vocabulary has " +
        std::to_string(config.textConfig.vocabSize));
  std::vector<float> bias(static_cast<std::size_t>(W), -1e9f);
  for (std::int64_t i = std::max<std::int64_t>(config.semanticStartTokenID, 0);
       i <= std::min(config.semanticEndTokenID, W - 1); ++i)
    bias[static_cast<std::size_t>(i)] = 0.0f;
  if (e >= 0) bias[static_cast<std::size_t>(e)] = 0.0f;
  return Array(bias, {1, static_cast<int>(W)});
}

Array FishSpeechModel::sampleToken(const Array& logits, int k, float temperature, float topP) {
  if (!(temperature > 0.0f))
    return tensor::astype(tensor::argmax(logits, -1), tensor::int32);
  const int V = logits.shape(-1);
  const int keep = (k < 1 || k > V) ? V : k;
  const Array order = tensor::argsort(-logits, -1);
  const Array sorted = tensor::take_along_axis(logits, order, -1);
  const Array running = tensor::cumsum(tensor::softmax(sorted, -1, true), -1);
  const Array rank = tensor::arange(0, V);
  const Array removeSorted = tensor::logical_and(
      tensor::logical_or(tensor::greater(running, Array(topP)),
                         tensor::greater_equal(rank, Array(keep))),
      tensor::greater(rank, Array(0)));
  const Array remove =
      tensor::put_along_axis(tensor::zeros(logits.shape(), tensor::bool_), order, removeSorted, -1);
  const Array kept = tensor::where(remove, Array(-std::numeric_limits<float>::infinity()), logits);
  const Array scaled =
      tensor::astype(kept, tensor::float32) * Array(1.0f / std::max(temperature, 1e-5f));
  const Array q = tensor::softmax(scaled, -1, true);
  const Array u = tensor::random::uniform(Array(1e-6f), Array(1.0f), q.shape(), tensor::float32);
  return tensor::astype(tensor::argmax(q / (-tensor::log(u)), -1), tensor::int32);
}

Array FishSpeechModel::prepareReferenceAudio(const Array& audio) {
  const auto rank2 = [](const Array& x) {
    const int a = x.shape(0), b = x.shape(1);
    Array y = x;
    if (a == 1) {
      y = x;
    } else if (b == 1) {
      y = tensor::transpose(x);
    } else if (a > 8 && b > 8) {
      y = tensor::mean(x, 0, true);
    } else if (a > 8) {
      y = tensor::transpose(tensor::mean(x, 1, true));
    } else {
      y = tensor::mean(x, 0, true);
    }
    return tensor::expand_dims(y, 0);
  };
  switch (audio.ndim()) {
    case 1:
      return tensor::reshape(audio, {1, 1, audio.shape(0)});
    case 2:
      return rank2(audio);
    case 3: {
      const int a = audio.shape(0), b = audio.shape(1), c = audio.shape(2);
      if (a == 1 && b == 1) return audio;
      if (a == 1 && c == 1) return tensor::transpose(audio, {0, 2, 1});
      if (a == 1) return tensor::mean(audio, 1, true);
      return rank2(tensor::reshape(tensor::slice(audio, {0, 0, 0}, {1, b, c}), {b, c}));
    }
    default:
      return audio;
  }
}

int FishSpeechModel::streamingChunkBudget(double interval) {
  if (!std::isfinite(interval) || !(interval > 0))
    throw AudioGenerationError::invalidInput("Streaming interval must be a finite positive number");
  return std::max(40, static_cast<int>(std::floor(std::min(interval, 60.0) * 40.0)));
}

Array FishSpeechModel::generateCodes(const std::vector<FishSpeechMessage>& conversation,
                                     const std::string& text, int maxTokens, int k, float topP,
                                     float temperature) {
  if (!tokenizer) throw AudioGenerationError::modelNotInitialized("Tokenizer not loaded");
  std::vector<FishSpeechMessage> messages = conversation;
  messages.push_back({FishSpeechRole::assistant, {}, true, false, FishSpeechModality::voice});
  const int n = static_cast<int>(config.audioDecoderConfig.numCodebooks);
  const Array grid = tensor::expand_dims(encodeConversation(*tokenizer, n, messages), 0);
  const int L = grid.shape(2);
  // Earlier chunks stay in the conversation; a prompt that already fills the rotary table has
  // no room for a frame.
  const std::int64_t room = config.textConfig.maxSeqLen - L;
  if (room < 1)
    throw AudioGenerationError::invalidInput("Fish Speech prompt exceeds its context window");

  const KVCacheList caches = model->makeCache();
  auto [logits, hidden] = (*model)(grid, &caches);
  const auto last = [](const Array& a) {
    const int T = a.shape(1);
    return tensor::reshape(tensor::slice(a, {0, T - 1, 0}, {a.shape(0), T, a.shape(2)}),
                           {a.shape(0), a.shape(2)});
  };
  Array lastLogits = last(logits), lastHidden = last(hidden);
  const int end = endTokenID();
  const int textTokens = static_cast<int>(tokenizer->encode(text).size());
  const std::int64_t budget =
      std::min<std::int64_t>({static_cast<std::int64_t>(maxTokens),
                              std::max<std::int64_t>(32, 12LL * textTokens), room});
  const int start = static_cast<int>(config.semanticStartTokenID);
  const int audioVocab = static_cast<int>(config.audioDecoderConfig.vocabSize);
  std::vector<int> window;
  std::vector<std::vector<int>> frames;
  for (std::int64_t step = 0; step < budget; ++step) {
    kestro::checkCancellation();
    if (!semanticLogitBias)
      throw AudioGenerationError::modelNotInitialized("Semantic logit bias not initialized");
    const Array biased = lastLogits + tensor::astype(*semanticLogitBias, lastLogits.dtype());
    const Array a = sampleToken(biased, k, temperature, topP);
    const Array b = sampleToken(biased, k, 1.0f, 0.9f);
    tensor::eval(a, b);
    const int t = fishValue(a);
    const bool repeated = std::find(window.begin(), window.end(), t) != window.end();
    const int chosen =
        repeated && t >= config.semanticStartTokenID && t <= config.semanticEndTokenID ? fishValue(b)
                                                                                      : t;
    if (chosen == end) break;
    window.push_back(chosen);
    if (window.size() > 10) window.erase(window.begin());

    std::vector<int> frame{std::clamp(chosen - start, 0, audioVocab - 1)};
    const KVCacheList fast = model->makeFastCache();
    tensor::eval(model->forwardFast(lastHidden, &fast));
    Array x = (*model->fastEmbeddings)(Array({frame[0]}, {1}));
    for (int i = 1; i < n; ++i) {
      const Array y = sampleToken(model->forwardFast(x, &fast), k, temperature, topP);
      tensor::eval(y);
      frame.push_back(fishValue(y));
      x = (*model->fastEmbeddings)(y);
    }
    std::vector<int> column{chosen};
    column.insert(column.end(), frame.begin(), frame.end());
    frames.push_back(std::move(frame));
    auto [stepLogits, stepHidden] = (*model)(Array(column, {1, n + 1, 1}), &caches);
    lastLogits = last(stepLogits);
    lastHidden = last(stepHidden);
  }
  kestro::checkCancellation();
  if (frames.empty())
    throw AudioGenerationError::generationFailed(
        "No audio tokens were generated for batch text: " + text);
  const int T = static_cast<int>(frames.size());
  std::vector<int> codes(static_cast<std::size_t>(n) * T);
  for (int f = 0; f < T; ++f)
    for (int j = 0; j < n; ++j) codes[static_cast<std::size_t>(j) * T + f] = frames[f][j];
  return Array(codes, {n, T});
}

Array FishSpeechModel::decodeCodes(const Array& codes) {
  if (!codec) throw AudioGenerationError::modelNotInitialized("Codec not loaded");
  const int T = codes.shape(1);
  auto [audio, lengths] =
      codec->decode(tensor::expand_dims(codes, 0), Array(std::vector<int>{T}, {1}));
  // The codec already reports its lengths in samples.
  const int samples = fishValue(lengths);
  Array out = tensor::reshape(tensor::slice(audio, {0, 0, 0}, {1, 1, samples}), {samples});
  tensor::eval(out);
  return out;
}

std::vector<FishSpeechGeneratedSegment> FishSpeechModel::synthesize(
    const std::string& text, const std::optional<Array>& refAudio,
    const std::optional<std::string>& refText, const GenerateParameters& parameters, int limit,
    const std::function<void(const FishSpeechGeneratedSegment&)>& onSegment) {
  if (kestro::trimmingWhitespaceAndNewlines(text).empty())
    throw AudioGenerationError::invalidInput("Text prompt cannot be empty");
  if (!tokenizer) throw AudioGenerationError::modelNotInitialized("Tokenizer not loaded");
  if (!codec) throw AudioGenerationError::modelNotInitialized("Codec not loaded");
  const int m = parameters.maxTokens.value_or(1024);
  if (m < 1) throw AudioGenerationError::invalidInput("Fish Speech maxTokens must be at least 1");

  std::vector<std::string> texts;
  std::vector<Array> references;
  if (refAudio) {
    if (refAudio->size() == 0)
      throw AudioGenerationError::invalidInput("Fish Speech reference audio has no samples: " +
                                               fishShape(*refAudio));
    auto [codes, lengths] = codec->encode(prepareReferenceAudio(*refAudio));
    const int F = fishValue(lengths);
    const int K = codes.shape(1);
    references.push_back(
        tensor::reshape(tensor::slice(codes, {0, 0, 0}, {1, K, F}), {K, F}));
    texts.push_back(refText.value_or(""));
  }
  std::vector<FishSpeechMessage> conversation = makeReferenceSystemMessage(texts, references);
  std::vector<FishSpeechGeneratedSegment> segments;
  for (const auto& chunk : splitFishText(text, limit)) {
    kestro::checkCancellation();
    conversation.push_back({FishSpeechRole::user, {FishSpeechTextPart{chunk}}, true, true, {}});
    const auto started = std::chrono::steady_clock::now();
    const Array codes =
        generateCodes(conversation, chunk, m, topK, parameters.topP, parameters.temperature);
    kestro::checkCancellation();
    const Array audio = decodeCodes(codes);
    conversation.push_back({FishSpeechRole::assistant, {FishSpeechVQPart{codes}}, true, true,
                            FishSpeechModality::voice});
    FishSpeechGeneratedSegment segment;
    segment.audio = audio;
    segment.promptTokenCount = static_cast<int>(tokenizer->encode(chunk).size());
    segment.generationTokenCount = codes.shape(1);
    segment.elapsed = std::max(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(), 1e-6);
    segment.peakMemoryUsage = static_cast<double>(tensor::get_peak_memory()) / 1e9;
    if (onSegment) onSegment(segment);
    segments.push_back(std::move(segment));
  }
  kestro::checkCancellation();
  return segments;
}

kestro::Async<Array> FishSpeechModel::generate(const std::string& text,
                                               const std::optional<std::string>&,
                                               const std::optional<Array>& refAudio,
                                               const std::optional<std::string>& refText,
                                               const std::optional<std::string>&,
                                               const GenerateParameters& parameters) {
  const auto segments = synthesize(text, refAudio, refText, parameters, 300, {});
  if (segments.empty()) co_return tensor::zeros({0}, tensor::float32);
  if (segments.size() == 1) co_return segments.front().audio;
  std::vector<Array> parts;
  for (const auto& s : segments) parts.push_back(s.audio);
  Array joined = tensor::concatenate(parts, 0);
  tensor::eval(joined);
  co_return joined;
}

AudioGenerationStream FishSpeechModel::generateStream(const std::string& text,
                                                      const std::optional<std::string>& voice,
                                                      const std::optional<Array>& refAudio,
                                                      const std::optional<std::string>& refText,
                                                      const std::optional<std::string>& language,
                                                      const GenerateParameters& parameters) {
  return generateStream(text, voice, refAudio, refText, language, parameters, 2.0);
}

AudioGenerationStream FishSpeechModel::generateStream(const std::string& text,
                                                      const std::optional<std::string>&,
                                                      const std::optional<Array>& refAudio,
                                                      const std::optional<std::string>& refText,
                                                      const std::optional<std::string>&,
                                                      const GenerateParameters& parameters,
                                                      double interval) {
  auto self = std::dynamic_pointer_cast<FishSpeechModel>(shared_from_this());
  return makeModelStream<FishSpeechModel>(
      self,
      [text, refAudio, refText, parameters, interval](
          std::shared_ptr<FishSpeechModel> model,
          const AudioGenerationStream::Continuation& out) -> kestro::Async<void> {
        const int limit = streamingChunkBudget(interval);
        AudioGenerationInfo info;
        double time = 0, peak = 0;
        model->synthesize(text, refAudio, refText, parameters, limit,
                          [&](const FishSpeechGeneratedSegment& s) {
                            out.yield(AudioGeneration::audio(s.audio));
                            kestro::checkCancellation();
                            info.promptTokenCount += s.promptTokenCount;
                            info.generationTokenCount += s.generationTokenCount;
                            time += s.elapsed;
                            peak = std::max(peak, s.peakMemoryUsage);
                          });
        kestro::checkCancellation();
        info.prefillTime = 0;
        info.generateTime = time;
        info.tokensPerSecond = time > 0 ? info.generationTokenCount / time : 0;
        info.peakMemoryUsage = peak;
        out.yield(AudioGeneration::info(info));
        kestro::checkCancellation();
        co_return;
      },
      std::nullopt);
}

void FishSpeechModel::finishLoading(const fs::path& folder) {
  modelDirectory = folder;
  const std::int64_t textVocab = config.textConfig.vocabSize;
  auto loaded = FishSpeechTokenizer::load(folder, static_cast<int>(textVocab));
  // Every id the tokenizer can produce must index the text embedding.
  if (const auto* bpe = dynamic_cast<const kestro::BPETokenizer*>(loaded->tokenizer().get())) {
    const auto largest = bpe->largestId();
    if (largest && *largest >= textVocab)
      throw AudioGenerationError::invalidInput(
          "Fish Speech tokenizer ids reach past the text vocabulary: largest id " +
          std::to_string(*largest) + ", vocab_size " + std::to_string(textVocab));
  }
  if (config.semanticEndTokenID >= textVocab)
    throw AudioGenerationError::invalidInput(
        "Fish Speech semantic ids end at " + std::to_string(config.semanticEndTokenID) +
        " past the text vocabulary of " + std::to_string(textVocab));
  tokenizer = std::move(loaded);
  codec = FishS1DAC::fromModelDirectory(folder);
  // Reference codes fill exactly the model's code rows, so the two counts must agree.
  const int codecBooks = 1 + codec->quantizer->nCodebooks;
  if (codecBooks != config.audioDecoderConfig.numCodebooks)
    throw AudioGenerationError::invalidInput(
        "Fish Speech codec writes " + std::to_string(codecBooks) + " codebooks but the model reads " +
        std::to_string(config.audioDecoderConfig.numCodebooks));
  semanticLogitBias = makeSemanticLogitBias();
}

std::shared_ptr<FishSpeechModel> FishSpeechModel::load(const fs::path& folder) {
  std::ifstream in(folder / "config.json", std::ios::binary);
  if (!in)
    throw fs::filesystem_error("cannot read", folder / "config.json",
                               std::make_error_code(std::errc::no_such_file_or_directory));
  std::ostringstream text;
  text << in.rdbuf();
  const FishSpeechConfig config = FishSpeechConfig::decode(std::string_view(text.str()));
  config.validate();
  auto voice = std::make_shared<FishSpeechModel>(config);
  const auto weights = sanitizeFishSpeechWeights(loadFishSpeechWeights(folder));
  if (config.quantization || config.perLayerQuantization) {
    nn::quantize(*voice, [&](const std::string& path,
                             const nn::Module&) -> std::optional<nn::QuantizationSpec> {
      if (!weights.count(path + ".scales")) return std::nullopt;
      std::optional<BaseConfiguration::Quantization> q;
      if (config.perLayerQuantization) q = config.perLayerQuantization->quantizationFor(path);
      if (!q) q = config.quantization;
      if (!q) return std::nullopt;
      return nn::QuantizationSpec{q->groupSize, q->bits, std::string(rawValue(q->mode()))};
    });
  }
  voice->update(weights, nn::Verify::Strict);
  voice->train(false);
  voice->finishLoading(folder);
  return voice;
}

kestro::Async<std::shared_ptr<FishSpeechModel>> FishSpeechModel::fromModelDirectory(
    const fs::path& folder) {
  co_return load(folder);
}

kestro::Async<std::shared_ptr<FishSpeechModel>> FishSpeechModel::fromPretrained(
    const std::string& repositoryID, const HubCache& cache) {
  const auto repo = RepoID::parse(repositoryID);
  if (!repo) throw AudioGenerationError::invalidInput("Invalid repository ID: " + repositoryID);
  const fs::path folder =
      ModelUtils::resolveOrDownloadModel(*repo, "safetensors", {}, std::nullopt, cache);
  co_return load(folder);
}

}  // namespace corvane
