#pragma once

// The study-streak button of the notch footer, with its details popover.

#include "Platform/UI/View.h"

namespace kestro {

// Reads the streak store and the notch view model; while the details show, the notch is held
// open.
ui::View StreakButton();

}  // namespace kestro
