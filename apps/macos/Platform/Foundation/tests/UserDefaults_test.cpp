#include "Platform/Foundation/UserDefaults.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace kestro {
namespace {

namespace fs = std::filesystem;

class UserDefaultsFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("kestro-defaults-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    file_ = dir_ / "com.kestro.mac" / "defaults.json";
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::unique_ptr<UserDefaults> open() { return UserDefaults::atPath(file_); }
  void writeRaw(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  std::string readRaw(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  fs::path dir_;
  fs::path file_;
};

TEST_F(UserDefaultsFileTest, EveryTypeSurvivesAReopen) {
  {
    auto d = open();
    EXPECT_FALSE(fs::exists(file_));  // opening writes nothing
    d->setBool("pushToTalkEnabled", false);
    d->setInteger("count", -7);
    d->setDouble("hoverDelay", 0.25);
    d->setString("speechVoice", "Harper \"quoted\" ü");
    d->setStringList("announcedBrowsers", {"com.google.Chrome", "com.brave.Browser"});
    d->setStringMap("speechVoices", {{"fr", "Amélie"}, {"de", "Jonas"}});
    d->setData("pushToTalkChord", {0, 1, 2, 255, 'x'});
    EXPECT_TRUE(d->setJSON("solveRevealedSteps", R"({"card":[1,3]})"));
    EXPECT_EQ(d->lastError(), "");
  }
  auto d = open();
  EXPECT_EQ(d->boolValue("pushToTalkEnabled"), false);  // a stored false counts
  EXPECT_EQ(d->integer("count"), -7);
  EXPECT_EQ(d->doubleValue("hoverDelay"), 0.25);
  EXPECT_EQ(d->string("speechVoice"), "Harper \"quoted\" ü");
  EXPECT_EQ(d->stringList("announcedBrowsers"),
            (UserDefaults::StringList{"com.google.Chrome", "com.brave.Browser"}));
  EXPECT_EQ(d->stringMap("speechVoices"),
            (UserDefaults::StringMap{{"de", "Jonas"}, {"fr", "Amélie"}}));
  EXPECT_EQ(d->data("pushToTalkChord"), (UserDefaults::Data{0, 1, 2, 255, 'x'}));
  EXPECT_EQ(d->json("solveRevealedSteps"), R"({"card":[1,3]})");
  struct stat st;
  ASSERT_EQ(::stat(file_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  d->remove("count");
  EXPECT_FALSE(open()->contains("count"));
}

TEST_F(UserDefaultsFileTest, StaleTempFileFromACrashedWriteIsIgnored) {
  open()->setString("speechVoice", "Harper");
  // A crash mid-write leaves a half-written temporary next to the intact file.
  writeRaw(fs::path(file_.string() + ".tmp.12345.0"), "{\"speechVoice\": \"Ju");
  auto d = open();
  EXPECT_EQ(d->string("speechVoice"), "Harper");
  d->setString("microphone", "usb-1");
  EXPECT_EQ(open()->string("microphone"), "usb-1");
  EXPECT_EQ(open()->string("speechVoice"), "Harper");
  // Our own temporary files never linger after a write.
  int temps = 0;
  for (auto& e : fs::directory_iterator(file_.parent_path()))
    if (e.path().filename().string().find(".tmp.") != std::string::npos &&
        e.path().filename().string().find("12345") == std::string::npos)
      ++temps;
  EXPECT_EQ(temps, 0);
}

TEST_F(UserDefaultsFileTest, CorruptFileIsMovedAsideNotLost) {
  writeRaw(file_, "{not json");
  auto d = open();
  EXPECT_FALSE(d->contains("anything"));
  EXPECT_EQ(readRaw(fs::path(file_.string() + ".corrupt")), "{not json");
  d->setBool("soundsEnabled", true);
  EXPECT_EQ(open()->boolValue("soundsEnabled"), true);
}

TEST_F(UserDefaultsFileTest, UnwritableLocationReportsAnErrorAndKeepsTheValueInMemory) {
  // A regular file where the folder should be: fails for every user, root included.
  writeRaw(dir_ / "blocker", "x");
  auto d = UserDefaults::atPath(dir_ / "blocker" / "domain" / "defaults.json");
  d->setString("k", "v");
  EXPECT_NE(d->lastError(), "");
  EXPECT_EQ(d->string("k"), "v");
  d->setString("k", "w");  // still failing, still serving the value
  EXPECT_EQ(d->string("k"), "w");
}

TEST(UserDefaultsTest, TypedReadsAcceptOnlyMatchingTypes) {
  auto d = UserDefaults::inMemory();
  struct Case {
    const char* json;
    std::optional<bool> asBool;
    std::optional<std::int64_t> asInt;
    std::optional<double> asDouble;
    std::optional<std::string> asString;
  };
  const Case cases[] = {
      {"true", true, std::nullopt, std::nullopt, std::nullopt},
      {"0", false, 0, 0.0, std::nullopt},
      {"2.5", true, std::nullopt, 2.5, std::nullopt},
      {"3.0", true, 3, 3.0, std::nullopt},
      {"\"true\"", std::nullopt, std::nullopt, std::nullopt, "true"},  // a string is not a Bool
      {"\"0.15\"", std::nullopt, std::nullopt, std::nullopt, "0.15"},
      {"null", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"[1]", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    ASSERT_TRUE(d->setJSON("k", c.json));
    EXPECT_EQ(d->boolValue("k"), c.asBool);
    EXPECT_EQ(d->integer("k"), c.asInt);
    EXPECT_EQ(d->doubleValue("k"), c.asDouble);
    EXPECT_EQ(d->string("k"), c.asString);
  }
  // Collections with one value of the wrong type read as none as a whole.
  ASSERT_TRUE(d->setJSON("voices", R"({"fr":"Amélie","de":3})"));
  EXPECT_EQ(d->stringMap("voices"), std::nullopt);
  ASSERT_TRUE(d->setJSON("list", R"(["a",null])"));
  EXPECT_EQ(d->stringList("list"), std::nullopt);
  EXPECT_FALSE(d->setJSON("bad", "{"));
  EXPECT_FALSE(d->contains("bad"));
  EXPECT_EQ(d->doubleValue("missing", 10.0), 10.0);
}

TEST(UserDefaultsTest, RegisteredDefaultsApplyOnlyWhileNothingIsStored) {
  auto d = UserDefaults::inMemory();
  d->registerDefaults({{"hoverDelay", "0.15"}, {"speechVoice", "\"Harper\""}, {"broken", "{"}});
  EXPECT_EQ(d->doubleValue("hoverDelay"), 0.15);
  EXPECT_FALSE(d->contains("hoverDelay"));
  d->setDouble("hoverDelay", 0.4);
  EXPECT_EQ(d->doubleValue("hoverDelay"), 0.4);
  d->remove("hoverDelay");
  EXPECT_EQ(d->doubleValue("hoverDelay"), 0.15);
  EXPECT_EQ(d->json("broken"), std::nullopt);
}

TEST(UserDefaultsTest, ChangeNotificationsPerKeyIncludingRepeatsAndRemoval) {
  auto d = UserDefaults::inMemory();
  std::vector<std::string> all;
  int speed = 0;
  auto a = d->changes().sink([&](const std::string& k) { all.push_back(k); });
  auto b = d->changes("speechSpeed").sink([&](Unit) { ++speed; });
  d->setDouble("speechSpeed", 1.0);
  d->setDouble("speechSpeed", 1.0);  // every assignment counts
  d->setBool("other", true);
  d->remove("speechSpeed");
  d->remove("speechSpeed");  // nothing stored: no change
  EXPECT_EQ(all, (std::vector<std::string>{"speechSpeed", "speechSpeed", "other", "speechSpeed"}));
  EXPECT_EQ(speed, 3);
}

TEST(UserDefaultsTest, NonFiniteDoublesAreRefused) {
  auto d = UserDefaults::inMemory();
  d->setDouble("x", 1.0);
  d->setDouble("x", std::numeric_limits<double>::infinity());
  EXPECT_EQ(d->doubleValue("x"), 1.0);
}

}  // namespace
}  // namespace kestro

namespace kestro {
namespace {

TEST(UserDefaultsTest, StandardCanBeReplacedForTests) {
  auto memory = UserDefaults::inMemory();
  UserDefaults::replaceStandard(memory.get());
  UserDefaults::standard().setBool("readAloudEnabled", true);
  EXPECT_EQ(memory->boolValue("readAloudEnabled"), true);
  UserDefaults::replaceStandard(nullptr);
  EXPECT_NE(&UserDefaults::standard(), memory.get());
  EXPECT_EQ(UserDefaults::standard().path().filename(), "defaults.json");
}

}  // namespace
}  // namespace kestro
