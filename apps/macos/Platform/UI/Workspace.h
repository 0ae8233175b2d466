#pragma once

// Opening links with the user's default application (the browser for web links), and the
// clipboard.

#include <functional>
#include <string>
#include <vector>

namespace kestro::ui {

// Hands `url` to the desktop's default handler. Returns false when nothing could take it.
bool openURL(const std::string& url);

// Replaces what openURL does for the whole process (tests record the links instead of starting
// a browser); an empty function restores the desktop handler.
void setURLOpener(std::function<bool(const std::string&)> opener);

// Opens the desktop's settings for a privacy anchor ("Privacy_Microphone",
// "Privacy_ScreenCapture"): the panel the running desktop has for it, started as an argument list.
// Logs one line and returns false when the desktop is not known or has no such panel.
bool openPrivacySettings(const std::string& anchor);
// Replaces what openPrivacySettings does (tests record the anchors); empty restores the desktop's.
void setPrivacySettingsOpener(std::function<bool(const std::string&)> opener);

// The command openPrivacySettings starts for `anchor` under the desktop list `currentDesktop`
// (the form of XDG_CURRENT_DESKTOP, "ubuntu:GNOME"); empty when there is none.
std::vector<std::string> privacySettingsCommand(const std::string& anchor,
                                                const std::string& currentDesktop);

// Puts `text` on the system clipboard.
void copyToPasteboard(const std::string& text);
std::string pasteboardString();

}  // namespace kestro::ui
