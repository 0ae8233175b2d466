#pragma once

// A private X server for tests that need a real display: Xvfb on a display number it picks
// itself, optionally with a compositing manager so that translucent windows are drawn as on a
// desktop. Stopped (with everything it started) when the object goes.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kestro::testing {

class XServer {
 public:
  struct Options {
    std::string screen = "1440x900x24";  // width x height x depth
    bool compositing = false;            // also run xcompmgr, when it is installed
  };
  XServer() : XServer(Options{}) {}
  explicit XServer(Options options);
  ~XServer();
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;

  // False when Xvfb is missing or did not come up; tests skip then.
  bool running() const { return !display_.empty(); }
  // ":N", for DISPLAY.
  const std::string& display() const { return display_; }
  // Whether the compositing manager was asked for and runs.
  bool composited() const { return compositor_ > 0; }
  // What the compositing manager has written so far (it reports the X errors it meets).
  std::string compositorLog() const;

  static bool installed();

 private:
  pid_t server_ = -1;
  pid_t compositor_ = -1;
  std::string display_;
  std::string compositorLog_;  // a file
};

// A person at an X server: pointer and keyboard through the XTest extension, and the screen as
// it is shown.
class XUser {
 public:
  explicit XUser(const std::string& display);
  ~XUser();
  XUser(const XUser&) = delete;
  XUser& operator=(const XUser&) = delete;

  bool connected() const { return display_ != nullptr; }
  void moveTo(int x, int y);
  void click(int x, int y);
  // Holds the left button down at (x, y); `releaseButton` lets it go wherever the pointer is.
  void pressButton(int x, int y);
  void releaseButton();
  // Types printable ASCII text key by key.
  void type(const std::string& text);
  // Presses and releases a key by its keysym name ("Return", "Escape", "q"), with modifier
  // keys held ("Control_L", "Super_L").
  void press(const std::string& key, const std::vector<std::string>& held = {});
  // Keys held down together, in order, and let go (in reverse order) by `releaseKeys`.
  void holdKeys(const std::vector<std::string>& keys);
  void releaseKeys(const std::vector<std::string>& keys);
  // Whether the keyboard focus is on the top-level window under the pointer (or inside it):
  // where typed keys go once a click has been handled.
  bool focusUnderPointer();

  struct Image {
    int width = 0, height = 0;
    std::vector<std::uint8_t> rgb;  // rows top down, three bytes a pixel
    const std::uint8_t* at(int x, int y) const { return &rgb[(std::size_t(y) * width + x) * 3]; }
  };
  // The whole screen, or a part of it.
  Image capture();
  Image capture(int x, int y, int width, int height);

 private:
  void* display_ = nullptr;
};

}  // namespace kestro::testing
