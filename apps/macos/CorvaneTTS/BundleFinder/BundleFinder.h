#pragma once

// The synthesis module's resource bundle: the folder named by PACKAGE_RESOURCE_BUNDLE_PATH, else
// the application's resources.

#include <filesystem>
#include <optional>
#include <string_view>

#include "Platform/Foundation/Bundle.h"

namespace corvane {

class BundleFinder {
 public:
  /// Found once per process.
  static const kestro::Bundle& module();
  /// The regular file `name`.`extension` of the module's bundle, if there is one.
  static std::optional<std::filesystem::path> url(std::string_view name, std::string_view extension,
                                                  std::string_view subdirectory = {});
  /// The lookup itself, without the per-process memory (for tests).
  static kestro::Bundle locate();
};

}  // namespace corvane
