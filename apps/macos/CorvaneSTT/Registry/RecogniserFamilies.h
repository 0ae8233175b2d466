#pragma once

// The static loaders of the recogniser families the loader dispatches to. Families that are not
// built yet refuse with STTModelError::unsupportedModelType naming their type.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "CorvaneCore/Configuration/ModelUtils.h"
#include "CorvaneSTT/Registry/STTGeneration.h"
#include "CorvaneSTT/Sonark2/Sonark2Model.h"
#include "Tensor/Dtype.h"

namespace corvane {

using STTModelPointer = std::shared_ptr<STTGenerationModel>;
using ModelFolder = std::filesystem::path;

struct MossMusicModel {
  static STTModelPointer fromPretrained(const std::string& text, const HubCache& cache);
  static STTModelPointer fromModelDirectory(const ModelFolder& folder);
};
struct MossTranscribeDiarizeModel {
  static STTModelPointer fromPretrained(const std::string& text, const HubCache& cache);
  static STTModelPointer fromModelDirectory(const ModelFolder& folder);
};
struct VoxtralModel {
  static STTModelPointer fromPretrained(const std::string& text, const HubCache& cache);
  static STTModelPointer fromModelDirectory(const ModelFolder& folder);
};
struct VoxtralRealtimeModel {
  static STTModelPointer fromPretrained(const std::string& text, const HubCache& cache);
  static STTModelPointer fromDirectory(const ModelFolder& folder);
};
struct WhisperModel {
  static STTModelPointer fromPretrained(const std::string& text, const HubCache& cache);
  static STTModelPointer fromDirectory(const ModelFolder& folder, const HubCache& cache);
};

}  // namespace corvane
