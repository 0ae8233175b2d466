#include "Platform/Foundation/Paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace kestro::Paths {

namespace fs = std::filesystem;

namespace {

// XDG says a relative value is invalid and must be ignored.
fs::path fromEnv(const char* name, const char* fallbackBelowHome) {
  if (const char* v = std::getenv(name); v && v[0] == '/') return fs::path(v);
  return home() / fallbackBelowHome;
}

}  // namespace

fs::path home() {
  if (const char* h = std::getenv("HOME"); h && h[0] != '\0') return fs::path(h);
  if (passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return fs::path(pw->pw_dir);
  return fs::path("/tmp");
}

fs::path applicationSupport() {
  return fromEnv("XDG_DATA_HOME", ".local/share");
}
fs::path appSupport() {
  return applicationSupport() / std::string(kAppIdentifier);
}
fs::path userCache() {
  return fromEnv("XDG_CACHE_HOME", ".cache");
}
fs::path userConfig() {
  return fromEnv("XDG_CONFIG_HOME", ".config");
}

namespace {

// A folder (not a link) of ours that nobody else can enter.
bool isPrivateFolder(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() &&
         (st.st_mode & 077) == 0;
}

}  // namespace

fs::path runtime() {
  if (const char* v = std::getenv("XDG_RUNTIME_DIR"); v && v[0] == '/') {
    fs::path dir = fs::path(v) / std::string(kAppIdentifier);
    ::mkdir(dir.c_str(), 0700);
    if (isPrivateFolder(dir)) return dir;
  }
  fs::path fallback = appSupport();
  (void)createDirectories(fallback, fs::perms::owner_all);
  return fallback;
}

std::error_code createDirectories(const fs::path& dir, fs::perms mode) {
  std::error_code ec;
  fs::path absolute = dir.is_absolute() ? dir : fs::absolute(dir, ec);
  if (ec) return ec;
  // Walk from the root down so that each folder we create gets the mode.
  fs::path current;
  for (const auto& part : absolute.lexically_normal()) {
    if (part.empty()) continue;
    current /= part;
    struct stat st;
    if (::stat(current.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return std::make_error_code(std::errc::not_a_directory);
      continue;
    }
    if (errno != ENOENT) return std::error_code(errno, std::generic_category());
    if (::mkdir(current.c_str(), static_cast<mode_t>(mode)) != 0) {
      if (errno == EEXIST) continue;  // created meanwhile by someone else: keep its mode
      return std::error_code(errno, std::generic_category());
    }
    // mkdir honours the umask; the caller asked for this exact mode.
    if (::chmod(current.c_str(), static_cast<mode_t>(mode)) != 0)
      return std::error_code(errno, std::generic_category());
  }
  return {};
}

}  // namespace kestro::Paths
