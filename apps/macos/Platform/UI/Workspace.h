#pragma once

// Opening links with the user's default application (the browser for web links), and the
// clipboard.

#include <functional>
#include <string>

namespace kestro::ui {

// Hands `url` to the desktop's default handler. Returns false when nothing could take it.
bool openURL(const std::string& url);

// Replaces what openURL does for the whole process (tests record the links instead of starting
// a browser); an empty function restores the desktop handler.
void setURLOpener(std::function<bool(const std::string&)> opener);

// Puts `text` on the system clipboard.
void copyToPasteboard(const std::string& text);
std::string pasteboardString();

}  // namespace kestro::ui
