#include "Kestro/Account/SessionConnector.h"

#include <nlohmann/json.hpp>

#include "CorvaneCore/Configuration/Decoding.h"
#include "Kestro/Account/Endpoints.h"
#include "Platform/Foundation/HttpAsync.h"
#include "Platform/Foundation/Thread.h"

namespace kestro {
namespace {

const Logger& sessionConnectorLog() {
  static const Logger log("sync");
  return log;
}

const char* opText(sync::CrudEntry::Op op) {
  switch (op) {
    case sync::CrudEntry::Op::put: return "PUT";
    case sync::CrudEntry::Op::patch: return "PATCH";
    case sync::CrudEntry::Op::remove: return "DELETE";
  }
  return "PUT";
}

}  // namespace

SessionConnector::SessionConnector(TokenProvider sessionToken, std::function<std::string()> apiBase, HttpClient* http)
    : link_{std::move(sessionToken), std::move(apiBase), http} {
  if (!link_.apiBase) link_.apiBase = [] { return apiBaseURL().text; };
}

std::string SessionConnector::uploadBody(const sync::CrudTransaction& transaction) {
  nlohmann::json operations = nlohmann::json::array();
  for (const auto& e : transaction.crud) {
    nlohmann::json op{{"id", e.id}, {"op", opText(e.op)}, {"table", e.table}};
    if (e.opData) op["opData"] = *e.opData;
    operations.push_back(std::move(op));
  }
  return nlohmann::json{{"operations", std::move(operations)}}.dump();
}

Future<std::optional<sync::Credentials>> SessionConnector::fetchCredentials() {
  return runTask(ConcurrentQueue::global(), [link = link_] { return credentials(link); }).result();
}

Future<void> SessionConnector::uploadData(sync::CrudQueue& queue) {
  return runTask(ConcurrentQueue::global(), [link = link_, &queue] { return upload(link, queue); }).result();
}

Async<std::optional<sync::Credentials>> SessionConnector::credentials(Link link) {
  auto token = link.sessionToken ? link.sessionToken() : std::nullopt;
  if (!token) co_return std::nullopt;
  HttpRequest request;
  request.url = apiRoute(link.apiBase(), {"api", "powersync", "token"});
  if (!mayCarryCredentials(request.url))
    throw HttpError(Error("the API address is neither https nor a loopback address", kHttpCannotConnect));
  request.headers = {{"Authorization", "Bearer " + *token}};
  HttpResponse reply = co_await fetch(std::move(request), link.http ? *link.http : HttpClient::shared());
  if (reply.status != 200)
    throw ConnectorError(ConnectorError::Kind::userAuthenticationRequired,
                         "the credential request answered " + std::to_string(reply.status));
  // A reply that does not decode fails with the decoding error itself, so the sync client's log
  // names the key or the type that was wrong.
  auto body = nlohmann::json::parse(reply.body, nullptr, false);
  if (body.is_discarded())
    throw corvane::DecodingError(corvane::DecodingError::Kind::dataCorrupted, "", "the credential reply is not JSON");
  const auto syncToken = corvane::decoding::required<std::string>(body, "token", "");
  std::string endpoint = corvane::decoding::required<std::string>(body, "powersync_url", "");
  if (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
  co_return sync::Credentials{endpoint, syncToken, std::nullopt};
}

Async<void> SessionConnector::upload(Link link, sync::CrudQueue& queue) {
  for (;;) {
    std::optional<sync::CrudTransaction> tx = co_await queue.nextCrudTransaction();
    if (!tx) co_return;
    std::optional<sync::Credentials> creds = co_await credentials(link);
    if (!creds) throw ConnectorError(ConnectorError::Kind::userAuthenticationRequired, "no session token is stored");
    HttpRequest request;
    request.method = "POST";
    request.url = apiRoute(link.apiBase(), {"api", "powersync", "upload"});
    request.headers = {{"Authorization", "Bearer " + creds->token}, {"Content-Type", "application/json"}};
    request.body = uploadBody(*tx);
    HttpResponse reply = co_await fetch(std::move(request), link.http ? *link.http : HttpClient::shared());
    if (reply.status != 200)
      throw ConnectorError(ConnectorError::Kind::badServerResponse,
                           "the upload answered " + std::to_string(reply.status));
    // A reply that does not decode is taken quietly; one that decodes without success is logged.
    auto body = nlohmann::json::parse(reply.body, nullptr, false);
    auto member = [&](const char* key) { return body.contains(key) && !body[key].is_null() ? &body[key] : nullptr; };
    if (body.is_object()) {
      auto success = member("success");
      auto error = member("error");
      if ((!success || success->is_boolean()) && (!error || error->is_string()) && !(success && success->get<bool>()))
        sessionConnectorLog().error("PowerSync refused a write, dropping it: {}",
                       Public(error ? error->get<std::string>() : std::string("no reason")));
    }
    co_await queue.complete(*tx);
  }
}

}  // namespace kestro
