#pragma once

#include <filesystem>
#include <string_view>
#include <system_error>

namespace kestro {

// The application's folders, from the XDG base directories.
namespace Paths {

// The reverse-DNS identifier of the application, used as its folder name.
inline constexpr std::string_view kAppIdentifier = "com.kestro.mac";

// The user's Application Support equivalent: $XDG_DATA_HOME, else ~/.local/share. Callers add
// their own folder below it (e.g. "Kestro/Speech"), as on the original platform.
std::filesystem::path applicationSupport();
// applicationSupport() / "com.kestro.mac": the folder of this application's own data.
std::filesystem::path appSupport();
// $XDG_CACHE_HOME, else ~/.cache.
std::filesystem::path userCache();
// $XDG_CONFIG_HOME, else ~/.config.
std::filesystem::path userConfig();
// $XDG_RUNTIME_DIR / "com.kestro.mac", created with mode 0700, when that is a real folder owned
// by this user and closed to others; else appSupport(). Sockets live here.
std::filesystem::path runtime();
// The home folder: $HOME, else the password database entry.
std::filesystem::path home();

// Creates `dir` and its missing parents, giving every folder it creates `mode` (e.g. 0700).
// An existing folder keeps its mode. Returns an error when the path exists and is not a folder
// or cannot be created.
std::error_code createDirectories(const std::filesystem::path& dir, std::filesystem::perms mode);

}  // namespace Paths
}  // namespace kestro
