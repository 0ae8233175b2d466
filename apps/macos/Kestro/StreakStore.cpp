#include "Kestro/StreakStore.h"

#include "Kestro/SyncStore.h"
#include "Platform/Foundation/Log.h"

namespace kestro {

void StreakStore::attach(std::shared_ptr<SyncDatabase> db) {
  db_ = std::move(db);
  watch_.cancel();
  if (!db_) return;
  watch_ = db_->changes().sink([this](const Unit&) { reload(); });
  reload();
}

void StreakStore::reload() {
  auto rows = db_->query(
      "SELECT id, current_streak, longest_streak, last_check_in, start_date FROM streak "
      "ORDER BY last_check_in DESC LIMIT 1");
  if (!rows) {
    Logger("streak").error("Couldn't watch the streak: %{public}s", rows.error().message());
    return;
  }
  if (rows->empty()) {
    streak = std::nullopt;
    return;
  }
  const auto& r = rows->front();
  streak = Streak{textValue(r[0]), integerValue(r[1]), integerValue(r[2]), textValue(r[3]), textValue(r[4])};
}

}  // namespace kestro
