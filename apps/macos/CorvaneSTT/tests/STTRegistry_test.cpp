#include <gtest/gtest.h>

#include "CorvaneSTT/STTModelType.h"

namespace corvane {
namespace {

TEST(ModelType, Placeholder) { EXPECT_EQ(normalizeModelType(std::string(" Whisper\n")), "whisper"); }

}  // namespace
}  // namespace corvane
