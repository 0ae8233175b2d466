#pragma once

// The product-analytics client: identifies the signed-in user and sends events with super
// properties to the hosted service. It stays inert until set up with a project key and an
// ingestion host, which come from the build's configuration; without them nothing is recorded
// or sent.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace kestro {

class HttpClient;

class Analytics {
 public:
  struct Configuration {
    std::string projectKey;
    std::string host;  // e.g. "https://eu.i.example.com"
    bool captureErrors = false;
  };

  // `http` defaults to the shared client.
  explicit Analytics(HttpClient* http = nullptr);
  ~Analytics();

  static Analytics& shared();

  // Ignored when the key or the host is empty, or the host is not an http(s) URL.
  void setup(const Configuration& configuration);
  bool isConfigured() const;

  // Sent with every event.
  void registerSuperProperty(const std::string& key, const std::string& value);
  // From now on events carry this identity; an "$identify" event announces it.
  void identify(const std::string& distinctID);
  // Back to an anonymous identity.
  void reset();
  void capture(const std::string& event, const std::map<std::string, std::string>& properties = {});

  std::string distinctID() const;

 private:
  void send(const std::string& event, std::map<std::string, std::string> properties);

  HttpClient* http_;
  mutable std::mutex mutex_;
  std::optional<Configuration> configuration_;
  std::map<std::string, std::string> superProperties_;
  std::string anonymousID_;
  std::optional<std::string> identified_;
};

}  // namespace kestro
