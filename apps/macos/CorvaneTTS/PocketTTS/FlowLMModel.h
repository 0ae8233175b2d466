#pragma once

// The autoregressive core of the PocketTTS voice: the streaming transformer over text
// conditioning and the latent frames so far, a flow head integrated from noise to the next
// frame, and an end-of-speech probe on the same hidden state.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "CorvaneTTS/PocketTTS/PocketFlowHead.h"
#include "CorvaneTTS/PocketTTS/PocketTTSConditioners.h"
#include "CorvaneTTS/PocketTTS/PocketTTSConfig.h"
#include "CorvaneTTS/PocketTTS/PocketTransformer.h"
#include "Tensor/Random.h"

namespace corvane {

class FlowLMModel : public tensor::nn::Module {
 public:
  FlowLMModel(std::shared_ptr<LUTConditioner> conditioner, std::shared_ptr<SimpleMLPAdaLN> flowNet,
              std::shared_ptr<PocketStreamingTransformer> transformer, int dim, int ldim,
              std::shared_ptr<SpeakerCountConditioner> numSpeakers,
              std::shared_ptr<ContinuousConditioner> durationDelta);

  /// Fresh weights for the configuration; throws the tokenizer's error and std::invalid_argument
  /// for parts that cannot be built.
  static std::shared_ptr<FlowLMModel> fromConfig(const PocketTTSFlowLMConfig& config, int latentDim,
                                                 const std::filesystem::path& modelFolder,
                                                 const std::optional<std::string>& tokenizerPath,
                                                 std::shared_ptr<SpeakerCountConditioner> numSpeakers,
                                                 std::shared_ptr<ContinuousConditioner> durationDelta);

  PocketCacheList makeCache() const { return transformer->makeCache(); }
  /// The sum of the scalar conditionings at one speaker and no duration change.
  void cacheConditioning();

  struct Step {
    tensor::Array latent;  // [B, ldim] float32
    tensor::Array eos;     // [B, 1] bool
  };
  /// One frame: NaN input frames stand for the start of the sequence. Cancellation of the running
  /// task ends the integration early with the frame reached.
  Step operator()(const tensor::Array& sequence, const tensor::Array& textEmbeddings,
                  const PocketCacheList& cache, int lsdDecodeSteps, float temperature,
                  std::optional<float> noiseClamp, float eosThreshold);

  std::shared_ptr<LUTConditioner> conditionerRef() const { return conditioner.shared(); }

  tensor::nn::Child<LUTConditioner> conditioner;
  tensor::nn::Child<SimpleMLPAdaLN> flow_net;
  tensor::Array emb_std;
  tensor::Array emb_mean;
  tensor::Array bos_emb;
  tensor::nn::Child<tensor::nn::Linear> input_linear;
  tensor::nn::Child<PocketStreamingTransformer> transformer;
  tensor::nn::Child<PocketLayerNorm> out_norm;
  tensor::nn::Child<tensor::nn::Linear> out_eos;
  tensor::nn::Child<SpeakerCountConditioner> num_speakers;
  tensor::nn::Child<ContinuousConditioner> duration_delta;
  std::optional<tensor::Array> _conditioningEmbedding;
  int ldim;
  int dim;

  /// Where the standard normal noise of a step comes from: the model's own generator unless a
  /// caller (a test feeding both sides the same noise) replaces it.
  std::shared_ptr<tensor::random::RandomState> randomState;
  std::function<tensor::Array(const tensor::Shape&)> noiseSource;
};

}  // namespace corvane
