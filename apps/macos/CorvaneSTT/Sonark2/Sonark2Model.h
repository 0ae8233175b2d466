#pragma once

// Sonark-2, the application's on-device recogniser: a Parakeet TDT model whose encoder
// projections are packed five-value weights, loaded from a checkpoint that is verified and
// converted once into the cache's "corvane/sonark2" folder.

#include <filesystem>
#include <memory>
#include <string>

#include "CorvaneCore/Configuration/ModelUtils.h"
#include "CorvaneSTT/Registry/STTGeneration.h"
#include "CorvaneSTT/Sonark2/Sonark2Config.h"
#include "Tensor/Array.h"
#include "Tensor/Dtype.h"
#include "Tensor/NN/Module.h"

namespace corvane {

class ParakeetModel;

class Sonark2Model : public tensor::nn::Module, public std::enable_shared_from_this<Sonark2Model> {
 public:
  Sonark2Model(Sonark2Config config, std::shared_ptr<ParakeetModel> backbone);

  /// Resolves the checkpoint folder (converting it into cache.directory/"corvane/sonark2" when
  /// needed) and loads the converted folder. Throws the errors of resolution and loading.
  static std::shared_ptr<Sonark2Model> fromDirectory(const std::filesystem::path& folder,
                                                     tensor::Dtype computeDType, const HubCache& cache);
  /// A local path (a leading "~" is the home folder) or a Hub repository "namespace/name",
  /// downloaded with the token of HF_TOKEN. Throws STTModelError::invalidRepositoryID for a text
  /// that is neither.
  static std::shared_ptr<STTGenerationModel> fromPretrained(const std::string& text, tensor::Dtype computeDType,
                                                            const HubCache& cache);
  /// Whether this build can run the family: true.
  static bool isBuilt();

  /// The backbone's defaults, which are the same for every Sonark-2 model.
  static STTGenerateParameters defaultGenerationParameters();
  int sampleRate() const { return 16000; }
  /// Empty audio gives the empty output without running the backbone.
  STTOutput generate(const tensor::Array& audio, const STTGenerateParameters& parameters);
  /// Empty audio ends the stream with STTError::invalidInput("Expected nonempty mono audio").
  STTGenerationStream generateStream(const tensor::Array& audio, const STTGenerateParameters& parameters);

  /// The model behind the shared recognition interface, for the recogniser loader.
  std::shared_ptr<STTGenerationModel> recogniser();

  /// The backbone's compute type, read and written through.
  tensor::Dtype computeDType() const;
  void setComputeDType(tensor::Dtype dtype);

  Sonark2Config config;
  tensor::nn::Child<ParakeetModel> backbone;
};

}  // namespace corvane
