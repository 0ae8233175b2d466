#pragma once

// The Voxtral voice: text in one of the preset voices of its model folder becomes a prompt whose
// placeholder run carries the voice's rows; the backbone reads it, the acoustic head makes one
// frame of codes per step (fed back as the sum of its code embeddings), and the audio decoder
// turns the frames into 24 kHz audio, whole or in chunks with 16 frames of decoded context.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "CorvaneCore/Configuration/ModelUtils.h"
#include "CorvaneTTS/Generation/SpeechGenerationModel.h"
#include "CorvaneTTS/VoxtralTTS/VoxtralTTSConfiguration.h"
#include "CorvaneTTS/VoxtralTTS/VoxtralTTSNetworks.h"
#include "CorvaneTTS/VoxtralTTSText/VoxtralTTSTextProcessor.h"

namespace corvane {

/// The preset voice files the loader found and the matrices read from them so far.
class VoxtralTTSVoices {
 public:
  /// The file of `name` becomes `file`; a matrix loaded for the name is dropped.
  void registerVoice(const std::string& name, const std::filesystem::path& file);
  std::vector<std::string> names() const;
  /// (matrix already loaded, registered file), read under the lock.
  std::pair<std::optional<tensor::Array>, std::optional<std::filesystem::path>> lookup(
      const std::string& name) const;
  /// Keeps `matrix` read from `file` unless another was stored meanwhile (returned then) or the
  /// name's file has changed since (used for this request only).
  tensor::Array store(const std::string& name, const std::filesystem::path& file,
                      const tensor::Array& matrix);

 private:
  mutable std::mutex lock_;
  std::map<std::string, std::filesystem::path> files_;
  std::map<std::string, tensor::Array> embeddings_;
};

class VoxtralTTSModel : public SpeechGenerationModel, public tensor::nn::Module {
 public:
  /// `configuration` must have passed validateBuildable().
  explicit VoxtralTTSModel(const VoxtralTTSConfiguration& configuration);

  static kestro::Async<std::shared_ptr<VoxtralTTSModel>> fromPretrained(
      const std::string& repositoryID, const HubCache& cache);
  static kestro::Async<std::shared_ptr<VoxtralTTSModel>> fromModelDirectory(
      const std::filesystem::path& folder);
  /// The blocking body of fromModelDirectory.
  static std::shared_ptr<VoxtralTTSModel> load(const std::filesystem::path& folder);
  /// Checkpoint keys to module paths, weight-normalised pairs folded, agreeing aliases merged.
  static std::map<std::string, tensor::Array> sanitize(
      const std::map<std::string, tensor::Array>& weights);

  const VoxtralTTSConfiguration& configuration() const { return configuration_; }
  int sampleRate() const override { return static_cast<int>(configuration_.sampleRate); }
  GenerateParameters defaultGenerationParameters() const override;
  std::vector<std::string> availableVoices() const { return voices_.names(); }
  /// The voice's matrix [rows, dim], checked and kept on first use.
  tensor::Array voiceEmbedding(const std::string& name);

  /// One-shot synthesis with explicit options: float32 samples [S].
  kestro::Async<tensor::Array> generate(const std::string& text, const std::string& voice,
                                        const VoxtralTTSGenerationOptions& options,
                                        const GenerateParameters& generationParameters);

  using SpeechGenerationModel::generate;
  using SpeechGenerationModel::generateStream;
  kestro::Async<tensor::Array> generate(const std::string& text,
                                        const std::optional<std::string>& voice,
                                        const std::optional<tensor::Array>& refAudio,
                                        const std::optional<std::string>& refText,
                                        const std::optional<std::string>& language,
                                        const GenerateParameters& generationParameters) override;
  /// Chunks of 2 s.
  AudioGenerationStream generateStream(const std::string& text,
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
                                       const GenerateParameters& generationParameters,
                                       double streamingInterval) override;

  /// The generation core; with an interval, each full chunk goes to onChunk and the rest is
  /// returned.
  tensor::Array generateAudio(const std::string& text, const std::string& voice,
                              const GenerateParameters& generationParameters,
                              const VoxtralTTSGenerationOptions& options,
                              std::optional<double> streamingInterval,
                              const std::function<void(const tensor::Array&)>& onChunk);
  /// Token ids -> backbone input [1, L, dim]: the k-th placeholder carries voice row k − 1.
  tensor::Array promptEmbeddings(const std::vector<int>& tokens, const std::string& voice);
  /// A frame [1, 1 + C] moved onto the rows of the audio embedding table.
  tensor::Array offsetAudioCodes(const tensor::Array& codes) const;
  /// Float32 samples of frames[start...], decoded with up to 16 frames of context before start.
  tensor::Array decodeFrames(const std::vector<tensor::Array>& frames, std::size_t start);

  VoxtralTTSGenerationOptions generationOptions{8, 1.2f, true};
  tensor::nn::Child<VoxtralTTSBackbone> backbone;
  tensor::nn::Child<VoxtralTTSAcousticHead> acousticHead;
  tensor::nn::Child<VoxtralTTSAudioDecoder> audioDecoder;
  tensor::nn::Child<tensor::nn::Embedding> audioEmbeddings;
  std::shared_ptr<VoxtralTTSTextProcessor> textProcessor;
  /// Test hook: the acoustic head's starting noise [1, C] of frame i instead of drawn noise.
  std::function<std::optional<tensor::Array>(std::size_t frame)> frameNoise;
  /// Where stream tasks run; null: the shared pool.
  kestro::Executor* streamExecutor = nullptr;

 private:
  VoxtralTTSConfiguration configuration_;
  VoxtralTTSVoices voices_;
};

}  // namespace corvane
