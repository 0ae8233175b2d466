#pragma once

// The one-call entry to speech recognition: finds a model's family from an explicit type, its
// folder's "config.json" or its identifier, and returns that family's loaded recogniser.

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "CorvaneSTT/Registry/RecogniserFamilies.h"

namespace corvane {

/// The arguments one dispatch row hands to a family loader; unused ones stay empty.
struct FamilyLoad {
  std::optional<ModelFolder> folder;
  std::optional<std::string> text;
  std::optional<tensor::Dtype> computeDType;
  std::optional<std::string> hfToken;
  const HubCache* cache = nullptr;
};

/// Family loaders by "Class.loader" name ("ParakeetModel.fromDirectory"); standard() binds the
/// families' static loaders, tests bind fakes.
struct RecogniserLoaders {
  using Loader = std::function<STTModelPointer(const FamilyLoad&)>;
  std::map<std::string, Loader> loaders;
  static const RecogniserLoaders& standard();
};

/// The folder a text names after "~" expansion, with its links resolved; absent for anything
/// that is not an existing folder.
std::optional<ModelFolder> resolveLocalDirectory(const std::string& text);

struct STT {
  STT() = delete;

  /// A local folder loads by its configuration or path; an identifier's type is looked up on
  /// the Hub first. Throws STTModelError and whatever the lookup or family loader throws.
  static STTModelPointer loadModel(const std::string& modelRepo,
                                   const std::optional<std::string>& hfToken, const HubCache& cache,
                                   const RecogniserLoaders& loaders = RecogniserLoaders::standard());
  /// An explicit type wins, then the folder's configuration, then the identifier's text.
  static STTModelPointer loadModel(const std::string& modelRepo,
                                   const std::optional<std::string>& modelType,
                                   const std::optional<std::string>& hfToken, const HubCache& cache,
                                   const RecogniserLoaders& loaders = RecogniserLoaders::standard());
};

}  // namespace corvane
