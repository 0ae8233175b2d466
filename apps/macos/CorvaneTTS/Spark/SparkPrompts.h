#pragma once

// The Spark language model is steered by text alone: prompts of special-token texts, and the
// BiCodec ids read back out of the text it writes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

/// Pitch and speed labels; the id is the number written into the prompt.
enum class SparkLevel { veryLow, low, moderate, high, veryHigh };
enum class SparkGender { female, male };

const std::vector<SparkLevel>& allSparkLevels();
std::string_view rawValue(SparkLevel level);
std::string_view rawValue(SparkGender gender);
int id(SparkLevel level);
int id(SparkGender gender);
/// Exactly the raw values, case-sensitive.
std::optional<SparkLevel> sparkLevel(std::string_view raw);
std::optional<SparkGender> sparkGender(std::string_view raw);

std::string controllablePrompt(const std::string& text, SparkGender gender, SparkLevel pitch,
                               SparkLevel speed);
std::string voiceClonePrompt(const std::string& text, const std::optional<std::string>& refText,
                             const std::vector<std::int64_t>& globalTokens,
                             const std::optional<std::vector<std::int64_t>>& semanticTokens);
/// Every "bicodec_<kind>_<digits>" in text order; digits that do not parse as a 64-bit integer
/// (out of range, or non-ASCII decimal digits) skip their match.
std::vector<std::int64_t> extractTokenIds(std::string_view text, std::string_view kind);

}  // namespace corvane
