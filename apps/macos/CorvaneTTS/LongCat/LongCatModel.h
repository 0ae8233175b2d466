#pragma once

// The LongCat voice: UMT5 text features condition a flow-matching diffusion transformer that
// integrates a waveform-VAE latent from noise with Euler steps under CFG or APG guidance; an
// optional reference recording enters as an in-painted prompt. Reached through the registry.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "CorvaneCore/Configuration/BaseConfiguration.h"
#include "CorvaneCore/Configuration/ModelUtils.h"
#include "CorvaneCore/Tokenizers/SentencePieceTokenizer.h"
#include "CorvaneTTS/Generation/SpeechGenerationModel.h"
#include "CorvaneTTS/LongCat/LongCatConfiguration.h"
#include "CorvaneTTS/LongCat/LongCatTextEncoder.h"
#include "CorvaneTTS/LongCat/LongCatTransformer.h"
#include "CorvaneTTS/LongCat/LongCatVAE.h"

namespace corvane {

enum class LongCatGuidance { cfg, apg };

std::string_view rawValue(LongCatGuidance guidance);
/// "cfg" or "apg"; any other text yields nothing.
std::optional<LongCatGuidance> longCatGuidance(std::string_view raw);

struct LongCatGenerationOptions {
  /// Points of the time grid; the sampler takes steps − 1 Euler steps.
  int steps = 16;
  /// Below 1e-5 guidance is off.
  float guidanceScale = 4.0f;
  LongCatGuidance guidance = LongCatGuidance::cfg;
  std::uint64_t seed = 1024;
  /// Stream decoding only.
  double chunkSeconds = 2.0;
  double overlapSeconds = 0.5;
};

/// Noise a test hands in for the draws of one sampling call.
struct LongCatNoise {
  std::optional<tensor::Array> initial;
  std::optional<tensor::Array> reference;
};

class LongCatModel : public SpeechGenerationModel, public tensor::nn::Module {
 public:
  /// The longest conditioning text: the encoder's bias is [heads, L, L] per layer, and 2048
  /// tokens already far exceed the longest speech the frame limit allows.
  static constexpr int kMaxTextTokens = 2048;

  /// Builds the three networks with fresh parameters; the loader sets the weights.
  LongCatModel(const LongCatConfiguration& config, std::optional<SentencePieceTokenizer> tokenizer);

  // Loading.
  static kestro::Async<std::shared_ptr<LongCatModel>> fromPretrained(
      const std::string& repositoryID, const HubCache& cache);
  static kestro::Async<std::shared_ptr<LongCatModel>> fromModelDirectory(
      const std::filesystem::path& folder, const HubCache& cache,
      const std::string& tokenizerRevision);
  /// The blocking body of fromModelDirectory.
  static std::shared_ptr<LongCatModel> load(const std::filesystem::path& folder,
                                            const HubCache& cache,
                                            const std::string& tokenizerRevision);
  /// Throws invalidInput for a configuration this implementation cannot run.
  static void validateArchitecture(const LongCatConfiguration& config);
  /// Whether the layer at `path` is quantized, and how.
  static std::optional<BaseConfiguration::Quantization> quantizationFilter(
      const std::string& path, const std::map<std::string, tensor::Array>& weights,
      const LongCatConfiguration& config,
      const std::optional<BaseConfiguration::PerLayerQuantization>& perLayer);

  // The protocol.
  int sampleRate() const override { return static_cast<int>(config.samplingRate); }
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

  // With explicit options.
  kestro::Async<tensor::Array> generate(const std::string& text,
                                        const std::optional<tensor::Array>& refAudio,
                                        const std::optional<std::string>& refText,
                                        const LongCatGenerationOptions& options);
  /// The blocking body of `generate`.
  tensor::Array generateNow(const std::string& text, const std::optional<tensor::Array>& refAudio,
                            const std::optional<std::string>& refText,
                            const LongCatGenerationOptions& options,
                            const LongCatNoise& noise = {});
  AudioGenerationStream generateStream(const std::string& text,
                                       const std::optional<tensor::Array>& refAudio,
                                       const std::optional<std::string>& refText,
                                       const LongCatGenerationOptions& options);
  /// The standard options with the parameters' seed.
  static LongCatGenerationOptions standardOptions(const GenerateParameters& parameters);
  /// The standard options for a streaming interval: chunks of that length, overlaps of a
  /// quarter of it within 0 … 0.5 s.
  static LongCatGenerationOptions streamingOptions(const GenerateParameters& parameters,
                                                   double streamingInterval);

  // The steps of one call.
  static std::string normalizeText(const std::string& text);
  std::vector<int> tokenize(const std::string& text);
  tensor::Array encodeText(const tensor::Array& ids, const tensor::Array& mask);
  static tensor::Array normalizeFeatures(const tensor::Array& x);
  static double estimateDuration(const std::string& text, double maximum);
  tensor::Array encodeReference(const tensor::Array& audio,
                                const std::optional<tensor::Array>& noise = std::nullopt);
  tensor::Array sampleLatents(const std::string& text, const std::optional<tensor::Array>& refAudio,
                              const std::optional<std::string>& refText,
                              const LongCatGenerationOptions& options,
                              const LongCatNoise& noise = {});
  static tensor::Array adaptiveProjectedGuidance(const tensor::Array& conditional,
                                                 const tensor::Array& unconditional,
                                                 std::optional<tensor::Array>& momentum,
                                                 float scale);
  /// Hands each decoded chunk to `emit`; the chunks join to the latent's length in samples.
  void decodeChunks(const tensor::Array& latent, const LongCatGenerationOptions& options,
                    const std::function<void(const tensor::Array&)>& emit);
  /// The whole latent through the decoder, flattened.
  tensor::Array decodeLatent(const tensor::Array& latent);

  const LongCatConfiguration config;
  tensor::nn::Child<LongCatUMT5Encoder> textEncoder;
  tensor::nn::Child<LongCatDiT> transformer;
  tensor::nn::Child<LongCatVAE> vae;
  std::optional<SentencePieceTokenizer> tokenizer;
  /// Where the streams' tasks run; null: the shared pool.
  kestro::Executor* streamExecutor = nullptr;

 private:
  int frameLimit() const;
  // The tokenizer builds its tables on first use; concurrent generations share it.
  std::mutex tokenizerLock_;
};

}  // namespace corvane
