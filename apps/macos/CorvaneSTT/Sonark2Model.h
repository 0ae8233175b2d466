#pragma once

// The application's recogniser: the makers' packed Parakeet TDT release.

#include <filesystem>
#include <memory>
#include <string>

#include "CorvaneCore/Configuration/ModelUtils.h"
#include "CorvaneSTT/STTGeneration.h"
#include "Tensor/Array.h"
#include "Tensor/Dtype.h"

namespace corvane {

class Sonark2Model {
 public:
  // Whether this build can run the family; the application asks before downloading its files.
  static bool isBuilt();

  // A folder holding the served release archive, or one already converted.
  static std::shared_ptr<Sonark2Model> fromDirectory(const std::filesystem::path& folder,
                                                     tensor::Dtype computeDType,
                                                     const HubCache& cache);
  static std::shared_ptr<STTGenerationModel> fromPretrained(const std::string& text,
                                                            tensor::Dtype computeDType,
                                                            const HubCache& cache);

  static STTGenerateParameters defaultGenerationParameters();

  // 16 kHz mono float samples to text; empty audio gives an empty output.
  STTOutput generate(const tensor::Array& audio, const STTGenerateParameters& parameters);

 private:
  Sonark2Model() = default;
};

}  // namespace corvane
