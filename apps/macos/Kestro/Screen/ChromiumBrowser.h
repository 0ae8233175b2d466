#pragma once

// The Chromium-family browsers the Kestro extension runs in: their names, where their host
// manifests go, how the desktop knows them (desktop entries) and their installed executables.
// Bundle identifiers stay the keys everywhere (settings, the relay's "host" greeting).

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kestro {

struct ChromiumBrowser {
  std::string name;
  std::string bundleIdentifier;
  std::filesystem::path appURL;  // the desktop entry

  // One row of the supported-browser table.
  struct Known {
    const char* name;
    const char* bundleIdentifier;
    const char* folder;  // under $XDG_CONFIG_HOME; null without a Linux build
    std::vector<const char*> desktopEntries;
    std::vector<const char*> executables;
  };
  // The supported browsers in order of preference.
  static const std::vector<Known>& known();

  // The installed browser with that identifier (its desktop entry found), else none.
  static std::optional<ChromiumBrowser> make(const std::string& bundleIdentifier);
  // The default https handler when it is a known browser, else the first installed one.
  static std::optional<ChromiumBrowser> preferred();
  // A known browser's table name, else the Name of a desktop entry with that id.
  static std::optional<std::string> displayName(const std::string& bundleIdentifier);
  // The known browser whose executable this is.
  static std::optional<std::string> bundleIdentifierForExecutable(const std::string& executable);

  // The picture for its desktop entry's Icon: a file named there, else the icon theme's (hicolor,
  // largest first), else the pixmaps folder; none without an entry or a match.
  std::optional<std::filesystem::path> iconFile() const;

  // Opens `url` with this browser: its desktop entry's command with the URL as one argument.
  bool open(const std::string& url) const;
  // The argument list a desktop entry's Exec line gives for `url`; empty when unusable.
  static std::vector<std::string> command(const std::string& exec, const std::string& url);

  // The "disconnectedBrowsers" list.
  static std::vector<std::string> disconnectedBrowsers();
  static void markDisconnected(const std::string& bundleIdentifier, bool disconnected);
};

}  // namespace kestro
