#include "Platform/Foundation/Base64.h"

#include <gtest/gtest.h>

namespace kestro {
namespace {

TEST(Base64, DecodesPaddedStandardText) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},        {"Zg==", "f"},          {"Zm8=", "fo"},
      {"Zm9v", "foo"}, {"Zm9vYmFy", "foobar"}, {"+/8=", "\xfb\xff"},
  };
  for (const auto& [text, bytes] : cases) {
    const auto decoded = decodeBase64Strict(text);
    ASSERT_TRUE(decoded) << text;
    EXPECT_EQ(*decoded, bytes) << text;
  }
}

TEST(Base64, RefusesEverythingElse) {
  for (const char* text : {"Zg", "Zg=", "Zm9v\n", "Zm 9v", "Zm9v====", "Z===", "Zg=a", "Zg==Zm9v",
                           "Zm-_", "Zm9v\r\nYmFy", "=Zm9"})
    EXPECT_FALSE(decodeBase64Strict(text)) << text;
}

}  // namespace
}  // namespace kestro
