#include "CorvaneTTS/Irodori/IrodoriLoading.h"

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <vector>

#include "CorvaneTTS/Echo/EchoTTSModel.h"
#include "CorvaneTTS/Irodori/IrodoriTTSError.h"
#include "Platform/Foundation/Crypto.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/Paths.h"
#include "Platform/Foundation/Uuid.h"

namespace corvane {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// An optional sign and decimal digits.
bool isInteger(const std::string& piece) {
  std::size_t i = piece.size() > 1 && (piece[0] == '-' || piece[0] == '+') ? 1 : 0;
  if (i >= piece.size()) return false;
  for (; i < piece.size(); ++i)
    if (piece[i] < '0' || piece[i] > '9') return false;
  return true;
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    throw fs::filesystem_error("Cannot read", path,
                               std::make_error_code(std::errc::no_such_file_or_directory));
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

std::map<std::string, tensor::Array> irodoriSanitizeWeights(
    const std::map<std::string, tensor::Array>& weights) {
  std::map<std::string, tensor::Array> out;
  for (const auto& [original, array] : weights) {
    std::string key = original.starts_with("model.") ? original.substr(6) : original;
    auto parts = echoKeyPieces(key);
    if ((key.starts_with("cond_module.") || key.starts_with("delta_cond_module.")) &&
        parts.size() >= 2 && isInteger(parts[1]))
      parts.insert(parts.begin() + 1, "layers");
    for (auto& p : parts)
      if (!isInteger(p)) p = echoCamelCaseKeyComponent(p);
    out.insert_or_assign("model." + echoJoinedKey(parts), array);
  }
  return out;
}

std::optional<std::pair<int, int>> irodoriReadQuantization(const fs::path& configFile) {
  try {
    const json root = json::parse(readFile(configFile));
    if (!root.is_object()) return std::nullopt;
    const json* q = nullptr;
    if (auto it = root.find("quantization"); it != root.end() && it->is_object())
      q = &*it;
    else if (auto it2 = root.find("quantization_config"); it2 != root.end() && it2->is_object())
      q = &*it2;
    if (!q) return std::nullopt;
    const auto g = q->find("group_size"), b = q->find("bits");
    if (g == q->end() || b == q->end() || !g->is_number_integer() || !b->is_number_integer())
      return std::nullopt;
    const auto group = g->get<std::int64_t>(), bits = b->get<std::int64_t>();
    if (group < 1 || bits < 1 || group > 1 << 20 || bits > 32) return std::nullopt;
    return std::pair<int, int>(static_cast<int>(group), static_cast<int>(bits));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

fs::path irodoriPreparedTokenizerDirectory(const fs::path& source,
                                           const std::optional<fs::path>& cacheRoot) {
  const char* names[] = {"tokenizer.json", "tokenizer_config.json"};
  const std::string files[] = {readFile(source / names[0]), readFile(source / names[1])};
  const auto a = kestro::sha256(files[0]), b = kestro::sha256(files[1]);
  std::string both(a.begin(), a.end());
  both.append(b.begin(), b.end());
  const auto digest = kestro::sha256(both);
  fs::path root;
  if (cacheRoot) {
    root = *cacheRoot;
  } else {
    root = kestro::Paths::userCache();
    fs::create_directories(root);
  }
  const fs::path parent = root / "corvane" / "irodori-tokenizer";
  const fs::path target = parent / ("v2-" + kestro::hexString(digest));
  if (fs::exists(target)) return target;
  fs::create_directories(parent);
  const fs::path temporary = parent / ("." + kestro::Uuid::random().string());
  fs::create_directory(temporary);
  std::error_code ignored;
  try {
    for (int i = 0; i < 2; ++i)
      kestro::writeFileAtomically(temporary / names[i],
                                  irodoriPatchTokenizerFile(files[i], names[i]));
  } catch (...) {
    fs::remove_all(temporary, ignored);
    throw;
  }
  std::error_code moved;
  fs::rename(temporary, target, moved);
  if (moved && !fs::exists(target)) {
    fs::remove_all(temporary, ignored);
    throw fs::filesystem_error("Cannot move the tokenizer folder into place", temporary, target,
                               moved);
  }
  fs::remove_all(temporary, ignored);
  return target;
}

}  // namespace corvane
