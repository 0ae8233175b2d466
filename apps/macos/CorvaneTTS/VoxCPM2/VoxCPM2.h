#pragma once

// The VoxCPM2 voice: the VoxCPM pipeline at 48 kHz, cloning from a reference recording alone
// (framed by its own start and end tokens before the text), with the residual model fed through
// a fusion of the base state and the patch embedding, and the DiT conditioned on both states
// as separate positions.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CorvaneTTS/VoxCPM/VoxCPM.h"

namespace corvane {

class VoxCPM2Model : public SpeechGenerationModel, public tensor::nn::Module {
 public:
  /// Refuses a configuration that fails VoxCPM2Configuration::validate before building anything.
  VoxCPM2Model(const VoxCPM2Configuration& config, std::shared_ptr<VoxCPMTokenizer> tokenizer);

  static kestro::Async<std::shared_ptr<VoxCPM2Model>> fromPretrained(
      const std::string& repositoryID, const HubCache& cache);
  static kestro::Async<std::shared_ptr<VoxCPM2Model>> fromModelDirectory(
      const std::filesystem::path& folder, const std::optional<std::string>& hfToken);
  static std::shared_ptr<VoxCPM2Model> load(const std::filesystem::path& folder);
  /// Prepares checkpoint names; installs the checkpoint's sample-rate boundaries on the decoder
  /// (refusing a count the decoder was not built for) and reports unmapped names on stdout.
  std::map<std::string, tensor::Array> sanitize(
      const std::map<std::string, tensor::Array>& weights);

  int sampleRate() const override { return config.audioVaeConfig.outSampleRate; }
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

  tensor::Array generateAudio(const std::string& text, const std::optional<tensor::Array>& refAudio,
                              const GenerateParameters& parameters);
  std::vector<int> tokenizeText(const std::string& text) const;
  std::vector<int> splitCJKToken(int id) const;
  /// [N] or [1, N] at sampleRate() with a finite sample -> patches [T, patchSize, featDim].
  tensor::Array encodeReferenceAudio(const tensor::Array& audio);
  struct ReferenceSegment {
    std::vector<int> tokens;
    tensor::Array features;
    std::vector<float> textMask, audioMask;
  };
  ReferenceSegment makeReferenceSegment(const tensor::Array& patches) const;

  VoxCPM2Configuration config;
  int patchSize, featDim;
  tensor::nn::Child<VoxMiniCPMModel> baseLM, residualLM;
  tensor::nn::Child<VoxCPMLocEnc> featEncoder;
  tensor::nn::Child<VoxUnifiedCFM> featDecoder;
  tensor::nn::Child<ScalarQuantizationLayer> fsqLayer;
  tensor::nn::Child<tensor::nn::Linear> encToLmProj, lmToDitProj, resToDitProj, fusionConcatProj,
      stopProj, stopHead;
  tensor::nn::Child<VoxAudioVAE> audioVAE;
  std::shared_ptr<VoxCPMTokenizer> tokenizer;
  const int audioStartToken = 101, audioEndToken = 102, refAudioStartToken = 103,
            refAudioEndToken = 104;
  /// Test hook: the flow noise [1, featDim, patchSize] of patch i instead of a draw.
  std::function<std::optional<tensor::Array>(std::size_t patch)> patchNoise;
  kestro::Executor* streamExecutor = nullptr;

 private:
  static const VoxCPM2Configuration& checked(const VoxCPM2Configuration& c);
};

}  // namespace corvane
