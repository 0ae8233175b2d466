#include "Platform/Foundation/EventStream.h"

namespace kestro {

Result<void> EventStreamParser::push(std::string_view bytes,
                                     const std::function<void(const ServerSentEvent&)>& event) {
  received_ += bytes.size();
  auto r = lines_.push(bytes, [&](std::string_view text) { line(text, event); });
  // The event whose line was cut short cannot be trusted.
  if (!r) poisoned_ = true;
  return r;
}

std::size_t EventStreamParser::takeReceivedBytes() {
  std::size_t n = received_;
  received_ = 0;
  return n;
}

void EventStreamParser::line(std::string_view text, const std::function<void(const ServerSentEvent&)>& event) {
  if (text.empty()) {
    if (hasData_ && !poisoned_) {
      ServerSentEvent e;
      if (!type_.empty()) e.type = type_;
      e.data = std::move(data_);
      e.lastEventID = lastEventID_;
      event(e);
    }
    type_.clear();
    data_.clear();
    hasData_ = false;
    poisoned_ = false;
    return;
  }
  if (text.front() == ':') return;
  auto colon = text.find(':');
  std::string_view field = text.substr(0, colon), value;
  if (colon != std::string_view::npos) {
    value = text.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  }
  if (field == "event") {
    type_ = std::string(value);
  } else if (field == "data") {
    if (hasData_) data_ += '\n';
    data_ += value;
    hasData_ = true;
  } else if (field == "id") {
    if (value.find('\0') == std::string_view::npos) lastEventID_ = std::string(value);
  }
}

}  // namespace kestro
