#pragma once

// A drop target in another X client, for tests of outward drags: a window of its own that takes
// part in XDND (version 5), served on a thread of its own until the object goes. It records what
// the source offered and, when it accepts, fetches the dropped text/uri-list.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kestro::testing {

class XDropTarget {
 public:
  struct Options {
    int x = 0, y = 0, width = 200, height = 200;  // root pixels
    bool accepts = true;                          // takes a copy, else refuses every drop
  };
  struct Session {
    std::vector<std::string> types;    // the source's offered formats
    std::vector<std::string> actions;  // its XdndActionList
    std::string proposed;              // the action of its last position message
    int positions = 0;
    // Where the last position message put the pointer (root pixels), once its answer is in the
    // server ahead of any later request of another client; -1 before.
    int x = -1, y = -1;
    bool left = false;     // the pointer went away, or the source gave up, without a drop
    bool dropped = false;  // a drop arrived (and was finished)
    std::string data;      // the text/uri-list fetched on an accepted drop
  };

  XDropTarget(const std::string& display, Options options);
  ~XDropTarget();
  XDropTarget(const XDropTarget&) = delete;
  XDropTarget& operator=(const XDropTarget&) = delete;

  // False when the display could not be opened.
  bool ready() const { return ready_; }
  Session session() const;
  // Waits until a drop or a leave ended a session; false on time-out.
  bool waitForEnd(std::chrono::milliseconds timeout);
  // Waits until the position at (x, y) has been answered; false on time-out. A source that gets
  // the button's release before the answer cancels the drop, so a user lets go only after this.
  bool waitForAnswerAt(int x, int y, std::chrono::milliseconds timeout);
  // Forgets the last session, before the next drag.
  void reset();

 private:
  void serve();

  Options options_;
  void* display_ = nullptr;
  unsigned long window_ = 0;
  bool ready_ = false;
  mutable std::mutex mutex_;
  std::condition_variable changed_;  // a session ended, or a position was answered
  Session session_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace kestro::testing
