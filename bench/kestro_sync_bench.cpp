// The course outline watch over 20,000 joined rows (100 courses of 10 units of 20 skills, each
// with a mastery row): its first result grouped into courses, and its re-emission after one
// mastery row changes.

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>

#include "Kestro/Account/CourseStore.h"
#include "Kestro/Account/SyncStore.h"

namespace {

using namespace kestro;

struct Fixture {
  std::filesystem::path dir;
  std::unique_ptr<SyncStore> sync;
  Fixture() {
    char pattern[] = "/tmp/kestro-sync-bench-XXXXXX";
    dir = ::mkdtemp(pattern);
    sync = std::make_unique<SyncStore>([] { return std::nullopt; }, dir / "sync.sqlite");
    auto& db = *sync->db();
    db.execute(
          "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 19999) "
          "INSERT INTO course_unit_skill (id, unit_id, name, position) "
          "SELECT 's' || i, 'u' || (i / 20), 'Skill ' || i, i % 20 FROM n")
        .get();
    db.execute(
          "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 999) "
          "INSERT INTO course_unit (id, course_id, name, position) "
          "SELECT 'u' || i, 'c' || (i / 10), 'Unit ' || i, i % 10 FROM n")
        .get();
    db.execute(
          "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 99) "
          "INSERT INTO course (id, name, category, updated_at) "
          "SELECT 'c' || i, 'Course ' || i, 'mathematics', '2026-01-01T00:00:00Z' FROM n")
        .get();
    db.execute(
          "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 19999) "
          "INSERT INTO skill_mastery (id, unit_skill_id, level, percent_to_next) "
          "SELECT 'm' || i, 's' || i, i % 6, 0.25 FROM n")
        .get();
  }
  ~Fixture() {
    sync.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

OutlineRow read(const sync::SqlCursor& c) {
  return OutlineRow{c.text("course_id"),  c.optionalText("course_name").value_or(""),
                    c.optionalText("category").value_or(""), c.optionalText("unit_id"),
                    c.optionalText("unit_name"), c.optionalText("skill_id"),
                    c.optionalText("skill_name"), c.optionalInt("level"), c.optionalReal("percent_to_next")};
}

void OutlineFirstResult(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) {
    auto stream = f.sync->db()->watch<OutlineRow>(CourseStore::kOutlineQuery, {}, read);
    auto rows = stream->next().get();
    auto list = courses(*rows);
    benchmark::DoNotOptimize(list);
    if (list.size() != 100) state.SkipWithError("expected 100 courses");
  }
}
BENCHMARK(OutlineFirstResult)->Unit(benchmark::kMillisecond);

void OutlineAfterOneMasteryChange(benchmark::State& state) {
  Fixture f;
  auto stream = f.sync->db()->watch<OutlineRow>(CourseStore::kOutlineQuery, {}, read);
  (void)stream->next().get();
  int level = 0;
  for (auto _ : state) {
    f.sync->db()->execute("UPDATE skill_mastery SET level = ? WHERE id = 'm7'", {std::int64_t{level++ % 6}}).get();
    auto rows = stream->next().get();
    benchmark::DoNotOptimize(courses(*rows));
  }
}
BENCHMARK(OutlineAfterOneMasteryChange)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
