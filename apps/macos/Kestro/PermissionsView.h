#pragma once

// The permission gate the open notch shows while the notch asks for missing permissions.

#include "Platform/UI/View.h"

namespace kestro {

// Reads the notch view model and the updater; walks through the microphone and screen-recording
// steps, re-checking every second while shown. Its closing action lets the notch close.
ui::View PermissionsView(double inset);

// Whether this desktop lets the application use the microphone, or record the screen. Linux
// desktops ask no per-application permission for either, so both are allowed here.
bool microphoneAllowed();
bool screenRecordingAllowed();

}  // namespace kestro
