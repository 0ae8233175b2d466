#include "Kestro/Screen/TextRecognition.h"

#include <algorithm>
#include <cmath>

#include "Platform/Foundation/Log.h"
#include "Platform/UI/PixelImage.h"

namespace kestro {

bool readsBefore(const TextObservation& a, const TextObservation& b) {
  const ui::Rect &A = a.boundingBox, &B = b.boundingBox;
  double dy = std::abs(A.midY() - B.midY());
  double tolerance = 0.5 * std::min(A.height(), B.height());
  if (dy > tolerance) return A.midY() > B.midY();
  return A.minX() < B.minX();
}

void sortForReading(std::vector<TextObservation>& observations) {
  for (std::size_t i = 1; i < observations.size(); ++i) {
    TextObservation item = std::move(observations[i]);
    std::size_t j = i;
    for (; j > 0 && readsBefore(item, observations[j - 1]); --j) observations[j] = std::move(observations[j - 1]);
    observations[j] = std::move(item);
  }
}

std::optional<std::string> readingText(std::vector<TextObservation> observations) {
  sortForReading(observations);
  std::string joined;
  bool first = true;
  for (const TextObservation& o : observations) {
    if (o.topCandidates.empty()) continue;
    if (!first) joined += "\n";
    joined += o.topCandidates.front();
    first = false;
  }
  auto blank = [](unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  std::size_t begin = 0, end = joined.size();
  while (begin < end && blank(joined[begin])) ++begin;
  while (end > begin && blank(joined[end - 1])) --end;
  if (begin == end) return std::nullopt;
  return joined.substr(begin, end - begin);
}

std::optional<std::string> recognizeText(const MarkImage& image) {
  static const Logger log("capture");
  std::shared_ptr<const ui::PixelImage> pixels = image.pixels();
  if (!pixels || !pixels->valid()) return std::nullopt;
  vision::Recognition result = vision::recognizeTextLines(pixels->width, pixels->height, pixels->rgba);
  if (result.error) {
    log.error("Couldn't read text in the marked area: {}", Public(*result.error));
    return std::nullopt;
  }
  return readingText(std::move(result.observations));
}

}  // namespace kestro
