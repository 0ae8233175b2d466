// The HTTP side of the agent link: four POST routes and the event stream of snapshots.

#include <nlohmann/json.hpp>

#include <deque>
#include <mutex>

#include "Kestro/Chat/AgentHarness.h"
#include "Kestro/Screen/InkGesture.h"
#include "Platform/Foundation/Http.h"
#include "Platform/Foundation/Json.h"
#include "Platform/Foundation/Uuid.h"

namespace kestro {

namespace {

std::string base64(const std::vector<std::uint8_t>& data) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < data.size(); i += 3) {
    unsigned v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (i + 1 == data.size()) {
    unsigned v = data[i] << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == data.size()) {
    unsigned v = (data[i] << 16) | (data[i + 1] << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::string loopbackURL(int port, const std::string& route) {
  return "http://127.0.0.1:" + std::to_string(port) + "/" + route;
}

constexpr std::string_view kDataPrefix = "data: ";

}  // namespace

// The reader of one event stream. Reopens 0.5 s after every end or error until cancelled.
struct AgentHarness::EventReader : std::enable_shared_from_this<EventReader> {
  std::weak_ptr<Life> life;
  Executor* network = nullptr;
  HttpClient* http = nullptr;
  HttpRequest request;
  std::atomic<bool> cancelled{false};

  std::mutex mutex;
  std::shared_ptr<HttpTask> task;  // guarded by mutex

  void open() {
    if (cancelled.load()) return;
    auto self = shared_from_this();
    HttpStreamHandlers handlers;
    auto lines = std::make_shared<LineSplitter>(LineSplitter::Endings::any, kMaxEventLineBytes);
    handlers.onData = [self, lines](std::string bytes) {
      (void)lines->push(bytes, [&](std::string_view line) { self->handleLine(line); });
    };
    handlers.onComplete = [self, lines](Result<void> outcome) {
      if (outcome.ok()) {
        if (auto rest = lines->finish()) self->handleLine(*rest);
      }
      if (self->cancelled.load()) return;
      postToMainAfter(self->life, kReconnectDelay, [self](AgentHarness&) { self->open(); });
    };
    auto t = http->stream(request, *network, std::move(handlers));
    std::lock_guard lock(mutex);
    if (cancelled.load()) {
      t->cancel();
      return;
    }
    task = std::move(t);
  }

  // Decoded snapshots waiting for the main queue; at most one is handed over at a time, and the
  // next only once the main queue has applied it, so a busy main queue never piles them up.
  std::deque<Snapshot> waiting;  // guarded by mutex
  bool applying = false;         // guarded by mutex

  void handleLine(std::string_view line) {
    if (line.substr(0, kDataPrefix.size()) != kDataPrefix) return;
    auto decoded = Snapshot::decode(line.substr(kDataPrefix.size()));
    if (!decoded || life.expired()) return;
    {
      std::lock_guard lock(mutex);
      waiting.push_back(std::move(*decoded));
      if (applying) return;
      applying = true;
    }
    applyNext();
  }

  void applyNext() {
    Snapshot next;
    {
      std::lock_guard lock(mutex);
      if (waiting.empty() || cancelled.load()) {
        waiting.clear();
        applying = false;
        return;
      }
      next = std::move(waiting.front());
      waiting.pop_front();
    }
    postToMain(life, [self = shared_from_this(), snapshot = std::move(next)](AgentHarness& h) {
      h.applySnapshot(self, snapshot);
      self->applyNext();
    });
  }

  void cancel() {
    cancelled.store(true);
    std::shared_ptr<HttpTask> t;
    {
      std::lock_guard lock(mutex);
      t = std::move(task);
    }
    if (t) t->cancel();
  }
};

void AgentHarness::cancelEvents(const std::shared_ptr<EventReader>& reader) {
  if (reader) reader->cancel();
}

void AgentHarness::applySnapshot(const std::shared_ptr<EventReader>& reader, Snapshot next) {
  // Nothing from a stream that has been replaced, stopped or outlived its agent.
  if (reader->cancelled.load()) return;
  if (next == snapshot.get()) return;
  snapshot = std::move(next);
}

namespace {

// Where a POST goes; copied, so that the request no longer needs the supervisor.
struct Target {
  HttpClient* http = nullptr;
  Executor* network = nullptr;
  int port = 0;
  std::string token;
};

void postTo(const Target& to, const std::string& route, std::string body, Promise<void> promise) {
  HttpRequest request;
  request.method = "POST";
  request.url = loopbackURL(to.port, route);
  request.headers = {{"Authorization", "Bearer " + to.token}, {"Content-Type", "application/json"}};
  request.body = std::move(body);
  request.timeout = std::chrono::seconds(60);
  request.maxRedirects = 0;
  to.http->send(std::move(request), *to.network, [promise](Result<HttpResponse> reply) {
    if (!reply.ok()) {
      promise.setError(AgentLinkError(AgentLinkError::Code::transport, reply.error().message()));
    } else if (reply->status != 200) {
      promise.setError(AgentLinkError::make(AgentLinkError::Code::badServerResponse));
    } else {
      promise.setValue();
    }
  });
}

Future<void> notConnected() {
  return makeFailedFuture<void>(std::make_exception_ptr(AgentLinkError::make(AgentLinkError::Code::cannotConnectToHost)));
}

}  // namespace

Future<void> AgentHarness::post(const std::string& route, const Json& body) {
  auto p = port();
  if (!p) return notConnected();
  Promise<void> promise;
  postTo({options_.http ? options_.http : &HttpClient::shared(), options_.network, *p, token_}, route,
         json::compact(body), promise);
  return promise.future();
}

void AgentHarness::sendSession() {
  Json body = Json::object();
  auto t = sessionToken ? sessionToken() : std::nullopt;
  auto language = replyLanguage ? replyLanguage() : std::nullopt;
  body["token"] = t ? Json(*t) : Json(nullptr);
  body["replyLanguage"] = language ? Json(*language) : Json(nullptr);
  (void)post("session", body);
}

Future<void> AgentHarness::send(const std::string& text, std::shared_ptr<const MarkImage> image,
                                std::optional<std::string> ocrText) {
  Json body = Json::object();
  body["text"] = text;
  body["requestId"] = Uuid::random().string();
  if (!image) return post("turn", body);
  // The port is the main thread's; the JPEG, its Base64 and the body are made on the network
  // queue, so a large mark never holds up the interface.
  auto p = port();
  if (!p) return notConnected();
  Target to{options_.http ? options_.http : &HttpClient::shared(), options_.network, *p, token_};
  Promise<void> promise;
  options_.network->async([to, body = std::move(body), image = std::move(image),
                           ocrText = std::move(ocrText), promise]() mutable {
    if (auto jpeg = image->jpegData(0.85)) {
      body["image"] = Json{{"data", base64(*jpeg)}, {"mimeType", "image/jpeg"}};
      if (ocrText) body["ocrText"] = *ocrText;
    }
    postTo(to, "turn", json::compact(body), promise);
  });
  return promise.future();
}

void AgentHarness::cancel() { (void)post("cancel", Json::object()); }

void AgentHarness::connectEvents() {
  cancelEvents(events_);
  events_.reset();
  auto p = port();
  if (!p) return;
  auto reader = std::make_shared<EventReader>();
  reader->life = life_;
  reader->network = options_.network;
  reader->http = options_.http ? options_.http : &HttpClient::shared();
  reader->request.method = "GET";
  reader->request.url = loopbackURL(*p, "events");
  reader->request.headers = {{"Authorization", "Bearer " + token_}};
  reader->request.timeout = std::nullopt;
  reader->request.maxRedirects = 0;
  events_ = reader;
  reader->open();
}

}  // namespace kestro
