#pragma once

// A loopback Hub with one repository at one commit, for tests that download model folders.

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "Platform/Testing/LoopbackServer.h"

namespace corvane::testing {

inline const std::string kCommit = "0123456789abcdef0123456789abcdef01234567";

// A Hub with one repository at one commit.
class FakeHub {
 public:
  explicit FakeHub(kestro::testing::LoopbackServer& server, std::string repo = "acme/voice")
      : server_(server), repo_(std::move(repo)) {}

  void addFile(const std::string& path, std::string content, bool listSize = true) {
    files_.push_back({path, content, listSize});
    const auto handler = [content](const kestro::testing::RecordedRequest& request) {
      kestro::testing::Reply reply;
      reply.headers = {{"X-Repo-Commit", kCommit}, {"ETag", "\"e" + std::to_string(content.size()) + "\""}};
      // The test server cuts the body to the asked range itself but leaves the status alone.
      if (request.header("Range")) reply.status = 206;
      reply.body = content;
      return reply;
    };
    for (const auto& revision : {std::string("main"), kCommit}) {
      server_.on("GET", "/" + repo_ + "/resolve/" + revision + "/" + path, handler);
    }
  }

  // Lists the files added so far at "main" and at the commit.
  void publish(bool withCommit = true) {
    nlohmann::json siblings = nlohmann::json::array();
    for (const auto& file : files_) {
      nlohmann::json entry = {{"rfilename", file.path}};
      if (file.listSize) entry["size"] = file.content.size();
      siblings.push_back(entry);
    }
    nlohmann::json listing = {{"siblings", siblings}};
    if (withCommit) listing["sha"] = kCommit;
    for (const auto& revision : {std::string("main"), kCommit}) {
      server_.on("GET", "/api/models/" + repo_ + "/revision/" + revision, kestro::testing::Reply{200, {}, listing.dump()});
    }
  }

  int count(const std::string& pathPart) const {
    int n = 0;
    for (const auto& request : server_.requests()) n += request.path.find(pathPart) != std::string::npos;
    return n;
  }

 private:
  struct File {
    std::string path, content;
    bool listSize;
  };
  kestro::testing::LoopbackServer& server_;
  std::string repo_;
  std::vector<File> files_;
};

}  // namespace corvane::testing
