#pragma once

// Reading text in a picture: each recognised line of text is one observation with its box and
// its best reading. Runs Tesseract's LSTM engine with automatic page segmentation and its
// dictionaries, over the languages installed among English, French, German, Spanish, Italian and
// Portuguese.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Platform/UI/Geometry.h"

namespace kestro::vision {

struct TextObservation {
  // Normalised to the image (0 to 1), origin at the lower-left corner, y upward.
  ui::Rect boundingBox;
  // Best reading first; empty when the line gave no text.
  std::vector<std::string> topCandidates;
};

struct Recognition {
  std::vector<TextObservation> observations;
  std::optional<std::string> error;  // the recogniser could not run
};

// The lines of an RGBA image (straight alpha, rows top down). One recogniser, made on first use,
// serves every caller in turn on a queue of its own; the call waits for its turn.
Recognition recognizeTextLines(int width, int height, const std::vector<std::uint8_t>& rgba);

// The languages the recogniser loads, "eng+fra+...".
std::string recognitionLanguages();

}  // namespace kestro::vision
