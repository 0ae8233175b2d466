#pragma once

// Links the sync client to the makers' backend: trades the session token for sync credentials,
// and posts the queued local writes, one transaction at a time. Holds no token of its own.

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include "Platform/Sync/SyncDatabase.h"

namespace kestro {

class HttpClient;

// A failed exchange with the backend, of the kinds the sync client tells apart.
struct ConnectorError : std::runtime_error {
  enum class Kind { userAuthenticationRequired, badServerResponse };
  ConnectorError(Kind kind, const std::string& message) : std::runtime_error(message), kind(kind) {}
  Kind kind;
};

class SessionConnector final : public sync::Connector {
 public:
  using TokenProvider = std::function<std::optional<std::string>()>;

  explicit SessionConnector(TokenProvider sessionToken, std::function<std::string()> apiBase = {},
                            HttpClient* http = nullptr);

  // Nothing without a session token. Fails with ConnectorError (userAuthenticationRequired) for
  // any reply but a 200, and with corvane::DecodingError for a 200 whose body does not decode.
  Future<std::optional<sync::Credentials>> fetchCredentials() override;
  Future<void> uploadData(sync::CrudQueue& queue) override;

  // The upload body of one transaction.
  static std::string uploadBody(const sync::CrudTransaction& transaction);

 private:
  // What a request needs. The tasks run on a shared queue and may outlive the connector (the
  // sync database lets go of it when it closes), so each takes its own copy.
  struct Link {
    TokenProvider sessionToken;
    std::function<std::string()> apiBase;
    HttpClient* http;
  };
  static Async<std::optional<sync::Credentials>> credentials(Link link);
  static Async<void> upload(Link link, sync::CrudQueue& queue);

  Link link_;
};

}  // namespace kestro
