#include <gtest/gtest.h>

#include <deque>
#include <nlohmann/json.hpp>

#include "CorvaneCore/Configuration/Decoding.h"
#include "Kestro/Account/SessionConnector.h"
#include "Platform/Foundation/Log.h"
#include "Platform/Testing/LoopbackServer.h"

namespace kestro {
namespace {

using nlohmann::json;
using sync::CrudEntry;
using sync::CrudTransaction;
using testing::LoopbackServer;
using testing::Reply;

// The upload queue as the connector sees it.
struct FakeQueue : sync::CrudQueue {
  std::deque<CrudTransaction> pending;
  std::vector<std::int64_t> completed;
  Future<std::optional<CrudTransaction>> nextCrudTransaction() override {
    return makeReadyFuture(pending.empty() ? std::nullopt : std::optional<CrudTransaction>(pending.front()));
  }
  Future<void> complete(const CrudTransaction& t) override {
    completed.push_back(t.id);
    pending.pop_front();
    return makeReadyFuture();
  }
};

struct ConnectorFixture {
  LoopbackServer server;
  std::optional<std::string> token = "session-1";
  SessionConnector connector{[this] { return token; }, [this] { return server.url("/"); }};
  explicit ConnectorFixture(std::string powersyncURL = "") {
    if (powersyncURL.empty()) powersyncURL = server.url("/sync");
    server.on("GET", "/api/powersync/token", Reply(200, {}, json{{"token", "sync-7"}, {"powersync_url", powersyncURL}}.dump()));
  }
  std::vector<std::string> paths() {
    std::vector<std::string> p;
    for (const auto& r : server.requests()) p.push_back(r.path);
    return p;
  }
};

TEST(SessionConnector, CredentialRequest) {
  ConnectorFixture f("https://sync.example.com//");
  auto creds = f.connector.fetchCredentials().get();
  ASSERT_TRUE(creds);
  EXPECT_EQ(creds->endpoint, "https://sync.example.com/");  // only one slash goes
  EXPECT_EQ(creds->token, "sync-7");
  EXPECT_EQ(f.server.requests()[0].header("Authorization"), "Bearer session-1");

  f.token.reset();
  EXPECT_EQ(f.connector.fetchCredentials().get(), std::nullopt);
  EXPECT_EQ(f.server.requests().size(), 1u) << "no request without a session token";

}

// What a failed credential request fails with: the sync client's own kinds for the status, the
// decoder's error for a body that does not decode.
std::string failureOf(const std::exception_ptr& error) {
  using Decoding = corvane::DecodingError::Kind;
  try {
    std::rethrow_exception(error);
  } catch (const ConnectorError& e) {
    return e.kind == ConnectorError::Kind::userAuthenticationRequired ? "authentication" : "bad response";
  } catch (const corvane::DecodingError& e) {
    switch (e.kind()) {
      case Decoding::keyNotFound: return "missing " + e.description();
      case Decoding::valueNotFound: return "null at " + e.codingPath();
      case Decoding::typeMismatch: return "mistyped " + e.codingPath();
      case Decoding::dataCorrupted: return "corrupted";
    }
  } catch (...) {
  }
  return "other";
}

TEST(SessionConnector, CredentialFailuresKeepTheirKind) {
  const std::pair<Reply, const char*> cases[] = {
      {Reply(401, {}, "{}"), "authentication"},
      {Reply(500, {}, R"({"token":"t","powersync_url":"x"})"), "authentication"},
      {Reply(200, {}, R"({"token":"t"})"), "missing key \"powersync_url\""},
      {Reply(200, {}, R"({"powersync_url":"x"})"), "missing key \"token\""},
      {Reply(200, {}, R"({"token":1,"powersync_url":"x"})"), "mistyped token"},
      {Reply(200, {}, R"({"token":"t","powersync_url":["x"]})"), "mistyped powersync_url"},
      {Reply(200, {}, R"({"token":null,"powersync_url":"x"})"), "null at token"},
      {Reply(200, {}, R"(["t","x"])"), "mistyped "},
      {Reply(200, {}, "not json"), "corrupted"},
  };
  for (const auto& [reply, kind] : cases) {
    ConnectorFixture f;
    f.server.on("GET", "/api/powersync/token", reply);
    auto done = f.connector.fetchCredentials();
    done.waitFor(std::chrono::seconds(10));
    ASSERT_TRUE(done.error()) << reply.body;
    EXPECT_EQ(failureOf(done.error()), kind) << reply.status << " " << reply.body;
  }
}

TEST(SessionConnector, UploadPassEdgeCases) {
  CrudEntry put{"r1", CrudEntry::Op::put, "profile", json{{"name", "Ada"}, {"level", 3}}};
  CrudEntry remove{"r2", CrudEntry::Op::remove, "course", std::nullopt};
  struct Case {
    const char* name;
    std::vector<CrudTransaction> pending;
    std::vector<Reply> replies;  // per upload, in order
    std::vector<std::int64_t> completed;
    bool fails;
    const char* logged;  // a log line that must appear, or null for none about refusals
  };
  const Case cases[] = {
      {"empty transaction", {{1, {}}}, {Reply(200, {}, R"({"success":true})")}, {1}, false, nullptr},
      {"refused without reason", {{1, {put}}}, {Reply(200, {}, "{}")}, {1}, false, "dropping it: no reason"},
      {"refused with reason", {{1, {put}}}, {Reply(200, {}, R"({"success":false,"error":"stale"})")}, {1}, false,
       "dropping it: stale"},
      {"reply not decodable", {{1, {put}}}, {Reply(200, {}, R"({"success":"yes"})")}, {1}, false, nullptr},
      {"second fails", {{1, {put}}, {2, {remove}}}, {Reply(200, {}, R"({"success":true})"), Reply(500, {}, "{}")}, {1}, true, nullptr},
  };
  for (const auto& c : cases) {
    ConnectorFixture f;
    auto replies = std::make_shared<std::deque<Reply>>(c.replies.begin(), c.replies.end());
    auto bodies = std::make_shared<std::vector<json>>();
    auto mutex = std::make_shared<std::mutex>();
    f.server.on("POST", "/api/powersync/upload", [replies, bodies, mutex](const testing::RecordedRequest& r) {
      std::lock_guard lock(*mutex);
      bodies->push_back(json::parse(r.body));
      Reply next = replies->front();
      replies->pop_front();
      return next;
    });
    FakeQueue queue;
    queue.pending.assign(c.pending.begin(), c.pending.end());
    LogCapture log;
    auto done = f.connector.uploadData(queue);
    done.waitFor(std::chrono::seconds(20));
    EXPECT_EQ(done.error() != nullptr, c.fails) << c.name;
    EXPECT_EQ(queue.completed, c.completed) << c.name;
    if (c.logged)
      EXPECT_NE(log.text().find(c.logged), std::string::npos) << c.name;
    else
      EXPECT_EQ(log.text().find("refused a write"), std::string::npos) << c.name;
    // Each transaction costs a credential request and an upload, in that order.
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < c.replies.size(); ++i) {
      expected.push_back("/api/powersync/token");
      expected.push_back("/api/powersync/upload");
    }
    EXPECT_EQ(f.paths(), expected) << c.name;
    auto uploads = f.server.requests();
    EXPECT_EQ(uploads[1].header("Authorization"), "Bearer sync-7") << "the sync token, not the session token";
  }
}

TEST(SessionConnector, UploadBodies) {
  CrudTransaction t{1,
                    {{"r1", CrudEntry::Op::put, "profile", json{{"name", "Ada"}, {"n", 2}, {"x", nullptr}}},
                     {"r1", CrudEntry::Op::patch, "profile", json{{"name", "Grace"}}},
                     {"r2", CrudEntry::Op::remove, "course", std::nullopt}}};
  EXPECT_EQ(json::parse(SessionConnector::uploadBody(t)),
            json::parse(R"({"operations":[
              {"id":"r1","op":"PUT","table":"profile","opData":{"name":"Ada","n":2,"x":null}},
              {"id":"r1","op":"PATCH","table":"profile","opData":{"name":"Grace"}},
              {"id":"r2","op":"DELETE","table":"course"}]})"));
  EXPECT_EQ(SessionConnector::uploadBody(CrudTransaction{2, {}}), R"({"operations":[]})");
}

TEST(SessionConnector, NoSessionTokenFailsTheUpload) {
  ConnectorFixture f;
  f.token.reset();
  FakeQueue queue;
  queue.pending.push_back({1, {}});
  auto done = f.connector.uploadData(queue);
  done.waitFor(std::chrono::seconds(10));
  ASSERT_TRUE(done.error());
  try {
    std::rethrow_exception(done.error());
  } catch (const ConnectorError& e) {
    EXPECT_EQ(e.kind, ConnectorError::Kind::userAuthenticationRequired);
  }
  EXPECT_TRUE(queue.completed.empty());
}

}  // namespace
}  // namespace kestro
