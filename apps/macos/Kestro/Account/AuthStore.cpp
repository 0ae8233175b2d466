#include "Kestro/Account/AuthStore.h"

#include <mutex>

#include <nlohmann/json.hpp>

#include "Kestro/Account/Endpoints.h"
#include "Platform/Foundation/Analytics.h"
#include "Platform/Foundation/Dispatch.h"
#include "Platform/Foundation/Http.h"
#include "Platform/Foundation/Log.h"
#include "Platform/Foundation/Paths.h"
#include "Platform/Foundation/Secrets.h"
#include "Platform/Foundation/Text.h"
#include "Platform/UI/Localization.h"
#include "Platform/UI/WebAuthSession.h"

namespace kestro {
namespace {

const Logger& authStoreLog() {
  static const Logger log("auth");
  return log;
}

constexpr std::string_view kService = Paths::kAppIdentifier;

std::optional<std::string> requiredText(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// An optional member: absent or null reads as absent; another type fails the decode.
bool optionalText(const nlohmann::json& object, const char* key, std::optional<std::string>& out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// A reply of the session check: status 200 with a complete "user" object, else none.
std::optional<AuthStore::User> decodeSession(const HttpResponse& response) {
  if (response.status != 200) return std::nullopt;
  auto body = nlohmann::json::parse(response.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) return std::nullopt;
  auto it = body.find("user");
  if (it == body.end() || !it->is_object()) return std::nullopt;
  auto id = requiredText(*it, "id"), name = requiredText(*it, "name"), email = requiredText(*it, "email");
  if (!id || !name || !email) return std::nullopt;
  AuthStore::User user{*id, *name, *email, std::nullopt, std::nullopt};
  if (!optionalText(*it, "image", user.image) || !optionalText(*it, "role", user.role)) return std::nullopt;
  return user;
}

bool isTrimmedSpace(char32_t c) {
  return c == U'\t' || c == U' ' || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Trims tabs and Unicode space separators from both ends of UTF-8 text.
std::string trimSpaces(std::string_view s) {
  auto decodeAt = [&](std::size_t i, std::size_t& len) -> char32_t {
    unsigned char c = static_cast<unsigned char>(s[i]);
    len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    if (i + len > s.size()) len = s.size() - i;
    char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    return cp;
  };
  std::size_t begin = 0, end = s.size();
  while (begin < end) {
    std::size_t len;
    if (!isTrimmedSpace(decodeAt(begin, len))) break;
    begin += len;
  }
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::size_t len;
    if (!isTrimmedSpace(decodeAt(start, len))) break;
    end = start;
  }
  return std::string(s.substr(begin, end - begin));
}

// The first "cookie" query item of a URL; percent-decoded like a URL parser's query items.
std::optional<std::string> firstCookieItem(const std::string& url) {
  auto q = url.find('?');
  if (q == std::string::npos) return std::nullopt;
  std::string query = url.substr(q + 1, url.find('#', q) == std::string::npos ? std::string::npos
                                                                               : url.find('#', q) - q - 1);
  std::size_t start = 0;
  while (start <= query.size()) {
    std::size_t amp = query.find('&', start);
    std::string item = query.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
    auto eq = item.find('=');
    if (item.substr(0, eq) == "cookie") {
      if (eq == std::string::npos) return std::nullopt;
      return percentDecoded(item.substr(eq + 1)).value_or(item.substr(eq + 1));
    }
    if (amp == std::string::npos) break;
    start = amp + 1;
  }
  return std::nullopt;
}

}  // namespace

std::string AuthStore::User::firstName() const {
  std::size_t i = 0;
  while (i < name.size() && name[i] == ' ') ++i;
  if (i == name.size()) return name;
  return name.substr(i, name.find(' ', i) - i);
}

bool AuthStore::User::isAdmin() const {
  if (!role) return false;
  std::size_t start = 0;
  for (;;) {
    std::size_t comma = role->find(',', start);
    if (trimSpaces(std::string_view(*role).substr(start, comma == std::string::npos ? std::string::npos
                                                                                     : comma - start)) == "admin")
      return true;
    if (comma == std::string::npos) return false;
    start = comma + 1;
  }
}

std::string sessionTokenAccount(const std::string& apiBase) {
  auto url = Url::parse(apiBase);
  return "sessionToken." + (url ? serverName(*url, ':') : std::string("api"));
}

const std::string& sessionTokenAccount() {
  static const std::string account = sessionTokenAccount(apiBaseURL().text);
  return account;
}

KeychainQuery keychainQuery(const std::string& account) {
  return {std::string(kService), account};
}

std::optional<std::string> keychainRead(const std::string& account, SecretStore& store) {
  auto q = keychainQuery(account);
  auto r = store.get(q.service, q.account);
  if (!r || !isValidUTF8(r.value())) return std::nullopt;
  return r.value();
}
void keychainWrite(const std::string& token, const std::string& account, SecretStore& store) {
  auto q = keychainQuery(account);
  auto r = store.update(q.service, q.account, token);
  if (!r && r.error().code() == kSecretItemNotFound) (void)store.add(q.service, q.account, token);
}
void keychainDelete(const std::string& account, SecretStore& store) {
  auto q = keychainQuery(account);
  (void)store.remove(q.service, q.account);
}
std::optional<std::string> keychainRead(const std::string& account) {
  return keychainRead(account, SecretStore::standard());
}
void keychainWrite(const std::string& token, const std::string& account) {
  keychainWrite(token, account, SecretStore::standard());
}
void keychainDelete(const std::string& account) {
  keychainDelete(account, SecretStore::standard());
}

// The HTTP client holds on to the executor it delivers to until the reply is in, and the store's
// queue need not outlive the store. So replies arrive on the process-wide pool, which never goes
// away, and hop to the store's queue under this lock, which the store's end takes too.
struct AuthStore::ReplyGate {
  std::mutex mutex;
  RunLoop* main = nullptr;  // guarded by mutex; null once the store is gone
};

AuthStore::AuthStore() : AuthStore(Options{}) {}

AuthStore::AuthStore(Options options)
    : options_(std::move(options)),
      alive_(std::make_shared<AuthStore*>(this)),
      replyGate_(std::make_shared<ReplyGate>()) {
  if (!options_.apiBase) options_.apiBase = [] { return apiBaseURL().text; };
  if (options_.account.empty()) options_.account = sessionTokenAccount();
  replyGate_->main = options_.main ? options_.main : &mainQueue();
}

AuthStore::~AuthStore() {
  {
    std::lock_guard lock(replyGate_->mutex);
    replyGate_->main = nullptr;
  }
  *alive_ = nullptr;
}

void AuthStore::sendToStore(HttpRequest request, std::function<void(AuthStore&, Result<HttpResponse>)> handle) {
  HttpClient& http = options_.http ? *options_.http : HttpClient::shared();
  http.send(std::move(request), ConcurrentQueue::global(),
            [gate = replyGate_, weak = std::weak_ptr<AuthStore*>(alive_),
             handle = std::move(handle)](Result<HttpResponse> reply) {
              std::lock_guard lock(gate->mutex);
              if (!gate->main) return;
              gate->main->async([weak, handle, reply = std::move(reply)]() mutable {
                auto alive = weak.lock();
                if (alive && *alive) handle(**alive, std::move(reply));
              });
            });
}

SecretStore& AuthStore::secrets() const {
  return options_.secrets ? *options_.secrets : SecretStore::standard();
}

std::string AuthStore::route(std::initializer_list<std::string_view> components) const {
  return apiRoute(options_.apiBase(), components);
}

std::optional<std::string> AuthStore::storedToken() const {
  return keychainRead(options_.account, secrets());
}

std::string AuthStore::authorizationProxyURL(const std::string& authorizationURL) const {
  return route({"auth", "expo-authorization-proxy"}) + "?authorizationURL=" +
         percentEncodedQueryValue(authorizationURL);
}

void AuthStore::restore() {
  auto token = storedToken();
  if (!token) {
    state = State::signedOut();
    return;
  }
  loadSession(*token);
}

void AuthStore::signIn(Provider provider) {
  HttpRequest request;
  request.method = "POST";
  request.url = route({"auth", "sign-in", "social"});
  request.headers = {{"Content-Type", "application/json"}, {"expo-origin", "kestro://"}};
  request.body = nlohmann::json{{"provider", rawValue(provider)},
                                {"callbackURL", kCallbackURL},
                                {"errorCallbackURL", kCallbackURL}}
                     .dump();
  sendToStore(std::move(request), [](AuthStore& self, Result<HttpResponse> reply) {
    std::optional<std::string> url;
    if (reply && reply->status == 200) {
      auto body = nlohmann::json::parse(reply->body, nullptr, false);
      if (body.is_object())
        if (auto text = requiredText(body, "url"); text && Url::parse(*text)) url = text;
    }
    if (!url) {
      authStoreLog().error("Couldn't get the sign-in address: {}",
                     Public(reply ? "status " + std::to_string(reply->status) : reply.error().message()));
      self.pendingProvider = std::nullopt;
      self.errorMessage = ui::localized(kUnreachable);
      return;
    }
    self.startWebSession(self.authorizationProxyURL(*url));
  });
}

void AuthStore::startWebSession(const std::string& proxyURL) {
  ui::WebAuthSession::Options o;
  o.main = options_.main;
  if (!options_.callbackSocket.empty()) o.socketPath = options_.callbackSocket;
  o.registerSchemeHandler = options_.registerLinkHandler;
  std::weak_ptr<AuthStore*> weak = alive_;
  // The completion already runs on the main queue; post once more so that the session is not
  // destroyed inside its own callback.
  Scheduler* main = options_.main ? static_cast<Scheduler*>(options_.main) : &mainQueue();
  webSession_ = std::make_unique<ui::WebAuthSession>(
      proxyURL, "kestro",
      [weak, main](std::optional<std::string> url, std::optional<Error> error) {
        main->async([weak, url = std::move(url), error = std::move(error)] {
          auto alive = weak.lock();
          if (alive && *alive) (*alive)->handleCallback(url, error);
        });
      },
      o);
  webSession_->prefersEphemeralWebBrowserSession = false;
  if (!webSession_->start()) {
    errorMessage = ui::localized(kCannotOpen);
    pendingProvider = std::nullopt;
  }
}

std::optional<std::string> AuthStore::tokenFromCallback(const std::string& url) {
  auto cookie = firstCookieItem(url);
  if (!cookie || cookie->empty()) return std::nullopt;
  static const auto pattern = Regex::create(R"((?:__Secure-)?kestro\.session_token=([^;,\s]+))");
  auto match = pattern->firstMatch(*cookie);
  if (!match) return std::nullopt;
  std::string token(match->text(*cookie, 1));
  return percentDecoded(token).value_or(token);
}

void AuthStore::handleCallback(const std::optional<std::string>& url, const std::optional<Error>& error) {
  webSession_.reset();
  if (error && error->code() == ui::kWebAuthCanceledLogin) {
    pendingProvider = std::nullopt;
    return;
  }
  std::optional<std::string> token = !error && url ? tokenFromCallback(*url) : std::nullopt;
  if (!token) {
    pendingProvider = std::nullopt;
    errorMessage = ui::localized(kUnfinished);
    return;
  }
  keychainWrite(*token, options_.account, secrets());
  loadSession(*token);
}

void AuthStore::loadSession(const std::string& token) {
  HttpRequest request;
  request.url = route({"auth", "get-session"});
  request.headers = {{"Authorization", "Bearer " + token}};
  request.timeout = std::chrono::seconds(60);
  auto unreachable = [](AuthStore& self) {
    self.pendingProvider = std::nullopt;
    if (self.state->kind == State::Kind::loading) self.state = State::signedOut();
    self.errorMessage = ui::localized(kUnreachable);
  };
  if (!mayCarryCredentials(request.url)) {
    authStoreLog().error("The API address is neither https nor a loopback address; the session is not checked");
    Scheduler& main = options_.main ? *options_.main : mainQueue();
    main.async([weak = std::weak_ptr<AuthStore*>(alive_), unreachable] {
      auto alive = weak.lock();
      if (alive && *alive) unreachable(**alive);
    });
    return;
  }
  sendToStore(std::move(request), [unreachable](AuthStore& self, Result<HttpResponse> reply) {
    if (!reply) {
      // Unreachable: the token stays for the next attempt.
      authStoreLog().error("Session check failed: {}", Public(reply.error().message()));
      unreachable(self);
      return;
    }
    self.pendingProvider = std::nullopt;
    if (auto user = decodeSession(reply.value())) {
      self.state = State::signedIn(std::move(*user));
      return;
    }
    keychainDelete(self.options_.account, self.secrets());
    self.state = State::signedOut();
  });
}

void AuthStore::signOut() {
  if (auto token = storedToken(); token && mayCarryCredentials(route({"auth", "sign-out"}))) {
    HttpRequest request;
    request.method = "POST";
    request.url = route({"auth", "sign-out"});
    request.headers = {{"Authorization", "Bearer " + *token}, {"Content-Type", "application/json"}};
    request.body = "{}";
    HttpClient& http = options_.http ? *options_.http : HttpClient::shared();
    // Nobody waits for the reply; the executor only has to outlive the request.
    http.send(std::move(request), ConcurrentQueue::global(), [](Result<HttpResponse>) {});
  }
  keychainDelete(options_.account, secrets());
  (options_.analytics ? *options_.analytics : Analytics::shared()).reset();
  state = State::signedOut();
}

}  // namespace kestro
