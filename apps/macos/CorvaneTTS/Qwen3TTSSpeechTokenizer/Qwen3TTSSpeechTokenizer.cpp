#include "CorvaneTTS/Qwen3TTSSpeechTokenizer/Qwen3TTSSpeechTokenizer.h"

#include <algorithm>
#include <filesystem>

#include "CorvaneCore/Configuration/CheckpointFiles.h"
#include "CorvaneCore/Generation/AudioGeneration.h"
#include "Tensor/Runtime.h"
#include "Tensor/Safetensors.h"
#include "Tensor/Tensor.h"

namespace corvane {

namespace nn = tensor::nn;
using tensor::Array;
using qwen3tts::CausalKernelConv;
using qwen3tts::DecoderBlock;
using qwen3tts::DecoderInitialConv;
using qwen3tts::DecoderOutputConv;
using qwen3tts::DecoderOutputSnake;
using qwen3tts::SnakeBeta;
using qwen3tts::UpsampleLayer;

namespace {

Array frames(const Array& x, int start, int stop) {
  return tensor::slice(x, {0, 0, start}, {x.shape(0), x.shape(1), stop});
}

Array clipped(const Array& wave) { return tensor::clip(wave, Array(-1.0f), Array(1.0f)); }

const Qwen3TTSTokenizerDecoderConfig& validated(const Qwen3TTSTokenizerDecoderConfig& c) {
  c.validate();
  return c;
}

// Resets the decoder's stream however the streaming decode ends.
struct StreamReset {
  Qwen3TTSSpeechTokenizerDecoder& decoder;
  ~StreamReset() { decoder.resetStreamingState(); }
};

}  // namespace

// ---- decoder --------------------------------------------------------------------------------

Qwen3TTSSpeechTokenizerDecoder::Qwen3TTSSpeechTokenizerDecoder(
    const Qwen3TTSTokenizerDecoderConfig& config_)
    : config(validated(config_)),
      totalUpsample(static_cast<int>(config_.totalUpsample())),
      preTransformer(config_),
      quantizer(config_.numQuantizers, config_.numSemanticQuantizers, config_.codebookDim / 2,
                config_.codebookDim, config_.codebookDim, config_.codebookSize),
      preConv(config_.codebookDim, config_.latentDim, 3) {
  for (int r : config.upsamplingRatios) upsample.push_back(nn::make<UpsampleLayer>(config.latentDim, r));
  const int n = static_cast<int>(config.upsampleRates.size());
  decoder.push_back(nn::make<DecoderInitialConv>(config.latentDim, config.decoderDim, 7));
  for (int i = 0; i < n; ++i) decoder.push_back(nn::make<DecoderBlock>(config, i));
  decoder.push_back(nn::make<DecoderOutputSnake>(config.decoderDim >> n));
  decoder.push_back(nn::make<DecoderOutputConv>(config.decoderDim >> n, 7));
  register_module("pre_transformer", preTransformer);
  register_module("quantizer", quantizer);
  register_module("pre_conv", preConv);
  register_module("upsample", upsample);
  register_module("decoder", decoder);
}

void Qwen3TTSSpeechTokenizerDecoder::checkCodes(const Array& codes) const {
  if (codes.ndim() != 3 || !tensor::is_integral(codes.dtype()))
    throw AudioGenerationError::invalidInput("Speech codes must be integer [batch, codebooks, frames], not " +
                                             tensor::shape_to_string(codes.shape()));
  const int K = codes.shape(1);
  if (codes.shape(0) < 1 || (K != config.numSemanticQuantizers && K != config.numQuantizers))
    throw AudioGenerationError::invalidInput(
        "Speech codes " + tensor::shape_to_string(codes.shape()) + " must hold " +
        std::to_string(config.numSemanticQuantizers) + " or " +
        std::to_string(config.numQuantizers) + " codebooks for at least one row");
  if (codes.size() == 0) return;
  const std::vector<std::int64_t> values = tensor::astype(codes, tensor::int64).to_vector<std::int64_t>();
  const int T = codes.shape(2);
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (values[i] >= 0 && values[i] < config.codebookSize) continue;
    const std::size_t row = i / (static_cast<std::size_t>(K) * T);
    const int codebook = static_cast<int>(i / T % K);
    const int frame = static_cast<int>(i % T);
    throw AudioGenerationError::invalidInput(
        "Speech code " + std::to_string(values[i]) + " of row " + std::to_string(row) +
        ", codebook " + std::to_string(codebook) + ", frame " + std::to_string(frame) +
        " lies outside [0, " + std::to_string(config.codebookSize) + ")");
  }
}

