#include "Kestro/Voice/ModelMirror.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include "Kestro/Account/Endpoints.h"
#include "Kestro/Outcome.h"
#include "Platform/Foundation/Crypto.h"
#include "Platform/Foundation/HttpAsync.h"
#include "Platform/Foundation/Json.h"
#include "Platform/Foundation/Thread.h"

#ifndef KESTRO_MODEL_SERVER
#define KESTRO_MODEL_SERVER ""
#endif

namespace kestro {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kManifestName = "manifest.json";

ModelMirrorError invalid(const std::string& reason) {
  return ModelMirrorError(ModelMirrorError::Code::invalidManifest,
                          "The model manifest is not valid: " + reason);
}

bool isSafePath(std::string_view path) {
  if (path.empty() || path.front() == '/' || path == kManifestName) return false;
  if (path.find('\\') != std::string_view::npos || path.find('\0') != std::string_view::npos)
    return false;
  std::size_t start = 0;
  while (true) {
    std::size_t end = path.find('/', start);
    std::string_view part = path.substr(start, end == std::string_view::npos ? end : end - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

HttpClient& clientOf(const ModelMirror& mirror) {
  return mirror.http ? *mirror.http : HttpClient::shared();
}

HttpRequest getRequest(std::string url) {
  HttpRequest request;
  request.url = std::move(url);
  request.headers = {{"Cache-Control", "no-cache"}};
  return request;
}

std::string lastComponent(std::string_view url) {
  auto query = url.find_first_of("?#");
  if (query != std::string_view::npos) url = url.substr(0, query);
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  auto slash = url.rfind('/');
  return std::string(slash == std::string_view::npos ? url : url.substr(slash + 1));
}

// Removes a temporary download unless it was moved into place.
struct TemporaryFile {
  fs::path path;
  ~TemporaryFile() {
    if (!path.empty()) {
      std::error_code ignored;
      fs::remove(path, ignored);
    }
  }
};

std::optional<std::int64_t> fileSize(const fs::path& path) {
  std::error_code error;
  if (!fs::is_regular_file(path, error)) return std::nullopt;
  auto size = fs::file_size(path, error);
  if (error) return std::nullopt;
  return static_cast<std::int64_t>(size);
}

}  // namespace

ModelMirror::Manifest ModelMirror::Manifest::decode(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) throw invalid(parsed.error().message());
  const json::Value& root = *parsed;
  Manifest manifest;
  try {
    if (!root.is_object()) throw invalid("not an object");
    auto files = root.find("files");
    if (files == root.end() || !files->is_array()) throw invalid("no list of files");
    std::set<std::string> seen;
    for (const auto& entry : *files) {
      if (!entry.is_object()) throw invalid("an entry is not an object");
      File file{json::required<std::string>(entry, "path"),
                json::required<std::int64_t>(entry, "size"),
                json::required<std::string>(entry, "sha256")};
      if (!isSafePath(file.path)) throw invalid("unsafe path");
      if (!seen.insert(file.path).second) throw invalid("a path is listed twice");
      manifest.files.push_back(std::move(file));
    }
  } catch (const json::DecodeError& e) {
    throw invalid(e.what());
  }
  return manifest;
}

std::string ModelMirror::Manifest::encode() const {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& f : files) {
    nlohmann::ordered_json entry;
    entry["path"] = f.path;
    entry["size"] = f.size;
    entry["sha256"] = f.sha256;
    list.push_back(std::move(entry));
  }
  nlohmann::ordered_json root;
  root["files"] = std::move(list);
  return root.dump();
}

std::optional<ModelMirror::Manifest> ModelMirror::storedManifest(const fs::path& directory) {
  std::ifstream in(directory / kManifestName, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  try {
    return Manifest::decode(text.str());
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void ModelMirror::checkStatus(int status, std::string_view name) {
  if (status < 200 || status > 299)
    throw ModelMirrorError(ModelMirrorError::Code::badServerResponse,
                           std::string(name) + ": HTTP " + std::to_string(status));
}

std::string ModelMirror::fileURL(std::string_view path) const {
  std::string out = url;
  if (out.empty() || out.back() != '/') out += '/';
  std::size_t start = 0;
  while (true) {
    std::size_t end = path.find('/', start);
    std::string_view part = path.substr(start, end == std::string_view::npos ? end : end - start);
    out += percentEncodedQueryValue(part);
    if (end == std::string_view::npos) break;
    out += '/';
    start = end + 1;
  }
  return out;
}

bool ModelMirror::verify(const fs::path& file, std::int64_t size, const std::string& sha256) {
  auto actual = fileSize(file);
  if (!actual || *actual != size) return false;
  auto digest = sha256OfFile(file);
  if (!digest) throw std::runtime_error(digest.error().message());
  return hexString(*digest) == sha256;
}

Future<std::string> ModelMirror::fetchData(std::string address, std::size_t limit) const {
  HttpClient* client = &clientOf(*this);
  return runTask(ConcurrentQueue::global(), [client, address, limit]() -> Async<std::string> {
    auto stream = bytes(getRequest(address), *client);
    HttpResponse head = co_await stream.response;
    checkStatus(head.status, lastComponent(address));
    std::string body;
    while (auto chunk = co_await stream.body.next()) {
      if (body.size() + chunk->size() > limit)
        throw ModelMirrorError(ModelMirrorError::Code::invalidManifest,
                               lastComponent(address) + ": the reply is too long");
      body += *chunk;
    }
    co_return body;
  }).result();
}

Future<ModelMirror::Manifest> ModelMirror::fetchManifest() const {
  ModelMirror mirror = *this;
  return runTask(ConcurrentQueue::global(), [mirror]() -> Async<Manifest> {
    std::exception_ptr failure;
    Future<std::string> fetching = mirror.fetchData(mirror.fileURL(kManifestName));
    auto served = co_await outcome(fetching);
    if (served) {
      try {
        co_return Manifest::decode(*served.value);
      } catch (...) {
        failure = std::current_exception();
      }
    } else {
      failure = served.error;
    }
    if (auto stored = storedManifest(mirror.directory)) co_return *stored;
    std::rethrow_exception(failure);
  }).result();
}

Future<void> ModelMirror::sync(Manifest manifest) const {
  ModelMirror mirror = *this;
  return runTask(ConcurrentQueue::global(), [mirror, manifest]() -> Async<void> {
    const fs::path& folder = mirror.directory;
    // A complete copy: same manifest, every size as listed. Digests are not recomputed.
    if (auto stored = storedManifest(folder); stored && *stored == manifest) {
      bool complete = true;
      for (const auto& f : manifest.files)
        if (fileSize(folder / f.path) != f.size) {
          complete = false;
          break;
        }
      if (complete) co_return;
    }
    std::error_code ignored;
    fs::remove(folder / kManifestName, ignored);

    HttpClient& client = clientOf(mirror);
    for (const auto& f : manifest.files) {
      fs::path dest = folder / f.path;
      if (verify(dest, f.size, f.sha256)) continue;
      fs::create_directories(dest.parent_path());
      TemporaryFile temporary{folder / ".download-XXXXXX"};
      std::string pattern = temporary.path.string();
      int fd = ::mkstemp(pattern.data());  // mode 0600
      if (fd < 0) {
        temporary.path.clear();
        throw fs::filesystem_error("Couldn't create a download file", folder,
                                   std::error_code(errno, std::generic_category()));
      }
      temporary.path = pattern;
      auto corrupt = [&] {
        return ModelMirrorError(ModelMirrorError::Code::corruptFile,
                                "The file \u201c" + f.path + "\u201d couldn't be opened because "
                                "it isn't in the correct format.",
                                f.path);
      };
      std::int64_t written = 0;
      bool writeFailed = false;
      {
        auto stream = bytes(getRequest(mirror.fileURL(f.path)), client);
        HttpResponse head;
        std::exception_ptr failure;
        try {
          head = co_await stream.response;
          checkStatus(head.status, f.path);
        } catch (...) {
          failure = std::current_exception();
        }
        if (failure) {
          ::close(fd);
          std::rethrow_exception(failure);
        }
        // Stops as soon as the body passes its listed size, so a server cannot fill the disk.
        while (true) {
          std::optional<std::string> chunk;
          try {
            chunk = co_await stream.body.next();
          } catch (...) {
            failure = std::current_exception();
          }
          if (failure || !chunk) break;
          written += static_cast<std::int64_t>(chunk->size());
          if (written > f.size) break;
          if (::write(fd, chunk->data(), chunk->size()) != static_cast<ssize_t>(chunk->size())) {
            writeFailed = true;
            break;
          }
        }
        ::close(fd);
        if (failure) std::rethrow_exception(failure);
      }
      if (writeFailed)
        throw fs::filesystem_error("Couldn't write a download", temporary.path,
                                   std::error_code(EIO, std::generic_category()));
      if (written > f.size || !verify(temporary.path, f.size, f.sha256)) throw corrupt();
      fs::remove(dest, ignored);
      fs::rename(temporary.path, dest);
      temporary.path.clear();
    }
    std::ofstream out(folder / kManifestName, std::ios::binary | std::ios::trunc);
    if (!out)
      throw fs::filesystem_error("Couldn't store the model manifest", folder / kManifestName,
                                 std::make_error_code(std::errc::no_such_file_or_directory));
    out << manifest.encode();
    out.close();
    if (!out)
      throw fs::filesystem_error("Couldn't store the model manifest", folder / kManifestName,
                                 std::make_error_code(std::errc::io_error));
  }).result();
}

}  // namespace kestro

namespace kestro {

ModelFiles ModelFiles::configured(std::string variable, std::string_view serverPath,
                                  const std::optional<std::string>& source,
                                  const std::optional<std::string>& origin,
                                  std::filesystem::path folder, HttpClient* http) {
  ModelFiles files;
  files.source = source;
  if (!source)
    if (const char* value = std::getenv(variable.c_str())) files.source = std::string(value);
  files.variable = std::move(variable);
  files.serverPath = std::string(serverPath);
  files.origin = origin ? *origin : std::string(KESTRO_MODEL_SERVER);
  files.folder = std::move(folder);
  files.http = http;
  return files;
}

bool ModelFiles::isLocalFolder() const {
  return source && !source->empty() && source->front() == '/';
}

Future<std::filesystem::path> ModelFiles::directory(Alternative alternative) const {
  return runTask(ConcurrentQueue::global(), [files = *this, alternative]() -> Async<std::filesystem::path> {
    ModelSource where = modelSource(files.variable, files.source, files.origin, files.serverPath);
    if (where.folder) co_return *where.folder;
    ModelMirror mirror{where.url, files.folder, files.http};
    Future<ModelMirror::Manifest> fetching = mirror.fetchManifest();
    auto manifest = co_await outcome(fetching);
    if (alternative)
      if (auto other = alternative(manifest ? &*manifest.value : nullptr)) co_return *other;
    if (!manifest) std::rethrow_exception(manifest.error);
    Future<void> syncing = mirror.sync(std::move(*manifest.value));
    co_await syncing;
    co_return files.folder;
  }).result();
}

bool isLowerHexDigest(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

ModelSource modelSource(std::string_view variable, const std::optional<std::string>& value,
                        std::string_view origin, std::string_view path) {
  auto withSlash = [](std::string url) {
    if (url.empty() || url.back() != '/') url += '/';
    return url;
  };
  if (value) {
    if (!value->empty() && value->front() == '/') return {std::filesystem::path(*value), {}};
    if (auto url = Url::parse(*value); url && url->host && !url->scheme.empty())
      return {std::nullopt, withSlash(*value)};
  } else if (auto url = Url::parse(origin); url && url->host && !url->scheme.empty()) {
    std::string base(origin);
    while (!base.empty() && base.back() == '/') base.pop_back();
    return {std::nullopt, withSlash(base + std::string(path))};
  }
  ModelMirrorError error(ModelMirrorError::Code::notConnected,
                         "No source for the on-device " +
                             std::string(variable == "KESTRO_VOICE_MODELS" ? "voice models" : "speech models") +
                             " is configured (set " + std::string(variable) + ")");
  error.lasting = true;
  throw error;
}

}  // namespace kestro
