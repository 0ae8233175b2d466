#include "CorvaneSTT/Parakeet/NemoUtilities.h"

#include <fstream>
#include <sstream>

#include "CorvaneSTT/Registry/STTModelType.h"

namespace corvane {

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

bool isFloatingDtype(tensor::Dtype t) {
  using tensor::Dtype;
  return t == Dtype::Float16 || t == Dtype::BFloat16 || t == Dtype::Float32 || t == Dtype::Float64 ||
         t == Dtype::Complex64;
}

std::string readFileText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    throw std::filesystem::filesystem_error(
        "cannot read file", path, std::make_error_code(std::errc::no_such_file_or_directory));
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace corvane
