#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "Platform/Foundation/Result.h"

namespace kestro {

// Error codes of the secret stores, numbered like the Keychain's.
enum SecretErrorCode : int {
  kSecretItemNotFound = -25300,
  kSecretDuplicateItem = -25299,
  kSecretCorruptStore = -26275,  // the store's file cannot be decoded
  kSecretOther = -1,
};

// Generic-password items keyed by service and account, holding opaque bytes. Secrets never go
// to the log.
class SecretStore {
 public:
  virtual ~SecretStore() = default;

  virtual Result<std::string> get(std::string_view service, std::string_view account) = 0;
  // kSecretDuplicateItem when the item exists.
  virtual Result<void> add(std::string_view service, std::string_view account,
                           std::string_view secret) = 0;
  // kSecretItemNotFound when the item does not exist.
  virtual Result<void> update(std::string_view service, std::string_view account,
                              std::string_view secret) = 0;
  // kSecretItemNotFound when the item does not exist.
  virtual Result<void> remove(std::string_view service, std::string_view account) = 0;

  // The store the application uses: the Secret Service when one answers on the session bus
  // within a short time, else the file store in the application's data folder. The choice is
  // made once and logged.
  static SecretStore& standard();
};

// The desktop's Secret Service through libsecret.
std::unique_ptr<SecretStore> makeSecretServiceStore();
// True when a Secret Service owns its name on the session bus; gives up after `timeout`.
bool secretServiceAvailable(std::chrono::milliseconds timeout);

// Items in one JSON file of mode 0600 inside `directory`, which is created with mode 0700 (and
// tightened to 0700 if it exists). A corrupt file is reported as kSecretCorruptStore and left
// alone on reads and deletes; a write moves it aside (to "<file>.corrupt") before starting over.
std::unique_ptr<SecretStore> makeFileSecretStore(std::filesystem::path directory);

// Where the file store keeps its items: the application's data folder / "Secrets".
std::filesystem::path defaultSecretsDirectory();

}  // namespace kestro
