#pragma once

// The cursor companion's speech bubble: its observable state and the view of the bubble panel, a
// pink pill growing out of the drop into which the text is typed character by character.

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Foundation/Publisher.h"
#include "Platform/Foundation/Text.h"
#include "Platform/UI/Graphics.h"
#include "Platform/UI/View.h"

namespace kestro {

// Semibold system font of 12 points, white.
ui::Font bubbleFont();
// The text measured as the bubble lays it out: formulas as images, at most 300 points wide.
ui::Size measureBubbleText(std::string_view text);

// Counts and offsets are in user-perceived characters (grapheme clusters).
class CompanionBubbleModel : public ObservableObject {
 public:
  // The text on screen while opening, typing, holding or folding; none when no bubble.
  Published<std::optional<std::string>> text{this, std::nullopt};
  Published<int> typed{this, 0};
  Published<bool> isExpanded{this, false};
  Published<bool> isOnLeft{this, false};
  bool isCollapsing = false;
  // Start of each inline formula mapped to the offset just past it: a formula types in one step.
  std::map<int, int> formulas;

  // The first `typed` characters of the text.
  std::string typedText() const;
  bool isTyping() const;
  int characterCount() const { return int(characters_.size()); }

  // Takes a new text, nothing typed yet, the pill closed.
  void show(const std::string& t);
  // Reveals one more character, or a whole formula starting here; false when all is typed.
  bool advance();
  // Back to no bubble.
  void clear();

 private:
  std::vector<TextRange> characters_;
};

// Fills the bubble panel: the morphing drop and pill, and the typed text with a caret while
// typing. The drop sits 26 points inside the panel's near edge, halfway up.
ui::View CompanionBubbleView(std::shared_ptr<CompanionBubbleModel> model);

}  // namespace kestro
