#pragma once

// The NeMo-style Parakeet recogniser: a conformer encoder with a TDT, RNN-T or CTC head, or a TDT
// head with an auxiliary CTC head; its loading, decoding and transcription.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CorvaneCore/Configuration/BaseConfiguration.h"
#include "CorvaneCore/Configuration/ModelUtils.h"
#include "CorvaneSTT/Parakeet/NemoAlignment.h"
#include "CorvaneSTT/Parakeet/NemoDecodingLogic.h"
#include "CorvaneSTT/Parakeet/NemoTransducer.h"
#include "CorvaneSTT/Parakeet/ParakeetConfig.h"
#include "CorvaneSTT/Parakeet/ParakeetConformer.h"
#include "CorvaneSTT/Registry/STTGeneration.h"
#include "Tensor/Dtype.h"

namespace corvane {

struct Sonark2Config;
struct ParakeetReduxConfig;
class Sonark2PackedLinear;

/// A failure of the Parakeet repository loader: domain "ParakeetModel", code 1.
class ParakeetModelError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  std::string domain() const { return "ParakeetModel"; }
  int code() const { return 1; }
};

/// The TDT step: [frame [1, 1, D], last token [1, 1] int32, hidden, cell] -> [(token, duration
/// index) int32 [2], new hidden, new cell].
using TDTStepFunction = std::function<std::vector<tensor::Array>(const std::vector<tensor::Array>&)>;

