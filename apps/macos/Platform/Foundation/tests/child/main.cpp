// A small child for the process tests: each mode exercises one thing a real child does.
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n <= 0) return;
    data += n;
    size -= static_cast<size_t>(n);
  }
}

void writeText(const std::string& s) {
  writeAll(1, s.data(), s.size());
}

std::string readAllInput() {
  std::string all;
  char buf[4096];
  ssize_t n;
  while ((n = read(0, buf, sizeof buf)) > 0) all.append(buf, static_cast<size_t>(n));
  return all;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 64;
  const std::string mode = argv[1];
  if (mode == "echo") {  // copy input to output until end of input
    char buf[4096];
    ssize_t n;
    while ((n = read(0, buf, sizeof buf)) > 0) writeAll(1, buf, static_cast<size_t>(n));
    return 0;
  }
  if (mode == "split") {  // argv[2] one byte per write, with pauses
    for (const char* p = argv[2]; *p; ++p) {
      writeAll(1, p, 1);
      usleep(30000);
    }
    return 0;
  }
  if (mode == "exit") return std::atoi(argv[2]);
  if (mode == "stderr") {
    writeAll(2, argv[2], std::strlen(argv[2]));
    return 0;
  }
  if (mode == "env") {
    const char* v = std::getenv(argv[2]);
    writeText(v ? std::string("=") + v : std::string("unset"));
    return 0;
  }
  if (mode == "args") {
    for (int i = 2; i < argc; ++i) writeText(std::string(argv[i]) + "\n");
    return 0;
  }
  if (mode == "pwd") {
    char buf[4096];
    writeText(getcwd(buf, sizeof buf) ? buf : "?");
    return 0;
  }
  if (mode == "fds") {  // descriptors beyond 0-2 that leaked into us
    int extra = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
      const int own = dirfd(d);
      while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        const int fd = std::atoi(e->d_name);
        if (fd > 2 && fd != own) ++extra;
      }
      closedir(d);
    }
    writeText(std::to_string(extra));
    return 0;
  }
  if (mode == "ignore-eof") {  // reads to end of input, then keeps running until signalled
    readAllInput();
    writeText("eof\n");
    for (;;) pause();
  }
  return 64;
}
