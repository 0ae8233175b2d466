#include "Platform/Foundation/Hub/HubClient.h"

#include <fnmatch.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "Platform/Foundation/Crypto.h"
#include "Platform/Foundation/Executor.h"
#include "Platform/Foundation/Http.h"

namespace fs = std::filesystem;

namespace kestro {
namespace {

constexpr int kMaxRedirects = 10;

// Runs the HTTP client's callbacks on the thread that waits for them.
class WaitingExecutor final : public Executor {
 public:
  void async(Task task) override {
    {
      std::lock_guard lock(mutex_);
      tasks_.push_back(std::move(task));
    }
    ready_.notify_one();
  }

  void runUntil(const bool& done) {
    while (!done) {
      Task task;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return !tasks_.empty(); });
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Task> tasks_;
};

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// "scheme://host:port", lower-cased; empty for a URL without a scheme.
std::string originOf(const std::string& url) {
  const auto scheme = url.find("://");
  if (scheme == std::string::npos) return {};
  const auto end = url.find_first_of("/?#", scheme + 3);
  return lower(url.substr(0, end));
}

std::string withoutQuery(const std::string& url) { return url.substr(0, url.find_first_of("?#")); }

std::string resolveLocation(const std::string& base, const std::string& location) {
  if (location.find("://") != std::string::npos) return location;
  if (location.rfind("//", 0) == 0) return base.substr(0, base.find("://") + 1) + location;
  if (!location.empty() && location[0] == '/') return originOf(base) + location;
  const auto path = withoutQuery(base);
  return path.substr(0, path.rfind('/') + 1) + location;
}

std::string percentEncode(std::string_view text, bool keepSlash) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || (keepSlash && c == '/')) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// One path component that the cache may use as a file name (commits, etags).
bool isSafeName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '_' || c == '.';
  });
}

bool isCommitHash(std::string_view revision) {
  return revision.size() == 40 && std::all_of(revision.begin(), revision.end(), [](unsigned char c) {
           return std::isdigit(c) || (c >= 'a' && c <= 'f');
         });
}

void checkRepo(const std::string& repo) {
  const auto slash = repo.find('/');
  if (slash == std::string::npos || !isSafeName(repo.substr(0, slash)) ||
      !isSafeName(repo.substr(slash + 1))) {
    throw HubError("Invalid repository id: '" + repo + "'.");
  }
}

void writeTextFile(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  const fs::path temporary = file.string() + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) throw HubError("Cannot write " + file.string() + ".");
  }
  fs::rename(temporary, file);
}

std::int64_t fileSizeOrZero(const fs::path& file) {
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  return ec ? 0 : static_cast<std::int64_t>(size);
}

// A regular file (not a link) of the listed size, or of some size when none is listed.
bool isCompleteFile(const fs::path& file, std::optional<std::int64_t> size) {
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(file, ec))) return false;
  const auto actual = fs::file_size(file, ec);
  if (ec) return false;
  return size ? static_cast<std::int64_t>(actual) == *size : actual > 0;
}

}  // namespace

