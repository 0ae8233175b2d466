#pragma once

#include <gtest/gtest.h>

#include <string>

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

class UITest : public ::testing::Test {
 protected:
  void SetUp() override { ensureApplication(); }
  ManualClock clock;
  ViewHost::Options options() { return {clock.fn(), nullptr}; }
};

}  // namespace kestro::ui::testing
