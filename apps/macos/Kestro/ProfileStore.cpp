#include "Kestro/ProfileStore.h"

#include "Kestro/SyncStore.h"
#include "Platform/Foundation/Log.h"

namespace kestro {

void ProfileStore::attach(std::shared_ptr<SyncDatabase> db) {
  db_ = std::move(db);
  watch_.cancel();
  if (!db_) return;
  watch_ = db_->changes().sink([this](const Unit&) { reload(); });
  reload();
}

void ProfileStore::reload() {
  auto rows = db_->query(
      "SELECT id, name, country, study_domain, study_level, onboarding_completed FROM profile LIMIT 1");
  if (!rows) {
    Logger("profile").error("Couldn't watch the profile: %{public}s", rows.error().message());
    return;
  }
  if (rows->empty()) {
    profile = std::nullopt;
    return;
  }
  const auto& r = rows->front();
  profile = Profile{textValue(r[0]), textValue(r[1]), textValue(r[2]), textValue(r[3]), textValue(r[4]),
                    integerValue(r[5]) != 0};
}

}  // namespace kestro
