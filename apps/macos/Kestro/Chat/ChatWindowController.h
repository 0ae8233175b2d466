#pragma once

// The one chat window of the process: created on first show, hidden when closed and shown again
// unchanged. Its root view swaps between the chat screen (sidebar, header, chat view) and the
// settings screen.

#include <functional>
#include <memory>

#include "Platform/UI/View.h"

namespace kestro {

namespace ui {
class Window;
}

class ChatWindowController {
 public:
  // `makeContent` builds the window's root view, once, when the window is created.
  explicit ChatWindowController(std::function<ui::View()> makeContent);
  ChatWindowController() = delete;
  ChatWindowController(const ChatWindowController&) = delete;
  ChatWindowController& operator=(const ChatWindowController&) = delete;
  ~ChatWindowController();

  // Creates the window when there is none, then makes it key and brings it to the front.
  void show();
  // The window once shown; absent before the first show.
  ui::Window* window() const { return window_.get(); }

 private:
  std::function<ui::View()> makeContent_;
  std::unique_ptr<ui::Window> window_;
};

// The window's root view. Needs the environment objects of the chat view and AuthStore.
struct ChatWindowView {
  static constexpr const char* kSidebarCollapsedKey = "chatSidebarCollapsed";
  ui::View body() const;
};

}  // namespace kestro
