#pragma once

// The VoxCPM voice: a MiniCPM language model reads the text (and a cloned speaker's reference
// as latent patches after its transcript); per patch a residual model refines the state, the
// flow-matching decoder draws the patch's latents, the local encoder feeds it back, and a stop
// head ends the utterance; the causal audio VAE decodes all patches at once. Also the pieces
// both VoxCPM loaders share: the tokenizer with its lookups and the weight files.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CorvaneCore/Configuration/ModelUtils.h"
#include "CorvaneTTS/Generation/SpeechGenerationModel.h"
#include "CorvaneTTS/VoxAudioVAE/VoxAudioVAE.h"
#include "CorvaneTTS/VoxCPM/VoxCPMConfig.h"
#include "CorvaneTTS/VoxCPM/VoxCPMLocal.h"

namespace kestro {
class PretrainedTokenizer;
class BPETokenizer;
}  // namespace kestro

namespace corvane {

/// The folder's pretrained tokenizer (by its "tokenizer_class") with the vocabulary lookups the
/// voices need.
class VoxCPMTokenizer {
 public:
  /// Reads "tokenizer_config.json" and "tokenizer.json"; their errors propagate.
  static std::shared_ptr<VoxCPMTokenizer> load(const std::filesystem::path& folder);
  ~VoxCPMTokenizer();

  /// With the special tokens the files configure.
  std::vector<int> encode(const std::string& text) const;
  std::optional<int> tokenToId(const std::string& token) const;
  std::optional<std::string> idToToken(int id) const;
  std::optional<int> bosTokenId() const;
  std::optional<int> eosTokenId() const;
  std::optional<int> unknownTokenId() const;

 private:
  std::unique_ptr<kestro::PretrainedTokenizer> text_;
  std::unique_ptr<kestro::BPETokenizer> lookup_;
};

/// "model.safetensors" alone, else every "*.safetensors" in name order (later files win).
std::map<std::string, tensor::Array> loadVoxCPMWeights(const std::filesystem::path& folder);
/// HF_TOKEN (even empty), else the bundle's entry.
std::optional<std::string> voxCPMHubToken();
/// Quantizes the layers the checkpoint stores with ".scales": the per-layer entry, else the
/// default.
void quantizeVoxCPMModel(tensor::nn::Module& model,
                         const std::map<std::string, tensor::Array>& weights,
                         const std::optional<BaseConfiguration::Quantization>& quantization,
                         const std::optional<BaseConfiguration::PerLayerQuantization>& perLayer);

class VoxCPMModel : public SpeechGenerationModel, public tensor::nn::Module {
 public:
  /// Refuses a configuration that fails VoxCPMConfiguration::validate before building anything.
  VoxCPMModel(const VoxCPMConfiguration& config, std::shared_ptr<VoxCPMTokenizer> tokenizer);

  static kestro::Async<std::shared_ptr<VoxCPMModel>> fromPretrained(const std::string& repositoryID,
                                                                    const HubCache& cache);
  static kestro::Async<std::shared_ptr<VoxCPMModel>> fromModelDirectory(
      const std::filesystem::path& folder, const std::optional<std::string>& hfToken);
  /// The blocking body of fromModelDirectory.
  static std::shared_ptr<VoxCPMModel> load(const std::filesystem::path& folder);
  std::map<std::string, tensor::Array> sanitize(
      const std::map<std::string, tensor::Array>& weights);

  int sampleRate() const override { return config.audioVaeConfig.sampleRate; }
  GenerateParameters defaultGenerationParameters() const override;

  using SpeechGenerationModel::generate;
  using SpeechGenerationModel::generateStream;
  kestro::Async<tensor::Array> generate(const std::string& text,
                                        const std::optional<std::string>& voice,
                                        const std::optional<tensor::Array>& refAudio,
                                        const std::optional<std::string>& refText,
                                        const std::optional<std::string>& language,
                                        const GenerateParameters& generationParameters) override;
  AudioGenerationStream generateStream(const std::string& text,
                                       const std::optional<std::string>& voice,
                                       const std::optional<tensor::Array>& refAudio,
                                       const std::optional<std::string>& refText,
                                       const std::optional<std::string>& language,
                                       const GenerateParameters& generationParameters) override;

  /// The waveform [samples].
  tensor::Array generate(const std::string& text, const std::optional<tensor::Array>& refAudio,
                         const std::optional<std::string>& refText,
                         const VoxCPMGenerationParameters& parameters);
  /// A mono waveform [n] -> patches [T, patchSize, featDim], padded with silence before it.
  tensor::Array encodeReferenceAudio(const tensor::Array& audio);

  VoxCPMConfiguration config;
  std::shared_ptr<VoxCPMTokenizer> tokenizer;
  int patchSize, featDim;
  tensor::nn::Child<VoxMiniCPMModel> baseLM, residualLM;
  tensor::nn::Child<VoxCPMLocEnc> featEncoder;
  tensor::nn::Child<VoxUnifiedCFM> featDecoder;
  tensor::nn::Child<ScalarQuantizationLayer> fsqLayer;
  tensor::nn::Child<tensor::nn::Linear> encToLmProj, lmToDitProj, resToDitProj, stopProj, stopHead;
  tensor::nn::Child<VoxAudioVAE> audioVAE;
  /// Test hook: the flow noise [1, featDim, patchSize] of patch i instead of a draw.
  std::function<std::optional<tensor::Array>(std::size_t patch)> patchNoise;
  /// Where stream tasks run; null: the shared pool.
  kestro::Executor* streamExecutor = nullptr;

 private:
  /// Checks the configuration first, so nothing is built from a refused one.
  static const VoxCPMConfiguration& checked(const VoxCPMConfiguration& c);
};

}  // namespace corvane
