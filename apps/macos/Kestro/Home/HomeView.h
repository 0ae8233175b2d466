#pragma once

// The home tab of the open notch: the home icon, a greeting by time of day, a line of guidance
// that follows the voice capture, and one card on dotted paper that falls out of the notch: the
// solve-by-voice introduction, the selected course, the question just captured, or a notice.

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "Kestro/Account/AuthStore.h"
#include "Kestro/Account/CourseStore.h"
#include "Kestro/Screen/InkGesture.h"
#include "Kestro/Shell/ModifierKey.h"
#include "Kestro/Voice/VoiceCapture.h"
#include "Platform/UI/View.h"

namespace kestro {

// The entrance of a card falling out of the notch: from `distance` points up, tilted by `tilt`
// degrees about its top centre and transparent, it springs into place after `delay` seconds, once
// per creation. With reduced motion it only fades in.
struct DropFromNotch {
  double delay = 0, distance = 0, tilt = 0;
  ui::View operator()(ui::View content) const;
};

// A sheet of dotted paper in a dark frame; its content is drawn in ink from the top-left corner.
struct PaperCard {
  ui::Color fill;
  ui::View content;
  ui::View body() const;
  operator ui::View() const { return body(); }  // NOLINT: a card is a view
};

// The centred heading a home card starts with; `text` is already localized.
struct CardBadge {
  std::string text;
  ui::View body() const;
  operator ui::View() const { return body(); }  // NOLINT: a heading is a view
};

// Why nothing was heard, with an optional way out and "Dismiss". Reads the voice capture.
struct NoticeCard {
  std::string title, message;
  std::optional<std::pair<std::string, std::function<void()>>> action;
  ui::View body() const;
  operator ui::View() const { return body(); }  // NOLINT: a card is a view
};

// The question just captured, with the marked screen area; ask, copy or discard it. Reads the
// voice capture and the screen ink.
struct QuestionCard {
  std::string question;
  static bool canAsk(const std::string& question, const std::optional<InkGesture>& gesture);
  ui::View body() const;
  operator ui::View() const { return body(); }  // NOLINT: a card is a view
};

// The thumbnail of the marked area, a spinner while it is captured, or the screen-recording
// hint when capture is not allowed.
struct MarkedArea {
  InkGesture gesture;
  ui::View body() const;
  operator ui::View() const { return body(); }  // NOLINT: a thumbnail is a view
};

// A miniature of a worked step, laid askew on the introduction card.
struct StepPreview {
  ui::View body() const;
  operator ui::View() const { return body(); }  // NOLINT: a preview is a view
};

// Solving by voice, introduced; links to the web app's solver and the student's courses.
struct IntroCard {
  ui::View body() const;
  operator ui::View() const { return body(); }  // NOLINT: a card is a view
};

// What the cards ask of the rest of the application; each defaults to the running application
// delegate (nothing without one) or the platform, and tests replace them.
struct HomeActions {
  std::function<void(const std::string&)> askInNotch;
  std::function<void()> startPermissionGuide;
  std::function<bool()> screenCaptureAllowed;
  static HomeActions& shared();
};

// Drops the take: later recognition results are ignored, the microphone stops, the transcript
// and the state are cleared.
void discardTake(VoiceCapture& voice);

// The derived values of the home view.
namespace home {
enum class Card { intro, course, question, denied, failed };

std::string greeting(const AuthStore::State& auth, int hour);
std::string subtitle(const VoiceCapture::State& voice, bool pushToTalkEnabled,
                     const ModifierChord& chord);
Card card(const VoiceCapture::State& voice, const CourseStore::State& courses);
// The selected course's pale tint while a course card shows, else paper.
ui::Color cardFill(const VoiceCapture::State& voice, const std::optional<Course>& selected);
std::string cardID(const VoiceCapture::State& voice, const std::optional<Course>& selected);
// Forward steps come in from the trailing edge, backward ones from the leading edge.
ui::Transition cardTransition(int lastStep);
}  // namespace home

ui::View HomeView();

}  // namespace kestro
