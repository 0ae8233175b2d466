#pragma once

// Styled text: runs of text with their own weight, slant, face or colour, and inline images that
// sit on the line with a baseline offset. Shown by styledText(); the environment's font and
// foreground apply to every run that does not set its own. Selectable like plain text, an image
// counting as one character that copies as its copy text. No Qt here.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/UI/Graphics.h"

namespace kestro::ui {

class GraphicsContext;
class View;

// An image drawn by a handler each time it is drawn, so it stays sharp at any scale. Its size is
// in points; the handler draws with the origin at the image's top-left corner.
struct DrawnImage {
  Size size;
  std::function<void(GraphicsContext&)> draw;
};

struct TextRunStyle {
  std::optional<Font> font;  // replaces the environment's font for this run
  bool bold = false;
  bool italic = false;
  bool monospaced = false;
  bool strikethrough = false;
  std::optional<std::string> link;
  std::optional<Color> color;
  bool operator==(const TextRunStyle&) const = default;
};

struct TextRun {
  std::string text;  // empty for an image
  TextRunStyle style;
  std::shared_ptr<const DrawnImage> image;
  // Points the run's baseline moves up (negative: down), like the platform's baseline offset.
  double baselineOffset = 0;
  // What an image gives when it is selected and copied.
  std::string copyText;
  bool operator==(const TextRun&) const = default;
};

class StyledText {
 public:
  StyledText() = default;
  explicit StyledText(std::string plain, TextRunStyle style = {});
  static StyledText image(std::shared_ptr<const DrawnImage> image, double baselineOffset = 0,
                          std::string copyText = {});

  StyledText& append(const StyledText& other);
  StyledText& operator+=(const StyledText& other) { return append(other); }
  StyledText operator+(const StyledText& other) const {
    StyledText t = *this;
    return t.append(other);
  }

  const std::vector<TextRun>& runs() const { return runs_; }
  bool empty() const { return runs_.empty(); }
  // The text with each image as U+FFFC.
  std::string plainText() const;
  // Equal runs: the same texts, styles, offsets and the very same images.
  bool operator==(const StyledText&) const = default;

 private:
  std::vector<TextRun> runs_;
};

View styledText(StyledText text);

// The size the text takes in `font` (for runs that set none), wrapped at `width` when given.
Size measureStyledText(const StyledText& text, const Font& font, std::optional<double> width);

}  // namespace kestro::ui
