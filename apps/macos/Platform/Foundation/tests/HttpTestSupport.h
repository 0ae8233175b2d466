#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "Platform/Foundation/Http.h"

namespace kestro {

// Requests without designated initialisers (GCC warns about the omitted members).
inline HttpRequest request(
    std::string url, std::optional<std::chrono::milliseconds> timeout = std::chrono::seconds(60),
    HttpHeaders headers = {}) {
  HttpRequest r;
  r.url = std::move(url);
  r.timeout = timeout;
  r.headers = std::move(headers);
  return r;
}

}  // namespace kestro
