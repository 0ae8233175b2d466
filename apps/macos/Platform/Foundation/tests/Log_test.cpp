#include "Platform/Foundation/Log.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace kestro {
namespace {

TEST(LogTest, ArgumentsArePrivateUnlessMarkedPublic) {
  LogCapture capture;
  Logger log{"voice"};
  std::string token = "sk-secret-token";
  std::runtime_error err("model file missing");
  log.error("On-device speech recognition failed: {}", Public(err.what()));
  log.info("Posting token {} to port {}", token, 8123);
  log.notice("port {} ready", Public(8123));
  auto records = capture.records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].message, "On-device speech recognition failed: model file missing");
  EXPECT_EQ(records[0].level, LogLevel::error);
  EXPECT_EQ(records[0].category, "voice");
  EXPECT_EQ(records[0].subsystem, "com.kestro.mac");
  EXPECT_EQ(records[1].message, "Posting token <private> to port <private>");
  EXPECT_EQ(records[2].message, "port 8123 ready");
  EXPECT_EQ(capture.text().find("sk-secret"), std::string::npos);
}

TEST(LogTest, FormatEdgeCases) {
  using detail::LogArg;
  struct Case {
    const char* format;
    std::vector<LogArg> args;
    const char* expected;
  };
  const Case cases[] = {
      {"no placeholders", {}, "no placeholders"},
      {"{{literal}} {}", {{"x", true}}, "{literal} x"},
      {"{} {}", {{"only", true}}, "only {}"},  // missing argument keeps the placeholder
      {"{}", {{"a", true}, {"extra", true}}, "a"},
      {"[harness] {}", {{"line", false}}, "[harness] <private>"},
      {"unclosed {", {}, "unclosed {"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    EXPECT_EQ(detail::formatLog(c.format, c.args), c.expected);
  }
}

TEST(LogTest, CapturesNestAndDebugLinesReachThem) {
  Logger log{"narrator"};
  LogCapture outer;
  {
    LogCapture inner;
    log.debug("step {}", Public(1));
    EXPECT_EQ(inner.records().size(), 1u);
  }
  log.fault("after {}", Public(2.5));
  ASSERT_EQ(outer.records().size(), 1u);
  EXPECT_EQ(outer.records()[0].message, "after 2.5");
  EXPECT_EQ(outer.records()[0].level, LogLevel::fault);
}

}  // namespace
}  // namespace kestro

namespace kestro {
namespace {

TEST(LogTest, JournalPacketUsesTheNativeProtocolAndLengthPrefixesMultilineValues) {
  LogRecord one{"com.kestro.mac", "voice", LogLevel::error, "failed"};
  EXPECT_EQ(
      detail::journalPacket(one),
      "MESSAGE=failed\nPRIORITY=3\nSYSLOG_IDENTIFIER=kestro\nKESTRO_SUBSYSTEM=com.kestro.mac\n"
      "KESTRO_CATEGORY=voice\n");
  LogRecord multi{"com.kestro.mac", "harness", LogLevel::notice, "a\nb"};
  std::string packet = detail::journalPacket(multi);
  std::string expectedHead =
      std::string("MESSAGE\n") + std::string("\x03\0\0\0\0\0\0\0", 8) + "a\nb\nPRIORITY=5\n";
  EXPECT_EQ(packet.substr(0, expectedHead.size()), expectedHead);
}

}  // namespace
}  // namespace kestro
