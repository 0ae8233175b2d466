#pragma once

// The sign-in state. The session token lives in the secret store, one item per API server; the
// session is checked against the makers' API at launch. Web sign-in arrives with the account
// screens; until then a restored session is the only way in.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Platform/Foundation/Publisher.h"

namespace kestro {

class HttpClient;
class Scheduler;
class SecretStore;
namespace ui {
class Window;
}

// "sessionToken." + the API host, and ":port" when the base URL names one; computed once.
const std::string& sessionTokenAccount();
// Pure form, for a given base URL text.
std::string sessionTokenAccount(const std::string& apiBase);

// The session-token item under service "com.kestro.mac". A read that fails for any reason reads
// as no token; writes and deletes report nothing.
std::optional<std::string> keychainRead(const std::string& account);
void keychainWrite(const std::string& token, const std::string& account);
void keychainDelete(const std::string& account);
std::optional<std::string> keychainRead(const std::string& account, SecretStore& store);
void keychainWrite(const std::string& token, const std::string& account, SecretStore& store);
void keychainDelete(const std::string& account, SecretStore& store);

class AuthStore : public ObservableObject {
 public:
  struct User {
    std::string id, name, email, image, role;
    bool operator==(const User&) const = default;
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

  struct Options {
    SecretStore* secrets = nullptr;  // the standard store
    HttpClient* http = nullptr;      // the shared client
    Scheduler* main = nullptr;       // the main queue
    std::function<std::string()> apiBase;
    std::string account;  // sessionTokenAccount() when empty
  };

  static constexpr const char* kUnreachable = "Couldn't reach Kestro. Check your connection and try again.";

  AuthStore();
  explicit AuthStore(Options options);
  ~AuthStore() override;

  Published<State> state{this, State::loading()};
  Published<std::optional<Provider>> pendingProvider{this, std::nullopt};
  Published<std::optional<std::string>> errorMessage{this, std::nullopt};
  // Where the web sign-in sheet attaches; not owned.
  ui::Window* presentationWindow = nullptr;

  // Reads the stored token: none signs out at once; one starts the session check.
  void restore();
  // Forgets the session: deletes the stored token and signs out.
  void signOut();

  std::optional<std::string> storedToken() const;

 private:
  void loadSession(const std::string& token);

  Options options_;
  std::shared_ptr<AuthStore*> alive_;
};

}  // namespace kestro
