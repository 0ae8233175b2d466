#pragma once

// The sign-in state. The session token lives in the secret store, one item per API server; the
// session is checked against the makers' API at launch and after each web sign-in, which runs
// in the user's browser and comes back through a "kestro://mac-auth" link.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Platform/Foundation/Publisher.h"
#include "Platform/Foundation/Result.h"

namespace kestro {

class Analytics;
class HttpClient;
struct HttpRequest;
struct HttpResponse;
class RunLoop;
class SecretStore;
namespace ui {
class Window;
class WebAuthSession;
}  // namespace ui

// "sessionToken." + the API host ("api" without one), and ":port" when the base URL names one;
// computed once.
const std::string& sessionTokenAccount();
// Pure form, for a given base URL text.
std::string sessionTokenAccount(const std::string& apiBase);

// The base query of the session-token item: its service and account.
struct KeychainQuery {
  std::string service;
  std::string account;
  bool operator==(const KeychainQuery&) const = default;
};
KeychainQuery keychainQuery(const std::string& account);

// The session-token item under service "com.kestro.mac". A read that fails for any reason, or
// finds bytes that are not UTF-8, reads as no token; writes (update, then add) and deletes
// report nothing.
std::optional<std::string> keychainRead(const std::string& account);
void keychainWrite(const std::string& token, const std::string& account);
void keychainDelete(const std::string& account);
std::optional<std::string> keychainRead(const std::string& account, SecretStore& store);
void keychainWrite(const std::string& token, const std::string& account, SecretStore& store);
void keychainDelete(const std::string& account, SecretStore& store);

class AuthStore : public ObservableObject {
 public:
  struct User {
    std::string id, name, email;
    std::optional<std::string> image, role;
    bool operator==(const User&) const = default;

    // The first word of the name; the whole name when it has no words.
    std::string firstName() const;
    // True when the comma-separated role list holds "admin".
    bool isAdmin() const;
  };

  struct State {
    enum class Kind { signedIn, loading, signedOut };
    Kind kind = Kind::loading;
    std::optional<User> user;  // only when signed in

    static State signedIn(User u) { return State{Kind::signedIn, std::move(u)}; }
    static State loading() { return State{Kind::loading, std::nullopt}; }
    static State signedOut() { return State{Kind::signedOut, std::nullopt}; }
    bool operator==(const State&) const = default;
  };

  enum class Provider { google, apple };
  static const char* rawValue(Provider p) { return p == Provider::google ? "google" : "apple"; }

  struct Options {
    SecretStore* secrets = nullptr;  // the standard store
    HttpClient* http = nullptr;      // the shared client
    RunLoop* main = nullptr;         // the main queue
    Analytics* analytics = nullptr;  // the shared client
    std::function<std::string()> apiBase;
    std::string account;  // sessionTokenAccount() when empty
    // Where the web sign-in listens for its callback (the runtime folder's "auth.sock" when
    // empty), and whether it registers the link handler first.
    std::string callbackSocket;
    bool registerLinkHandler = true;
  };

  static constexpr const char* kUnreachable = "Couldn't reach Kestro. Check your connection and try again.";
  static constexpr const char* kCannotOpen = "Couldn't open the sign-in window.";
  static constexpr const char* kUnfinished = "Sign-in didn't finish. Please try again.";
  static constexpr const char* kCallbackURL = "kestro://mac-auth";

  AuthStore();
  explicit AuthStore(Options options);
  ~AuthStore() override;

  Published<State> state{this, State::loading()};
  Published<std::optional<Provider>> pendingProvider{this, std::nullopt};
  Published<std::optional<std::string>> errorMessage{this, std::nullopt};
  // Where the web sign-in would attach; not owned, and without effect on this desktop.
  ui::Window* presentationWindow = nullptr;

  // Reads the stored token: none signs out at once; one starts the session check.
  void restore();
  // The caller has set pendingProvider and cleared errorMessage. Asks the API for the
  // provider's sign-in address and opens it in the browser; the rest arrives with the callback.
  void signIn(Provider provider);
  // Posts sign-out for a stored token without waiting, deletes it, resets analytics.
  void signOut();
  ui::Window* presentationAnchor() const { return presentationWindow; }

  std::optional<std::string> storedToken() const;

  // The steps of a sign-in, public for tests.
  void startWebSession(const std::string& proxyURL);
  void handleCallback(const std::optional<std::string>& url, const std::optional<Error>& error);
  void loadSession(const std::string& token);

  // The token the sign-in callback's "cookie" item carries, if any.
  static std::optional<std::string> tokenFromCallback(const std::string& url);
  // The API's address for the sign-in page of `authorizationURL`.
  std::string authorizationProxyURL(const std::string& authorizationURL) const;

 private:
  SecretStore& secrets() const;
  std::string route(std::initializer_list<std::string_view> components) const;

  struct ReplyGate;
  // Sends through the HTTP client and runs `handle` on the store's queue while the store lives.
  void sendToStore(HttpRequest request, std::function<void(AuthStore&, Result<HttpResponse>)> handle);

  Options options_;
  std::unique_ptr<ui::WebAuthSession> webSession_;
  std::shared_ptr<AuthStore*> alive_;
  std::shared_ptr<ReplyGate> replyGate_;
};

}  // namespace kestro
