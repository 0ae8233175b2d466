#include "Platform/Foundation/Bundle.h"

#include <atomic>
#include <system_error>

#include "Platform/Foundation/Paths.h"

#ifndef KESTRO_VERSION
#define KESTRO_VERSION "0.0.0"
#endif

namespace kestro {

namespace fs = std::filesystem;

namespace {

std::atomic<const Bundle*> replaced{nullptr};

Bundle makeMain() {
  Bundle b;
  b.bundleIdentifier = std::string(Paths::kAppIdentifier);
  std::error_code ec;
  b.bundlePath = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) b.resourcePath = b.bundlePath.parent_path() / "Resources";
  b.info["CFBundleShortVersionString"] = KESTRO_VERSION;
  return b;
}

}  // namespace

const Bundle& Bundle::main() {
  if (const Bundle* b = replaced.load()) return *b;
  static const Bundle real = makeMain();
  return real;
}

void Bundle::replaceMain(const Bundle* bundle) {
  replaced.store(bundle);
}

std::optional<fs::path> Bundle::url(std::string_view name, std::string_view extension,
                                    std::string_view subdirectory) const {
  if (resourcePath.empty() || name.empty()) return std::nullopt;
  std::string file(name);
  if (!extension.empty()) file += "." + std::string(extension);
  fs::path p = resourcePath;
  if (!subdirectory.empty()) p /= fs::path(subdirectory);
  p /= file;
  std::error_code ec;
  if (!fs::is_regular_file(p, ec)) return std::nullopt;
  return p;
}

std::optional<std::string> Bundle::infoString(std::string_view key) const {
  auto it = info.find(key);
  if (it == info.end()) return std::nullopt;
  return it->second;
}

}  // namespace kestro
