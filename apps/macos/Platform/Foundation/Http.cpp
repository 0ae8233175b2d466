#include "Platform/Foundation/Http.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

namespace kestro {

namespace {

using Clock = std::chrono::steady_clock;

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

struct Origin {
  std::string scheme, host, port;
  bool operator==(const Origin&) const = default;
};

// Resolves `location` against `base`; nullopt when either does not parse.
std::optional<std::pair<std::string, Origin>> resolve(const std::string& base,
                                                      const std::string& location) {
  CURLU* u = curl_url();
  if (!u) return std::nullopt;
  std::optional<std::pair<std::string, Origin>> out;
  if (curl_url_set(u, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
      curl_url_set(u, CURLUPART_URL, location.c_str(), 0) == CURLUE_OK) {
    char *full = nullptr, *scheme = nullptr, *host = nullptr, *port = nullptr;
    if (curl_url_get(u, CURLUPART_URL, &full, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      out = std::make_pair(std::string(full), Origin{scheme, host, port});
    }
    curl_free(full);
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(u);
  return out;
}

std::optional<Origin> originOf(const std::string& url) {
  auto r = resolve(url, url);
  if (!r) return std::nullopt;
  return r->second;
}

Error curlError(CURLcode code, const char* detail, bool download) {
  std::string message = curl_easy_strerror(code);
  if (detail && *detail) message += std::string(": ") + detail;
  switch (code) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return Error(message, kHttpCannotConnect);
    case CURLE_OPERATION_TIMEDOUT:
      return Error(message, kHttpTimedOut);
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return Error(message, kHttpBadUrl);
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
      return Error(message, kHttpSecureConnection);
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
      return Error(message, kHttpConnectionLost);
    case CURLE_WRITE_ERROR:
      return Error(message, download ? kHttpFile : kHttpTransport);
    default:
      return Error(message, kHttpTransport);
  }
}

enum class Mode { data, stream, download };

struct Transfer {
  HttpRequest request;
  Mode mode = Mode::data;
  Executor* executor = nullptr;
  std::function<void(Result<HttpResponse>)> completion;
  HttpStreamHandlers handlers;
  std::filesystem::path destination;

  // Shared with the handlers queued on the caller's executor, which may run after the transfer
  // is gone and must still see that it was cancelled.
  std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool> finished{false};  // the completion has been handed to the executor

  // Owned by the driver thread from here on.
  CURL* easy = nullptr;
  curl_slist* headerList = nullptr;
  std::FILE* file = nullptr;
  std::string currentUrl;
  bool hasAuthorization = false;
  int redirectsLeft = 0;
  HttpResponse response;
  bool inHeaders = true;
  bool responseDelivered = false;
  std::optional<std::string> followTo;  // set while a redirect's body is being skipped
  Clock::time_point lastActivity;
  char errorBuffer[CURL_ERROR_SIZE] = {};

  ~Transfer() { releaseCurl(); }

  // Never while the handle is in the multi handle.
  void releaseCurl() {
    if (easy) curl_easy_cleanup(easy);
    easy = nullptr;
    if (headerList) curl_slist_free_all(headerList);
    headerList = nullptr;
    if (file) std::fclose(file);
    file = nullptr;
  }
};

struct Core {
  std::mutex mutex;
  std::deque<std::shared_ptr<Transfer>> added;      // guarded by mutex
  std::deque<std::shared_ptr<Transfer>> cancelled;  // guarded by mutex
  bool stopping = false;                            // guarded by mutex
  CURLM* multi = nullptr;
  std::thread thread;
};

class CurlTask final : public HttpTask {
 public:
  CurlTask(std::weak_ptr<Core> core, std::shared_ptr<Transfer> transfer)
      : core_(std::move(core)), transfer_(std::move(transfer)) {}

  void cancel() override {
    if (transfer_->cancelled->exchange(true)) return;
    if (auto core = core_.lock()) {
      {
        std::lock_guard lock(core->mutex);
        core->cancelled.push_back(transfer_);
      }
      curl_multi_wakeup(core->multi);
    }
  }

 private:
  std::weak_ptr<Core> core_;
  std::shared_ptr<Transfer> transfer_;
};

// Hands the final outcome to the caller's executor, once.
void complete(const std::shared_ptr<Transfer>& t, Result<HttpResponse> outcome) {
  if (t->finished.exchange(true)) return;
  // A transfer cancelled before its end was handed on ends as cancelled, whatever the wire did.
  if (t->cancelled->load() && (outcome.ok() || outcome.error().code() != kHttpCancelled)) {
    outcome = Result<HttpResponse>(Error("cancelled", kHttpCancelled));
  }
  if (t->file) {
    std::fclose(t->file);
    t->file = nullptr;
    if (!outcome.ok()) {
      std::error_code ignored;
      std::filesystem::remove(t->destination, ignored);
    }
  }
  // The task handle may outlive the transfer, and a caller's handlers often hold that handle:
  // an ended transfer keeps neither them nor its curl handle.
  HttpStreamHandlers handlers = std::move(t->handlers);
  auto completion = std::move(t->completion);
  t->handlers = {};
  t->completion = nullptr;
  t->releaseCurl();
  if (t->mode == Mode::stream) {
    Result<void> r = outcome.ok() ? Result<void>() : Result<void>(outcome.error());
    if (auto done = std::move(handlers.onComplete))
      t->executor->async([done = std::move(done), r = std::move(r)] { done(r); });
  } else if (completion) {
    t->executor->async([done = std::move(completion), r = std::move(outcome)]() mutable {
      done(std::move(r));
    });
  }
}

void endOfHeaders(Transfer& t) {
  t.inHeaders = false;
  if (t.response.status >= 100 && t.response.status < 200) {
    t.inHeaders = true;  // an interim reply; the real one follows
    return;
  }
  const int s = t.response.status;
  if ((s == 301 || s == 302 || s == 303 || s == 307 || s == 308) && t.redirectsLeft > 0) {
    if (auto location = t.response.header("Location")) {
      auto target = resolve(t.currentUrl, *location);
      auto here = originOf(t.currentUrl);
      // A bearer token is only ever shown to the origin it was meant for.
      if (target && here && (!t.hasAuthorization || target->second == *here) &&
          (target->second.scheme == "http" || target->second.scheme == "https")) {
        t.followTo = target->first;
        return;
      }
    }
  }
  if (t.mode == Mode::stream && !t.responseDelivered) {
    t.responseDelivered = true;
    if (t.handlers.onResponse) {
      t.executor->async(
          [onResponse = t.handlers.onResponse, head = t.response] { onResponse(head); });
    }
  }
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t n = size * count;
  t.lastActivity = Clock::now();
  std::string_view line(data, n);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new status line: the headers of an earlier interim reply are discarded.
    t.response.headers.clear();
    t.inHeaders = true;
    const auto space = line.find(' ');
    t.response.status = space == std::string_view::npos
                            ? 0
                            : std::atoi(std::string(line.substr(space + 1, 3)).c_str());
    return n;
  }
  if (trim(line).empty()) {
    endOfHeaders(t);
    return n;
  }
  const auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    t.response.headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                    std::string(trim(line.substr(colon + 1))));
  }
  return n;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t n = size * count;
  t.lastActivity = Clock::now();
  if (t.followTo) return n;  // body of a redirect we follow
  switch (t.mode) {
    case Mode::data:
      t.response.body.append(data, n);
      return n;
    case Mode::download:
      return std::fwrite(data, 1, n, t.file) == n ? n : 0;
    case Mode::stream:
      if (t.handlers.onData && !t.cancelled->load()) {
        t.executor->async([onData = t.handlers.onData, bytes = std::string(data, n)]() mutable {
          onData(std::move(bytes));
        });
      }
      return n;
  }
  return n;
}

class CurlHttpClient final : public HttpClient {
 public:
  CurlHttpClient() : core_(std::make_shared<Core>()) {
    static std::once_flag global;
    std::call_once(global, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    core_->multi = curl_multi_init();
    core_->thread = std::thread([core = core_] { drive(*core); });
  }

  ~CurlHttpClient() override {
    {
      std::lock_guard lock(core_->mutex);
      core_->stopping = true;
    }
    curl_multi_wakeup(core_->multi);
    core_->thread.join();
    curl_multi_cleanup(core_->multi);
  }

  std::shared_ptr<HttpTask> send(HttpRequest request, Executor& executor,
                                 std::function<void(Result<HttpResponse>)> completion) override {
    auto t = std::make_shared<Transfer>();
    t->mode = Mode::data;
    t->completion = std::move(completion);
    return start(std::move(t), std::move(request), executor);
  }

  std::shared_ptr<HttpTask> stream(HttpRequest request, Executor& executor,
                                   HttpStreamHandlers handlers) override {
    auto t = std::make_shared<Transfer>();
    t->mode = Mode::stream;
    t->handlers = std::move(handlers);
    return start(std::move(t), std::move(request), executor);
  }

  std::shared_ptr<HttpTask> download(
      HttpRequest request, std::filesystem::path destination, Executor& executor,
      std::function<void(Result<HttpResponse>)> completion) override {
    auto t = std::make_shared<Transfer>();
    t->mode = Mode::download;
    t->completion = std::move(completion);
    t->destination = std::move(destination);
    return start(std::move(t), std::move(request), executor);
  }

 private:
  std::shared_ptr<HttpTask> start(std::shared_ptr<Transfer> t, HttpRequest request,
                                  Executor& executor) {
    t->request = std::move(request);
    t->executor = &executor;
    t->currentUrl = t->request.url;
    t->redirectsLeft = t->request.maxRedirects;
    bool headersValid = true;
    for (const auto& [k, v] : t->request.headers) {
      if (equalsIgnoringCase(k, "Authorization")) t->hasAuthorization = true;
      // A line break would let a value (a token from a cookie, say) add headers of its own.
      auto unsafe = [](const std::string& s) {
        return s.find_first_of("\r\n") != std::string::npos;
      };
      if (k.empty() || unsafe(k) || unsafe(v) || k.find(':') != std::string::npos)
        headersValid = false;
    }
    if (!headersValid) {
      complete(t, Error("invalid request header", kHttpBadUrl));
      return std::make_shared<CurlTask>(core_, t);
    }
    if (t->mode == Mode::stream) {
      // Data handed to the executor before a cancel is dropped when it runs after it.
      auto onData = std::move(t->handlers.onData);
      auto onResponse = std::move(t->handlers.onResponse);
      auto alive = [cancelled = t->cancelled] { return !cancelled->load(); };
      if (onData)
        t->handlers.onData = [onData, alive](std::string b) {
          if (alive()) onData(std::move(b));
        };
      if (onResponse)
        t->handlers.onResponse = [onResponse, alive](const HttpResponse& r) {
          if (alive()) onResponse(r);
        };
    }
    {
      std::lock_guard lock(core_->mutex);
      core_->added.push_back(t);
    }
    curl_multi_wakeup(core_->multi);
    return std::make_shared<CurlTask>(core_, t);
  }

  // Prepares the easy handle for the transfer's current URL. False with the outcome delivered
  // when that is impossible.
  static bool configure(Core& core, const std::shared_ptr<Transfer>& t) {
    if (!t->easy) t->easy = curl_easy_init();
    CURL* e = t->easy;
    if (!e) {
      complete(t, Error("cannot create a transfer", kHttpTransport));
      return false;
    }
    curl_easy_setopt(e, CURLOPT_URL, t->currentUrl.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errorBuffer);
    curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
    if (t->request.timeout) {
      curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                       static_cast<long>(std::max<long>(1, t->request.timeout->count())));
    }
    const std::string& method = t->request.method;
    if (method == "GET" && t->request.body.empty()) {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else {
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(t->request.body.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->request.body.data());
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method == "POST" ? nullptr : method.c_str());
    }
    if (t->headerList) {
      curl_slist_free_all(t->headerList);
      t->headerList = nullptr;
    }
    t->headerList = curl_slist_append(t->headerList, "Expect:");
    bool hasContentType = false;
    for (const auto& [k, v] : t->request.headers) {
      if (equalsIgnoringCase(k, "Content-Type")) hasContentType = true;
      t->headerList = curl_slist_append(t->headerList, (k + ": " + v).c_str());
    }
    // libcurl would label a posted body as a form otherwise.
    if (!hasContentType && !t->request.body.empty()) {
      t->headerList = curl_slist_append(t->headerList, "Content-Type: application/octet-stream");
    }
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headerList);
    if (t->mode == Mode::download && !t->file) {
      t->file = std::fopen(t->destination.c_str(), "wb");
      if (!t->file) {
        complete(t, Error("cannot write " + t->destination.string(), kHttpFile));
        return false;
      }
    }
    t->response = HttpResponse{};
    t->inHeaders = true;
    t->followTo.reset();
    t->lastActivity = Clock::now();
    if (curl_multi_add_handle(core.multi, e) != CURLM_OK) {
      complete(t, Error("cannot start the transfer", kHttpTransport));
      return false;
    }
    return true;
  }

