#include "Kestro/Screen/ChromiumBrowser.h"

#include <nlohmann/json.hpp>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include "Kestro/Screen/BrowserBridge.h"
#include "Platform/Foundation/Log.h"
#include "Platform/Foundation/Paths.h"
#include "Platform/Foundation/Process.h"
#include "Platform/Foundation/UserDefaults.h"

#ifndef KESTRO_EXTENSION_IDS
#define KESTRO_EXTENSION_IDS ""
#endif

namespace kestro {
namespace {

namespace fs = std::filesystem;

const Logger& chromiumBrowserLog() {
  static const Logger log("browser");
  return log;
}

constexpr const char* kDisconnectedKey = "disconnectedBrowsers";
constexpr const char* kManifestName = "com.kestro.mac.json";

const ChromiumBrowser::Known* row(const std::string& id) {
  for (const auto& k : ChromiumBrowser::known())
    if (id == k.bundleIdentifier) return &k;
  return nullptr;
}

std::vector<fs::path> dataDirectories() {
  std::vector<fs::path> out;
  const char* home = std::getenv("XDG_DATA_HOME");
  out.push_back(home && *home ? fs::path(home) : Paths::home() / ".local/share");
  const char* dirs = std::getenv("XDG_DATA_DIRS");
  std::stringstream list(dirs && *dirs ? dirs : "/usr/local/share:/usr/share");
  for (std::string d; std::getline(list, d, ':');)
    if (!d.empty()) out.emplace_back(d);
  return out;
}

std::optional<fs::path> desktopEntry(const std::string& id) {
  // An id names a file, never a path.
  if (id.empty() || id.find('/') != std::string::npos || id.find("..") != std::string::npos) return std::nullopt;
  for (const fs::path& d : dataDirectories()) {
    std::error_code ec;
    fs::path p = d / "applications" / id;
    if (fs::is_regular_file(p, ec)) return p;
  }
  return std::nullopt;
}

// A key of the [Desktop Entry] group.
std::optional<std::string> entryValue(const fs::path& file, const std::string& key) {
  std::ifstream in(file);
  bool inGroup = false;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line[0] == '[') {
      inGroup = line == "[Desktop Entry]";
      continue;
    }
    if (inGroup && line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
  }
  return std::nullopt;
}

// The default handler of https from mimeapps.list.
std::optional<std::string> defaultHTTPSHandler() {
  std::vector<fs::path> lists = {Paths::userConfig() / "mimeapps.list"};
  for (const fs::path& d : dataDirectories()) lists.push_back(d / "applications/mimeapps.list");
  for (const fs::path& list : lists) {
    std::ifstream in(list);
    bool inGroup = false;
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && line[0] == '[') {
        inGroup = line == "[Default Applications]";
        continue;
      }
      const std::string key = "x-scheme-handler/https=";
      if (inGroup && line.rfind(key, 0) == 0) {
        std::string value = line.substr(key.size());
        std::string first = value.substr(0, value.find(';'));
        if (!first.empty()) return first;
      }
    }
  }
  return std::nullopt;
}

std::optional<ChromiumBrowser> installed(const ChromiumBrowser::Known& k) {
  for (const char* id : k.desktopEntries)
    if (auto entry = desktopEntry(id)) return ChromiumBrowser{k.name, k.bundleIdentifier, *entry};
  return std::nullopt;
}

std::optional<std::vector<std::string>>& identifiersOverride() {
  static std::optional<std::vector<std::string>> ids;
  return ids;
}

std::vector<std::string> extensionIdentifiers() {
  if (identifiersOverride()) return *identifiersOverride();
  std::vector<std::string> out;
  std::string all = KESTRO_EXTENSION_IDS;
  std::replace(all.begin(), all.end(), ';', ',');
  std::stringstream list(all);
  for (std::string id; std::getline(list, id, ',');) {
    id.erase(std::remove(id.begin(), id.end(), ' '), id.end());
    if (!id.empty()) out.push_back(id);
  }
  return out;
}

bool validExtensionIdentifier(const std::string& id) {
  return id.size() == 32 && std::all_of(id.begin(), id.end(), [](char c) { return c >= 'a' && c <= 'p'; });
}

bool writeAtomically(const fs::path& file, const std::string& bytes) {
  std::error_code ec;
  fs::path temporary = file;
  temporary += ".tmp-" + std::to_string(::getpid());
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out) {
      fs::remove(temporary, ec);
      return false;
    }
  }
  fs::rename(temporary, file, ec);
  if (ec) fs::remove(temporary, ec);
  return !ec;
}

}  // namespace

