#include "Platform/Foundation/Paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

namespace kestro {
namespace {

namespace fs = std::filesystem;

// Sets an environment variable for the scope and restores it after.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(PathsTest, XdgVariablesWinWhenAbsoluteAndHomeFallbacksOtherwise) {
  ScopedEnv home("HOME", "/home/student");
  {
    ScopedEnv data("XDG_DATA_HOME", "/xdg/data");
    ScopedEnv cache("XDG_CACHE_HOME", "/xdg/cache");
    ScopedEnv config("XDG_CONFIG_HOME", "/xdg/config");
    EXPECT_EQ(Paths::applicationSupport(), fs::path("/xdg/data"));
    EXPECT_EQ(Paths::appSupport(), fs::path("/xdg/data/com.kestro.mac"));
    EXPECT_EQ(Paths::userCache(), fs::path("/xdg/cache"));
    EXPECT_EQ(Paths::userConfig(), fs::path("/xdg/config"));
  }
  {
    ScopedEnv data("XDG_DATA_HOME", "relative/data");  // invalid per XDG: ignored
    ScopedEnv cache("XDG_CACHE_HOME", nullptr);
    ScopedEnv config("XDG_CONFIG_HOME", "");
    EXPECT_EQ(Paths::applicationSupport(), fs::path("/home/student/.local/share"));
    EXPECT_EQ(Paths::userCache(), fs::path("/home/student/.cache"));
    EXPECT_EQ(Paths::userConfig(), fs::path("/home/student/.config"));
  }
}

TEST(PathsTest, CreateDirectoriesGivesNewFoldersTheModeAndLeavesExistingOnes) {
  fs::path root = fs::temp_directory_path() / ("kestro-paths-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root);
  fs::permissions(root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  mode_t old = ::umask(0077);
  auto ec = Paths::createDirectories(root / "a" / "b", fs::perms(0755));
  ::umask(old);
  ASSERT_FALSE(ec) << ec.message();
  auto mode = [](const fs::path& p) {
    struct stat st;
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
  };
  EXPECT_EQ(mode(root / "a"), 0755u);  // not narrowed by the umask
  EXPECT_EQ(mode(root / "a" / "b"), 0755u);
  EXPECT_EQ(mode(root), 0750u);
  EXPECT_FALSE(Paths::createDirectories(root / "a", fs::perms(0700)));
  EXPECT_EQ(mode(root / "a"), 0755u);

  std::ofstream(root / "file") << "x";
  EXPECT_EQ(Paths::createDirectories(root / "file" / "sub", fs::perms(0700)),
            std::errc::not_a_directory);
  fs::remove_all(root);
}

}  // namespace
}  // namespace kestro
