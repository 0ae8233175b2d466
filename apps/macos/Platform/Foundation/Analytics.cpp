#include "Platform/Foundation/Analytics.h"

#include <nlohmann/json.hpp>

#include <string_view>

#include "Platform/Foundation/Http.h"
#include "Platform/Foundation/Log.h"
#include "Platform/Foundation/Thread.h"
#include "Platform/Foundation/Uuid.h"

namespace kestro {
namespace {

const Logger& logger() {
  static const Logger log("analytics");
  return log;
}

}  // namespace

Analytics::Analytics(HttpClient* http) : http_(http), anonymousID_(Uuid::random().string()) {}

Analytics::~Analytics() = default;

Analytics& Analytics::shared() {
  static Analytics* instance = new Analytics();  // never destroyed: events may be in flight at exit
  return *instance;
}

void Analytics::setup(const Configuration& configuration) {
  std::string_view host = configuration.host;
  bool web = host.starts_with("https://") || host.starts_with("http://");
  if (configuration.projectKey.empty() || !web) {
    logger().info("Analytics is off: no project key or ingestion host in this build");
    return;
  }
  std::lock_guard lock(mutex_);
  configuration_ = configuration;
  while (!configuration_->host.empty() && configuration_->host.back() == '/') configuration_->host.pop_back();
}

bool Analytics::isConfigured() const {
  std::lock_guard lock(mutex_);
  return configuration_.has_value();
}

void Analytics::registerSuperProperty(const std::string& key, const std::string& value) {
  std::lock_guard lock(mutex_);
  if (!configuration_) return;
  superProperties_[key] = value;
}

void Analytics::identify(const std::string& distinctID) {
  std::map<std::string, std::string> properties;
  {
    std::lock_guard lock(mutex_);
    if (!configuration_) return;
    properties["$anon_distinct_id"] = anonymousID_;
    identified_ = distinctID;
  }
  send("$identify", std::move(properties));
}

void Analytics::reset() {
  std::lock_guard lock(mutex_);
  if (!configuration_) return;
  identified_.reset();
  anonymousID_ = Uuid::random().string();
}

void Analytics::capture(const std::string& event, const std::map<std::string, std::string>& properties) {
  send(event, properties);
}

std::string Analytics::distinctID() const {
  std::lock_guard lock(mutex_);
  return identified_.value_or(anonymousID_);
}

void Analytics::send(const std::string& event, std::map<std::string, std::string> properties) {
  HttpRequest request;
  {
    std::lock_guard lock(mutex_);
    if (!configuration_) return;
    for (const auto& [k, v] : superProperties_) properties.emplace(k, v);
    nlohmann::json body = {{"api_key", configuration_->projectKey},
                           {"event", event},
                           {"distinct_id", identified_.value_or(anonymousID_)},
                           {"properties", properties}};
    request.method = "POST";
    request.url = configuration_->host + "/capture/";
    request.headers = {{"Content-Type", "application/json"}};
    request.body = body.dump();
  }
  HttpClient& http = http_ ? *http_ : HttpClient::shared();
  http.send(std::move(request), ConcurrentQueue::global(), [event](Result<HttpResponse> reply) {
    if (!reply) logger().error("Analytics event %{public}s not sent: %{public}s", event, reply.error().message());
  });
}

}  // namespace kestro
