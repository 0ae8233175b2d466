#pragma once

// The Zonos2 voice: a mixture-of-experts transformer over rows of nine delayed Descript codec
// codebooks and one text channel, conditioned on an optional speaker vector; the codec turns
// the generated codes into 44.1 kHz audio. Reached through the registry (row 39).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "CorvaneCodecs/DescriptDAC/DescriptDAC.h"
#include "CorvaneCore/Configuration/ModelUtils.h"
#include "CorvaneCore/KVCache/KVCache.h"
#include "CorvaneTTS/Generation/SpeechGenerationModel.h"
#include "CorvaneTTS/Qwen3TTSSpeakerEncoder/Qwen3TTSSpeakerEncoder.h"
#include "CorvaneTTS/Zonos2/Zonos2Configuration.h"
#include "CorvaneTTS/Zonos2/Zonos2Transformer.h"

namespace corvane {

class Zonos2Model : public SpeechGenerationModel, public tensor::nn::Module {
 public:
  /// Validates the configuration first; nothing is built when it fails.
  explicit Zonos2Model(const Zonos2Configuration& config);

  // Loading.
  // The asynchronous members take their arguments by value: they run after the call returns.
  static kestro::Async<std::shared_ptr<Zonos2Model>> fromPretrained(std::string repositoryID,
                                                                    HubCache cache);
  static kestro::Async<std::shared_ptr<Zonos2Model>> fromDirectory(std::filesystem::path directory,
                                                                   HubCache cache);
  /// The blocking body of fromDirectory.
  static std::shared_ptr<Zonos2Model> load(const std::filesystem::path& directory,
                                           const HubCache& cache);
  /// The merged "config.json" object (a nested "model" object lifted to the top level).
  static nlohmann::json readMergedConfiguration(const std::filesystem::path& directory);
  /// Every top-level tensor of the checkpoint, stacked projections flattened.
  static std::map<std::string, tensor::Array> readCheckpoint(
      const std::filesystem::path& directory);
  /// Replaces the layers that the checkpoint holds packed by their affine-quantized form.
  static void applyQuantization(Zonos2Model& model, const nlohmann::json& merged,
                                const std::map<std::string, tensor::Array>& weights);

  // The network.
  /// Rows [B, T, N + 1] -> hidden states [B, T, dim] after the final norm. With a speaker
  /// vector [B, speakerEmbeddingDim] and a position, that row's embedding is replaced.
  tensor::Array forward(const tensor::Array& rows, const KVCacheList* caches,
                        const std::optional<tensor::Array>& speakerEmbedding = std::nullopt,
                        std::optional<int> speakerPosition = std::nullopt);
  /// Logits [N, V] of the last position of batch row 0, soft-capped.
  tensor::Array frameLogits(const tensor::Array& hidden);

  // Speaker and codec.
  kestro::Async<std::shared_ptr<Qwen3TTSSpeakerEncoder>> loadSpeakerEncoder();
  kestro::Async<tensor::Array> extractSpeakerEmbedding(tensor::Array audio,
                                                       std::int64_t sampleRate);
  static tensor::Array speakerAudioFeatures(const tensor::Array& samples, int sampleRate);
  kestro::Async<std::shared_ptr<DescriptDAC>> loadDAC();
  kestro::Async<tensor::Array> decodeAudio(std::vector<std::vector<int>> frames,
                                           std::optional<std::int64_t> endFrame,
                                           std::int64_t count, bool final);

  // The protocol.
  int sampleRate() const override { return static_cast<int>(config.sampleRate); }
  GenerateParameters defaultGenerationParameters() const override;
  using SpeechGenerationModel::generate;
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
  AudioGenerationStream generateStream(const std::string& text,
                                       const std::optional<std::string>& voice,
                                       const std::optional<tensor::Array>& refAudio,
                                       const std::optional<std::string>& refText,
                                       const std::optional<std::string>& language,
                                       const GenerateParameters& generationParameters,
                                       double streamingInterval) override;

  // The full entry points.
  kestro::Async<tensor::Array> generate(std::string text, std::optional<tensor::Array> refAudio,
                                        std::optional<tensor::Array> speakerEmbedding,
                                        std::optional<std::string> language, Zonos2Options options,
                                        std::optional<GenerateParameters> generationParameters);
  kestro::Async<std::vector<tensor::Array>> generateBatch(
      std::vector<std::string> texts, std::optional<tensor::Array> refAudio,
      std::optional<std::vector<tensor::Array>> refAudios,
      std::optional<tensor::Array> speakerEmbedding, std::optional<tensor::Array> speakerEmbeddings,
      std::optional<std::vector<std::int64_t>> referenceSampleRates,
      std::optional<std::string> language, Zonos2Options options,
      std::optional<GenerateParameters> generationParameters);
  AudioGenerationStream generateStream(
      const std::string& text, const std::optional<tensor::Array>& refAudio,
      const std::optional<tensor::Array>& speakerEmbedding,
      const std::optional<std::string>& language, const Zonos2Options& options,
      const std::optional<GenerateParameters>& generationParameters, double streamingInterval);

  /// The routine every entry point ends in: the whole waveform, or (with onChunk) an empty
  /// array after every chunk went out through it.
  kestro::Async<tensor::Array> synthesize(std::string text, std::optional<tensor::Array> refAudio,
                                          std::optional<tensor::Array> speakerEmbedding,
                                          std::optional<std::string> language, Zonos2Options options,
                                          GenerateParameters parameters,
                                          std::optional<double> streamingInterval,
                                          std::function<void(const tensor::Array&)> onChunk,
                                          std::int64_t seedStride, std::int64_t seedOffset);

  const Zonos2Configuration config;
  tensor::nn::Child<Zonos2MultiEmbedding> embedder;
  tensor::nn::Child<tensor::nn::Linear> speakerLDA, speakerProjection;
  tensor::nn::List<Zonos2Block> layers;
  tensor::nn::Child<tensor::nn::RMSNorm> outNorm;
  tensor::nn::Child<tensor::nn::Linear> output;

  std::optional<std::filesystem::path> directory;
  HubCache downloadCache;
  /// Where the streams' tasks run; null: the shared pool.
  kestro::Executor* streamExecutor = nullptr;

  std::shared_ptr<DescriptDAC> dac() const;
  std::shared_ptr<Qwen3TTSSpeakerEncoder> speakerEncoder() const;

 private:
  // The lazily loaded parts are stored and read under this lock; two overlapping first calls
  // may both load, and the later store replaces the equal object.
  mutable std::mutex lazyLock_;
  std::shared_ptr<DescriptDAC> dac_;
  std::shared_ptr<Qwen3TTSSpeakerEncoder> speakerEncoder_;
};

}  // namespace corvane
