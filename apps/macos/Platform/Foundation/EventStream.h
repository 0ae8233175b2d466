#pragma once

// Server-sent events (text/event-stream): the framing of one-way pushes over one long HTTP reply.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Foundation/Http.h"

namespace kestro {

struct ServerSentEvent {
  std::string type = "message";  // the "event:" field
  std::string data;              // "data:" lines joined by line feeds
  std::string lastEventID;       // the last "id:" seen on the stream so far
  bool operator==(const ServerSentEvent&) const = default;
};

// Splits a byte stream into events, across arbitrary chunk boundaries. Comments (lines that begin
// with ":") and "retry:" are skipped; LF, CR and CR LF all end lines.
class EventStreamParser {
 public:
  explicit EventStreamParser(std::size_t maxLineBytes = 4u << 20) : lines_(LineSplitter::Endings::any, maxLineBytes) {}

  // Calls `event` for each complete event. An oversized line is reported as an error (the
  // event it belongs to is dropped); parsing goes on after it.
  Result<void> push(std::string_view bytes, const std::function<void(const ServerSentEvent&)>& event);
  // Bytes received since the last call, comments included: the liveness of the stream.
  std::size_t takeReceivedBytes();

 private:
  void line(std::string_view text, const std::function<void(const ServerSentEvent&)>& event);

  LineSplitter lines_;
  std::string type_, data_, lastEventID_;
  bool hasData_ = false, poisoned_ = false;
  std::size_t received_ = 0;
};

}  // namespace kestro
