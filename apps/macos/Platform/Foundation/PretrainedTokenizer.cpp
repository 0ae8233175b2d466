#include "Platform/Foundation/PretrainedTokenizer.h"

#include <fstream>
#include <mutex>
#include <sstream>

#include "Platform/Foundation/BPETokenizer.h"
#include "Platform/Foundation/WordPieceTokenizer.h"

namespace kestro {

namespace {

nlohmann::json readJson(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    throw std::filesystem::filesystem_error(
        "cannot read file", path, std::make_error_code(std::errc::no_such_file_or_directory));
  return nlohmann::json::parse(in);
}

std::mutex& registryMutex() {
  static std::mutex m;
  return m;
}

std::map<std::string, PretrainedTokenizerFactory::Builder>& registry() {
  static std::map<std::string, PretrainedTokenizerFactory::Builder> builders;
  return builders;
}

// The built-in classes register through registerClass like any other; the flag keeps that
// registration from waiting on itself.
thread_local bool registeringBuiltins = false;

void ensureBuiltins() {
  if (registeringBuiltins) return;
  static std::once_flag once;
  std::call_once(once, [] {
    registeringBuiltins = true;
    registerBPETokenizer();
    registerWordPieceTokenizer();
    registeringBuiltins = false;
  });
}

}  // namespace

std::optional<nlohmann::json> TokenizerFolderReader::tokenizerConfig() const {
  const auto path = folder_ / "tokenizer_config.json";
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  auto config = readJson(path);
  const auto templatePath = folder_ / "chat_template.jinja";
  if (config.is_object() && !config.contains("chat_template") &&
      std::filesystem::is_regular_file(templatePath, ec)) {
    std::ifstream in(templatePath, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad())
      throw std::filesystem::filesystem_error(
          "cannot read file", templatePath, std::make_error_code(std::errc::io_error));
    config["chat_template"] = text.str();
  }
  return config;
}

nlohmann::json TokenizerFolderReader::tokenizerData() const {
  return readJson(folder_ / "tokenizer.json");
}

std::unique_ptr<PretrainedTokenizer> PretrainedTokenizerFactory::fromPretrained(
    const nlohmann::json& config, const nlohmann::json& data, bool strict) {
  ensureBuiltins();
  std::string name;
  if (config.is_object()) {
    const auto it = config.find("tokenizer_class");
    if (it != config.end() && it->is_string()) name = it->get<std::string>();
  }
  Builder builder;
  {
    std::lock_guard lock(registryMutex());
    const auto it = registry().find(name);
    if (it != registry().end()) builder = it->second;
  }
  if (!builder)
    throw TokenizerError(TokenizerError::Kind::unsupportedTokenizer,
                         "Unsupported tokenizer class: " + name);
  return builder(config, data, strict);
}

void PretrainedTokenizerFactory::registerClass(const std::string& tokenizerClass, Builder builder) {
  ensureBuiltins();
  std::lock_guard lock(registryMutex());
  registry()[tokenizerClass] = std::move(builder);
}

}  // namespace kestro
