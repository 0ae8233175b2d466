#pragma once

// A fixture folder that test processes running at the same time build once and share: each
// builds into its own temporary folder and renames it into place, keeping a folder another
// process already published while it is current.

#include <filesystem>
#include <functional>
#include <string>
#include <system_error>

#include <unistd.h>

namespace kestro::testing {

/// `out`, made by `make` (given an empty temporary folder to fill) unless `current` already
/// holds for it. `make` throws when it fails.
inline std::filesystem::path publishFolder(const std::filesystem::path& out, const std::function<bool()>& current,
                                           const std::function<void(const std::filesystem::path&)>& make) {
  namespace fs = std::filesystem;
  if (current()) return out;
  const std::string pid = std::to_string(::getpid());
  const fs::path tmp = out.string() + ".tmp" + pid;
  fs::remove_all(tmp);
  make(tmp);
  std::error_code ec;
  fs::rename(tmp, out, ec);
  if (!ec) return out;
  // Another process published first: its copy may be in use, so keep it when it is current.
  if (current()) {
    fs::remove_all(tmp, ec);
    return out;
  }
  const fs::path old = out.string() + ".old" + pid;
  fs::rename(out, old, ec);
  fs::rename(tmp, out, ec);
  fs::remove_all(old, ec);
  if (ec) fs::remove_all(tmp, ec);
  return out;
}

}  // namespace kestro::testing
