#include "Platform/Testing/XDropTarget.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace kestro::testing {
namespace {

Display* dpy(void* d) {
  return static_cast<Display*>(d);
}

Atom atom(Display* d, const char* name) {
  return XInternAtom(d, name, False);
}

std::string nameOf(Display* d, Atom a) {
  if (a == None) return {};
  char* n = XGetAtomName(d, a);
  std::string s = n ? n : "";
  if (n) XFree(n);
  return s;
}

std::vector<std::string> atomList(Display* d, ::Window w, Atom property) {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<std::string> out;
  if (XGetWindowProperty(d, w, property, 0, 64, False, XA_ATOM, &type, &format, &count, &after, &data) == Success &&
      data) {
    if (format == 32)
      for (unsigned long i = 0; i < count; ++i) out.push_back(nameOf(d, reinterpret_cast<Atom*>(data)[i]));
    XFree(data);
  }
  return out;
}

void sendToSource(Display* d, ::Window source, Atom type, long l0, long l1, long l2, long l3, long l4) {
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.display = d;
  e.xclient.window = source;
  e.xclient.message_type = type;
  e.xclient.format = 32;
  e.xclient.data.l[0] = l0;
  e.xclient.data.l[1] = l1;
  e.xclient.data.l[2] = l2;
  e.xclient.data.l[3] = l3;
  e.xclient.data.l[4] = l4;
  XSendEvent(d, source, False, NoEventMask, &e);
  XFlush(d);
}

}  // namespace

XDropTarget::XDropTarget(const std::string& display, Options options) : options_(options) {
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return;
  display_ = d;
  XSetWindowAttributes a{};
  a.background_pixel = WhitePixel(d, DefaultScreen(d));
  a.override_redirect = True;  // placed where asked, with or without a window manager
  window_ = XCreateWindow(d, DefaultRootWindow(d), options.x, options.y, unsigned(options.width),
                          unsigned(options.height), 0, CopyFromParent, InputOutput, CopyFromParent,
                          CWBackPixel | CWOverrideRedirect, &a);
  long version = 5;
  XChangeProperty(d, window_, atom(d, "XdndAware"), XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&version), 1);
  XMapRaised(d, window_);
  XSync(d, False);
  ready_ = true;
  thread_ = std::thread([this] { serve(); });
}

XDropTarget::~XDropTarget() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  if (thread_.joinable()) thread_.join();
  if (display_) XCloseDisplay(dpy(display_));
}

XDropTarget::Session XDropTarget::session() const {
  std::lock_guard lock(mutex_);
  return session_;
}

bool XDropTarget::waitForEnd(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [this] { return session_.dropped || session_.left; });
}

bool XDropTarget::waitForAnswerAt(int x, int y, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return session_.x == x && session_.y == y; });
}

void XDropTarget::reset() {
  std::lock_guard lock(mutex_);
  session_ = {};
}

void XDropTarget::serve() {
  Display* d = dpy(display_);
  const Atom enter = atom(d, "XdndEnter"), position = atom(d, "XdndPosition"), status = atom(d, "XdndStatus"),
             leave = atom(d, "XdndLeave"), drop = atom(d, "XdndDrop"), finished = atom(d, "XdndFinished"),
             selection = atom(d, "XdndSelection"), typeList = atom(d, "XdndTypeList"),
             actionList = atom(d, "XdndActionList"), copy = atom(d, "XdndActionCopy"),
             uriList = atom(d, "text/uri-list"), landing = atom(d, "KESTRO_DROPPED");
  ::Window source = 0;
  auto finish = [&](bool accepted, const std::string& data) {
    sendToSource(d, source, finished, long(window_), accepted ? 1 : 0, accepted ? long(copy) : 0, 0, 0);
    std::lock_guard lock(mutex_);
    session_.dropped = true;
    session_.data = data;
    changed_.notify_all();
  };
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (stop_) return;
    }
    if (!XPending(d)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    XEvent e;
    XNextEvent(d, &e);
    if (e.type == SelectionNotify) {
      std::string data;
      if (e.xselection.property != None) {
        Atom type = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* bytes = nullptr;
        if (XGetWindowProperty(d, window_, landing, 0, 1 << 16, True, AnyPropertyType, &type, &format, &count,
                               &after, &bytes) == Success &&
            bytes) {
          data.assign(reinterpret_cast<char*>(bytes), count * std::size_t(format / 8));
          XFree(bytes);
        }
      }
      finish(true, data);
      continue;
    }
    if (e.type != ClientMessage) continue;
    const long* l = e.xclient.data.l;
    Atom kind = e.xclient.message_type;
    if (kind == enter) {
      source = ::Window(l[0]);
      std::vector<std::string> types;
      if (l[1] & 1)
        types = atomList(d, source, typeList);
      else
        for (int i = 2; i < 5; ++i)
          if (l[i]) types.push_back(nameOf(d, Atom(l[i])));
      std::lock_guard lock(mutex_);
      session_ = {};
      session_.types = std::move(types);
    } else if (kind == position) {
      source = ::Window(l[0]);
      std::vector<std::string> actions = atomList(d, source, actionList);
      std::string proposed = nameOf(d, Atom(l[4]));
      {
        std::lock_guard lock(mutex_);
        session_.actions = std::move(actions);
        session_.proposed = proposed;
        ++session_.positions;
      }
      // An empty rectangle: every move is reported. A refusal clears every flag, as toolkits do.
      sendToSource(d, source, status, long(window_), options_.accepts ? 3 : 0, 0, 0,
                   options_.accepts ? long(copy) : 0);
      // Once the server has the answer, whatever another client asks after it comes later.
      XSync(d, False);
      std::lock_guard lock(mutex_);
      session_.x = int((l[2] >> 16) & 0xffff);
      session_.y = int(l[2] & 0xffff);
      changed_.notify_all();
    } else if (kind == leave) {
      std::lock_guard lock(mutex_);
      session_.left = true;
      changed_.notify_all();
    } else if (kind == drop) {
      source = ::Window(l[0]);
      if (options_.accepts)
        XConvertSelection(d, selection, uriList, landing, window_, Time(l[2]));
      else
        finish(false, {});
      XFlush(d);
    }
  }
}

}  // namespace kestro::testing
