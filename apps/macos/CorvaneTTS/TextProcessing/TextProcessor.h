#pragma once

// The text front end of a voice: turns the input text into what the voice reads.

#include <optional>
#include <string>

#include "Platform/Foundation/Async.h"

namespace corvane {

class TextProcessor {
 public:
  virtual ~TextProcessor() = default;
  /// Fetches what the processor needs before first use; by default there is nothing to fetch.
  virtual kestro::Async<void> prepare() { co_return; }
  virtual std::string process(const std::string& text,
                              const std::optional<std::string>& language) = 0;
};

}  // namespace corvane
