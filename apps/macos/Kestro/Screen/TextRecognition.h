#pragma once

// The text of a marked area: its recognised lines in reading order, top to bottom and left to
// right within a line, joined by newlines.

#include <optional>
#include <string>
#include <vector>

#include "Kestro/Screen/InkGesture.h"
#include "Platform/Vision/TextRecognizer.h"

namespace kestro {

using vision::TextObservation;

// Whether `a` comes before `b`: on different lines (centres further apart than half the smaller
// height) the higher one first, else the one further left.
bool readsBefore(const TextObservation& a, const TextObservation& b);

// A stable insertion sort by readsBefore(). The comparison is no strict ordering over three or
// more boxes of very different heights, which standard sorts may not be given.
void sortForReading(std::vector<TextObservation>& observations);

// The best readings in reading order joined by "\n" and trimmed; none when that is empty.
std::optional<std::string> readingText(std::vector<TextObservation> observations);

// The text in the image, or none (a failure is logged).
std::optional<std::string> recognizeText(const MarkImage& image);

}  // namespace kestro
