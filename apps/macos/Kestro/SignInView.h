#pragma once

// The sign-in gate the open notch shows while the student is signed out.

#include "Platform/UI/View.h"

namespace kestro {

// Reads the notch view model, the sign-in store and the updater; lays its content out with the
// horizontal `inset`.
ui::View SignInView(double inset);

}  // namespace kestro
