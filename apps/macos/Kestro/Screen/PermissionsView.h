#pragma once

// The onboarding screen the open notch shows while the application still needs the microphone
// or screen recording: one step per permission with dots, a grant button, "Skip", and a header
// with the menu and a close button. It watches the permissions every second and whenever the
// application becomes active, moves on as soon as the current one is granted, and clears the
// notch's request when no step is left.

#include <functional>
#include <string>

#include "Platform/Foundation/Audio/AudioDevices.h"
#include "Platform/UI/View.h"

namespace kestro {

// What the view asks of the system; tests replace members, empty ones take the desktop's.
struct PermissionsServices {
  std::function<CaptureAuthorization()> microphoneStatus;
  std::function<void(std::function<void(bool)>)> requestMicrophone;
  std::function<bool()> screenCaptureAllowed;
  std::function<bool(const std::string&)> openPrivacySettings;
  // The screen-recording grant; by default the application delegate's permission guide.
  std::function<void()> startPermissionGuide;
  static PermissionsServices& shared();
};

enum class PermissionStep { microphone, screenRecording };

// Whether this desktop lets the application use the microphone, or record the screen.
bool microphoneAllowed();
bool screenRecordingAllowed();
bool isGranted(PermissionStep step);
// Where the view opens: screen recording when only it is missing, else the microphone.
PermissionStep initialPermissionStep();

// Reads the notch view model and the updater from the environment.
ui::View PermissionsView(double inset);

// `count` capsules of 20 by 5 points, the one at `current` lit.
ui::View StepDots(int count, int current);
// Semibold black label on a white capsule 38 points high, shrinking a little while pressed.
ui::View GrantButtonStyle(ui::View label, bool pressed);

}  // namespace kestro
