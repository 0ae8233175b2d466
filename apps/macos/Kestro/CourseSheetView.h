#pragma once

// The sheet of one course, shown in the open notch instead of the header and tabs.

#include "Platform/UI/View.h"

namespace kestro {

struct Course;

// Reads the notch view model (for the camera housing), the settings and the course store.
ui::View CourseSheetView(const Course& course);

}  // namespace kestro
