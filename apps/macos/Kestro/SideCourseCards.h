#pragma once

// Small cards of the other courses beside the open home notch.

#include "Platform/UI/View.h"

namespace kestro {

// `notchWidth` is the full width of the black notch shape; the cards lie left and right of it.
// Reads the notch view model and the course store; the pointer on a card counts as on the notch.
ui::View SideCourseCards(double notchWidth);

}  // namespace kestro
