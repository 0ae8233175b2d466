#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "Platform/Foundation/EventStream.h"
#include "Platform/Sync/SyncDatabase.h"

namespace kestro::sync {
namespace {

struct Scratch {
  std::filesystem::path dir;
  Scratch() {
    char pattern[] = "/tmp/kestro-sync-XXXXXX";
    dir = ::mkdtemp(pattern);
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

Schema schema() {
  return Schema{{{"item", {{"name", ColumnType::text}, {"count", ColumnType::integer}, {"score", ColumnType::real}},
                  {{"by_name", {"name"}}}}}};
}

std::shared_ptr<Database> openIn(const Scratch& s) {
  auto db = Database::open(schema(), s.dir / "db.sqlite");
  EXPECT_TRUE(db) << (db ? "" : db.error().message());
  return db.value();
}

TEST(SyncDatabase, WritesAreQueuedAsOneTransactionEach) {
  Scratch s;
  auto db = openIn(s);
  EXPECT_EQ(db->execute("INSERT INTO item (id, name, count) VALUES (?, ?, ?)", {"a", "Apple", std::int64_t{2}}).get(), 1);
  EXPECT_EQ(db->execute("UPDATE item SET count = 3, name = name WHERE id = 'a'").get(), 1);
  EXPECT_EQ(db->execute("UPDATE item SET count = 9 WHERE id = 'missing'").get(), 0);
  EXPECT_EQ(db->execute("DELETE FROM item WHERE id = 'a'").get(), 1);
  EXPECT_THROW(db->execute("SELECT 1; SELECT 2").get(), SqlError);
  EXPECT_THROW(db->execute("INSERT INTO nowhere VALUES (1)").get(), SqlError);

  struct Expected {
    CrudEntry::Op op;
    std::optional<nlohmann::json> data;
  };
  const Expected expected[] = {
      {CrudEntry::Op::put, nlohmann::json{{"name", "Apple"}, {"count", 2}, {"score", nullptr}}},
      {CrudEntry::Op::patch, nlohmann::json{{"count", 3}}},  // only the changed column
      {CrudEntry::Op::remove, std::nullopt},
  };
  std::int64_t lastID = 0;
  for (const auto& e : expected) {
    auto tx = db->nextCrudTransaction().get();
    ASSERT_TRUE(tx);
    EXPECT_GT(tx->id, lastID);
    lastID = tx->id;
    ASSERT_EQ(tx->crud.size(), 1u);
    EXPECT_EQ(tx->crud[0].op, e.op);
    EXPECT_EQ(tx->crud[0].table, "item");
    EXPECT_EQ(tx->crud[0].id, "a");
    EXPECT_EQ(tx->crud[0].opData, e.data);
    db->complete(*tx).get();
  }
  EXPECT_EQ(db->nextCrudTransaction().get(), std::nullopt);
  struct stat st;
  ASSERT_EQ(::stat((s.dir / "db.sqlite").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(SyncDatabase, AFileThatIsNoDatabaseFailsTheOpenAndStaysAsItWas) {
  Scratch s;
  const auto file = s.dir / "db.sqlite";
  const std::string junk(4096, 'x');
  std::ofstream(file) << junk;
  auto db = Database::open(schema(), file);
  ASSERT_FALSE(db);
  EXPECT_NE(db.error().message().find("file is not a database"), std::string::npos) << db.error().message();
  std::ifstream in(file);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), junk);
  std::filesystem::create_directory(s.dir / "folder.sqlite");
  EXPECT_FALSE(Database::open(schema(), s.dir / "folder.sqlite"));
}

TEST(SyncDatabase, WatchRerunsOnlyForItsTablesAndEndsOnAReaderFailure) {
  Scratch s;
  auto db = openIn(s);
  EXPECT_FALSE(db->watch<std::string>("SELECT nope FROM item", {}, [](const SqlCursor& c) { return c.text("x"); }));
  auto names = db->watch<std::string>("SELECT name FROM item WHERE count > ? ORDER BY name", {std::int64_t{1}},
                                      [](const SqlCursor& c) { return c.text("name"); });
  ASSERT_TRUE(names);
  EXPECT_EQ(names->next().get(), std::vector<std::string>{});
  db->execute("INSERT INTO item (id, name, count) VALUES ('a', 'Apple', 2), ('b', 'Bean', 1)").get();
  EXPECT_EQ(names->next().get(), std::vector<std::string>{"Apple"});
  // A row whose name is NULL fails the reader and ends the stream with the error.
  db->execute("INSERT INTO item (id, count) VALUES ('c', 5)").get();
  EXPECT_THROW(names->next().get(), SqlError);
  EXPECT_EQ(names->next().get(), std::nullopt);
}

TEST(SyncDatabase, ClearingEmptiesTablesAndQueue) {
  Scratch s;
  auto db = openIn(s);
  db->execute("INSERT INTO item (id, name) VALUES ('a', 'Apple')").get();
  auto count = db->watch<std::int64_t>("SELECT COUNT(*) AS n FROM item", {},
                                       [](const SqlCursor& c) { return c.optionalInt("n").value_or(-1); });
  ASSERT_TRUE(count);
  EXPECT_EQ(count->next().get(), std::vector<std::int64_t>{1});
  db->disconnectAndClear().get();
  EXPECT_EQ(count->next().get(), std::vector<std::int64_t>{0});
  EXPECT_EQ(db->nextCrudTransaction().get(), std::nullopt);
  // The data persists across opens until cleared.
  db->execute("INSERT INTO item (id, name) VALUES ('b', 'Bean')").get();
  count->cancel();
  db.reset();
  auto again = openIn(s);
  auto tx = again->nextCrudTransaction().get();
  ASSERT_TRUE(tx);
  EXPECT_EQ(tx->crud[0].id, "b");
}

TEST(EventStreamParser, FramingAcrossChunks) {
  const std::string text =
      ": keep-alive\r\n\r\nevent: checkpoint\r\ndata: {\"id\":\"1\"}\r\n\r\nevent: row\ndata: a\ndata:b\n\n"
      "id: 7\nevent: checkpoint_complete\nretry: 10\ndata: x\n\ndata: later\n\n";
  std::vector<ServerSentEvent> whole;
  EventStreamParser one;
  ASSERT_TRUE(one.push(text, [&](const ServerSentEvent& e) { whole.push_back(e); }));
  const std::vector<ServerSentEvent> expected = {
      {"checkpoint", "{\"id\":\"1\"}", ""},
      {"row", "a\nb", ""},
      {"checkpoint_complete", "x", "7"},
      {"message", "later", "7"},
  };
  EXPECT_EQ(whole, expected);
  for (std::size_t step : {1u, 2u, 3u, 7u}) {
    std::vector<ServerSentEvent> pieces;
    EventStreamParser p;
    for (std::size_t i = 0; i < text.size(); i += step)
      ASSERT_TRUE(p.push(text.substr(i, step), [&](const ServerSentEvent& e) { pieces.push_back(e); }));
    EXPECT_EQ(pieces, expected) << step;
  }
  // An oversized line is an error; its event is dropped, the next one still comes.
  std::vector<ServerSentEvent> after;
  EventStreamParser small(16);
  auto r = small.push("data: " + std::string(40, 'x') + "\n\ndata: ok\n\n", [&](const ServerSentEvent& e) { after.push_back(e); });
  EXPECT_FALSE(r);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].data, "ok");
}

}  // namespace
}  // namespace kestro::sync
