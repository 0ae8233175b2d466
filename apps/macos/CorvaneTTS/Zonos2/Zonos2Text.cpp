#include "CorvaneTTS/Zonos2/Zonos2Text.h"

#include <algorithm>

namespace corvane {

std::vector<int> encodeTextBytes(const std::string& text) {
  std::vector<int> ids;
  ids.reserve(text.size());
  for (const char ch : text) ids.push_back(192 + static_cast<unsigned char>(ch));
  return ids;
}

const std::vector<std::array<int, 9>>& audioPromptPrefix() {
  static const std::vector<std::array<int, 9>> prefix = [] {
    std::vector<std::array<int, 9>> p;
    p.push_back({568, 778, 338, 524, 967, 360, 728, 550, 90});
    p.push_back({568, 778, 10, 674, 364, 981, 741, 378, 731});
    for (int i = 0; i < 14; ++i) p.push_back({568, 804, 10, 674, 364, 981, 568, 378, 731});
    p.push_back({568, 778, 721, 842, 264, 974, 989, 507, 308});
    return p;
  }();
  return prefix;
}

std::vector<std::vector<int>> makePromptRows(const std::string& text, const Zonos2Configuration& c,
                                             const Zonos2Options& options, bool hasSpeaker) {
  const int N = static_cast<int>(c.nCodebooks);
  const int pad = static_cast<int>(c.audioPadID);
  const int filler = static_cast<int>(c.textVocab);
  const auto counts = c.qualityBucketCounts();
  // The configuration is validated, so these sums fit.
  const std::int64_t R = c.speakingRateNumBuckets;
  std::int64_t Q = 0;
  for (const auto n : counts) Q += n;
  const std::int64_t base = c.textVocab - R - Q - c.speakerBackgroundCount() - c.accurateModeCount();

  std::vector<std::vector<int>> rows;
  const auto textRow = [&](std::int64_t id) {
    std::vector<int> row(N, pad);
    row.push_back(static_cast<int>(id));
    rows.push_back(std::move(row));
  };
  if (hasSpeaker) {
    if (!c.speakerEnabled)
      throw Zonos2Error::invalidInput("Speaker conditioning is disabled in this checkpoint");
    textRow(filler);
    if (c.speakerBackgroundTokenEnabled) {
      textRow(base + R + Q + (options.cleanSpeakerBackground ? 0 : 1));
      if (options.accurateMode && c.accurateModeTokenEnabled) textRow(c.textVocab - 1);
    }
  }
  if (options.speakingRateBucket) {
    const std::int64_t b = *options.speakingRateBucket;
    if (b < 0 || b >= R) throw Zonos2Error::invalidInput("Speaking-rate bucket out of range");
    textRow(base + b);
  }
  for (const auto& [key, value] : options.qualityBuckets) {
    (void)value;
    if (std::find(c.qualityFeatures.begin(), c.qualityFeatures.end(), key) ==
        c.qualityFeatures.end())
      throw Zonos2Error::invalidInput("Unknown quality feature");
  }
  std::int64_t offset = base + R;
  for (std::size_t f = 0; f < c.qualityFeatures.size(); ++f) {
    const auto it = options.qualityBuckets.find(c.qualityFeatures[f]);
    if (it != options.qualityBuckets.end()) {
      if (it->second < 0 || it->second >= counts[f])
        throw Zonos2Error::invalidInput("Quality bucket out of range for " +
                                        c.qualityFeatures[f]);
      textRow(offset + it->second);
    }
    offset += counts[f];
  }
  textRow(2);
  for (const int id : encodeTextBytes(text)) textRow(id);
  textRow(3);
  const auto& prefix = audioPromptPrefix();
  for (int j = 0; j < static_cast<int>(prefix.size()); ++j) {
    std::vector<int> row(N + 1, pad);
    for (int k = 0; k < N; ++k)
      if (k <= j) row[k] = prefix[j - k][k];
    row[N] = filler;
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace corvane
