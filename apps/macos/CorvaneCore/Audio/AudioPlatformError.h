#pragma once

#include <stdexcept>

#include "Platform/Foundation/Result.h"

namespace corvane {

/// An error of the platform audio layer (file reader and writer, converter), passed on as it came.
class AudioPlatformError : public std::runtime_error {
 public:
  explicit AudioPlatformError(kestro::Error error)
      : std::runtime_error(error.message()), error_(std::move(error)) {}
  const kestro::Error& error() const { return error_; }

 private:
  kestro::Error error_;
};

}  // namespace corvane
