#include "CorvaneCore/Configuration/ModelUtils.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "Platform/Foundation/Hub/HubClient.h"

namespace corvane {

std::optional<RepoID> RepoID::parse(const std::string& text) {
  // The pieces end up in Hub URLs and cache folder names: only the characters the Hub allows in
  // names, and no piece that walks up or stays put.
  const bool hubCharacters = std::all_of(text.begin(), text.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '/';
  });
  if (!hubCharacters) return std::nullopt;
  for (size_t at = 0; at <= text.size();) {
    const size_t end = std::min(text.find('/', at), text.size());
    const std::string_view piece(text.data() + at, end - at);
    if (piece == "." || piece == "..") return std::nullopt;
    at = end + 1;
  }
  const size_t begin = text.find_first_not_of('/');
  if (begin == std::string::npos) return std::nullopt;
  const size_t slash = text.find('/', begin);
  if (slash == std::string::npos) return std::nullopt;
  const size_t nameBegin = text.find_first_not_of('/', slash);
  if (nameBegin == std::string::npos) return std::nullopt;
  return RepoID{text.substr(begin, slash - begin), text.substr(nameBegin)};
}
namespace {

std::vector<std::string> splitDroppingEmpty(const std::string& text, char separator) {
  std::vector<std::string> pieces;
  std::string current;
  for (char c : text) {
    if (c == separator) {
      if (!current.empty()) pieces.push_back(std::move(current));
      current.clear();
    } else {
      current += c;
    }
  }
  if (!current.empty()) pieces.push_back(std::move(current));
  return pieces;
}

std::optional<std::string> nameFallback(const std::string& repositoryName) {
  const auto parts = splitDroppingEmpty(repositoryName, '/');
  if (parts.empty()) return std::nullopt;
  const auto pieces = splitDroppingEmpty(parts.back(), '-');
  if (pieces.empty()) return std::nullopt;
  std::string lowered = pieces.front();
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lowered;
}

std::string readWholeFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    throw std::filesystem::filesystem_error("cannot read model configuration", file,
                                            std::make_error_code(std::errc::io_error));
  }
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) {
    throw std::filesystem::filesystem_error("cannot read model configuration", file,
                                            std::make_error_code(std::errc::io_error));
  }
  return text.str();
}

}  // namespace

std::filesystem::path ModelUtils::modelFolder(const RepoID& repo, const HubCache& cache) {
  std::string folder = repo.text();
  std::replace(folder.begin(), folder.end(), '/', '_');
  return cache.directory / "corvane" / folder;
}

std::filesystem::path ModelUtils::resolveModelConfig(const RepoID& repo,
                                                     const std::optional<std::string>& hfToken,
                                                     const HubCache& cache) {
  const auto candidate = modelFolder(repo, cache) / "config.json";
  std::error_code ec;
  if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
  std::optional<std::string> token;
  if (hfToken && !hfToken->empty()) token = hfToken;
  if (!cache.downloadFile) {
    // Without a token of the caller's the client takes HF_TOKEN from the environment.
    kestro::HubClient client({cache.endpoint, token, cache.directory, nullptr});
    return client.downloadFile(repo.text(), "config.json", "main");
  }
  return cache.downloadFile(repo, "config.json", "main", token);
}

std::optional<std::string> ModelUtils::modelType(const std::string& configText,
                                                 const std::string& repositoryName) {
  const auto fallback = nameFallback(repositoryName);
  // Syntax errors propagate as nlohmann::json::parse_error.
  const nlohmann::json config = nlohmann::json::parse(configText);
  if (!config.is_object()) return std::nullopt;
  for (const char* key : {"model_type", "architecture", "model_version"}) {
    auto it = config.find(key);
    if (it != config.end() && it->is_string()) return it->get<std::string>();
  }
  if (config.contains("flow_lm") && config.contains("mimi")) return "pocket_tts";
  return fallback;
}

std::optional<std::string> ModelUtils::resolveModelType(const RepoID& repo,
                                                        const std::optional<std::string>& hfToken,
                                                        const HubCache& cache) {
  const auto file = resolveModelConfig(repo, hfToken, cache);
  return modelType(readWholeFile(file), repo.name);
}

}  // namespace corvane
