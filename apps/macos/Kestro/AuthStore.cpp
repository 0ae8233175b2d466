#include "Kestro/AuthStore.h"

#include <nlohmann/json.hpp>

#include "Kestro/Endpoints.h"
#include "Platform/Foundation/Dispatch.h"
#include "Platform/Foundation/Http.h"
#include "Platform/Foundation/Log.h"
#include "Platform/Foundation/Paths.h"
#include "Platform/Foundation/Secrets.h"

namespace kestro {
namespace {

const Logger& logger() {
  static const Logger log("auth");
  return log;
}

constexpr std::string_view kService = Paths::kAppIdentifier;

// A reply of the session check: status 200 with a complete "user" object, else none.
std::optional<AuthStore::User> decodeSession(const HttpResponse& response) {
  if (response.status != 200) return std::nullopt;
  auto body = nlohmann::json::parse(response.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) return std::nullopt;
  auto it = body.find("user");
  if (it == body.end() || !it->is_object()) return std::nullopt;
  AuthStore::User user;
  for (auto [key, field] : {std::pair{"id", &user.id}, {"name", &user.name}, {"email", &user.email},
                            {"image", &user.image}, {"role", &user.role}}) {
    auto f = it->find(key);
    if (f == it->end() || !f->is_string()) {
      // Optional fields may be null; the identifier may not.
      if (std::string_view(key) == "id" || (f != it->end() && !f->is_null())) return std::nullopt;
      continue;
    }
    *field = f->get<std::string>();
  }
  return user;
}

std::string joinRoute(std::string base, std::string_view route) {
  if (base.empty() || base.back() != '/') base += '/';
  return base + std::string(route);
}

}  // namespace

std::string sessionTokenAccount(const std::string& apiBase) {
  auto url = Url::parse(apiBase);
  return "sessionToken." + (url ? serverName(*url, ':') : std::string("api"));
}

const std::string& sessionTokenAccount() {
  static const std::string account = sessionTokenAccount(apiBaseURL().text);
  return account;
}

std::optional<std::string> keychainRead(const std::string& account, SecretStore& store) {
  auto r = store.get(kService, account);
  if (!r) return std::nullopt;
  return r.value();
}
void keychainWrite(const std::string& token, const std::string& account, SecretStore& store) {
  auto r = store.update(kService, account, token);
  if (!r && r.error().code() == kSecretItemNotFound) (void)store.add(kService, account, token);
}
void keychainDelete(const std::string& account, SecretStore& store) {
  (void)store.remove(kService, account);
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

AuthStore::AuthStore() : AuthStore(Options{}) {}

AuthStore::AuthStore(Options options) : options_(std::move(options)), alive_(std::make_shared<AuthStore*>(this)) {
  if (!options_.apiBase) options_.apiBase = [] { return apiBaseURL().text; };
  if (options_.account.empty()) options_.account = sessionTokenAccount();
}

AuthStore::~AuthStore() {
  *alive_ = nullptr;
}

std::optional<std::string> AuthStore::storedToken() const {
  return keychainRead(options_.account, options_.secrets ? *options_.secrets : SecretStore::standard());
}

void AuthStore::restore() {
  auto token = storedToken();
  if (!token) {
    state = State::signedOut();
    return;
  }
  loadSession(*token);
}

void AuthStore::signOut() {
  keychainDelete(options_.account, options_.secrets ? *options_.secrets : SecretStore::standard());
  pendingProvider = std::nullopt;
  state = State::signedOut();
}

void AuthStore::loadSession(const std::string& token) {
  HttpRequest request;
  request.url = joinRoute(options_.apiBase(), "auth/get-session");
  request.headers = {{"Authorization", "Bearer " + token}};
  request.timeout = std::chrono::seconds(60);
  HttpClient& http = options_.http ? *options_.http : HttpClient::shared();
  Scheduler& main = options_.main ? *options_.main : mainQueue();
  std::weak_ptr<AuthStore*> weak = alive_;
  http.send(std::move(request), main, [weak](Result<HttpResponse> reply) {
    auto alive = weak.lock();
    if (!alive || !*alive) return;
    AuthStore& self = **alive;
    if (!reply) {
      // Unreachable: the token stays for the next attempt.
      logger().error("Session check failed: %{public}s", reply.error().message());
      self.errorMessage = std::string(kUnreachable);
      if (self.state->kind == State::Kind::loading) self.state = State::signedOut();
      return;
    }
    if (auto user = decodeSession(reply.value())) {
      self.errorMessage = std::nullopt;
      self.state = State::signedIn(std::move(*user));
      return;
    }
    keychainDelete(self.options_.account, self.options_.secrets ? *self.options_.secrets : SecretStore::standard());
    self.state = State::signedOut();
  });
}

}  // namespace kestro
