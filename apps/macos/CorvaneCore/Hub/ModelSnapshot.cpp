#include <fnmatch.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "CorvaneCore/Configuration/ModelUtils.h"
#include "CorvaneCore/Hub/ModelUtilsError.h"
#include "CorvaneCore/Hub/SnapshotManifest.h"
#include "Platform/Foundation/Hub/HubClient.h"

namespace fs = std::filesystem;

namespace corvane {
namespace {

const std::vector<std::string> kBasePatterns = {"*.safetensors", "*.json", "*.txt", "*.wav"};

void say(const std::string& line) { std::cout << line << std::endl; }

bool readJson(const fs::path& file, nlohmann::json& json) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return false;
  json = nlohmann::json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
  return !json.is_discarded();
}

// A top-level regular file with the extension and a size above 0; subfolders do not count.
bool hasWeights(const fs::path& folder, const std::string& extension) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return false;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return false;
    const auto name = it->path().extension().string();
    if (name.empty() || name.substr(1) != extension) continue;
    std::error_code sizeError;
    if (!it->is_regular_file(sizeError)) continue;
    const auto size = it->file_size(sizeError);
    if (!sizeError && size > 0) return true;
  }
  return false;
}

bool matchesAny(const std::set<std::string>& patterns, const std::string& path) {
  return std::any_of(patterns.begin(), patterns.end(), [&](const std::string& pattern) {
    return fnmatch(pattern.c_str(), path.c_str(), 0) == 0;
  });
}

// Listed files matching the patterns that are absent or of the wrong size, in listing order.
std::vector<std::string> missingFiles(const SnapshotManifest& manifest, const fs::path& folder,
                                      const std::set<std::string>& patterns) {
  std::vector<std::string> missing;
  for (const auto& file : manifest.files) {
    if (!matchesAny(patterns, file.rfilename)) continue;
    if (!kestro::isSafeHubPath(file.rfilename)) throw ModelUtilsError::invalidFilePath(file.rfilename);
    std::error_code ec;
    const auto target = folder / file.rfilename;
    bool present = fs::is_regular_file(target, ec);
    if (present) {
      const auto size = fs::file_size(target, ec);
      present = !ec && (file.size ? static_cast<std::int64_t>(size) == *file.size : size > 0);
    }
    if (!present) missing.push_back(file.rfilename);
  }
  return missing;
}

void clearCache(kestro::HubClient& client, const RepoID& repo, const fs::path& folder) {
  std::error_code ec;
  fs::remove_all(folder, ec);
  const auto hubFolder = client.repoCacheFolder(repo.text());
  if (fs::exists(hubFolder, ec)) {
    say("Clearing Hub cache at: " + hubFolder.string());
    fs::remove_all(hubFolder, ec);
  }
}

}  // namespace

std::optional<SnapshotManifest> SnapshotManifest::read(const fs::path& modelFolder) {
  nlohmann::json json;
  if (!readJson(modelFolder / kFileName, json) || !json.is_object()) return std::nullopt;
  const auto revision = json.find("revision");
  const auto files = json.find("files");
  if (revision == json.end() || !revision->is_string() || files == json.end() ||
      !files->is_array()) {
    return std::nullopt;
  }
  SnapshotManifest manifest;
  manifest.revision = revision->get<std::string>();
  for (const auto& entry : *files) {
    if (!entry.is_object()) return std::nullopt;
    const auto name = entry.find("rfilename");
    if (name == entry.end() || !name->is_string()) return std::nullopt;
    File file{name->get<std::string>(), std::nullopt};
    if (const auto size = entry.find("size"); size != entry.end()) {
      if (!size->is_number_integer()) return std::nullopt;
      file.size = size->get<std::int64_t>();
    }
    manifest.files.push_back(std::move(file));
  }
  return manifest;
}

void SnapshotManifest::write(const fs::path& modelFolder) const {
  nlohmann::json json = {{"revision", revision}, {"files", nlohmann::json::array()}};
  for (const auto& file : files) {
    nlohmann::json entry = {{"rfilename", file.rfilename}};
    if (file.size) entry["size"] = *file.size;
    json["files"].push_back(std::move(entry));
  }
  const auto target = modelFolder / kFileName;
  const fs::path temporary = target.string() + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << json.dump();
    out.close();
    if (!out) {
      std::error_code ec;
      fs::remove(temporary, ec);
      throw fs::filesystem_error("cannot write the snapshot manifest", target,
                                 std::make_error_code(std::errc::io_error));
    }
  }
  fs::rename(temporary, target);
}