Array Qwen3TTSSpeechTokenizerDecoder::operator()(const Array& codes) {
  checkCodes(codes);
  return decodeUnchecked(codes);
}

Array Qwen3TTSSpeechTokenizerDecoder::decodeUnchecked(const Array& codes) {
  const int B = codes.shape(0), T = codes.shape(2);
  if (T == 0) return tensor::zeros({B, 1, 0});
  // Channels last from the pre-convolution on: the transformer reads that layout, and the
  // convolution stack runs on contiguous rows.
  Array x = preConv->forwardLast(tensor::swapaxes(quantizer->decode(codes), 1, 2));
  x = (*preTransformer)(x);
  for (const auto& layer : upsample) x = layer->forwardLast(x);
  for (std::size_t i = 0; i < decoder.size(); ++i) {
    nn::Module& m = decoder[i];
    if (auto* c = dynamic_cast<CausalKernelConv*>(&m))
      x = c->forwardLast(x);
    else if (auto* b = dynamic_cast<DecoderBlock*>(&m))
      x = b->forwardLast(x);
    else if (auto* s = dynamic_cast<SnakeBeta*>(&m))
      x = s->forwardLast(x);
  }
  return tensor::swapaxes(clipped(x), 1, 2);
}

Array Qwen3TTSSpeechTokenizerDecoder::chunkedDecode(const Array& codes, int chunkSize,
                                                    int leftContextSize) {
  if (chunkSize < 1 || leftContextSize < 0)
    throw AudioGenerationError::invalidInput("Chunked decoding needs a chunk of at least 1 frame and "
                                             "a context that is not negative, not " +
                                             std::to_string(chunkSize) + " and " +
                                             std::to_string(leftContextSize));
  checkCodes(codes);
  const int T = codes.shape(2);
  if (T == 0) return tensor::zeros({codes.shape(0), 1, 0});
  std::vector<Array> pieces;
  for (int start = 0;; start += chunkSize) {
    const long long end = static_cast<long long>(start) + chunkSize;
    const int context = std::min(start, leftContextSize);
    const int stop = static_cast<int>(std::min<long long>(end, T));
    const Array wave = decodeUnchecked(frames(codes, start - context, stop));
    pieces.push_back(frames(wave, context * totalUpsample, wave.shape(2)));
    if (end >= T) break;
  }
  return pieces.size() == 1 ? pieces[0] : tensor::concatenate(pieces, 2);
}

void Qwen3TTSSpeechTokenizerDecoder::resetStreamingState() {
  transformerCache.reset();
  preConv->resetState();
  for (const auto& layer : upsample) layer->resetState();
  for (std::size_t i = 0; i < decoder.size(); ++i) {
    if (auto* c = dynamic_cast<CausalKernelConv*>(&decoder[i])) c->resetState();
    if (auto* b = dynamic_cast<DecoderBlock*>(&decoder[i])) b->resetState();
  }
}

Array Qwen3TTSSpeechTokenizerDecoder::streamingStep(const Array& codes) {
  checkCodes(codes);
  if (codes.shape(2) < 1)
    throw AudioGenerationError::invalidInput("A streaming step needs at least one frame of codes");
  if (!transformerCache) transformerCache = preTransformer->makeCache();
  Array x = preConv->stepLast(tensor::swapaxes(quantizer->decode(codes), 1, 2));
  x = (*preTransformer)(x, std::nullopt, &*transformerCache);
  for (const auto& layer : upsample) x = layer->stepLast(x);
  const std::size_t n = decoder.size();
  if (n >= 1)
    if (auto* c = dynamic_cast<DecoderInitialConv*>(&decoder[0])) x = c->stepLast(x);
  for (std::size_t i = 1; i + 1 < n; ++i)
    if (auto* b = dynamic_cast<DecoderBlock*>(&decoder[i])) x = b->stepLast(x);
  if (n > 1)
    if (auto* s = dynamic_cast<DecoderOutputSnake*>(&decoder[n - 2])) x = s->forwardLast(x);
  if (n >= 1)
    if (auto* c = dynamic_cast<DecoderOutputConv*>(&decoder[n - 1])) x = c->stepLast(x);
  Array wave = tensor::swapaxes(clipped(x), 1, 2);
  tensor::eval(wave);
  return wave;
}

