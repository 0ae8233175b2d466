#pragma once

// The guide that leads the student through the screen-recording permission. The guide's strip
// and steps arrive with the permission views; until then it opens nothing on its own.

namespace kestro {

class CursorCompanion;

class PermissionGuide {
 public:
  PermissionGuide() = default;

  // The companion the guide steers while it runs; set by the application delegate, not owned.
  CursorCompanion* companion = nullptr;

  // Opens the guide.
  void start();
  bool isRunning() const { return running_; }
  void finish();

 private:
  bool running_ = false;
};

}  // namespace kestro
