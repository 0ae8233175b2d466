#pragma once

// kestro-fake-backend --sample on a free loopback port, stopped with the fixture.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace kestro::testing {

struct FakeBackendProcess {
  pid_t pid = -1;
  int port = 0;
  FakeBackendProcess() {
    int out[2];
    if (::pipe(out) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      ::close(out[0]);
      ::execl(KESTRO_FAKE_BACKEND_PATH, KESTRO_FAKE_BACKEND_PATH, "--sample", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    if (line.rfind("listening on ", 0) == 0) port = std::stoi(line.substr(13));
  }
  ~FakeBackendProcess() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      int status;
      ::waitpid(pid, &status, 0);
    }
  }
  FakeBackendProcess(const FakeBackendProcess&) = delete;
  FakeBackendProcess& operator=(const FakeBackendProcess&) = delete;
  std::string url(const std::string& path = "/") const { return "http://127.0.0.1:" + std::to_string(port) + path; }
};

}  // namespace kestro::testing
