#include "CorvaneSTT/Registry/TextDelta.h"

#include <charconv>
#include <map>
#include <nlohmann/json.hpp>

#include "Platform/Foundation/PretrainedTokenizer.h"

namespace corvane {

namespace {

bool endsWithReplacementCharacter(const std::string& s) {
  return s.size() >= 3 && s.compare(s.size() - 3, 3, "\xEF\xBF\xBD") == 0;
}

}  // namespace

std::optional<std::string> textDelta(const std::string& previous, const std::string& current,
                                     bool isFinal) {
  // Byte comparison of valid UTF-8 orders and matches exactly as scalar comparison does.
  if (current == previous) return std::nullopt;
  const bool shrank = previous.compare(0, current.size(), current) == 0 && current.size() <= previous.size();
  if (!isFinal && (endsWithReplacementCharacter(current) || shrank)) return std::nullopt;
  if (current.compare(0, previous.size(), previous) == 0 && current.size() >= previous.size())
    return current.substr(previous.size());
  return current;
}

nlohmann::json mergeAddedTokens(const nlohmann::json& config, const nlohmann::json& data) {
  if (!data.is_object()) return data;
  std::map<int64_t, nlohmann::json> byId;
  const auto added = data.find("added_tokens");
  if (added != data.end() && added->is_array()) {
    for (const auto& entry : *added) {
      if (!entry.is_object()) continue;
      const auto id = entry.find("id");
      if (id != entry.end() && id->is_number_integer()) byId[id->get<int64_t>()] = entry;
    }
  }
  if (config.is_object()) {
    const auto decoder = config.find("added_tokens_decoder");
    if (decoder != config.end() && decoder->is_object()) {
      for (const auto& [key, value] : decoder->items()) {
        int64_t id = 0;
        const auto [ptr, ec] = std::from_chars(key.data(), key.data() + key.size(), id);
        if (key.empty() || ec != std::errc() || ptr != key.data() + key.size()) continue;
        if (byId.count(id) || !value.is_object()) continue;
        nlohmann::json entry = value;
        entry["id"] = id;
        byId[id] = entry;
      }
    }
  }
  nlohmann::json merged = data;
  merged["added_tokens"] = nlohmann::json::array();
  for (auto& [id, entry] : byId) merged["added_tokens"].push_back(entry);
  return merged;
}

std::unique_ptr<kestro::PretrainedTokenizer> loadTokenizer(
    const std::filesystem::path& modelFolder, const std::optional<std::string>& tokenizerClass) {
  const kestro::TokenizerFolderReader reader(modelFolder);
  auto config = reader.tokenizerConfig();
  if (!config) throw kestro::TokenizerError::missingConfig();
  if (tokenizerClass && config->is_object()) (*config)["tokenizer_class"] = *tokenizerClass;
  const auto data = mergeAddedTokens(*config, reader.tokenizerData());
  return kestro::PretrainedTokenizerFactory::fromPretrained(*config, data, /*strict=*/true);
}

}  // namespace corvane
