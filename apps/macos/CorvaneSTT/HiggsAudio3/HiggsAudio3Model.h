#pragma once

// The Higgs Audio 3 recogniser: the instruction, then the audio of fixed-length chunks (each
// one placeholder id standing for its projected vectors) in a user turn, and a Qwen3 decoder
// with an output head of its own writing the transcript, from which thinking and markers are
// cut.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "CorvaneCore/Configuration/ModelUtils.h"
#include "CorvaneSTT/HiggsAudio3/HiggsAudio3Config.h"
#include "CorvaneSTT/HiggsAudio3/HiggsAudio3Encoder.h"
#include "CorvaneSTT/Qwen3ASR/Qwen3ASRTextModel.h"
#include "CorvaneSTT/Registry/STTGeneration.h"
#include "Platform/Foundation/PretrainedTokenizer.h"

namespace corvane {

/// Decoding ends at either id; neither is recorded.
inline constexpr int32_t kHiggsAudio3EndOfTextId = 151643;
inline constexpr int32_t kHiggsAudio3ImEndId = 151645;

class HiggsAudio3Model : public tensor::nn::Module,
                         public STTGenerationModel,
                         public std::enable_shared_from_this<HiggsAudio3Model> {
 public:
  using Weights = std::map<std::string, tensor::Array>;
  using TokenCallback = std::function<void(const std::string&)>;

  static const std::string defaultPrompt;

  /// Encoder, projector, decoder and output head with deferred parameters, no tokenizer.
  explicit HiggsAudio3Model(const HiggsAudio3Config& config);

  /// "config.json" decoded and checked, every ".safetensors" file in name order (a later key
  /// wins), sanitize, quantized layers where a ".scales" key and the table name them, the
  /// strict update, then the folder's tokenizer.
  static std::shared_ptr<HiggsAudio3Model> fromModelDirectory(const std::filesystem::path& folder);
  /// An existing path (a leading "~" for the home folder) loads as a folder; otherwise a
  /// repository id (STTModelError::invalidRepositoryID) resolved with HF_TOKEN from the
  /// environment.
  static std::shared_ptr<HiggsAudio3Model> fromPretrained(const std::string& text,
                                                          const HubCache& cache);
  /// The speech-output heads dropped, the text head renamed, the decoder's keys put under
  /// "model.", and [out, in, 3] convolutions turned to [out, 3, in].
  static Weights sanitize(const Weights& weights);
  /// Thinking, an unclosed think opening with what came before it, and "<|...|>" markers
  /// removed, the rest trimmed.
  static std::string parseOutput(const std::string& text);

  /// Logits [B, L, vocab] of the ids or the embeddings.
  tensor::Array operator()(const std::optional<tensor::Array>& inputIds,
                           const std::optional<tensor::Array>& inputEmbeddings = std::nullopt,
                           KVCacheList* cache = nullptr);
  /// Mel features [B, mels, F] -> [B, T3, hidden] in the token embeddings' dtype.
  tensor::Array audioFeatures(const tensor::Array& features);
  /// The prompt ids (one placeholder per chunk) and the embeddings [1, L, hidden] with every
  /// chunk's vectors in its placeholder's place. Throws STTError for a missing tokenizer,
  /// audio that is not non-empty mono, and a chunk duration that is not positive and finite or
  /// longer than the position table.
  std::pair<std::vector<int32_t>, tensor::Array> inputEmbeddings(
      const tensor::Array& audio, const std::string& prompt,
      std::optional<float> chunkDuration = std::nullopt);

  /// The full generation: checks the request in order, prefills in slices of `prefillStepSize`,
  /// decodes until a stop id or the budget. Throws the checks' STTError.
  STTOutput run(const tensor::Array& audio, const STTGenerateParameters& parameters,
                const std::string& prompt, int prefillStepSize, float minP,
                const TokenCallback& onToken);
  /// The full forms. `generate` never throws: a refused or failed request gives an empty
  /// output and is logged.
  STTOutput generate(const tensor::Array& audio,
                     const std::optional<STTGenerateParameters>& parameters,
                     const std::string& prompt, int prefillStepSize, float minP,
                     const TokenCallback& onToken = {});
  /// One token event per generated token, then the result; ends with the request's error.
  STTGenerationStream generateStream(const tensor::Array& audio,
                                     const std::optional<STTGenerateParameters>& parameters,
                                     const std::string& prompt, int prefillStepSize, float minP);

  int sampleRate() const override { return static_cast<int>(config.sampleRate); }
  STTGenerateParameters defaultGenerationParameters() const override;
  using STTGenerationModel::generate;
  using STTGenerationModel::generateStream;
  STTOutput generate(const tensor::Array& audio, const STTGenerateParameters& parameters) override;
  STTGenerationStream generateStream(const tensor::Array& audio,
                                     const STTGenerateParameters& parameters) override;

  HiggsAudio3Config config;
  std::shared_ptr<kestro::PretrainedTokenizer> tokenizer;
  tensor::nn::Child<HiggsAudio3Encoder> audioTower;
  tensor::nn::Child<HiggsAudio3Projector> projector;
  tensor::nn::Child<Qwen3ASRTextModel> textModel;
  tensor::nn::Child<tensor::nn::Linear> lmHead;
};

}  // namespace corvane
