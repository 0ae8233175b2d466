#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "Kestro/Shell/AppLanguage.h"
#include "Platform/Foundation/Bundle.h"
#include "Platform/Foundation/Log.h"
#include "Platform/Foundation/Process.h"
#include "Platform/Foundation/UserDefaults.h"

namespace kestro {
namespace {

TEST(AppLanguageTest, OverrideReadAndWritten) {
  auto d = UserDefaults::inMemory();
  EXPECT_EQ(AppLanguage::current(d.get()), AppLanguage::system);

  AppLanguage(AppLanguage::french).apply(d.get());
  EXPECT_EQ(d->stringList("AppleLanguages"), (std::vector<std::string>{"fr"}));
  EXPECT_EQ(AppLanguage::current(d.get()), AppLanguage::french);
  AppLanguage(AppLanguage::english).apply(d.get());
  EXPECT_EQ(d->stringList("AppleLanguages"), (std::vector<std::string>{"en"}));
  AppLanguage(AppLanguage::system).apply(d.get());
  EXPECT_FALSE(d->contains("AppleLanguages"));

  struct Case {
    const char* json;
    AppLanguage expected;
  };
  const Case cases[] = {
      {R"(["fr-CA"])", AppLanguage::french},   {R"(["en-GB","fr"])", AppLanguage::english},
      {R"(["de","en"])", AppLanguage::system}, {R"([])", AppLanguage::system},
      {R"(["fr",3])", AppLanguage::system},    {R"("fr")", AppLanguage::system},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(d->setJSON("AppleLanguages", c.json));
    EXPECT_EQ(AppLanguage::current(d.get()), c.expected) << c.json;
  }
}

// Records what it was asked to start; starts nothing, and fails unless told to start the
// real process.
struct RecordingLauncher final : ProcessLauncher {
  std::vector<ProcessOptions> launched;
  bool succeed = false;
  Result<std::unique_ptr<Process>> launch(const ProcessOptions& options,
                                          ProcessHandlers handlers) override {
    launched.push_back(options);
    if (succeed) {
      ProcessOptions harmless = options;
      harmless.arguments = {"-c", "true"};
      return ProcessLauncher::system().launch(harmless, std::move(handlers));
    }
    return Error("not started", kProcessLaunchFailed);
  }
};

TEST(AppLanguageTest, RelaunchStartsTheShellThenTerminates) {
  Bundle bundle;
  bundle.bundlePath = "/opt/My Apps/kestro";
  auto command = relaunchCommand(bundle);
  EXPECT_EQ(command.executable, "/bin/sh");
  EXPECT_EQ(command.arguments,
            (std::vector<std::string>{"-c", "sleep 0.8; exec \"$0\"", "/opt/My Apps/kestro"}));

  Bundle::replaceMain(&bundle);
  RecordingLauncher launcher;
  int terminations = 0;
  {
    LogCapture logs;
    EXPECT_FALSE(relaunch(&launcher, [&] { ++terminations; }));
    EXPECT_EQ(terminations, 0) << "a copy that cannot start leaves this one running";
    ASSERT_EQ(logs.records().size(), 1u);
    EXPECT_NE(logs.text().find("Relaunch failed to start"), std::string::npos);
  }
  launcher.succeed = true;
  EXPECT_TRUE(relaunch(&launcher, [&] { ++terminations; }));
  Bundle::replaceMain(nullptr);
  ASSERT_EQ(launcher.launched.size(), 2u);
  EXPECT_EQ(launcher.launched[0].executable, "/bin/sh");
  EXPECT_EQ(launcher.launched[0].arguments, command.arguments);
  EXPECT_EQ(terminations, 1);
}

TEST(AppLanguageTest, ShellScriptReopensAPathWithSpaces) {
  // The real shell gets the path as $0; a stand-in program records how it was started.
  namespace fs = std::filesystem;
  fs::path dir = fs::path(::testing::TempDir()) / "relaunch dir";
  fs::create_directories(dir);
  fs::path program = dir / "kestro app";
  fs::path marker = dir / "started";
  fs::remove(marker);
  {
    std::ofstream out(program);
    out << "#!/bin/sh\necho started > \"" << marker.string() << "\"\n";
  }
  fs::permissions(program, fs::perms::owner_all);
  Bundle bundle;
  bundle.bundlePath = program;
  auto command = relaunchCommand(bundle);
  ProcessOptions options;
  options.executable = command.executable;
  options.arguments = command.arguments;
  options.standardInput = StdioMode::null;
  options.standardOutput = StdioMode::null;
  auto child = ProcessLauncher::system().launch(options, {});
  ASSERT_TRUE(child);
  auto status = (*child)->waitUntilExit(std::chrono::seconds(10));
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success());
  EXPECT_TRUE(fs::exists(marker));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kestro
