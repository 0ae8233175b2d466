// libFuzzer main for the older tokenizer files of a Chatterbox folder: the input is "vocab.json",
// "merges.txt" and "tokenizer_config.json" separated by NUL bytes. The synthesis either fails
// with an error and writes nothing, or writes a document the byte-level tokenizer reads.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "CorvaneTTS/Chatterbox/ChatterboxModel.h"
#include "Platform/Foundation/BPETokenizer.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fs::path dir = fs::temp_directory_path() / ("chatterbox-fuzz-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t a = input.find('\0');
  const size_t b = a == std::string::npos ? std::string::npos : input.find('\0', a + 1);
  const std::string parts[3] = {input.substr(0, a), a == std::string::npos ? "" : input.substr(a + 1, b - a - 1),
                                b == std::string::npos ? "" : input.substr(b + 1)};
  const char* names[3] = {"vocab.json", "merges.txt", "tokenizer_config.json"};
  for (int i = 0; i < 3; ++i) std::ofstream(dir / names[i], std::ios::binary) << parts[i];
  fs::remove(dir / "tokenizer.json");
  try {
    corvane::ChatterboxModel::synthesizeTokenizerJSON(dir / names[0], dir / names[1], dir / names[2],
                                                      dir / "tokenizer.json");
  } catch (const std::exception&) {
    if (fs::exists(dir / "tokenizer.json")) std::abort();
    return 0;
  }
  std::ifstream in(dir / "tokenizer.json", std::ios::binary);
  const auto doc = nlohmann::json::parse(in, nullptr, false);
  if (doc.is_discarded() || doc.size() != 9) std::abort();
  try {
    kestro::BPETokenizer::create(nlohmann::json{{"tokenizer_class", "GPT2Tokenizer"}}, doc,
                                 kestro::Strictness::strict);
  } catch (const kestro::TokenizerError&) {
    // Vocabularies and merges that do not fit each other are the tokenizer's to refuse.
  }
  return 0;
}
