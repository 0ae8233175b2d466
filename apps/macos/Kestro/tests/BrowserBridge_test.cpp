#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "Kestro/BrowserBridge.h"

namespace kestro {
namespace {

TEST(BrowserBridge, PageContextFailsWithoutAConnectedExtension) {
  BrowserBridge bridge;
  bridge.start();
  auto page = bridge.pageContext();
  ASSERT_TRUE(page.isReady());
  try {
    page.get();
    FAIL() << "page context without an extension";
  } catch (const BrowserBridgeError& e) {
    EXPECT_EQ(e.code, BrowserBridgeError::Code::notConnected);
    EXPECT_STREQ(e.what(), BrowserBridge::kNotConnected);
  }
  bridge.stop();
  EXPECT_FALSE(bridge.isListening());
}

TEST(BrowserBridge, BrowserNames) {
  EXPECT_EQ(BrowserBridge::browserName(std::string("com.google.Chrome")), "Google Chrome");
  EXPECT_EQ(BrowserBridge::browserName(std::string("com.example.unknown")), std::nullopt);
  EXPECT_EQ(BrowserBridge::browserName(std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace kestro
