#pragma once

// The home screen of the open notch: fills the space between the header and the footer.

#include "Platform/UI/View.h"

namespace kestro {

// Reads the settings, the sign-in store, the voice capture and the course store from the
// environment; shows a voice failure or the microphone request when the capture reports one.
ui::View HomeView();

}  // namespace kestro
