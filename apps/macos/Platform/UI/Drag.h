#pragma once

// Dragging a file of ours out to other applications' drop targets.

#include <functional>
#include <string>

namespace kestro::ui {

enum class DragOperation : unsigned { none = 0, copy = 1, link = 2 };

// Drags the file at `path` as a text/uri-list under the pointer with the application's icon,
// offering copy and link to targets outside the application and nothing to our own windows.
// Returns once the drop or the cancel ends the session, with the operation the target took.
DragOperation dragFileOut(const std::string& path);
// Replaces what dragFileOut does (tests give the target's answer); empty restores the real drag.
void setFileDragger(std::function<DragOperation(const std::string&)> dragger);

}  // namespace kestro::ui
