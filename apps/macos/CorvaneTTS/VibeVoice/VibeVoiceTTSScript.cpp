// The multi-speaker script: "Speaker N:" lines as turns, the speakers' order, and the prompt
// with a placeholder run per reference voice.

#include <algorithm>
#include <charconv>
#include <set>

#include "CorvaneCore/Generation/AudioGeneration.h"
#include "CorvaneTTS/VibeVoice/VibeVoiceTTS.h"
#include "Platform/Foundation/Text.h"

namespace corvane {

namespace {

constexpr const char* kSystemText =
    " Transform the text provided by various speakers into speech output, utilizing the distinct "
    "voice of each respective speaker.\n";

const kestro::Regex& speakerLine() {
  static const kestro::Regex regex =
      kestro::Regex::create("^Speaker\\s+(\\d+)\\s*:\\s*(.*)$", kestro::Regex::kCaseInsensitive)
          .value();
  return regex;
}

// Lines at every line feed, vertical tab, form feed, carriage return (with a following line
// feed as one break), U+0085, U+2028 and U+2029; empty texts dropped.
std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> lines;
  std::string current;
  const auto flush = [&] {
    if (!current.empty()) lines.push_back(current);
    current.clear();
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\n' || c == '\v' || c == '\f' || c == '\r') {
      flush();
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else if (c == 0xC2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) == 0x85) {
      flush();
      ++i;
    } else if (c == 0xE2 && i + 2 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
                static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      flush();
      i += 2;
    } else {
      current += text[i];
    }
  }
  flush();
  return lines;
}

std::string joined(const std::vector<std::string>& texts) {
  std::string out;
  for (const auto& text : texts) out += " " + text;
  return out;
}

// A decimal speaker number; the expression's \d also takes other scripts' digits, and a number
// may not fit 64 bits: both are refused rather than misread.
std::int64_t speakerNumber(std::string_view digits) {
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size())
    throw AudioGenerationError::invalidInput("Invalid speaker number: " + std::string(digits));
  return value;
}

void append(std::vector<int>& ids, const std::vector<int>& more) {
  ids.insert(ids.end(), more.begin(), more.end());
}

}  // namespace

std::vector<VibeVoiceTTSTurn> parseScript(std::string_view text) {
  std::vector<std::string> lines;
  for (const auto& line : splitLines(text)) {
    std::string trimmed = kestro::trimmingWhitespaceAndNewlines(line);
    if (!trimmed.empty()) lines.push_back(std::move(trimmed));
  }
  if (lines.empty()) throw AudioGenerationError::invalidInput("Text is empty");

  std::vector<VibeVoiceTTSTurn> turns;
  std::optional<std::int64_t> speaker;
  std::vector<std::string> texts;
  bool sawSpeakerLine = false;
  for (const auto& line : lines) {
    const auto match = speakerLine().firstMatch(line);
    if (!match) {
      texts.push_back(line);
      continue;
    }
    sawSpeakerLine = true;
    if (speaker && !texts.empty()) turns.push_back({*speaker, joined(texts)});
    texts.clear();
    speaker = speakerNumber(match->text(line, 1));
    std::string rest = kestro::trimmingWhitespaceAndNewlines(match->text(line, 2));
    if (!rest.empty()) texts.push_back(std::move(rest));
  }
  if (!sawSpeakerLine) return {{0, joined(lines)}};
  if (speaker && !texts.empty()) turns.push_back({*speaker, joined(texts)});
  if (turns.empty()) throw AudioGenerationError::invalidInput("No valid speaker lines in script");

  std::set<std::int64_t> distinct;
  for (const auto& turn : turns) distinct.insert(turn.speaker);
  if (*distinct.begin() >= 1) {
    const std::vector<std::int64_t> sorted(distinct.begin(), distinct.end());
    for (auto& turn : turns)
      turn.speaker = std::lower_bound(sorted.begin(), sorted.end(), turn.speaker) - sorted.begin();
  }
  return turns;
}

std::vector<std::int64_t> speakerOrder(const std::vector<VibeVoiceTTSTurn>& turns) {
  std::vector<std::int64_t> order;
  for (const auto& turn : turns)
    if (std::find(order.begin(), order.end(), turn.speaker) == order.end())
      order.push_back(turn.speaker);
  return order;
}

VibeVoiceTTSPrompt buildPrompt(const std::vector<VibeVoiceTTSTurn>& turns,
                               const std::optional<std::vector<int>>& voiceFrameCounts,
                               const kestro::PretrainedTokenizer& tokenizer) {
  const auto plain = [&](const std::string& text) {
    return tokenizer.encode(text, kestro::AddSpecialTokens::no);
  };
  VibeVoiceTTSPrompt prompt;
  prompt.ids = tokenizer.encode(kSystemText, kestro::AddSpecialTokens::yes);
  if (voiceFrameCounts) {
    append(prompt.ids, plain(" Voice input:\n"));
    const auto speakers = speakerOrder(turns);
    for (std::size_t i = 0; i < speakers.size() && i < voiceFrameCounts->size(); ++i) {
      append(prompt.ids, plain(" Speaker " + std::to_string(speakers[i]) + ":"));
      prompt.ids.push_back(VibeVoiceTTSModel::speechStartTokenID);
      const int start = static_cast<int>(prompt.ids.size());
      const int frames = std::max(0, (*voiceFrameCounts)[i]);
      prompt.ids.insert(prompt.ids.end(), frames, VibeVoiceTTSModel::speechDiffusionTokenID);
      prompt.voiceRanges.emplace_back(start, start + frames);
      prompt.ids.push_back(VibeVoiceTTSModel::speechEndTokenID);
      append(prompt.ids, plain("\n"));
    }
  }
  append(prompt.ids, plain(" Text input:\n"));
  for (const auto& turn : turns)
    append(prompt.ids, plain(" Speaker " + std::to_string(turn.speaker) + ":" + turn.text + "\n"));
  append(prompt.ids, plain(" Speech output:\n"));
  prompt.ids.push_back(VibeVoiceTTSModel::speechStartTokenID);
  return prompt;
}

}  // namespace corvane
