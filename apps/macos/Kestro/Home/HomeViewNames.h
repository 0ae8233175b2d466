#pragma once

// The view-layer names that the home tab's view files (home, course card, course sheet, side
// cards, streak) use unqualified. For their .cpp files only: a header must not widen the names.

#include "Platform/UI/Graphics.h"
#include "Platform/UI/View.h"

namespace kestro {

using ui::Alignment;
using ui::Font;
using ui::FontWeight;
using ui::View;

}  // namespace kestro
