#include "CorvaneCodecs/NemotronCodec/NemotronCodecHub.h"

#include <algorithm>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <cctype>
#include <set>
#include <sstream>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "CorvaneCodecs/NemotronCodec/NemotronVoiceChatCodec.h"
#include "CorvaneCore/Configuration/ModelUtils.h"
#include "Platform/Foundation/Async.h"
#include "Platform/Foundation/Dispatch.h"
#include "Platform/Foundation/Http.h"
#include "Platform/Foundation/HttpAsync.h"
#include "Platform/Foundation/Hub/HubClient.h"
#include "Platform/Foundation/Uuid.h"

namespace corvane {

namespace fs = std::filesystem;
using Error = NemotronVoiceChatCodecError;

namespace {

constexpr int64_t kMaxHeader = 67108864;  // 64 MiB
constexpr size_t kBatch = 4;

bool isCommit(const std::string& text) {
  return text.size() == 40 && std::all_of(text.begin(), text.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// Where the HTTP client's callbacks run; it outlives every request.
kestro::Executor& deliveryQueue() {
  static auto* queue = new kestro::SerialQueue("com.kestro.mac.codec-ranges");
  return *queue;
}

[[noreturn]] void throwErrno(const std::string& what, const fs::path& path) {
  throw fs::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
}

// One ranged read in flight.
struct RangeRead {
  RangeRead(int64_t start, int64_t end) : validator(start, end) {}

  NemotronCodecRangeValidator validator;
  kestro::Promise<std::string> promise;
  std::mutex mutex;
  std::shared_ptr<kestro::HttpTask> task;  // guarded by mutex
  bool cancelWanted = false;               // guarded by mutex
  std::string body;                        // touched only by the delivery queue
  std::optional<kestro::HttpResponse> head;
  bool refused = false;

  void cancel() {
    std::shared_ptr<kestro::HttpTask> t;
    {
      std::lock_guard lock(mutex);
      cancelWanted = true;
      t = task;
    }
    if (t) t->cancel();
  }
};

std::shared_ptr<RangeRead> startRange(const std::string& url, int64_t start, int64_t end,
                                      const std::optional<std::string>& token, kestro::HttpClient& http) {
  auto read = std::make_shared<RangeRead>(start, end);
  kestro::HttpRequest request;
  request.url = url;
  request.timeout = std::chrono::seconds(180);
  request.headers.emplace_back("Range", "bytes=" + std::to_string(start) + "-" + std::to_string(end - 1));
  // The token goes only where a credential may travel (https, or the loopback fakes).
  if (token && kestro::mayCarryCredentials(url)) request.headers.emplace_back("Authorization", "Bearer " + *token);
  kestro::HttpStreamHandlers handlers;
  handlers.onResponse = [read](const kestro::HttpResponse& response) {
    read->head = response;
    if (!read->validator.accepts(response)) {
      read->refused = true;
      read->cancel();
    }
  };
  handlers.onData = [read](std::string bytes) {
    if (read->refused) return;
    read->body += bytes;
    if (static_cast<int64_t>(read->body.size()) > read->validator.end - read->validator.start) {
      read->refused = true;
      read->cancel();
    }
  };
  handlers.onComplete = [read](kestro::Result<void> result) {
    {
      // The transfer holds these handlers, so the read lets go of it to end the cycle.
      std::lock_guard lock(read->mutex);
      read->task.reset();
      read->cancelWanted = true;
    }
    if (!result) {
      read->promise.setError(std::make_exception_ptr(kestro::HttpError(result.error())));
    } else if (read->refused || !read->head || !read->validator.accepts(*read->head) ||
               static_cast<int64_t>(read->body.size()) != read->validator.end - read->validator.start) {
      read->promise.setError(Error::invalidRangeResponse());
    } else {
      read->promise.setValue(std::move(read->body));
    }
  };
  auto task = http.stream(std::move(request), deliveryQueue(), std::move(handlers));
  bool cancelNow;
  {
    std::lock_guard lock(read->mutex);
    read->task = task;
    cancelNow = read->cancelWanted;
  }
  if (cancelNow) task->cancel();
  return read;
}

// The bytes of a read; a cancellation that the calling task did not ask for was the validator's.
std::string finishRange(RangeRead& read) {
  try {
    return read.promise.future().get();
  } catch (const kestro::HttpError& e) {
    if (e.code() == kestro::kHttpCancelled && !kestro::currentTaskIsCancelled()) {
      throw Error::invalidRangeResponse();
    }
    throw;
  }
}

// Cancels the reads on the calling task's cancellation while in scope.
class CancelWithTask {
 public:
  explicit CancelWithTask(std::vector<std::shared_ptr<RangeRead>> reads) : context_(kestro::currentTask()) {
    if (context_) {
      token_ = context_->addCancelHandler([reads = std::move(reads)] {
        for (const auto& r : reads) r->cancel();
      });
    }
  }
  ~CancelWithTask() {
    if (context_) context_->removeCancelHandler(token_);
  }
  CancelWithTask(const CancelWithTask&) = delete;
  CancelWithTask& operator=(const CancelWithTask&) = delete;

 private:
  std::shared_ptr<kestro::TaskContext> context_;
  std::uint64_t token_ = 0;
};

std::string percentEncodePath(const std::string& path) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

void writeAtomically(const fs::path& file, const std::string& text) {
  const fs::path tmp = file.parent_path() / (file.filename().string() + "." + kestro::Uuid::random().string() + ".tmp");
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    out.flush();
    if (!out) {
      std::error_code ignored;
      fs::remove(tmp, ignored);
      throw fs::filesystem_error("cannot write", tmp, std::make_error_code(std::errc::io_error));
    }
  }
  std::error_code ec;
  fs::rename(tmp, file, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
    throw fs::filesystem_error("cannot replace", file, ec);
  }
}

std::optional<std::string> readText(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream s;
  s << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return s.str();
}

// The open output file; closed on every path.
class OutputFile {
 public:
  explicit OutputFile(const fs::path& path) : path_(path) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd_ < 0) throwErrno("cannot create", path);
  }
  ~OutputFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  void writeAt(const std::string& bytes, int64_t offset) {
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::pwrite(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        throwErrno("cannot write", path_);
      }
      done += static_cast<size_t>(n);
    }
  }
  void setLength(int64_t length) {
    if (::ftruncate(fd_, static_cast<off_t>(length)) != 0) throwErrno("cannot size", path_);
  }
  void syncAndClose() {
    if (::fsync(fd_) != 0) throwErrno("cannot flush", path_);
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) throwErrno("cannot close", path_);
  }

 private:
  fs::path path_;
  int fd_ = -1;
};

