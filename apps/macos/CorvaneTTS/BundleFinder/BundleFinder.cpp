#include "CorvaneTTS/BundleFinder/BundleFinder.h"

#include <cstdlib>
#include <system_error>

namespace corvane {

kestro::Bundle BundleFinder::locate() {
  kestro::Bundle bundle = kestro::Bundle::main();
  if (const char* path = std::getenv("PACKAGE_RESOURCE_BUNDLE_PATH"); path && *path) {
    std::error_code error;
    if (std::filesystem::is_directory(path, error)) bundle.resourcePath = path;
  }
  return bundle;
}

const kestro::Bundle& BundleFinder::module() {
  static const kestro::Bundle bundle = locate();
  return bundle;
}

std::optional<std::filesystem::path> BundleFinder::url(std::string_view name,
                                                       std::string_view extension,
                                                       std::string_view subdirectory) {
  return module().url(name, extension, subdirectory);
}

}  // namespace corvane
