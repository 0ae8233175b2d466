// The rewrite of tokenizer files, apart from the loader so that the fuzz project can build it.
#include <nlohmann/json.hpp>

#include "CorvaneTTS/Irodori/IrodoriLoading.h"
#include "CorvaneTTS/Irodori/IrodoriTTSError.h"

namespace corvane {

using nlohmann::json;

std::string irodoriPatchTokenizerFile(const std::string& bytes, const std::string& name) {
  json root = json::parse(bytes);
  if (!root.is_object()) throw IrodoriTTSError::tokenizer("Expected a JSON object in " + name);
  if (name == "tokenizer.json") {
    root["post_processor"] = nullptr;
    root["decoder"] = nullptr;
  } else {
    root["tokenizer_class"] = "XLMRobertaTokenizer";
    if (auto it = root.find("model_max_length");
        it != root.end() && it->is_number() && it->get<double>() > 1000000.0)
      *it = 4096;
  }
  return root.dump();
}

}  // namespace corvane
