#pragma once

// Two small tilted cards beside the open home notch: the course before the selected one on the
// left, the one after it on the right. Clicking one selects its course.

#include "Kestro/Account/CourseStore.h"
#include "Platform/UI/View.h"

namespace kestro {

// A course's caption, name and proficiency on its pale dotted paper; grows under the pointer.
struct MiniCourseCard {
  Course course;
  ui::View body() const;
  operator ui::View() const { return body(); }  // NOLINT: a card is a view
};

// How far each card's centre sits from the notch's centre line.
double sideCardOffset(double notchWidth);

// `notchWidth` is the width of the open notch shape. Reads the notch view model and the course
// store; the pointer on a card counts as on the notch.
ui::View SideCourseCards(double notchWidth);

}  // namespace kestro
