#pragma once

// NemotronASR: a language-prompted, cache-aware FastConformer transducer. Whole recordings,
// streamed text deltas, and the loading of its NeMo-named checkpoints.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "CorvaneCore/Configuration/BaseConfiguration.h"
#include "CorvaneCore/Configuration/ModelUtils.h"
#include "CorvaneSTT/NemotronASR/NemotronASRConfig.h"
#include "CorvaneSTT/NemotronASR/NemotronASREncoder.h"
#include "CorvaneSTT/Parakeet/NemoAlignment.h"
#include "CorvaneSTT/Parakeet/NemoTransducer.h"
#include "CorvaneSTT/Parakeet/ParakeetModel.h"
#include "CorvaneSTT/Registry/STTGeneration.h"
#include "Tensor/Dtype.h"

namespace corvane {

class NemotronASRStreamEncoderState;
class NemotronASRStreamRNNTState;
class NemotronASRStreamSession;

/// A failure of the NemotronASR repository loader: domain "NemotronASRModel", code 1.
class NemotronASRModelError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  std::string domain() const { return "NemotronASRModel"; }
  int code() const { return 1; }
};

/// The quantization of a NemotronASR folder: its "quantization" section through the base
/// configuration, else a flat {group_size, bits} member, else none (the Parakeet loader's rule).
using NemotronASRQuantizationConfig = ParakeetQuantizationConfig;

/// linear2(ReLU(linear0(x))) over the encoder frames joined with the one-hot prompt.
class NemotronASRPromptKernel : public tensor::nn::Module {
 public:
  NemotronASRPromptKernel(int dModel, int numPrompts, int promptHidden);
  tensor::Array operator()(const tensor::Array& x);
  tensor::nn::Child<tensor::nn::Linear> linear0;
  tensor::nn::Child<tensor::nn::Linear> linear2;
};

/// The scratch slot of one chunk's streaming layers: the position embeddings last built and the
/// attention-cache length they were built for.
struct NemotronASRPosEmbCache {
  std::optional<tensor::Array> embeddings;
  int64_t cacheLength = 0;
};

/// One streaming layer's output and its renewed attention and convolution caches.
struct NemotronASRStreamLayerOutput {
  tensor::Array output;
  tensor::Array attnCache;
  tensor::Array convCache;
};

