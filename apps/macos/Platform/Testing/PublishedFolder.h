#pragma once

// A fixture folder that test processes running at the same time build once and share: the first
// to need it builds it under a lock file while the others wait, into a temporary folder renamed
// into place, so a reader never sees a half-written folder.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <system_error>

#include <cerrno>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace kestro::testing {

/// An exclusive lock on a file beside the folder, held for the object's lifetime.
class FolderLock {
 public:
  explicit FolderLock(const std::filesystem::path& folder)
      : fd_(::open((folder.string() + ".lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644)) {
    if (fd_ >= 0) {
      while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  ~FolderLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  int fd_;
};

/// `out`, made by `make` (given an empty temporary folder to fill) unless `current` already
/// holds for it. `make` throws when it fails.
inline std::filesystem::path publishFolder(const std::filesystem::path& out, const std::function<bool()>& current,
                                           const std::function<void(const std::filesystem::path&)>& make) {
  namespace fs = std::filesystem;
  if (current()) return out;
  fs::create_directories(out.parent_path());
  const FolderLock lock(out);
  // Another process may have made it while this one waited.
  if (current()) return out;
  const std::string pid = std::to_string(::getpid());
  const fs::path tmp = out.string() + ".tmp" + pid;
  fs::remove_all(tmp);
  make(tmp);
  std::error_code ec;
  fs::rename(tmp, out, ec);
  if (!ec) return out;
  // A stale copy is in the way; a process may still be reading it, so it is moved aside first.
  const fs::path old = out.string() + ".old" + pid;
  fs::rename(out, old, ec);
  fs::rename(tmp, out, ec);
  fs::remove_all(old, ec);
  if (ec) fs::remove_all(tmp, ec);
  return out;
}

/// The folder `<python> <script> <temporary folder>` writes, made once per build tree and again
/// when the script is newer than the folder; a marker file written after the script succeeds
/// tells a finished folder from an interrupted one.
inline std::filesystem::path publishScriptFolder(const std::filesystem::path& out, const std::filesystem::path& script,
                                                 const std::string& python) {
  namespace fs = std::filesystem;
  const fs::path marker = out / ".complete";
  return publishFolder(
      out,
      [&] {
        std::error_code ec;
        return fs::exists(marker, ec) && fs::last_write_time(marker, ec) >= fs::last_write_time(script);
      },
      [&](const fs::path& tmp) {
        const std::string cmd = python + " " + script.string() + " " + tmp.string();
        if (std::system(cmd.c_str()) != 0) throw std::runtime_error(script.filename().string() + " failed");
        std::ofstream(tmp / ".complete").put('\n');
      });
}

}  // namespace kestro::testing
