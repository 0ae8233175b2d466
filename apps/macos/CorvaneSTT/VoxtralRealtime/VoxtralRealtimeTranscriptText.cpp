#include "CorvaneSTT/VoxtralRealtime/VoxtralRealtimeTranscriptText.h"

#include <string_view>

#include "CorvaneCore/Tokenizers/Utf8.h"
#include "Platform/Foundation/Text.h"

namespace corvane {
namespace {

std::string_view asText(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

bool isContinuation(std::uint8_t b) { return b >= 0x80 && b <= 0xBF; }

// Continuation bytes a lead byte announces; 0 for ASCII and bytes that never lead.
std::int64_t announced(std::uint8_t lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return 1;
  if (lead >= 0xE0 && lead <= 0xEF) return 2;
  if (lead >= 0xF0 && lead <= 0xF4) return 3;
  return 0;
}

}  // namespace

std::int64_t completeUTF8PrefixLength(std::span<const std::uint8_t> bytes) {
  const auto n = static_cast<std::int64_t>(bytes.size());
  if (n == 0) return 0;
  std::int64_t k = 0;
  while (k < 3 && k < n && isContinuation(bytes[static_cast<std::size_t>(n - 1 - k)])) ++k;
  if (k == n || k == 3) return n;
  const std::int64_t lead = n - 1 - k;
  return k < announced(bytes[static_cast<std::size_t>(lead)]) ? lead : n;
}

TranscriptSnapshot VoxtralRealtimeTranscriptText::snapshot() const {
  TranscriptSnapshot s;
  s.settledUTF8Count = static_cast<std::int64_t>(settled.size());
  const kestro::TextRange tail = kestro::lastGraphemeCluster(settled);
  s.settledTail = settled.substr(tail.begin, tail.size());
  s.pendingText = utf8::repaired(asText(unsettledBytes));
  return s;
}

void VoxtralRealtimeTranscriptText::append(std::span<const std::uint8_t> tokenBytes) {
  unsettledBytes.insert(unsettledBytes.end(), tokenBytes.begin(), tokenBytes.end());
  const auto r = static_cast<std::size_t>(completeUTF8PrefixLength(unsettledBytes));
  settled += utf8::repaired(asText(std::span(unsettledBytes).first(r)));
  if (r > 0) unsettledBytes.erase(unsettledBytes.begin(), unsettledBytes.begin() + static_cast<std::ptrdiff_t>(r));
}

std::string VoxtralRealtimeTranscriptText::text() const {
  return unsettledBytes.empty() ? settled : settled + utf8::repaired(asText(unsettledBytes));
}

std::string VoxtralRealtimeTranscriptText::textDelta(const TranscriptSnapshot& since) const {
  const auto offset = static_cast<std::size_t>(since.settledUTF8Count);
  const std::string before = since.settledTail + since.pendingText;
  std::string after = since.settledTail;
  after.append(settled, offset, std::string::npos);
  after += utf8::repaired(asText(unsettledBytes));
  if (before.empty()) return after;

  const auto was = kestro::graphemeClusterRanges(before);
  const auto now = kestro::graphemeClusterRanges(after);
  if (now.size() >= was.size()) {
    bool same = true;
    for (std::size_t i = 0; i < was.size() && same; ++i) {
      same = kestro::canonicallyEquivalent(
          std::string_view(before).substr(was[i].begin, was[i].size()),
          std::string_view(after).substr(now[i].begin, now[i].size()));
    }
    if (same) return was.empty() ? after : after.substr(now[was.size() - 1].end);
  }
  return text();
}

}  // namespace corvane
