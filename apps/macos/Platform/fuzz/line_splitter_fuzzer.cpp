// libFuzzer main for the event-stream line reader: the first byte picks the line endings and a
// chunk size, the rest is pushed in chunks. Every line must come out no longer than the maximum.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "Platform/Foundation/Http.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto endings = (data[0] & 1) ? kestro::LineSplitter::Endings::any
                                     : kestro::LineSplitter::Endings::lineFeed;
  const std::size_t chunk = 1 + (data[0] >> 1);
  constexpr std::size_t kMax = 64;
  kestro::LineSplitter splitter(endings, kMax);
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  for (std::size_t at = 0; at < rest.size(); at += chunk) {
    (void)splitter.push(rest.substr(at, chunk), [](std::string_view line) {
      if (line.size() > kMax) std::abort();
    });
  }
  (void)splitter.finish();
  return 0;
}