class NemotronASRModel : public tensor::nn::Module,
                         public STTGenerationModel,
                         public std::enable_shared_from_this<NemotronASRModel> {
 public:
  /// The module tree of a configuration, without weights.
  explicit NemotronASRModel(const NemotronASRConfig& config);

  // Loading.
  static std::shared_ptr<NemotronASRModel> fromDirectory(const std::filesystem::path& folder,
                                                         tensor::Dtype computeDType);
  /// Fetches the repository (token from HF_TOKEN, else the bundle) and loads it; a repository
  /// id that is not owner/name throws NemotronASRModelError.
  static std::shared_ptr<NemotronASRModel> fromPretrained(const std::string& repository,
                                                          tensor::Dtype computeDType,
                                                          const HubCache& cache);
  /// Renamed weights, the quantized pointwise convolutions dequantized to [out, 1, in].
  static std::map<std::string, tensor::Array> sanitize(
      const std::map<std::string, tensor::Array>& weights,
      const std::optional<BaseConfiguration::PerLayerQuantization>& perLayerQuantization);

  // Transcription.
  int sampleRate() const override { return 16000; }
  STTGenerateParameters defaultGenerationParameters() const override;
  using STTGenerationModel::generate;
  using STTGenerationModel::generateStream;
  /// Never throws: empty audio or a failure gives the empty output.
  STTOutput generate(const tensor::Array& audio, const STTGenerateParameters& parameters) override;
  STTGenerationStream generateStream(const tensor::Array& audio,
                                     const STTGenerateParameters& parameters) override;
  /// The same on a given executor.
  STTGenerationStream generateStream(const tensor::Array& audio,
                                     const STTGenerateParameters& parameters,
                                     kestro::Executor& executor);

  /// Features [1, frames, features] or [frames, features] -> the greedy transducer's result.
  NemoAlignedResult decodeFeatures(
      const tensor::Array& features, const std::optional<std::string>& language,
      const std::optional<std::vector<int64_t>>& attContextSize = std::nullopt);
  /// Encoder frames [B, T, dModel] with the language's prompt mixed in (unchanged without a
  /// kernel).
  tensor::Array applyPrompt(const tensor::Array& encoded,
                            const std::optional<std::string>& language);
  int64_t promptIndex(const std::optional<std::string>& language) const;
  /// [batch, time, numPrompts]: 1 at `index` (none when index >= numPrompts), in dtype.
  tensor::Array promptOneHot(int batch, int time, tensor::Dtype dtype, int64_t index) const;
  tensor::Array applyPromptKernel(const tensor::Array& x, const tensor::Array& oneHot);
  /// A control piece: "<unk>", "<pad>", "<|…|>", or "<…>" holding a hyphen; false outside the
  /// vocabulary.
  static bool isSpecialToken(int64_t id, const std::vector<std::string>& vocabulary);

  // Streaming.
  /// Mel frames of one chunk of chunkFrames encoder frames (else right context + 1).
  int64_t chunkMelFrames(std::optional<int64_t> chunkFrames) const;
  using ChunkConsumer = std::function<void(const tensor::Array&)>;
  /// Feeds mel frames state.consumed ..< upTo (rows of `features` from featureOffset) through
  /// the encoder chunk by chunk, passing each chunk's prompted new frames on.
  void encodeChunks(const tensor::Array& features, const std::optional<std::string>& language,
                    int64_t upTo, std::optional<int64_t> chunkFrames, bool isFinal,
                    NemotronASRStreamEncoderState& state, int64_t featureOffset,
                    const ChunkConsumer& onChunk);
  void encodeChunks(const tensor::Array& features, const std::optional<std::string>& language,
                    int64_t upTo, std::optional<int64_t> chunkFrames, bool isFinal,
                    NemotronASRStreamEncoderState& state, int64_t featureOffset,
                    NemotronASRStreamSession& session);
  /// Greedy transducer over one chunk's frames [1, T, dModel], appending to state.results.
  void transducerStep(const tensor::Array& frames, NemotronASRStreamRNNTState& state,
                      double frameSeconds);
  /// One conformer layer on a chunk's new frames with its caches; the two slots are shared by
  /// the layers of one chunk.
  NemotronASRStreamLayerOutput streamConformerLayer(
      NemotronASRConformerBlock& layer, const tensor::Array& x,
      const std::optional<tensor::Array>& attnCache, const std::optional<tensor::Array>& convCache,
      NemotronASRPosEmbCache& posEmbCache, std::optional<tensor::Array>& halfScale,
      std::optional<int64_t> attnLeftContext, int64_t convCacheFrames);
  /// A session over this model. Throws STTError (invalidInput) for a model that cannot stream:
  /// a normalisation other than "na"/"none", or (with chunkMs) an encoder frame below 1 ms.
  std::shared_ptr<NemotronASRStreamSession> makeStreamSession(
      const std::optional<std::string>& language, std::optional<int64_t> chunkMs);
  /// Streams the recording through a session in pieces of chunkMs of audio.
  STTOutput transcribeStreaming(const tensor::Array& audio, const STTGenerateParameters& parameters,
                                int64_t chunkMs,
                                const std::function<void(const std::string&)>& onDelta = {});

  /// Symbols per frame when the configuration sets no limit: without one a joint that never
  /// predicts the blank would keep the loop on one frame for ever.
  static constexpr int64_t kDefaultMaxSymbols = 10;
  int64_t symbolLimit() const { return maxSymbols.value_or(kDefaultMaxSymbols); }
  /// Seconds of one encoder frame.
  double frameSeconds() const;
  /// The left context of streaming attention, absent when unlimited (negative).
  std::optional<int64_t> streamLeftContext() const;

  NemotronASRConfig config;
  NemotronASRPreprocessConfig preprocessConfig;
  NemotronASRConformerConfig encoderConfig;
  std::vector<std::string> vocabulary;
  std::map<std::string, int64_t> promptDictionary;
  int64_t numPrompts = 0;
  int64_t blankTokenID = 0;
  std::string defaultLanguage;
  std::vector<int64_t> defaultAttContextSize;
  std::optional<int64_t> maxSymbols;
  tensor::Dtype computeDType = tensor::Dtype::BFloat16;
  tensor::nn::Child<NemotronASRConformer> encoder;
  tensor::nn::Child<NemotronASRPromptKernel> promptKernel;
  tensor::nn::Child<NemoPredictNetwork> decoder;
  tensor::nn::Child<NemoJointNetwork> joint;

 private:
  STTWork streamWork(const tensor::Array& audio, const STTGenerateParameters& parameters);
  NemoAlignedToken alignedToken(int64_t id, int64_t frame, double seconds) const;
};

/// The module path of a checkpoint tensor, or nothing for a tensor to drop.
std::optional<std::string> sanitizeNemotronASRKey(const std::string& key);

}  // namespace corvane