const std::vector<ChromiumBrowser::Known>& ChromiumBrowser::known() {
  static const std::vector<Known> table = {
      {"Chrome", "com.google.Chrome", "google-chrome", {"google-chrome.desktop"}, {"/opt/google/chrome/chrome"}},
      {"Arc", "company.thebrowser.Browser", nullptr, {}, {}},
      {"Brave", "com.brave.Browser", "BraveSoftware/Brave-Browser", {"brave-browser.desktop"},
       {"/opt/brave.com/brave/brave"}},
      {"Edge", "com.microsoft.edgemac", "microsoft-edge", {"microsoft-edge.desktop"},
       {"/opt/microsoft/msedge/msedge"}},
      {"Dia", "company.thebrowser.dia", nullptr, {}, {}},
      {"Vivaldi", "com.vivaldi.Vivaldi", "vivaldi", {"vivaldi-stable.desktop"}, {"/opt/vivaldi/vivaldi-bin"}},
      {"Chromium", "org.chromium.Chromium", "chromium", {"chromium.desktop", "chromium-browser.desktop"},
       {"/usr/lib/chromium/chromium"}},
      {"Chrome Beta", "com.google.Chrome.beta", "google-chrome-beta", {"google-chrome-beta.desktop"},
       {"/opt/google/chrome-beta/chrome"}},
      {"Chrome Dev", "com.google.Chrome.dev", "google-chrome-unstable", {"google-chrome-unstable.desktop"},
       {"/opt/google/chrome-unstable/chrome"}},
      {"Chrome Canary", "com.google.Chrome.canary", "google-chrome-canary", {"google-chrome-canary.desktop"},
       {"/opt/google/chrome-canary/chrome"}},
  };
  return table;
}

std::optional<ChromiumBrowser> ChromiumBrowser::make(const std::string& id) {
  if (const Known* k = row(id)) return installed(*k);
  auto entry = desktopEntry(id + ".desktop");
  auto name = displayName(id);
  if (!entry || !name) return std::nullopt;
  return ChromiumBrowser{*name, id, *entry};
}

std::optional<ChromiumBrowser> ChromiumBrowser::preferred() {
  if (auto handler = defaultHTTPSHandler())
    for (const Known& k : known())
      for (const char* entry : k.desktopEntries)
        if (*handler == entry)
          if (auto b = installed(k)) return b;
  for (const Known& k : known())
    if (auto b = installed(k)) return b;
  return std::nullopt;
}

std::optional<std::string> ChromiumBrowser::displayName(const std::string& id) {
  if (const Known* k = row(id)) return std::string(k->name);
  auto entry = desktopEntry(id + ".desktop");
  if (!entry) return std::nullopt;
  return entryValue(*entry, "Name");
}

std::optional<std::string> ChromiumBrowser::bundleIdentifierForExecutable(const std::string& executable) {
  for (const Known& k : known())
    for (const char* e : k.executables)
      if (executable == e) return std::string(k.bundleIdentifier);
  return std::nullopt;
}

std::vector<std::string> ChromiumBrowser::command(const std::string& exec, const std::string& url) {
  // Split on blanks, honouring double quotes; field codes other than the URL's are dropped.
  std::vector<std::string> words;
  std::string word;
  bool quoted = false, any = false;
  for (std::size_t i = 0; i < exec.size(); ++i) {
    char c = exec[i];
    if (c == '"') {
      quoted = !quoted;
      any = true;
    } else if (c == '\\' && quoted && i + 1 < exec.size()) {
      word += exec[++i];
    } else if (c == ' ' && !quoted) {
      if (any || !word.empty()) words.push_back(word);
      word.clear();
      any = false;
    } else {
      word += c;
    }
  }
  if (any || !word.empty()) words.push_back(word);
  std::vector<std::string> out;
  bool placed = false;
  for (const std::string& w : words) {
    if (w == "%u" || w == "%U" || w == "%f" || w == "%F") {
      if (!placed) out.push_back(url);
      placed = true;
    } else if (w.size() == 2 && w[0] == '%') {
      continue;
    } else {
      out.push_back(w);
    }
  }
  if (out.empty()) return {};
  if (!placed) out.push_back(url);
  return out;
}

