#include "CorvaneTTS/Spark/SparkPrompts.h"

#include <array>
#include <charconv>

#include "Platform/Foundation/Text.h"

namespace corvane {
namespace {

constexpr std::array<std::string_view, 5> kLevelNames{"very_low", "low", "moderate", "high",
                                                      "very_high"};

std::string tokenTexts(std::string_view kind, const std::vector<std::int64_t>& ids) {
  std::string out;
  for (const std::int64_t n : ids) {
    out += "<|bicodec_";
    out += kind;
    out += '_';
    out += std::to_string(n);
    out += "|>";
  }
  return out;
}

}  // namespace

const std::vector<SparkLevel>& allSparkLevels() {
  static const std::vector<SparkLevel> all{SparkLevel::veryLow, SparkLevel::low,
                                           SparkLevel::moderate, SparkLevel::high,
                                           SparkLevel::veryHigh};
  return all;
}

std::string_view rawValue(SparkLevel level) {
  return kLevelNames[static_cast<int>(level)];
}
std::string_view rawValue(SparkGender gender) {
  return gender == SparkGender::male ? "male" : "female";
}
int id(SparkLevel level) {
  return static_cast<int>(level);
}
int id(SparkGender gender) {
  return static_cast<int>(gender);
}

std::optional<SparkLevel> sparkLevel(std::string_view raw) {
  for (std::size_t i = 0; i < kLevelNames.size(); ++i)
    if (kLevelNames[i] == raw) return static_cast<SparkLevel>(i);
  return std::nullopt;
}

std::optional<SparkGender> sparkGender(std::string_view raw) {
  if (raw == "female") return SparkGender::female;
  if (raw == "male") return SparkGender::male;
  return std::nullopt;
}

std::string controllablePrompt(const std::string& text, SparkGender gender, SparkLevel pitch,
                               SparkLevel speed) {
  return "<|task_controllable_tts|><|start_content|>" + text +
         "<|end_content|><|start_style_label|><|gender_" + std::to_string(id(gender)) +
         "|><|pitch_label_" + std::to_string(id(pitch)) + "|><|speed_label_" +
         std::to_string(id(speed)) + "|><|end_style_label|>";
}

std::string voiceClonePrompt(const std::string& text, const std::optional<std::string>& refText,
                             const std::vector<std::int64_t>& globalTokens,
                             const std::optional<std::vector<std::int64_t>>& semanticTokens) {
  const std::string globals =
      "<|start_global_token|>" + tokenTexts("global", globalTokens) + "<|end_global_token|>";
  if (refText && semanticTokens)
    return "<|task_tts|><|start_content|>" + *refText + text + "<|end_content|>" + globals +
           "<|start_semantic_token|>" + tokenTexts("semantic", *semanticTokens);
  return "<|task_tts|><|start_content|>" + text + "<|end_content|>" + globals;
}

std::vector<std::int64_t> extractTokenIds(std::string_view text, std::string_view kind) {
  std::vector<std::int64_t> out;
  auto regex = kestro::Regex::create("bicodec_" + std::string(kind) + "_(\\d+)");
  if (!regex) return out;
  for (const auto& match : regex->allMatches(text)) {
    if (match.groups.size() < 2 || !match.groups[1].matched) continue;
    const std::string_view digits = match.text(text, 1);
    if (digits.empty()) continue;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // ICU's \d also matches other scripts' digits; those, and out-of-range numbers, do not parse.
    if (error != std::errc() || end != digits.data() + digits.size()) continue;
    out.push_back(value);
  }
  return out;
}

}  // namespace corvane