// ---- tokenizer ------------------------------------------------------------------------------

Qwen3TTSSpeechTokenizer::Qwen3TTSSpeechTokenizer(const Qwen3TTSTokenizerConfig& config_)
    : config(config_), decodeUpsampleRate(config_.decodeUpsampleRate), decoder(config_.decoderOrDefault()) {
  if (config.encoderConfig)
    encoderModel = nn::make<Qwen3TTSSpeechTokenizerEncoder>(*config.encoderConfig,
                                                            config.encoderValidNumQuantizers);
  register_module("decoder", decoder);
  register_module("encoder_model", encoderModel);
}

std::pair<Array, Array> Qwen3TTSSpeechTokenizer::decode(const Array& codes) {
  if (codes.ndim() != 3)
    throw AudioGenerationError::invalidInput("Speech codes must be integer [batch, frames, codebooks], not " +
                                             tensor::shape_to_string(codes.shape()));
  const Array inner = tensor::swapaxes(codes, 1, 2);
  decoder->checkCodes(inner);
  const int B = codes.shape(0), T = codes.shape(1);
  std::vector<std::int32_t> lengths(B, 0);
  if (T == 0) return {tensor::zeros({B, 0}), Array(lengths, {B}, tensor::int32)};
  const Array wave = tensor::squeeze(decoder->chunkedDecode(inner, 300, 25), 1);
  const std::vector<std::int64_t> first =
      tensor::astype(tensor::take(codes, 0, 2), tensor::int64).to_vector<std::int64_t>();
  for (int b = 0; b < B; ++b) {
    // Code 0 is an ordinary entry: only the zero frames after the last voiced one are padding.
    int last = -1;
    for (int t = 0; t < T; ++t)
      if (first[static_cast<std::size_t>(b) * T + t] > 0) last = t;
    lengths[b] = static_cast<std::int32_t>((last + 1) * static_cast<long long>(decodeUpsampleRate));
  }
  return {wave, Array(lengths, {B}, tensor::int32)};
}

std::vector<Array> Qwen3TTSSpeechTokenizer::streamingDecode(const Array& codes, int chunkSize) {
  if (chunkSize < 1)
    throw AudioGenerationError::invalidInput("The streaming chunk must hold at least 1 frame, not " +
                                             std::to_string(chunkSize));
  if (codes.ndim() != 3)
    throw AudioGenerationError::invalidInput("Speech codes must be integer [batch, frames, codebooks], not " +
                                             tensor::shape_to_string(codes.shape()));
  const Array inner = tensor::swapaxes(codes, 1, 2);
  decoder->checkCodes(inner);
  const int T = inner.shape(2);
  decoder->resetStreamingState();
  StreamReset reset{*decoder};
  std::vector<Array> waves;
  for (int start = 0; start < T; start += chunkSize) {
    const int stop = static_cast<int>(std::min<long long>(static_cast<long long>(start) + chunkSize, T));
    Array wave = tensor::squeeze(decoder->streamingStep(frames(inner, start, stop)), 1);
    tensor::eval(wave);
    waves.push_back(wave);
    tensor::clear_cache();
    if (stop >= T) break;
  }
  return waves;
}

Array Qwen3TTSSpeechTokenizer::encode(const Array& audio) {
  if (!encoderModel)
    throw AudioGenerationError::invalidInput("Encoder not available for this speech tokenizer");
  return encoderModel->encode(audio);
}

void Qwen3TTSSpeechTokenizer::loadWeights(const std::map<std::string, Array>& weights) {
  applyWeightsStrictly(*this, sanitize(weights));
  updateCodebooks(*this);
}

std::shared_ptr<Qwen3TTSSpeechTokenizer> Qwen3TTSSpeechTokenizer::fromFolder(
    const std::filesystem::path& folder) {
  auto tokenizer = std::make_shared<Qwen3TTSSpeechTokenizer>(Qwen3TTSTokenizerConfig::loadFolder(folder));
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    if (entry.path().extension() == ".safetensors") files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  std::map<std::string, Array> weights;
  for (const auto& file : files)
    for (auto& [key, value] : tensor::load_safetensors(file.string()).arrays)
      weights.insert_or_assign(key, value);
  tokenizer->loadWeights(weights);
  return tokenizer;
}

}  // namespace corvane
