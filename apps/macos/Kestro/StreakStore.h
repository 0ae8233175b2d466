#pragma once

// The study streak row of the synced database.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "Platform/Foundation/Publisher.h"

namespace kestro {

class SyncDatabase;

class StreakStore : public ObservableObject {
 public:
  struct Streak {
    std::string id;
    std::int64_t current = 0, longest = 0;  // days
    std::string lastCheckIn, startDate;
    bool operator==(const Streak&) const = default;
  };

  StreakStore() = default;

  // None until the database has a streak row.
  Published<std::optional<Streak>> streak{this, std::nullopt};

  // Binds to the database and re-reads the row after every change of it.
  void attach(std::shared_ptr<SyncDatabase> db);

 private:
  void reload();
  std::shared_ptr<SyncDatabase> db_;
  AnyCancellable watch_;
};

}  // namespace kestro
