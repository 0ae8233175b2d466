#pragma once

// The root of the notch panel: decides from the view model and the stores whether the notch is
// bare, widened by an activity, grown into the update toast, or open; shapes, shades and animates
// the black outline accordingly and reports the pointer to the view model.

#include <optional>

#include "Kestro/Shell/NotchActivityView.h"
#include "Platform/UI/Geometry.h"
#include "Platform/UI/View.h"

namespace kestro {

// The values the root view derives on every evaluation.
struct NotchForm {
  // What the derivation looks at, read from the view model and the stores.
  struct Inputs {
    bool isOpen = false;
    bool isThinking = false;
    bool requiresSignIn = false;
    bool asksPermissions = false;
    bool hasOpenCourse = false;
    bool onHomeTab = true;
    bool hasPhysicalNotch = false;
    ui::Size notchSize{190, 32};
    ui::Size openSize{500, 384};
    bool voiceIdle = true, voiceListening = false, voiceTranscribing = false;
    bool hasUpdateNotice = false;
    int loadedCourses = 0;  // an idle course store counts as none
  };

  std::optional<ClosedActivityView::Activity> closedActivity;
  bool showsUpdateToast = false;
  bool showsSideCards = false;
  bool physical = false;
  double topRadius = 16, bottomRadius = 16;
  ui::Size notchFrameSize;
  // The extra width of the outward flares of the notched form.
  double ears = 0;

  static NotchForm derive(const Inputs& in);
};

// Expects in the environment the notch panel's objects: the view model, the settings, the voice
// capture, the narrator, the chat, sign-in, course, streak and profile stores, the screen ink,
// the updater and the browser bridge.
ui::View NotchRootView();

}  // namespace kestro
