#pragma once

// The cheat sheet of one course, over the open notch: a close band as tall as the notch, the
// course's title, when the sheet was updated, the sheet itself in Markdown (or why there is none),
// and a hint naming the push-to-talk chord. The sheet follows its row in the synced database
// while it shows.

#include <chrono>
#include <optional>
#include <string>

#include "Kestro/Account/CourseStore.h"
#include "Platform/UI/View.h"

namespace kestro {

// "Cheat sheet", or when it was last updated relative to `now`.
std::string courseSheetSubtitle(const std::optional<std::chrono::system_clock::time_point>& updatedAt,
                                std::chrono::system_clock::time_point now);

// Reads the notch view model (notch height, the open course), the settings and the course store.
ui::View CourseSheetView(const Course& course);

}  // namespace kestro
