#include "Platform/Foundation/Random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace kestro {

void randomBytes(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t got = getrandom(out.data() + done, out.size() - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      // Tokens and identifiers made without real randomness would be guessable.
      std::fprintf(stderr, "getrandom failed (errno %d)\n", errno);
      std::abort();
    }
    done += static_cast<std::size_t>(got);
  }
}

std::vector<std::uint8_t> randomBytes(std::size_t count) {
  std::vector<std::uint8_t> out(count);
  randomBytes(out);
  return out;
}

}  // namespace kestro