bool isSafeHubPath(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  if (path.find('\\') != std::string_view::npos || path.find('\0') != std::string_view::npos) {
    return false;
  }
  std::size_t start = 0;
  while (true) {
    const auto end = path.find('/', start);
    const auto part = path.substr(start, end == std::string_view::npos ? path.npos : end - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

HubClient::HubClient() : HubClient(Options{}) {}

HubClient::HubClient(Options options)
    : endpoint_(std::move(options.endpoint)),
      cacheDirectory_(options.cacheDirectory.empty() ? defaultCacheDirectory()
                                                     : std::move(options.cacheDirectory)),
      http_(options.http ? std::move(options.http) : HttpClient::create()) {
  while (!endpoint_.empty() && endpoint_.back() == '/') endpoint_.pop_back();
  if (options.token) {
    if (!options.token->empty()) token_ = std::move(options.token);
  } else if (const char* fromEnvironment = std::getenv("HF_TOKEN");
             fromEnvironment && *fromEnvironment) {
    token_ = fromEnvironment;
  }
}

HubClient::~HubClient() = default;

fs::path HubClient::defaultCacheDirectory() {
  if (const char* cache = std::getenv("HF_HUB_CACHE"); cache && *cache) return cache;
  if (const char* home = std::getenv("HF_HOME"); home && *home) return fs::path(home) / "hub";
  const char* home = std::getenv("HOME");
  return fs::path(home && *home ? home : ".") / ".cache" / "huggingface" / "hub";
}

fs::path HubClient::repoCacheFolder(const std::string& repo) const {
  std::string name = "models--" + repo;
  for (auto at = name.find('/'); at != std::string::npos; at = name.find('/', at + 2)) {
    name.replace(at, 1, "--");
  }
  return cacheDirectory_ / name;
}

std::optional<std::string> HubClient::cachedRevision(const std::string& repo,
                                                     const std::string& ref) const {
  if (isCommitHash(ref)) return ref;
  if (!isSafeHubPath(ref)) return std::nullopt;
  std::ifstream in(repoCacheFolder(repo) / "refs" / ref, std::ios::binary);
  std::string commit;
  if (!in || !std::getline(in, commit)) return std::nullopt;
  while (!commit.empty() && std::isspace(static_cast<unsigned char>(commit.back()))) commit.pop_back();
  if (!isSafeName(commit)) return std::nullopt;
  return commit;
}

std::string HubClient::resolveUrl(const std::string& repo, const std::string& revision,
                                  const std::string& path) const {
  return endpoint_ + "/" + repo + "/resolve/" + percentEncode(revision, false) + "/" +
         percentEncode(path, true);
}

// One GET with redirects followed by hand, so that the token goes only to the Hub's own origin.
struct HubClient::Fetch {
  HttpClient& http;
  const std::string& endpoint;
  const std::optional<std::string>& token;

  struct Handlers {
    std::function<void(const HttpResponse&)> onHead;
    std::function<bool(const std::string&)> onData;  // false stops the transfer
  };

  HttpResponse get(std::string url, const HttpHeaders& extra, const Handlers& handlers,
                   std::string* error) const {
    for (int hop = 0; hop <= kMaxRedirects; ++hop) {
      HttpRequest request;
      request.url = url;
      request.headers = extra;
      request.maxRedirects = 0;
      if (token && originOf(url) == originOf(endpoint)) {
        request.headers.emplace_back("Authorization", "Bearer " + *token);
      }
      WaitingExecutor executor;
      bool done = false;
      bool redirected = false;
      bool stopped = false;
      HttpResponse head;
      std::optional<Error> failure;
      std::shared_ptr<HttpTask> task;
      HttpStreamHandlers stream;
      stream.onResponse = [&](const HttpResponse& response) {
        head = response;
        redirected = response.status >= 300 && response.status < 400 &&
                     response.header("Location").has_value();
        if (!redirected && handlers.onHead) handlers.onHead(response);
      };
      stream.onData = [&](std::string bytes) {
        if (redirected || stopped) return;
        if (head.status >= 300) {
          if (head.body.size() < 4096) head.body += bytes;
          return;
        }
        if (handlers.onData && !handlers.onData(bytes)) {
          stopped = true;
          task->cancel();
        }
      };
      stream.onComplete = [&](Result<void> result) {
        if (!result.ok()) failure = result.error();
        done = true;
      };
      task = http.stream(std::move(request), executor, std::move(stream));
      executor.runUntil(done);
      if (stopped) return head;
      if (failure) {
        throw HubError("Hub request to " + withoutQuery(url) + " failed: " + failure->message());
      }
      if (!redirected) {
        if (error) *error = head.body;
        return head;
      }
      url = resolveLocation(url, *head.header("Location"));
    }
    throw HubError("Too many redirects from " + withoutQuery(url) + ".");
  }
};

void HubClient::fetchToFile(const std::string& url, const fs::path& partial,
                            std::optional<std::int64_t> expectedSize, std::string* commit,
                            std::string* etag) {
  fs::create_directories(partial.parent_path());
  std::int64_t existing = fileSizeOrZero(partial);
  if (expectedSize && existing >= *expectedSize) existing = 0;  // nothing left to resume
  const Fetch fetch{*http_, endpoint_, token_};

  for (int attempt = 0; attempt < 2; ++attempt) {
    HttpHeaders headers;
    if (existing > 0) headers.emplace_back("Range", "bytes=" + std::to_string(existing) + "-");
    std::ofstream out;
    bool writeFailed = false;
    bool badRange = false;
    Fetch::Handlers handlers;
    handlers.onHead = [&](const HttpResponse& response) {
      bool append = false;
      if (response.status == 206) {
        const auto range = response.header("Content-Range").value_or("");
        append = range.rfind("bytes " + std::to_string(existing) + "-", 0) == 0;
        badRange = !append;
        if (badRange) return;
      }
      if (response.status != 200 && response.status != 206) return;
      out.open(partial, std::ios::binary | (append ? std::ios::app : std::ios::trunc));
      writeFailed = !out;
    };
    handlers.onData = [&](const std::string& bytes) {
      if (!out.is_open() || writeFailed) return false;
      out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      writeFailed = !out;
      return !writeFailed;
    };
    const auto head = fetch.get(url, headers, handlers, nullptr);
    out.close();
    if (writeFailed) throw HubError("Cannot write " + partial.string() + ".");
    if (head.status == 416 && existing > 0) {
      std::error_code ec;
      fs::remove(partial, ec);
      existing = 0;
      continue;
    }
    if (badRange) {
      std::error_code ec;
      fs::remove(partial, ec);
      throw HubError("The Hub answered " + withoutQuery(url) + " with an unexpected range.");
    }
    if (head.status != 200 && head.status != 206) {
      std::string message = "Hub request for " + withoutQuery(url) + " failed with HTTP " +
                            std::to_string(head.status) + ".";
      if (head.status == 401 || head.status == 403) message += " Check the access token.";
      throw HubError(message, head.status);
    }
    const auto size = fileSizeOrZero(partial);
    if (expectedSize && size != *expectedSize) {
      if (size > *expectedSize) {
        std::error_code ec;
        fs::remove(partial, ec);
      }
      throw HubError("Download of " + withoutQuery(url) + " ended with " + std::to_string(size) +
                     " of " + std::to_string(*expectedSize) + " bytes.");
    }
    if (commit) *commit = head.header("X-Repo-Commit").value_or("");
    if (etag) {
      auto tag = head.header("X-Linked-Etag").value_or(head.header("ETag").value_or(""));
      if (tag.starts_with("W/")) tag.erase(0, 2);
      tag.erase(std::remove(tag.begin(), tag.end(), '"'), tag.end());
      *etag = tag;
    }
    return;
  }
  throw HubError("The Hub refused to resume " + withoutQuery(url) + ".", 416);
}

HubRepoInfo HubClient::modelInfo(const std::string& repo, const std::string& revision) {
  checkRepo(repo);
  const std::string url = endpoint_ + "/api/models/" + repo + "/revision/" +
                          percentEncode(revision, false) + "?blobs=true";
  std::string body;
  Fetch::Handlers handlers;
  handlers.onData = [&](const std::string& bytes) {
    body += bytes;
    return true;
  };
  const Fetch fetch{*http_, endpoint_, token_};
  const auto head = fetch.get(url, {}, handlers, nullptr);
  if (head.status != 200) {
    throw HubError("Hub request for the files of " + repo + " failed with HTTP " +
                       std::to_string(head.status) + ".",
                   head.status);
  }
  const auto json = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!json.is_object()) throw HubError("The Hub's answer about " + repo + " is not a JSON object.");

  HubRepoInfo info;
  if (auto sha = json.find("sha"); sha != json.end() && sha->is_string()) {
    info.commit = sha->get<std::string>();
  }
  if (auto siblings = json.find("siblings"); siblings != json.end() && siblings->is_array()) {
    std::vector<HubRepoFile> files;
    bool complete = true;
    for (const auto& entry : *siblings) {
      const auto name = entry.is_object() ? entry.find("rfilename") : entry.end();
      if (!entry.is_object() || name == entry.end() || !name->is_string()) {
        complete = false;
        break;
      }
      HubRepoFile file{name->get<std::string>(), std::nullopt};
      if (auto size = entry.find("size"); size != entry.end() && size->is_number_integer()) {
        file.size = size->get<std::int64_t>();
      }
      files.push_back(std::move(file));
    }
    if (complete) info.files = std::move(files);
  }
  if (info.commit && isSafeName(*info.commit) && *info.commit != revision &&
      isSafeHubPath(revision)) {
    writeTextFile(repoCacheFolder(repo) / "refs" / revision, *info.commit);
  }
  return info;
}

fs::path HubClient::downloadFile(const std::string& repo, const std::string& path,
                                 const std::string& revision) {
  checkRepo(repo);
  if (!isSafeHubPath(path)) throw HubError("Invalid file path: '" + path + "'.");
  if (!isSafeHubPath(revision)) throw HubError("Invalid revision: '" + revision + "'.");
  const auto folder = repoCacheFolder(repo);
  const auto known = cachedRevision(repo, revision);
  if (known) {
    const auto cached = folder / "snapshots" / *known / path;
    std::error_code ec;
    if (fs::is_regular_file(cached, ec)) return cached;
  }

  const auto key = hexString(sha256(revision + "\n" + path));
  const auto partial = folder / "blobs" / (key + ".incomplete");
  std::string commit, etag;
  fetchToFile(resolveUrl(repo, revision, path), partial, std::nullopt, &commit, &etag);
  if (!isSafeName(commit)) commit = known.value_or(revision);
  if (!isSafeName(etag)) {
    auto digest = sha256OfFile(partial);
    if (!digest.ok()) throw HubError(digest.error().message());
    etag = hexString(*digest);
  }
  const auto blob = folder / "blobs" / etag;
  fs::rename(partial, blob);
  const auto snapshot = folder / "snapshots" / commit / path;
  fs::create_directories(snapshot.parent_path());
  std::error_code ec;
  fs::remove(snapshot, ec);
  fs::create_symlink(fs::relative(blob, snapshot.parent_path()), snapshot, ec);
  if (ec) fs::copy_file(blob, snapshot, fs::copy_options::overwrite_existing);
  if (commit != revision) writeTextFile(folder / "refs" / revision, commit);
  return snapshot;
}

void HubClient::downloadSnapshot(const std::string& repo, const std::string& revision,
                                 const fs::path& destination,
                                 const std::vector<std::string>& patterns,
                                 std::optional<std::vector<HubRepoFile>> files, int maxConcurrent,
                                 std::function<void(const HubProgress&)> progress) {
  checkRepo(repo);
  if (!files) {
    files = modelInfo(repo, revision).files;
    if (!files) throw HubError("The Hub did not list the files of " + repo + ".");
  }
  std::vector<HubRepoFile> selected;
  for (const auto& file : *files) {
    const bool matches = std::any_of(patterns.begin(), patterns.end(), [&](const std::string& p) {
      return fnmatch(p.c_str(), file.path.c_str(), 0) == 0;
    });
    if (!matches) continue;
    // Checked for all before any is fetched: a listing must not steer writes out of the folder.
    if (!isSafeHubPath(file.path)) {
      throw HubError("The repository lists an unsafe file path: '" + file.path + "'.");
    }
    selected.push_back(file);
  }
  std::vector<HubRepoFile> pending;
  for (const auto& file : selected) {
    if (!isCompleteFile(destination / file.path, file.size)) pending.push_back(file);
  }

  std::mutex mutex;
  std::condition_variable changed;
  int completed = static_cast<int>(selected.size() - pending.size());
  int running = 0;
  std::size_t next = 0;
  std::exception_ptr firstError;
  const int total = static_cast<int>(selected.size());

  auto worker = [&] {
    while (true) {
      HubRepoFile file;
      {
        std::lock_guard lock(mutex);
        if (firstError || next >= pending.size()) break;
        file = pending[next++];
      }
      try {
        const auto target = destination / file.path;
        const fs::path partial = target.string() + ".incomplete";
        fetchToFile(resolveUrl(repo, revision, file.path), partial, file.size, nullptr, nullptr);
        fs::rename(partial, target);
        std::lock_guard lock(mutex);
        ++completed;
      } catch (...) {
        std::lock_guard lock(mutex);
        if (!firstError) firstError = std::current_exception();
      }
      changed.notify_all();
    }
    std::lock_guard lock(mutex);
    --running;
    changed.notify_all();
  };

  if (progress) progress({completed, total});
  const int threads =
      static_cast<int>(std::min<std::size_t>(std::max(maxConcurrent, 1), pending.size()));
  std::vector<std::thread> pool;
  running = threads;
  for (int i = 0; i < threads; ++i) pool.emplace_back(worker);
  int reported = completed;
  {
    std::unique_lock lock(mutex);
    while (true) {
      changed.wait(lock, [&] { return running == 0 || completed != reported; });
      // A file may finish while the callback runs unlocked: loop until the last count is reported.
      if (completed != reported) {
        reported = completed;
        if (progress) {
          const HubProgress now{completed, total};
          lock.unlock();
          progress(now);
          lock.lock();
        }
        continue;
      }
      if (running == 0) break;
    }
  }
  for (auto& thread : pool) thread.join();
  if (firstError) std::rethrow_exception(firstError);
}

}  // namespace kestro