std::optional<fs::path> ChromiumBrowser::iconFile() const {
  if (appURL.empty()) return std::nullopt;
  auto icon = entryValue(appURL, "Icon");
  if (!icon || icon->empty()) return std::nullopt;
  std::error_code ec;
  fs::path named = *icon;
  if (named.is_absolute()) return fs::is_regular_file(named, ec) ? std::optional(named) : std::nullopt;
  // A theme name names a file, never a path.
  if (icon->find('/') != std::string::npos || *icon == "." || *icon == "..") return std::nullopt;
  static const char* const sizes[] = {"scalable", "512x512", "256x256", "128x128", "64x64", "48x48", "32x32"};
  std::vector<fs::path> candidates;
  for (const fs::path& d : dataDirectories())
    for (const char* size : sizes)
      for (const char* ext : {".svg", ".png"}) candidates.push_back(d / "icons/hicolor" / size / "apps" / (*icon + ext));
  for (const fs::path& d : dataDirectories())
    for (const char* ext : {".svg", ".png"}) candidates.push_back(d / "pixmaps" / (*icon + ext));
  for (const fs::path& c : candidates)
    if (fs::is_regular_file(c, ec)) return c;
  return std::nullopt;
}

bool ChromiumBrowser::open(const std::string& url) const {
  auto exec = entryValue(appURL, "Exec");
  if (!exec) return false;
  std::vector<std::string> argv = command(*exec, url);
  if (argv.empty()) return false;
  fs::path program = argv[0];
  if (!program.is_absolute()) {
    // The entry names a program on PATH: find it ourselves, no shell.
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "/usr/bin:/bin");
    std::optional<fs::path> found;
    for (std::string d; !found && std::getline(dirs, d, ':');)
      if (!d.empty() && isExecutableFile(fs::path(d) / program)) found = fs::path(d) / program;
    if (!found) return false;
    program = *found;
  }
  ProcessOptions options;
  options.executable = program;
  options.arguments.assign(argv.begin() + 1, argv.end());
  options.standardInput = options.standardOutput = StdioMode::null;
  options.standardError = StdioMode::null;
  auto launched = ProcessLauncher::system().launch(options, {});
  return bool(launched);
}

std::vector<std::string> ChromiumBrowser::disconnectedBrowsers() {
  return UserDefaults::standard().stringList(kDisconnectedKey).value_or(UserDefaults::StringList{});
}

void ChromiumBrowser::markDisconnected(const std::string& id, bool disconnected) {
  auto list = disconnectedBrowsers();
  if (disconnected) {
    if (std::find(list.begin(), list.end(), id) == list.end()) list.push_back(id);
  } else {
    list.erase(std::remove(list.begin(), list.end(), id), list.end());
  }
  UserDefaults::standard().setStringList(kDisconnectedKey, list);
}

// Manifests.

void BrowserBridge::setExtensionIdentifiers(std::optional<std::vector<std::string>> identifiers) {
  identifiersOverride() = std::move(identifiers);
}

std::optional<fs::path> BrowserBridge::manifestURL(const std::string& id) {
  const ChromiumBrowser::Known* k = row(id);
  if (!k || !k->folder) return std::nullopt;
  fs::path folder = Paths::userConfig() / k->folder;
  std::error_code ec;
  if (!fs::exists(folder, ec)) return std::nullopt;
  return folder / "NativeMessagingHosts" / kManifestName;
}

std::optional<std::string> BrowserBridge::manifestJSON(const std::string& executable) {
  nlohmann::json origins = nlohmann::json::array();
  for (const std::string& id : extensionIdentifiers()) {
    if (!validExtensionIdentifier(id)) return std::nullopt;
    origins.push_back("chrome-extension://" + id + "/");
  }
  if (origins.empty()) return std::nullopt;
  nlohmann::json manifest = {{"name", "com.kestro.mac"},
                             {"description", "Kestro for Mac"},
                             {"path", executable},
                             {"type", "stdio"},
                             {"allowed_origins", origins}};
  return manifest.dump(2);  // keys sorted, "/" not escaped
}

void BrowserBridge::installManifests() {
  std::error_code ec;
  fs::path executable = fs::read_symlink("/proc/self/exe", ec);
  if (ec || executable.empty()) return;
  std::optional<std::string> manifest = manifestJSON(executable.string());
  if (!manifest) {
    chromiumBrowserLog().error("No valid browser extension identifiers are configured; no host manifests are written");
    return;
  }
  auto off = ChromiumBrowser::disconnectedBrowsers();
  std::set<std::string> disconnected(off.begin(), off.end());
  for (const auto& k : ChromiumBrowser::known()) {
    auto file = manifestURL(k.bundleIdentifier);
    if (!file) continue;
    if (disconnected.count(k.bundleIdentifier)) {
      fs::remove(*file, ec);
      continue;
    }
    fs::create_directories(file->parent_path(), ec);
    writeAtomically(*file, *manifest);
  }
}

}  // namespace kestro
