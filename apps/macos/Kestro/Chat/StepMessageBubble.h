#pragma once

// The leaf views of a guided solution: the progress bar, the numbered badges, a finished step's
// work, the small action buttons, the solved banner, and the bubble content of a step turn.

#include <functional>
#include <string>

#include "Kestro/Chat/ChatMessage.h"
#include "Kestro/Shell/Palette.h"
#include "Platform/UI/View.h"

namespace kestro {

struct ProgressTrack {
  double fraction = 0;
  ui::View body() const;
  // The fill's width in an offered width: 0 for a negative or undefined product.
  static double fillWidth(double fraction, double width);
  // The fill as a shape over the whole track, so that a change of the fraction animates.
  static ui::Shape fillShape(double fraction);
};

struct StepBadge {
  int number = 1;
  bool isDone = false;
  bool isCurrent = false;
  ui::View body() const;
};

struct WorkLine {
  std::string work;
  bool revealed = false;
  ui::View body() const;
};

struct StepActionButton {
  std::string title;
  std::string systemImage;
  std::function<void()> action;
  ui::View body() const;
};

struct SolvedBanner {
  std::string answer;
  ui::View body() const;
};

struct StepMessageBubble {
  SolveCardMessage message;
  ui::View body() const;
  // "Step 2 · Your answer" or "Step 2 · Your question", localized.
  static std::string caption(const SolveCardMessage& message);
};

namespace solve_colors {
// The accent of badges, the progress fill and the send buttons, and the ink drawn on it.
inline constexpr ui::Color kAccent = Palette::periwinkle;
inline constexpr ui::Color kInk = Palette::charcoal;
// The mint of finished work, the soft red of a wrong verdict and the amber of a hint.
inline constexpr ui::Color kMint = ui::Color::rgb8(134, 239, 172);
inline constexpr ui::Color kSoftRed = ui::Color::rgb8(252, 165, 165);
inline constexpr ui::Color kAmber = ui::Color::rgb8(253, 230, 138);
}  // namespace solve_colors

}  // namespace kestro
