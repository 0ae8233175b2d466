#include "Platform/Foundation/Files.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

#include "Platform/Foundation/Uuid.h"

namespace kestro {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void failWithErrno(const char* what, const fs::path& path, int error) {
  throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

struct Descriptor {
  int fd = -1;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::string readFileContents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    throw fs::filesystem_error("cannot read", path,
                               std::make_error_code(std::errc::no_such_file_or_directory));
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) failWithErrno("cannot read", path, EIO);
  return s.str();
}

struct MappedFile::Region {
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
  ~Region() {
    if (data) ::munmap(const_cast<std::uint8_t*>(data), size);
  }
};

MappedFile MappedFile::open(const fs::path& path) {
  Descriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) failWithErrno("cannot open file", path, errno);
  struct stat info {};
  if (::fstat(file.fd, &info) != 0) failWithErrno("cannot read file size", path, errno);
  if (!S_ISREG(info.st_mode)) failWithErrno("not a regular file", path, EINVAL);
  auto region = std::make_shared<Region>();
  region->size = static_cast<std::size_t>(info.st_size);
  // An empty file maps to nothing: mmap refuses a zero length.
  if (region->size > 0) {
    void* data = ::mmap(nullptr, region->size, PROT_READ, MAP_PRIVATE, file.fd, 0);
    if (data == MAP_FAILED) failWithErrno("cannot map file", path, errno);
    region->data = static_cast<const std::uint8_t*>(data);
  }
  MappedFile mapped;
  mapped.region_ = std::move(region);
  return mapped;
}

std::span<const std::uint8_t> MappedFile::bytes() const {
  if (!region_ || !region_->data) return {};
  return {region_->data, region_->size};
}

void writeFileAtomically(const fs::path& path, std::string_view bytes) {
  const fs::path temporary = path.parent_path() / ("." + path.filename().string() + "." +
                                                   Uuid::random().string() + ".tmp");
  const auto fail = [&](const char* what, int error) {
    ::unlink(temporary.c_str());
    failWithErrno(what, path, error);
  };
  {
    Descriptor file{::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644)};
    if (file.fd < 0) failWithErrno("cannot create file", temporary, errno);
    std::size_t written = 0;
    while (written < bytes.size()) {
      const ssize_t n = ::write(file.fd, bytes.data() + written, bytes.size() - written);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) fail("cannot write file", errno);
      written += static_cast<std::size_t>(n);
    }
    if (::fsync(file.fd) != 0) fail("cannot flush file", errno);
    const int fd = file.fd;
    file.fd = -1;
    if (::close(fd) != 0) fail("cannot close file", errno);
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) fail("cannot replace file", errno);
}

}  // namespace kestro
