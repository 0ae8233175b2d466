#include "CorvaneTTS/TADA/TADALoading.h"

#include <string>

#include "CorvaneTTS/TADA/TADAError.h"
#include "Platform/Foundation/PretrainedTokenizer.h"

namespace corvane {

std::filesystem::path tadaConfigurationFile(const std::filesystem::path& folder) {
  const std::filesystem::path nested = folder / "model" / "config.json";
  std::error_code error;
  if (std::filesystem::is_regular_file(nested, error)) return nested;
  return folder / "config.json";
}

void tadaCheckTokenizer(const kestro::PretrainedTokenizer& tokenizer) {
  struct Required {
    const char* text;
    int id;
  };
  static constexpr Required kRequired[] = {{"<|begin_of_text|>", 128000},
                                           {"<|start_header_id|>", 128006},
                                           {"<|end_header_id|>", 128007},
                                           {"<|eot_id|>", 128009},
                                           {"<|finetune_right_pad_id|>", 128004}};
  for (const Required& r : kRequired) {
    const std::vector<int> ids = tokenizer.encode(r.text, kestro::AddSpecialTokens::no);
    if (ids.size() != 1 || ids.front() != r.id) {
      throw TADAError::invalidInput(std::string("TADA requires a compatible Llama 3 tokenizer: ") +
                                    r.text);
    }
  }
}

std::vector<std::int64_t> tadaPromptPrefix(const kestro::PretrainedTokenizer& tokenizer) {
  std::vector<std::int64_t> ids = {128000, 128006};
  for (int id : tokenizer.encode("system", kestro::AddSpecialTokens::no)) ids.push_back(id);
  ids.insert(ids.end(), {128007, 128009, 128006});
  for (int id : tokenizer.encode("assistant", kestro::AddSpecialTokens::no)) ids.push_back(id);
  ids.push_back(128007);
  return ids;
}

}  // namespace corvane
