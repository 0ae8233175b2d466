#pragma once

// Web sign-in in the user's own browser. The sign-in page ends by sending the browser to a URL of
// the application's scheme ("kestro://..."); the desktop starts a second copy of the application
// with that URL, which forwards it over a Unix socket to the copy that is waiting for it.
//
// Only an attempt started by this process and still pending takes a callback, and only the
// first one; the attempt gives up after five minutes with the cancel error.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Foundation/Result.h"
#include "Platform/Foundation/Scheduler.h"

namespace kestro::ui {

// Error codes of a web sign-in (Error::code()), numbered like the platform's.
enum WebAuthErrorCode : int {
  kWebAuthCanceledLogin = 1,
  kWebAuthPresentationContextInvalid = 3,
};

class WebAuthSession {
 public:
  // The callback URL, or the error that ended the attempt. Runs on the main queue.
  using Completion = std::function<void(std::optional<std::string> callbackURL, std::optional<Error> error)>;

  struct Options {
    RunLoop* main = nullptr;  // the main queue
    std::filesystem::path socketPath;  // authSocketPath() when empty
    Duration attemptLimit = seconds(5 * 60);
    bool registerSchemeHandler = true;  // write the desktop entry before opening
  };

  WebAuthSession(std::string url, std::string callbackScheme, Completion completion);
  WebAuthSession(std::string url, std::string callbackScheme, Completion completion, Options options);
  ~WebAuthSession();
  WebAuthSession(const WebAuthSession&) = delete;
  WebAuthSession& operator=(const WebAuthSession&) = delete;

  // Kept for the platform's shape; the browser shares the user's cookies either way.
  bool prefersEphemeralWebBrowserSession = false;

  // Listens for the callback and opens the URL in the browser. False when the browser could not
  // be opened or another copy already listens; nothing is called back then.
  bool start();
  // Ends the attempt with the cancel error.
  void cancel();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// The socket a second copy forwards callbacks to.
std::filesystem::path authSocketPath();

// True for an argument that is a callback URL of the application ("kestro://...").
bool isAuthCallbackArgument(std::string_view argument);
// The forwarding role: sends `url` to the running copy. 0 when delivered, 1 when nobody listens.
int forwardAuthCallback(const std::string& url, const std::filesystem::path& socket = authSocketPath());

// Makes this executable the desktop's handler of `scheme` ("kestro"): the desktop entry
// "com.kestro.mac.desktop" in $XDG_DATA_HOME/applications and the default in
// $XDG_CONFIG_HOME/mimeapps.list, each written only when it differs. An executable whose path
// would need quoting is named through a link in the application's data folder.
Result<void> registerSchemeHandler(std::string_view scheme, const std::filesystem::path& executable);
// The Exec value for `executable`, quoted and escaped by the Desktop Entry rules (quoted only
// when it holds a reserved character).
std::string desktopExecLine(const std::string& executable);
bool needsDesktopQuoting(std::string_view executable);
// `text` of a mimeapps.list with `key=value` set in [Default Applications], other keys untouched.
std::string withDefaultApplication(const std::string& text, const std::string& key, const std::string& value);

}  // namespace kestro::ui
