#pragma once

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QProcess>
#include <QProcessEnvironment>
#include <string>

#include "Platform/Testing/XServer.h"
#include "Platform/UI/Host.h"
#include "Platform/UI/Scope.h"
#include "Platform/UI/View.h"

namespace kestro::ui::testing {

// A clock the test moves by hand.
struct ManualClock {
  double t = 1000;
  std::function<double()> fn() {
    return [this] { return t; };
  }
};

inline View box(double w, double h, const std::string& id, Color c = Color::white(0.5)) {
  return color(c).frame(w, h).id(id);
}

inline std::string outputPath(const std::string& name) {
  return std::string(KESTRO_TEST_BINARY_DIR) + "/" + name;
}

#define EXPECT_RECT(actual, X, Y, W, H)              \
  do {                                               \
    auto r_ = (actual);                              \
    EXPECT_NEAR(r_.x(), (X), 0.01) << "x";           \
    EXPECT_NEAR(r_.y(), (Y), 0.01) << "y";           \
    EXPECT_NEAR(r_.width(), (W), 0.01) << "width";   \
    EXPECT_NEAR(r_.height(), (H), 0.01) << "height"; \
  } while (0)

// Runs the test `name` of this binary again in a child process on a fresh X server, with the
// variable `marker` set so that the child does the work; expects it to pass.
inline void runOnXServer(const char* marker, const std::string& name,
                         kestro::testing::XServer::Options options = {}) {
  kestro::testing::XServer server(std::move(options));
  if (!server.running()) GTEST_SKIP() << "no X server (Xvfb)";
  QProcess child;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("DISPLAY", QString::fromStdString(server.display()));
  env.insert("QT_QPA_PLATFORM", "xcb");
  env.insert(marker, "1");
  child.setProcessEnvironment(env);
  child.setProcessChannelMode(QProcess::MergedChannels);
  child.start(QCoreApplication::applicationFilePath(),
              {QString::fromStdString("--gtest_filter=" + name)});
  // Only a bound on a child that hangs: its own waits give up first, with their reasons.
  bool finished = child.waitForFinished(300000);
  if (!finished) child.kill();
  std::string output = child.readAll().toStdString();
  ASSERT_TRUE(finished) << output;
  EXPECT_EQ(child.exitStatus(), QProcess::NormalExit) << output;
  EXPECT_EQ(child.exitCode(), 0) << output;
  EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}

class UITest : public ::testing::Test {
 protected:
  void SetUp() override { ensureApplication(); }
  ManualClock clock;
  ViewHost::Options options() { return {clock.fn(), nullptr}; }
};

}  // namespace kestro::ui::testing
