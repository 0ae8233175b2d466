#pragma once

// The student's study profile row of the synced database.

#include <memory>
#include <optional>
#include <string>

#include "Platform/Foundation/Publisher.h"

namespace kestro {

class SyncDatabase;

class ProfileStore : public ObservableObject {
 public:
  struct Profile {
    std::string id, name, country, studyDomain, studyLevel;
    bool onboardingCompleted = false;
    bool operator==(const Profile&) const = default;
  };

  // No database and no watch until attached.
  ProfileStore() = default;

  Published<std::optional<Profile>> profile{this, std::nullopt};

  // Binds to the database and re-reads the row after every change of it.
  void attach(std::shared_ptr<SyncDatabase> db);
  bool isAttached() const { return static_cast<bool>(db_); }

 private:
  void reload();
  std::shared_ptr<SyncDatabase> db_;
  AnyCancellable watch_;
};

}  // namespace kestro
