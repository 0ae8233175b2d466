#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "Platform/Foundation/Secrets.h"

namespace kestro::testing {

// Secrets in memory, with an optional fault to inject on every operation.
class MemorySecretStore final : public SecretStore {
 public:
  Result<std::string> get(std::string_view service, std::string_view account) override {
    std::lock_guard lock(mutex_);
    if (fault_) return *fault_;
    auto it = items_.find(key(service, account));
    if (it == items_.end()) return Error("the item could not be found", kSecretItemNotFound);
    return it->second;
  }
  Result<void> add(std::string_view service, std::string_view account,
                   std::string_view secret) override {
    std::lock_guard lock(mutex_);
    if (fault_) return *fault_;
    if (!items_.emplace(key(service, account), std::string(secret)).second) {
      return Error("the item already exists", kSecretDuplicateItem);
    }
    return {};
  }
  Result<void> update(std::string_view service, std::string_view account,
                      std::string_view secret) override {
    std::lock_guard lock(mutex_);
    if (fault_) return *fault_;
    auto it = items_.find(key(service, account));
    if (it == items_.end()) return Error("the item could not be found", kSecretItemNotFound);
    it->second = std::string(secret);
    return {};
  }
  Result<void> remove(std::string_view service, std::string_view account) override {
    std::lock_guard lock(mutex_);
    if (fault_) return *fault_;
    if (items_.erase(key(service, account)) == 0)
      return Error("the item could not be found", kSecretItemNotFound);
    return {};
  }

  // Every operation fails with this error until cleared with nullopt.
  void setFault(std::optional<Error> fault) {
    std::lock_guard lock(mutex_);
    fault_ = std::move(fault);
  }

 private:
  static std::pair<std::string, std::string> key(std::string_view s, std::string_view a) {
    return {std::string(s), std::string(a)};
  }
  std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::string> items_;
  std::optional<Error> fault_;
};

}  // namespace kestro::testing
