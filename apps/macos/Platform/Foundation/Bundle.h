#pragma once

// The application bundle as the rest of the code sees it: identifier, where the application
// lives, its resource folder and its information values. On Linux the "bundle" is the installed
// executable with a Resources folder beside it.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace kestro {

struct Bundle {
  std::string bundleIdentifier;
  // What reopening the application starts (our own executable).
  std::filesystem::path bundlePath;
  // Folder of bundled resources, e.g. "audio/gel-pop-1.wav" below it.
  std::filesystem::path resourcePath;
  // Information values, e.g. "CFBundleShortVersionString" -> "0.1.0".
  std::map<std::string, std::string, std::less<>> info;

  // The running application: identifier "com.kestro.mac", this executable, the Resources folder
  // next to it, the build's version. A test may replace it.
  static const Bundle& main();
  // Makes main() return `bundle` until called again with nullptr.
  static void replaceMain(const Bundle* bundle);

  // The regular file `name`.`extension` in `subdirectory` of the resources; none if absent.
  std::optional<std::filesystem::path> url(std::string_view name, std::string_view extension,
                                           std::string_view subdirectory = {}) const;
  std::optional<std::string> infoString(std::string_view key) const;
};

}  // namespace kestro
