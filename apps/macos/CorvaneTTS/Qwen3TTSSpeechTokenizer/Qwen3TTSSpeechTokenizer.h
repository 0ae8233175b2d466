#pragma once

// The Qwen3-TTS 12 Hz speech tokenizer: its decoder turns frames of codes into 24 kHz audio,
// whole, in chunks with left context, or stream step by stream step; its optional encoder turns
// audio into codes. Breeze decodes all its audio through the same class.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "CorvaneCore/KVCache/KVCache.h"
#include "CorvaneTTS/Qwen3TTS/Qwen3TTSTokenizerConfig.h"
#include "CorvaneTTS/Qwen3TTSSpeechTokenizer/Qwen3TTSDecoderLayers.h"
#include "CorvaneTTS/Qwen3TTSSpeechTokenizer/Qwen3TTSDecoderTransformer.h"
#include "CorvaneTTS/Qwen3TTSSpeechTokenizer/Qwen3TTSSpeechTokenizerEncoder.h"

namespace corvane {

class Qwen3TTSSpeechTokenizerDecoder : public tensor::nn::Module {
 public:
  /// Throws std::invalid_argument (Qwen3TTSTokenizerDecoderConfig::validate) before building.
  explicit Qwen3TTSSpeechTokenizerDecoder(const Qwen3TTSTokenizerDecoderConfig& config);

  /// Codes [B, K, T] -> waveform [B, 1, T·totalUpsample] in [-1, 1]; no state is touched.
  /// Throws AudioGenerationError (invalidInput) for codes that are not integer [B, K, T] with K
  /// the semantic or the full codebook count, or hold a code outside [0, codebookSize).
  tensor::Array operator()(const tensor::Array& codes);
  /// The same waveform decoded `chunkSize` frames at a time, each chunk after up to
  /// `leftContextSize` earlier frames whose samples are dropped.
  tensor::Array chunkedDecode(const tensor::Array& codes, int chunkSize, int leftContextSize);
  void resetStreamingState();
  /// The next chunk [B, K, t] -> its waveform [B, 1, t·totalUpsample], continuing the stream.
  tensor::Array streamingStep(const tensor::Array& codes);

  /// The refusal of the decoder's entry points for `codes` [B, K, T].
  void checkCodes(const tensor::Array& codes) const;

  Qwen3TTSTokenizerDecoderConfig config;
  int totalUpsample;
  std::optional<KVCacheList> transformerCache;
  tensor::nn::Child<qwen3tts::DecoderTransformer> preTransformer;
  tensor::nn::Child<qwen3tts::SplitResidualVectorQuantizer> quantizer;
  tensor::nn::Child<qwen3tts::CausalConv1d> preConv;
  tensor::nn::List<qwen3tts::UpsampleLayer> upsample;
  tensor::nn::List<tensor::nn::Module> decoder;

 private:
  tensor::Array decodeUnchecked(const tensor::Array& codes);
};

class Qwen3TTSSpeechTokenizer : public tensor::nn::Module {
 public:
  /// Builds the decoder (the default one without `decoderConfig`) and, with `encoderConfig`,
  /// the encoder; weights stay fresh until loaded. Throws std::invalid_argument naming the first
  /// configuration key that cannot be built.
  explicit Qwen3TTSSpeechTokenizer(const Qwen3TTSTokenizerConfig& config);

  /// Codes [B, T, K] -> (audio [B, T·totalUpsample], lengths [B] int32). A row's length counts
  /// its frames up to the last one whose first code is above 0 (trailing zero frames are
  /// padding), times `decodeUpsampleRate`. No frames give [B, 0] and zero lengths.
  virtual std::pair<tensor::Array, tensor::Array> decode(const tensor::Array& codes);
  /// One evaluated waveform [B, samples] per chunk of `chunkSize` (at least 1) frames, from a
  /// reset decoder; the decoder is reset again afterwards.
  std::vector<tensor::Array> streamingDecode(const tensor::Array& codes, int chunkSize);
  /// Audio [B, audioChannels, N] -> codes [B, min(numQuantizers, valid), F]. Throws
  /// AudioGenerationError (invalidInput) "Encoder not available for this speech tokenizer"
  /// without an encoder.
  virtual tensor::Array encode(const tensor::Array& audio);

  /// A speech-tokenizer checkpoint (published layout or its variants) under the module keys.
  static std::map<std::string, tensor::Array> sanitize(
      const std::map<std::string, tensor::Array>& weights);
  /// Applies `sanitize(weights)` with full verification and derives the codebooks' vectors.
  void loadWeights(const std::map<std::string, tensor::Array>& weights);
  /// The configuration (missing-file rule of Qwen3TTSTokenizerConfig::loadFolder) and the
  /// weights of every "*.safetensors" of a speech-tokenizer folder, later files (by name)
  /// replacing earlier keys.
  static std::shared_ptr<Qwen3TTSSpeechTokenizer> fromFolder(const std::filesystem::path& folder);

  Qwen3TTSTokenizerConfig config;
  int decodeUpsampleRate;
  tensor::nn::Child<Qwen3TTSSpeechTokenizerDecoder> decoder;
  tensor::nn::Child<Qwen3TTSSpeechTokenizerEncoder> encoderModel;
};

namespace qwen3tts {

// The sanitiser's steps, public for their tests.
std::string stripTokenizerPrefixes(std::string key);
/// The part of `name` before the last occurrence of `marker`; the whole name without it.
std::string prefixBeforeLastOccurrence(const std::string& name, const std::string& marker);
/// "encoder_model.quantizer.rvq_first" or "encoder_model.quantizer.rvq_rest" for a key below
/// "encoder.quantizer.".
std::string encoderQuantizerHalf(const std::string& rest);
/// The extra module key of a quantizer layer path, none for other keys.
std::optional<std::string> encoderQuantizerLayerKey(const std::string& rest);
/// The integer of the component after the first "layers" component, none without one.
std::optional<int> layerIndexAfterLayers(const std::string& name);
/// The module path of the quantizer half an encoder codebook group belongs to.
std::string encoderCodebookHalf(const std::string& group);

}  // namespace qwen3tts
}  // namespace corvane