// Removes the working folder unless dismissed.
class WorkingFolder {
 public:
  explicit WorkingFolder(fs::path path) : path(std::move(path)) { fs::create_directories(this->path); }
  ~WorkingFolder() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
  WorkingFolder(const WorkingFolder&) = delete;
  WorkingFolder& operator=(const WorkingFolder&) = delete;
  const fs::path path;
};

}  // namespace

bool NemotronCodecRangeValidator::accepts(const kestro::HttpResponse& response) const {
  if (response.status != 206) return false;
  const auto range = response.header("Content-Range");
  if (!range) return false;
  const std::string want = "bytes " + std::to_string(start) + "-" + std::to_string(end - 1) + "/";
  return range->compare(0, want.size(), want) == 0;
}

std::string NemotronCodecHub::fetchRange(const std::string& url, int64_t start, int64_t end,
                                         const std::optional<std::string>& bearerToken,
                                         kestro::HttpClient* http) {
  if (end <= start || start < 0) throw Error::invalidInput("empty or negative byte range");
  auto read = startRange(url, start, end, bearerToken, http ? *http : kestro::HttpClient::shared());
  CancelWithTask scope({read});
  return finishRange(*read);
}

bool NemotronCodecHub::isCompleteDirectory(const fs::path& folder) {
  std::error_code ec;
  auto regularOfMoreThan = [&](const fs::path& file, uintmax_t bytes) {
    const auto status = fs::symlink_status(file, ec);
    if (ec || !fs::is_regular_file(status)) return false;
    const auto size = fs::file_size(file, ec);
    return !ec && size > bytes;
  };
  return regularOfMoreThan(folder / "model.safetensors", 8) && regularOfMoreThan(folder / "config.json", 0);
}