fs::path ModelUtils::resolveOrDownloadModel(const RepoID& repo, const std::string& requiredExtension,
                                            const std::vector<std::string>& additionalMatchingPatterns,
                                            const std::optional<std::string>& hfToken,
                                            const HubCache& cache) {
  std::optional<std::string> token;
  if (hfToken && !hfToken->empty()) {
    say("Using HuggingFace token from configuration");
    token = hfToken;
  }
  kestro::HubClient client({cache.endpoint, token, cache.directory, nullptr});
  HubCache used = cache;
  used.directory = client.cacheDirectory();
  return resolveOrDownloadModel(client, used, repo, requiredExtension, additionalMatchingPatterns);
}

fs::path ModelUtils::resolveOrDownloadModel(kestro::HubClient& client, const HubCache& cache,
                                            const RepoID& repo, const std::string& requiredExtension,
                                            const std::vector<std::string>& additionalMatchingPatterns,
                                            const DownloadProgress& progress) {
  std::string extension = requiredExtension;
  if (!extension.empty() && extension.front() == '.') extension.erase(0, 1);
  const auto folder = modelFolder(repo, cache);
  std::set<std::string> patterns(kBasePatterns.begin(), kBasePatterns.end());
  patterns.insert("*." + extension);
  patterns.insert(additionalMatchingPatterns.begin(), additionalMatchingPatterns.end());
  auto manifest = SnapshotManifest::read(folder);

  bool kept = false;
  std::error_code ec;
  if (fs::exists(folder, ec)) {
    const auto useIfComplete = [&]() -> bool {
      if (missingFiles(*manifest, folder, patterns).empty()) return true;
      kept = true;
      return false;
    };
    if (!hasWeights(folder, extension)) {
      say("Cached model appears incomplete, clearing cache...");
      clearCache(client, repo, folder);
      manifest.reset();
    } else if (fs::exists(folder / "config.json", ec)) {
      nlohmann::json config;
      if (!readJson(folder / "config.json", config)) {
        say("Cached config.json is invalid, clearing cache...");
        clearCache(client, repo, folder);
        manifest.reset();
      } else if (manifest) {
        if (useIfComplete()) {
          say("Using cached model at: " + folder.string());
          return folder;
        }
      } else {
        const bool onlyBase = std::all_of(
            additionalMatchingPatterns.begin(), additionalMatchingPatterns.end(),
            [&](const std::string& p) {
              return p == "*." + extension ||
                     std::find(kBasePatterns.begin(), kBasePatterns.end(), p) != kBasePatterns.end();
            });
        if (onlyBase) {
          say("Using cached model at: " + folder.string());
          return folder;
        }
        kept = true;
      }
    } else if (manifest) {
      if (useIfComplete()) {
        say("Using cached model at: " + folder.string());
        return folder;
      }
    } else {
      fs::remove_all(folder, ec);
    }
  }

  fs::create_directories(folder);

  if (!manifest) {
    const std::string revision =
        kept ? client.cachedRevision(repo.text(), "main").value_or("main") : "main";
    const auto info = client.modelInfo(repo.text(), revision);
    if (!info.commit || !info.files) throw ModelUtilsError::missingFileListing(repo.text());
    SnapshotManifest listed{*info.commit, {}};
    for (const auto& file : *info.files) listed.files.push_back({file.path, file.size});
    manifest = std::move(listed);
  }

  // Any listed path that would leave the folder fails here, before anything is fetched.
  (void)missingFiles(*manifest, folder, patterns);

  say("Downloading model " + repo.text() + "...");
  std::vector<kestro::HubRepoFile> files;
  for (const auto& file : manifest->files) files.push_back({file.rfilename, file.size});
  client.downloadSnapshot(repo.text(), manifest->revision, folder,
                          std::vector<std::string>(patterns.begin(), patterns.end()), files, 8,
                          [&](const kestro::HubProgress& now) {
                            if (progress) {
                              progress(now.completed, now.total);
                            } else {
                              say(std::to_string(now.completed) + "/" + std::to_string(now.total) +
                                  " files");
                            }
                          });

  if (!hasWeights(folder, extension)) {
    clearCache(client, repo, folder);
    throw ModelUtilsError::incompleteDownload(repo.text());
  }
  if (auto missing = missingFiles(*manifest, folder, patterns); !missing.empty()) {
    throw ModelUtilsError::missingFiles(repo.text(), missing);
  }
  manifest->write(folder);
  say("Model downloaded to: " + folder.string());
  return folder;
}

}  // namespace corvane
