#include "Platform/Foundation/Secrets.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>

#include "Platform/Foundation/Log.h"
#include "Platform/Foundation/Uuid.h"

namespace kestro {
namespace {

class FileSecretStoreTest : public ::testing::Test {
 protected:
  void TearDown() override { std::filesystem::remove_all(root_); }

  unsigned mode(const std::filesystem::path& p) {
    struct stat s {};
    EXPECT_EQ(::stat(p.c_str(), &s), 0) << p;
    return s.st_mode & 0777;
  }
  void writeFile(const std::string& text) {
    std::filesystem::create_directories(dir_);
    std::ofstream(dir_ / "secrets.json") << text;
  }
  std::string readFile() {
    std::ifstream in(dir_ / "secrets.json");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::filesystem::path root_ =
      std::filesystem::temp_directory_path() / ("kestro-secrets-" + Uuid::random().string());
  std::filesystem::path dir_ = root_ / "com.kestro.mac" / "Secrets";
  std::unique_ptr<SecretStore> store_ = makeFileSecretStore(dir_);
};

TEST_F(FileSecretStoreTest, KeychainLikeOperations) {
  const std::string account = "sessionToken.api.kestro.test:8080";
  EXPECT_EQ(store_->get("com.kestro.mac", account).error().code(), kSecretItemNotFound);
  EXPECT_EQ(store_->update("com.kestro.mac", account, "x").error().code(), kSecretItemNotFound);
  EXPECT_EQ(store_->remove("com.kestro.mac", account).error().code(), kSecretItemNotFound);

  ASSERT_TRUE(store_->add("com.kestro.mac", account, "tok1").ok());
  EXPECT_EQ(store_->add("com.kestro.mac", account, "tok2").error().code(), kSecretDuplicateItem);
  EXPECT_EQ(*store_->get("com.kestro.mac", account), "tok1");
  ASSERT_TRUE(store_->update("com.kestro.mac", account, "tok2").ok());

  // Bytes, not text: NULs and invalid UTF-8 survive. Items are independent by service and account.
  const std::string binary("\0\xff\x01z", 4);
  ASSERT_TRUE(store_->add("com.kestro.mac", "other", binary).ok());
  ASSERT_TRUE(store_->add("other.service", account, "third").ok());

  // A second store on the same folder (a relaunch) sees the same items.
  auto again = makeFileSecretStore(dir_);
  EXPECT_EQ(*again->get("com.kestro.mac", account), "tok2");
  EXPECT_EQ(*again->get("com.kestro.mac", "other"), binary);
  EXPECT_EQ(*again->get("other.service", account), "third");

  ASSERT_TRUE(again->remove("com.kestro.mac", account).ok());
  EXPECT_EQ(again->remove("com.kestro.mac", account).error().code(), kSecretItemNotFound);
  EXPECT_EQ(*again->get("other.service", account), "third");
}

TEST_F(FileSecretStoreTest, FolderAndFileArePrivateAndSecretsNotInClearOrLog) {
  std::filesystem::create_directories(dir_);
  std::filesystem::permissions(dir_, std::filesystem::perms::all);  // loosened by someone
  LogCapture capture;
  ASSERT_TRUE(store_->add("com.kestro.mac", "a", "hunter2-secret").ok());
  EXPECT_EQ(mode(dir_), 0700u);
  EXPECT_EQ(mode(dir_ / "secrets.json"), 0600u);
  EXPECT_EQ(readFile().find("hunter2-secret"), std::string::npos);
  EXPECT_EQ(capture.text().find("hunter2"), std::string::npos);

  // A fresh folder is created 0700 all the way down from what was missing.
  std::filesystem::remove_all(root_);
  ASSERT_TRUE(store_->add("com.kestro.mac", "a", "s").ok());
  EXPECT_EQ(mode(dir_), 0700u);
  EXPECT_EQ(mode(dir_ / "secrets.json"), 0600u);
}

TEST_F(FileSecretStoreTest, CorruptFileIsAnErrorAndNotLost) {
  const char* corruptions[] = {
      "{not json", R"({"version":1})", R"({"version":1,"items":[{"service":"s"}]})",
      R"({"version":1,"items":[{"service":"s","account":"a","data":"!!"}]})",
      R"({"version":9,"items":[]})"};
  for (const char* text : corruptions) {
    writeFile(text);
    auto got = store_->get("s", "a");
    ASSERT_FALSE(got.ok()) << text;
    EXPECT_EQ(got.error().code(), kSecretCorruptStore) << text;
    EXPECT_EQ(store_->remove("s", "a").error().code(), kSecretCorruptStore) << text;
    EXPECT_EQ(readFile(), text);  // reads and deletes leave it alone
  }
  // A write starts over but keeps the corrupt file beside the new one.
  ASSERT_TRUE(store_->add("s", "a", "new").ok());
  EXPECT_EQ(*store_->get("s", "a"), "new");
  std::ifstream aside(dir_ / "secrets.json.corrupt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(aside), {}), corruptions[4]);
}

TEST(SecretServiceProbeTest, AbsentBusAnswersQuickly) {
  const char* saved = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const std::string keep = saved ? saved : "";
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kestro-bus", 1);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(secretServiceAvailable(std::chrono::milliseconds(300)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  if (saved) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", keep.c_str(), 1);
  } else {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
}

}  // namespace
}  // namespace kestro
