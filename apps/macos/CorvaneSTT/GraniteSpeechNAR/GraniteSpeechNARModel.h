#pragma once

// The Granite Speech NAR recogniser: the encoder proposes a transcript through its BPE head, the
// proposal is spread into an edit sequence with blank slots around its tokens, and the editor (a
// Granite language model) reads the projected audio followed by that sequence in one unmasked
// pass; a greedy CTC reading of its predictions is the transcript.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "CorvaneCore/Configuration/ModelUtils.h"
#include "CorvaneSTT/GraniteSpeech/GraniteSpeechLanguageModel.h"
#include "CorvaneSTT/GraniteSpeechNAR/GraniteSpeechNARConfig.h"
#include "CorvaneSTT/GraniteSpeechNAR/GraniteSpeechNAREncoder.h"
#include "CorvaneSTT/GraniteSpeechNAR/GraniteSpeechNARProjector.h"
#include "CorvaneSTT/Registry/STTGeneration.h"

namespace kestro {
class Executor;
class PretrainedTokenizer;
}  // namespace kestro

namespace corvane {

class GraniteSpeechNARModel : public tensor::nn::Module,
                              public STTGenerationModel,
                              public std::enable_shared_from_this<GraniteSpeechNARModel> {
 public:
  /// The three networks with deferred parameters and no tokenizer; `config` must have passed
  /// validate().
  explicit GraniteSpeechNARModel(const GraniteSpeechNARConfig& config);

  /// Granite Speech's clean-up, then the language model's keys under "editor.model." (from
  /// "language_model.model." or a bare "editor."), ".conv.bn." as ".conv.batch_norm." and a
  /// depth-wise kernel under ".conv.depth_conv.conv.weight".
  static std::map<std::string, tensor::Array> sanitize(
      const std::map<std::string, tensor::Array>& weights);
  /// "config.json" (decoded and validated), every ".safetensors" file of the folder but
  /// "out_llm.safetensors" in name order, layers quantized where the checkpoint holds their
  /// ".scales" (settings looked up under "editor." for the editor's layers, then under their
  /// own path), the strict update, then the tokenizer (strict). Throws
  /// STTError::modelNotInitialized "No Granite Speech NAR safetensors found" without weights.
  static std::shared_ptr<GraniteSpeechNARModel> fromModelDirectory(
      const std::filesystem::path& folder);
  /// The Hub repository resolved or downloaded (no token), then fromModelDirectory.
  /// STTModelError::invalidRepositoryID for an id without two non-empty pieces.
  static std::shared_ptr<GraniteSpeechNARModel> fromPretrained(const std::string& repoID,
                                                               const HubCache& cache);

  /// max(2k + 1, minimumLength) ids, all blank but h[i] at position 2i + 1.
  static std::vector<int64_t> makeEditSequence(const std::vector<int64_t>& hypothesis,
                                               int64_t blankTokenId, int64_t minimumLength);

  struct ForwardResult {
    /// The editor's logits over the edit sequence, [1, n, vocabulary].
    tensor::Array logits;
    /// The audio positions before the edit sequence.
    int64_t audioPositions = 0;
    /// The encoder's collapsed proposal.
    std::vector<int64_t> hypothesis;
  };
  /// Features [1, frames, 160].
  ForwardResult forward(const tensor::Array& features);
  /// The editor's pass over the projector's output [1, Q, llmDim] followed by the edit
  /// sequence of `hypothesis`: the second half of forward.
  ForwardResult edit(const tensor::Array& audioEmbeddings, std::vector<int64_t> hypothesis);

  int sampleRate() const override { return 16000; }
  STTGenerateParameters defaultGenerationParameters() const override;
  using STTGenerationModel::generate;
  using STTGenerationModel::generateStream;
  /// The parameters are not read. Audio of two or more axes is averaged over its last axis;
  /// empty audio or a model without a tokenizer give the empty output.
  STTOutput generate(const tensor::Array& audio, const STTGenerateParameters& parameters) override;
  /// `token` with the whole text when there is any, then `result`; cancellation before or after
  /// the recognition ends the stream with kestro::CancellationError.
  STTGenerationStream generateStream(const tensor::Array& audio,
                                     const STTGenerateParameters& parameters) override;
  /// The same on a given executor.
  STTGenerationStream generateStream(const tensor::Array& audio,
                                     const STTGenerateParameters& parameters,
                                     kestro::Executor& executor);

  GraniteSpeechNARConfig config;
  tensor::nn::Child<GraniteSpeechNAREncoder> encoder;
  tensor::nn::Child<GraniteSpeechNARProjector> projector;
  tensor::nn::Child<GraniteSpeechLanguageModel> editor;
  std::shared_ptr<kestro::PretrainedTokenizer> tokenizer;

 private:
  STTWork streamWork(const tensor::Array& audio, const STTGenerateParameters& parameters);
};

}  // namespace corvane
