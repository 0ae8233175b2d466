#pragma once

// The Higgs audio tokenizer: mono 24 kHz speech to codes at 25 frames per second, each frame
// fusing an acoustic latent with HuBERT-style semantic features before a residual quantizer,
// and codes back to a waveform through the acoustic decoder alone.

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "CorvaneCodecs/HiggsAudioTokenizer/HiggsAcoustic.h"
#include "CorvaneCodecs/HiggsAudioTokenizer/HiggsAudioSemantic.h"
#include "CorvaneCodecs/HiggsAudioTokenizer/HiggsAudioTokenizerConfig.h"
#include "Tensor/NN/Linear.h"
#include "Tensor/NN/Module.h"

namespace corvane {

struct HubCache;

class HiggsVectorQuantizer : public tensor::nn::Module {
 public:
  HiggsVectorQuantizer(int width, int codebookSize, int codebookDim);

  tensor::nn::Child<tensor::nn::Linear> projectIn;
  tensor::nn::Child<tensor::nn::Embedding> codebook;
  tensor::nn::Child<tensor::nn::Linear> projectOut;
};

class HiggsResidualVectorQuantizer : public tensor::nn::Module {
 public:
  HiggsResidualVectorQuantizer(int count, int width, int codebookSize, int codebookDim);
  /// [B, Q, width] -> int32 codes [B, Q, count], nearest entry by squared distance per level.
  tensor::Array encode(const tensor::Array& x);
  /// int32 codes [B, T, columns] -> [B, T, width]: the sum over the levels present; checked.
  tensor::Array decode(const tensor::Array& codes);

  tensor::nn::List<HiggsVectorQuantizer> quantizers;
  int width;
};

class HiggsAudioTokenizer : public tensor::nn::Module {
 public:
  /// The prefix under which a larger model's checkpoint stores the tokenizer's tensors.
  static constexpr const char* defaultCodecPrefix = "tied.embedding.modality_embeddings.0.model.";

  /// Throws HiggsAudioTokenizerError::invalidInput naming the field for a configuration the
  /// networks cannot be built from or cannot align (rates, factor, sizes, semantic width).
  explicit HiggsAudioTokenizer(const HiggsAudioTokenizerConfig& config)
      : HiggsAudioTokenizer(config, HiggsAcousticWidths{}) {}
  HiggsAudioTokenizer(const HiggsAudioTokenizerConfig& config, const HiggsAcousticWidths& widths);

  /// Waveform [B, samples, 1] (B >= 1, samples >= 960) -> int32 codes [B, frames, nq].
  tensor::Array encode(const tensor::Array& waveform);
  /// Codes [T, columns] -> [960·T] samples, or [B, T, columns] -> [B, 960·T, 1]. Columns past
  /// the quantizer count are ignored, missing ones contribute nothing. Throws invalidInput for a
  /// code outside its codebook, naming the level, frame and value.
  tensor::Array decode(const tensor::Array& codes);
  /// The acoustic encoder's latent through the quantizer; refused (invalidInput) when the latent
  /// is not as wide as the quantizer's input, which is so for the published widths.
  tensor::Array encodeAcoustic(const tensor::Array& waveform);

  /// A folder holding "config.json" and "model.safetensors" (or an "audio_tokenizer" subfolder
  /// holding them).
  static std::shared_ptr<HiggsAudioTokenizer> fromModelDirectory(const std::filesystem::path& folder);
  static std::shared_ptr<HiggsAudioTokenizer> fromModelDirectory(const std::filesystem::path& folder,
                                                                 const HiggsAcousticWidths& widths);
  /// A local folder ("~" expanded) or a Hub repository id resolved into `cache`.
  static std::shared_ptr<HiggsAudioTokenizer> fromPretrained(const std::string& pathOrRepo,
                                                             const std::optional<std::string>& hfToken,
                                                             const HubCache& cache);
  /// Checkpoint names and layouts to this module tree. Throws invalidInput naming the key when
  /// two tensors land on one key.
  static std::map<std::string, tensor::Array> sanitize(const std::map<std::string, tensor::Array>& weights,
                                                       const std::string& prefix, bool includeSemantic);
  /// The quantizer count the checkpoint's keys give (absent without quantizer keys); throws
  /// invalidInput unless the indices are exactly 0 ... n - 1 with n <= 256.
  static std::optional<int> quantizerCount(const std::map<std::string, tensor::Array>& weights);

  HiggsAudioTokenizerConfig config;
  HiggsAcousticWidths widths;
  tensor::nn::Child<HiggsAcousticEncoder> acousticEncoder;
  tensor::nn::Child<HiggsResidualVectorQuantizer> quantizer;
  tensor::nn::Child<HiggsAcousticDecoder> acousticDecoder;
  tensor::nn::Child<tensor::nn::Linear> fc2;
  tensor::nn::Child<HiggsAudioHubertModel> semanticModel;
  tensor::nn::Child<HiggsAudioSemanticEncoder> encoderSemantic;
  tensor::nn::Child<tensor::nn::Linear> fc;
};

}  // namespace corvane
