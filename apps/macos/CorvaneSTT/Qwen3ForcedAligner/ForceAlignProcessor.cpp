#include "CorvaneSTT/Qwen3ForcedAligner/ForceAlignProcessor.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cmath>
#include <optional>

#include "Platform/Foundation/Text.h"

namespace corvane {

namespace {

UChar32 firstScalar(std::string_view c) {
  if (c.empty()) return -1;
  int32_t i = 0;
  UChar32 scalar = 0;
  U8_NEXT(reinterpret_cast<const uint8_t*>(c.data()), i, static_cast<int32_t>(c.size()), scalar);
  return scalar;
}

std::vector<std::string_view> characters(std::string_view text) {
  std::vector<std::string_view> out;
  for (const auto& r : kestro::graphemeClusterRanges(text))
    out.push_back(text.substr(r.begin, r.size()));
  return out;
}

}  // namespace

std::string ForcedAlignResult::text() const {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? " " : "") + items[i].text;
  return out;
}

std::vector<STTSegment> ForcedAlignResult::segments() const {
  std::vector<STTSegment> out;
  for (const auto& item : items)
    out.push_back({{"text", item.text}, {"start", item.startTime}, {"end", item.endTime}});
  return out;
}

bool ForceAlignProcessor::isKeptChar(std::string_view character) const {
  if (character == "'") return true;
  const UChar32 c = firstScalar(character);
  if (c < 0) return false;
  return (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_N_MASK)) != 0;
}

std::string ForceAlignProcessor::cleanToken(std::string_view token) const {
  std::string out;
  for (std::string_view c : characters(token))
    if (isKeptChar(c)) out += c;
  return out;
}

bool ForceAlignProcessor::isCJKChar(std::string_view character) const {
  const UChar32 c = firstScalar(character);
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) ||
         (c >= 0x20000 && c <= 0x2A6DF) || (c >= 0x2A700 && c <= 0x2CEAF) ||
         (c >= 0xF900 && c <= 0xFAFF);
}

std::vector<std::string> ForceAlignProcessor::tokenizeChineseMixed(std::string_view text) const {
  std::vector<std::string> words;
  std::string buffer;
  const auto flush = [&] {
    if (buffer.empty()) return;
    std::string cleaned = cleanToken(buffer);
    if (!cleaned.empty()) words.push_back(std::move(cleaned));
    buffer.clear();
  };
  for (std::string_view c : characters(text)) {
    if (isCJKChar(c)) {
      flush();
      words.emplace_back(c);
    } else if (isKeptChar(c)) {
      buffer += c;
    } else {
      flush();
    }
  }
  flush();
  return words;
}

std::vector<std::string> ForceAlignProcessor::tokenizeSpaceLang(std::string_view text) const {
  std::vector<std::string> words;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t space = text.find(' ', start);
    const std::size_t end = space == std::string_view::npos ? text.size() : space;
    const std::string cleaned = cleanToken(text.substr(start, end - start));
    std::string run;
    for (std::string_view c : characters(cleaned)) {
      if (isCJKChar(c)) {
        if (!run.empty()) words.push_back(std::move(run));
        run.clear();
        words.emplace_back(c);
      } else {
        run += c;
      }
    }
    if (!run.empty()) words.push_back(std::move(run));
    if (space == std::string_view::npos) break;
    start = space + 1;
  }
  return words;
}

std::pair<std::vector<std::string>, std::string> ForceAlignProcessor::encodeTimestamp(
    std::string_view text, std::string_view language) const {
  const bool chinese = kestro::lowercased(language) == "chinese";
  std::vector<std::string> words = chinese ? tokenizeChineseMixed(text) : tokenizeSpaceLang(text);
  std::string prompt = "<|audio_start|><|audio_pad|><|audio_end|>";
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i) prompt += "<timestamp><timestamp>";
    prompt += words[i];
  }
  prompt += "<timestamp><timestamp>";
  return {std::move(words), std::move(prompt)};
}

std::vector<int64_t> ForceAlignProcessor::fixTimestamp(const std::vector<double>& input) const {
  const std::size_t n = input.size();
  std::vector<int64_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<int64_t>(std::trunc(input[i]));
  if (n == 0) return v;
  std::vector<std::size_t> length(n, 1);
  std::vector<std::optional<std::size_t>> parent(n);
  for (std::size_t i = 1; i < n; ++i)
    for (std::size_t j = 0; j < i; ++j)
      if (v[i] >= v[j] && length[j] + 1 > length[i]) {
        length[i] = length[j] + 1;
        parent[i] = j;
      }
  std::size_t best = 0;
  for (std::size_t i = 1; i < n; ++i)
    if (length[i] > length[best]) best = i;
  std::vector<bool> normal(n, false);
  for (std::optional<std::size_t> at = best; at; at = parent[*at]) normal[*at] = true;

  std::vector<int64_t> out = v;
  std::size_t i = 0;
  while (i < n) {
    if (normal[i]) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < n && !normal[j]) ++j;
    const std::optional<std::size_t> left = i > 0 ? std::optional(i - 1) : std::nullopt;
    const std::optional<std::size_t> right = j < n ? std::optional(j) : std::nullopt;
    const std::size_t run = j - i;
    if (run >= 3 && left && right) {
      const double step = static_cast<double>(v[*right] - v[*left]) / static_cast<double>(run + 1);
      for (std::size_t k = 0; k < run; ++k)
        out[i + k] = v[*left] + static_cast<int64_t>(std::trunc(step * static_cast<double>(k + 1)));
    } else if (left && right) {
      for (std::size_t m = i; m < j; ++m) out[m] = (j - m) < (m - (i - 1)) ? v[*right] : v[*left];
    } else if (left || right) {
      const int64_t value = v[left ? *left : *right];
      for (std::size_t m = i; m < j; ++m) out[m] = value;
    }
    i = j;
  }
  return out;
}

std::vector<ForcedAlignItem> ForceAlignProcessor::parseTimestamp(
    const std::vector<std::string>& words, const std::vector<double>& values) const {
  // Reading past the times would give words times that were never predicted.
  if (values.size() < 2 * words.size())
    throw STTError::generationFailed("The aligner predicted " + std::to_string(values.size()) +
                                     " timestamps for " + std::to_string(words.size()) +
                                     " words, which need " + std::to_string(2 * words.size()));
  const std::vector<int64_t> fixed = fixTimestamp(values);
  std::vector<ForcedAlignItem> items;
  for (std::size_t w = 0; w < words.size(); ++w)
    items.push_back({words[w], static_cast<double>(fixed[2 * w]) / 1000.0,
                     static_cast<double>(fixed[2 * w + 1]) / 1000.0});
  return items;
}

}  // namespace corvane