fs::path NemotronCodecHub::prepareCodecDirectory(const RepoID& repository,
                                                 const std::optional<std::string>& revision,
                                                 kestro::HubClient& client, const HubCache& cache) {
  const std::string repo = repository.text();
  std::string folderName = repo;
  for (size_t at; (at = folderName.find('/')) != std::string::npos;) folderName.replace(at, 1, "--");
  if (folderName.empty() || folderName == "." || folderName == ".." ||
      folderName.find('\0') != std::string::npos) {
    throw Error::invalidArtifact("directory or repository not found: " + repo);
  }
  const fs::path repoFolder = cache.directory / "corvane-codecs" / "nemotron-voicechat" / folderName;
  const fs::path resolvedFile = repoFolder / "resolved-revision.txt";

  const std::optional<std::string> candidate = revision ? revision : readText(resolvedFile);
  if (candidate && isCommit(*candidate) && isCompleteDirectory(repoFolder / *candidate)) {
    return repoFolder / *candidate;
  }

  const kestro::HubRepoInfo info = client.modelInfo(repo, revision.value_or("main"));
  if (!info.commit || !info.files || !isCommit(*info.commit)) {
    throw Error::invalidArtifact("Hub did not supply a pinned file listing");
  }
  const std::string commit = *info.commit;
  const auto& files = *info.files;
  const fs::path prepared = repoFolder / commit;
  if (isCompleteDirectory(prepared)) {
    if (!revision) writeAtomically(resolvedFile, commit);
    return prepared;
  }

  WorkingFolder work(repoFolder / ("partial-" + kestro::Uuid::random().string()));
  client.downloadSnapshot(repo, commit, work.path, {"config.json"}, files, 1);
  (void)codecConfig(readJSONObject(work.path / "config.json"));

  std::vector<std::string> shards;
  const bool hasIndex = std::any_of(files.begin(), files.end(),
                                    [](const auto& f) { return f.path == "model.safetensors.index.json"; });
  if (hasIndex) {
    client.downloadSnapshot(repo, commit, work.path, {"model.safetensors.index.json"}, files, 1);
    const fs::path indexFile = work.path / "model.safetensors.index.json";
    const nlohmann::json index = readJSONObject(indexFile);
    auto map = index.find("weight_map");
    if (index.empty() || map == index.end() || !map->is_object()) throw Error::invalidArtifact("missing weight map");
    std::map<std::string, std::string> entries;
    for (const auto& [k, v] : map->items()) {
      if (!v.is_string()) throw Error::invalidArtifact("missing weight map");
      entries.emplace(k, v.get<std::string>());
    }
    std::set<std::string> names;
    for (const auto& [k, file] : codecWeightMap(entries)) names.insert(file);
    shards.assign(names.begin(), names.end());
    fs::remove(indexFile);
  } else {
    for (const auto& f : files) {
      if (f.path.size() >= 12 && f.path.compare(f.path.size() - 12, 12, ".safetensors") == 0) shards.push_back(f.path);
    }
    std::sort(shards.begin(), shards.end());
  }
  if (shards.empty()) throw Error::invalidWeights("no codec shards");

  const std::optional<std::string> token = client.token();
  std::vector<Tensor> tensors;
  for (const std::string& shard : shards) {
    validateWeightPath(shard);
    auto entry = std::find_if(files.begin(), files.end(), [&](const auto& f) { return f.path == shard; });
    if (entry == files.end() || !entry->size) throw Error::invalidArtifact("codec shard absent from file listing");
    const int64_t shardSize = *entry->size;
    const std::string url = client.endpoint() + "/" + repo + "/resolve/" + commit + "/" + percentEncodePath(shard);
    const std::string prefix = fetchRange(url, 0, 8, token);
    uint64_t n = 0;
    for (int i = 7; i >= 0; --i) n = (n << 8) | static_cast<unsigned char>(prefix[i]);
    if (!(n >= 1 && n <= uint64_t(kMaxHeader) && shardSize >= 1 && int64_t(n) + 8 < shardSize)) {
      throw Error::invalidArtifact("invalid safetensors header size");
    }
    const int64_t headerLength = static_cast<int64_t>(n);
    const std::string header = fetchRange(url, 8, 8 + headerLength, token);
    auto found = codecTensors(header, url, 8 + headerLength, shardSize);
    tensors.insert(tensors.end(), found.begin(), found.end());
  }
  std::set<std::string> names;
  for (const auto& t : tensors) {
    if (!names.insert(t.name).second) throw Error::invalidWeights("missing or duplicate codec tensors");
  }
  if (tensors.empty()) throw Error::invalidWeights("missing or duplicate codec tensors");

  nlohmann::json headerObject = nlohmann::json::object();
  std::vector<int64_t> destination;
  int64_t offset = 0;
  for (const auto& t : tensors) {
    const int64_t bytes = t.end - t.start;
    destination.push_back(offset);
    headerObject[t.name] = {{"dtype", t.dtype}, {"shape", t.shape}, {"data_offsets", {offset, offset + bytes}}};
    offset += bytes;
  }
  std::string headerText = headerObject.dump();
  headerText.append((8 - headerText.size() % 8) % 8, ' ');
  const int64_t h = static_cast<int64_t>(headerText.size());
  std::string lengthBytes(8, '\0');
  for (int i = 0; i < 8; ++i) lengthBytes[i] = static_cast<char>((uint64_t(h) >> (8 * i)) & 0xff);

  {
    OutputFile out(work.path / "model.safetensors");
    out.writeAt(lengthBytes, 0);
    out.writeAt(headerText, 8);
    out.setLength(8 + h + offset);
    for (size_t first = 0; first < tensors.size(); first += kBatch) {
      kestro::checkCancellation();
      const size_t last = std::min(tensors.size(), first + kBatch);
      std::vector<std::shared_ptr<RangeRead>> reads;
      for (size_t i = first; i < last; ++i) {
        reads.push_back(startRange(tensors[i].url, tensors[i].start, tensors[i].end, token,
                                   kestro::HttpClient::shared()));
      }
      CancelWithTask scope(reads);
      for (size_t i = first; i < last; ++i) {
        try {
          out.writeAt(finishRange(*reads[i - first]), 8 + h + destination[i]);
        } catch (...) {
          for (const auto& r : reads) r->cancel();
          for (const auto& r : reads) r->promise.future().waitFor(std::chrono::seconds(200));
          throw;
        }
      }
    }
    out.syncAndClose();
  }

  if (!isCompleteDirectory(prepared)) {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(prepared, ec))) fs::remove_all(prepared);
    fs::rename(work.path, prepared);
  }
  if (!revision) writeAtomically(resolvedFile, commit);
  return prepared;
}

}  // namespace corvane