class ParakeetModel : public tensor::nn::Module,
                      public STTGenerationModel,
                      public std::enable_shared_from_this<ParakeetModel> {
 public:
  using Variant = ParakeetVariant;
  enum class TDTDecoderImplementation { serial, hybrid };
  enum class EncoderExecutionImplementation { plain, compiled };

  struct TDTTraceStep {
    int64_t row = 0;
    int64_t time = 0;
    int64_t newSymbols = 0;
    int64_t token = 0;
    int64_t decisionIndex = 0;
    bool committedState = false;
    bool operator==(const TDTTraceStep&) const = default;
  };

  /// The head's configurations: the prediction and joint networks for the transducer variants,
  /// the CTC head for ctc and tdtCtc.
  struct Heads {
    std::optional<NemoPredictConfig> decoder;
    std::optional<NemoJointConfig> joint;
    std::optional<ParakeetConvASRDecoderConfig> ctcDecoder;
  };

  ParakeetModel(Variant variant, ParakeetPreprocessConfig preprocessConfig,
                ParakeetConformerConfig encoderConfig, std::vector<std::string> vocabulary,
                std::vector<int> durations, std::optional<int64_t> maxSymbols, const Heads& heads);
  /// A model of a parsed configuration, its weights as initialised.
  static std::shared_ptr<ParakeetModel> make(const ParakeetTDTConfig& config);
  static std::shared_ptr<ParakeetModel> make(const ParakeetTDTCTCConfig& config);
  static std::shared_ptr<ParakeetModel> make(const ParakeetRNNTConfig& config);
  static std::shared_ptr<ParakeetModel> make(const ParakeetCTCConfig& config);

  // Loading.
  /// Loads a NeMo, Redux or converted Sonark-2 folder; without a compute type a Redux model
  /// computes in float32, the others in bfloat16.
  static std::shared_ptr<ParakeetModel> fromDirectory(
      const std::filesystem::path& folder,
      std::optional<tensor::Dtype> computeDType = std::nullopt);
  /// Fetches the repository (token from HF_TOKEN, else the bundle) and loads it.
  static std::shared_ptr<ParakeetModel> fromPretrained(const std::string& repository,
                                                       std::optional<tensor::Dtype> computeDType,
                                                       const HubCache& cache);

  /// Puts packed layers in place of the encoder projections the configuration names, before the
  /// weights are loaded; returns them in the configuration's order for prepareScales(). Throws
  /// Sonark2Error for an entry of fewer than two dimensions or bad widths, and the module
  /// update's error for a name that matches no module.
  std::vector<std::shared_ptr<Sonark2PackedLinear>> installPackedLinears(const Sonark2Config& config);
  /// Puts 2-bit quantized layers, built from the prepared triplets of `weights`, in place of
  /// every encoder projection; STTError when the configuration does not name each once or a
  /// triplet is missing or misshapen.
  void installReduxProjections(const std::map<std::string, tensor::Array>& weights,
                               const ParakeetReduxConfig& config);

  // Decoding.
  /// Features [B, T, F] or [T, F] -> one aligned result per row; empty without the head's networks.
  std::vector<NemoAlignedResult> decode(const tensor::Array& features,
                                        const std::optional<tensor::Array>& lengths = std::nullopt);
  std::pair<tensor::Array, tensor::Array> encode(const tensor::Array& features,
                                                 const std::optional<tensor::Array>& lengths = std::nullopt);
  std::vector<NemoAlignedResult> decodeTDT(const tensor::Array& encoded, const tensor::Array& lengths);
  std::vector<NemoAlignedResult> decodeTDTSerial(const tensor::Array& encoded, const tensor::Array& lengths);
  std::vector<NemoAlignedResult> decodeTDTHybrid(const tensor::Array& encoded, const tensor::Array& lengths);
  std::vector<NemoAlignedResult> decodeRNNT(const tensor::Array& encoded, const tensor::Array& lengths);
  std::vector<NemoAlignedResult> decodeCTC(const tensor::Array& encoded, const tensor::Array& lengths);
  /// Seconds from the start of encoder frame n.
  double frameSeconds(int64_t n) const;

  // Transcription.
  int sampleRate() const override { return 16000; }
  STTGenerateParameters defaultGenerationParameters() const override;
  using STTGenerationModel::generate;
  using STTGenerationModel::generateStream;
  STTOutput generate(const tensor::Array& audio, const STTGenerateParameters& parameters) override;
  STTGenerationStream generateStream(const tensor::Array& audio,
                                     const STTGenerateParameters& parameters) override;
  /// One output per recording, decoded as one padded batch. Throws STTError for an empty list.
  std::vector<STTOutput> generateBatch(const std::vector<tensor::Array>& audios,
                                       const STTGenerateParameters& parameters);
  /// Mono samples -> features [T, F].
  tensor::Array extractFeatures(const tensor::Array& samples);
  /// Padded features [B, T_max, F] and int32 lengths.
  std::pair<tensor::Array, tensor::Array> batchFeatures(const std::vector<tensor::Array>& audios);

  Variant variant;
  ParakeetPreprocessConfig preprocessConfig;
  ParakeetConformerConfig encoderConfig;
  std::vector<std::string> vocabulary;
  std::vector<int> durations;
  std::optional<int64_t> maxSymbols;
  tensor::Dtype computeDType = tensor::Dtype::BFloat16;
  bool usesSonark2Frontend = false;
  bool usesReduxDecoding = false;
  tensor::nn::Child<ParakeetConformer> encoder;
  tensor::nn::Child<NemoPredictNetwork> decoder;
  tensor::nn::Child<NemoJointNetwork> joint;
  tensor::nn::Child<ParakeetConvASRDecoder> ctcDecoder;
  std::optional<TDTDecoderImplementation> tdtDecoderImplementation;
  std::optional<EncoderExecutionImplementation> encoderExecutionImplementation;
  std::function<void(const TDTTraceStep&)> tdtTraceEmitter;
  std::map<std::string, std::function<tensor::Array(const tensor::Array&)>> compiledEncoderFeaturesByShape;

 private:
  std::optional<TDTStepFunction> compiledTDTStep_;

  std::vector<NemoAlignedToken> decodeChunkTokens(const tensor::Array& chunk);
  NemoAlignedToken alignedToken(int64_t id, int64_t frame, int64_t frames) const;
  int64_t decisionBound(int64_t length) const;
  tensor::Array initialPredictionState(int batchSize) const;
  STTOutput output(const NemoAlignedResult& result, const STTGenerateParameters& parameters) const;
};

/// The parameters every Parakeet model starts from: one pass up to 1200 s, English.
STTGenerateParameters parakeetGenerationDefaults();

/// True for an id inside the vocabulary whose piece is "<|…|>", "<unk>" or "<pad>".
bool isSpecialToken(int64_t id, const std::vector<std::string>& vocabulary);

/// Compiles the serial TDT step over the two networks; the blank id V embeds as zeros.
TDTStepFunction makeCompiledTDTStep(NemoPredictNetwork& decoder, NemoJointNetwork& joint,
                                    int vocabularySize);

/// The module path of a checkpoint tensor, or nothing for a tensor to drop.
std::optional<std::string> sanitizeParakeetKey(const std::string& key, ParakeetVariant variant);
std::map<std::string, tensor::Array> sanitizeParakeetWeights(
    const std::map<std::string, tensor::Array>& weights, ParakeetVariant variant);

/// The quantization of a NeMo folder: its "quantization" section through the base
/// configuration, else a flat {group_size, bits} member, else none.
struct ParakeetQuantizationConfig {
  struct FlatQuantization {
    int groupSize = 0;
    int bits = 0;
  };
  std::optional<BaseConfiguration::PerLayerQuantization> perLayerQuantization;
  static ParakeetQuantizationConfig decode(const nlohmann::json& object);
};

}  // namespace corvane
