#pragma once

// The application as the desktop sees it: its activation policy (whether it shows in the task
// bar or Dock), the default browser, giving focus back to the application that had it, and the
// screen-capture permission the shell asks about: X11 lets every client read the screen, other
// sessions need a portal, which counts as not allowed.

#include <functional>
#include <string>

namespace kestro::ui::application {

enum class ActivationPolicy { regular, accessory };

void setActivationPolicy(ActivationPolicy policy);
ActivationPolicy activationPolicy();
// Called after every change of the policy (windows that hide from the task bar listen).
void onActivationPolicyChange(std::function<void(ActivationPolicy)> handler);

// Opens the address in the user's default browser; false when nothing could open it.
bool openURL(const std::string& url);

// Gives keyboard focus back to the application that was active before ours; false when it is
// not known (X11 keeps no such record for us).
bool activatePreviousApplication();

bool screenCaptureAllowed();

}  // namespace kestro::ui::application