  static void finishTransfer(Core& core, std::map<CURL*, std::shared_ptr<Transfer>>& active,
                             CURL* e, CURLcode code) {
    auto it = active.find(e);
    if (it == active.end()) return;
    auto t = it->second;
    curl_multi_remove_handle(core.multi, e);
    active.erase(it);
    if (code != CURLE_OK) {
      complete(t, curlError(code, t->errorBuffer, t->mode == Mode::download));
      return;
    }
    if (t->followTo) {
      const int s = t->response.status;
      // 303 always, and 301/302 after a POST, turn into a GET without a body, as browsers do.
      if (s == 303 || ((s == 301 || s == 302) && t->request.method == "POST")) {
        t->request.method = "GET";
        t->request.body.clear();
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, nullptr);
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, nullptr);
      }
      t->currentUrl = *t->followTo;
      --t->redirectsLeft;
      if (t->file) {
        std::fclose(t->file);
        t->file = nullptr;
      }
      if (configure(core, t)) active.emplace(e, t);
      return;
    }
    t->response.url = t->currentUrl;
    complete(t, std::move(t->response));
  }

  static void drive(Core& core) {
    std::map<CURL*, std::shared_ptr<Transfer>> active;
    for (;;) {
      std::deque<std::shared_ptr<Transfer>> added, cancelled;
      bool stopping;
      {
        std::lock_guard lock(core.mutex);
        added.swap(core.added);
        cancelled.swap(core.cancelled);
        stopping = core.stopping;
      }
      for (auto& t : added) {
        if (t->cancelled->load() || stopping) {
          complete(t, Error("cancelled", kHttpCancelled));
        } else if (configure(core, t)) {
          active.emplace(t->easy, t);
        }
      }
      for (auto& t : cancelled) {
        if (t->easy && active.erase(t->easy)) curl_multi_remove_handle(core.multi, t->easy);
        complete(t, Error("cancelled", kHttpCancelled));
      }
      if (stopping) {
        for (auto& [e, t] : active) {
          curl_multi_remove_handle(core.multi, e);
          complete(t, Error("cancelled", kHttpCancelled));
        }
        return;
      }

      int running = 0;
      curl_multi_perform(core.multi, &running);
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(core.multi, &queued)) {
        if (msg->msg == CURLMSG_DONE)
          finishTransfer(core, active, msg->easy_handle, msg->data.result);
      }

      // Idle time-outs: no bytes for longer than the request allows.
      const auto now = Clock::now();
      for (auto it = active.begin(); it != active.end();) {
        auto t = it->second;
        if (t->request.timeout && now - t->lastActivity > *t->request.timeout) {
          curl_multi_remove_handle(core.multi, it->first);
          it = active.erase(it);
          complete(t, Error("the request timed out", kHttpTimedOut));
        } else {
          ++it;
        }
      }
      curl_multi_poll(core.multi, nullptr, 0, 50, nullptr);
    }
  }

  std::shared_ptr<Core> core_;
};

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equalsIgnoringCase(k, name)) return v;
  }
  return std::nullopt;
}

std::shared_ptr<HttpClient> HttpClient::create() {
  return std::make_shared<CurlHttpClient>();
}

HttpClient& HttpClient::shared() {
  // Never destroyed: requests still in flight at exit must not complete into torn-down queues.
  static auto* client = new std::shared_ptr<HttpClient>(create());
  return **client;
}

}  // namespace kestro
