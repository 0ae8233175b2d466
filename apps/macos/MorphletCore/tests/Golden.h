#pragma once

// The independent reference (tests/data/morphlet_reference.py), run once per test binary, and a
// comparison of JSON values: text and integers exactly, other numbers within 1e-12.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "MorphletCore/MorphletSupport.h"

namespace morphlet::testing {

inline const Json& golden() {
  static const Json g = [] {
    // One file per process: ctest runs the golden tests side by side.
    const std::string out = std::string(KESTRO_TEST_BINARY_DIR) + "/morphlet_golden." +
                            std::to_string(::getpid()) + ".json";
    const std::string cmd = std::string(KESTRO_PYTHON) + " " + KESTRO_TEST_DATA_DIR +
                            "/morphlet_reference.py " + out;
    if (std::system(cmd.c_str()) != 0) return Json();
    std::ifstream f(out);
    Json parsed = Json::parse(f, nullptr, false);
    std::remove(out.c_str());
    return parsed;
  }();
  return g;
}

// Adds a failure for each difference, named by its path.
inline void expectJsonNear(const Json& expected, const Json& actual, const std::string& path = "$") {
  if (expected.is_number() && actual.is_number()) {
    if (expected.is_number_integer() && actual.is_number_integer()) {
      EXPECT_EQ(expected.get<std::int64_t>(), actual.get<std::int64_t>()) << path;
      return;
    }
    const double e = expected.get<double>(), a = actual.get<double>();
    EXPECT_LE(std::abs(e - a), 1e-12 * std::max(1.0, std::abs(e))) << path << ": " << e << " vs " << a;
    return;
  }
  ASSERT_EQ(expected.type_name(), std::string(actual.type_name())) << path;
  if (expected.is_object()) {
    for (auto it = expected.begin(); it != expected.end(); ++it) {
      if (!actual.contains(it.key())) {
        ADD_FAILURE() << path << "." << it.key() << " missing";
        continue;
      }
      expectJsonNear(it.value(), actual.at(it.key()), path + "." + it.key());
    }
    for (auto it = actual.begin(); it != actual.end(); ++it)
      if (!expected.contains(it.key())) ADD_FAILURE() << path << "." << it.key() << " unexpected";
  } else if (expected.is_array()) {
    ASSERT_EQ(expected.size(), actual.size()) << path;
    for (std::size_t i = 0; i < expected.size(); ++i)
      expectJsonNear(expected[i], actual[i], path + "[" + std::to_string(i) + "]");
  } else {
    EXPECT_EQ(expected, actual) << path;
  }
}

}  // namespace morphlet::testing
