#pragma once

// What the Irodori loader does to a model folder before the networks see it: checkpoint keys
// rewritten to parameter paths, the quantization settings of "config.json", and the tokenizer
// files patched into a content-addressed cache folder (the model's own folder stays untouched).

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "Tensor/Array.h"

namespace corvane {

/// "model." dropped, "layers" inserted after "cond_module" / "delta_cond_module" before an
/// integer piece, every other non-integer piece in lowerCamelCase, "model." put back. Keys that
/// collide keep the value met last in sorted key order.
std::map<std::string, tensor::Array> irodoriSanitizeWeights(
    const std::map<std::string, tensor::Array>& weights);

/// (group size, bits) of "quantization", else "quantization_config", when both are integers;
/// absent for anything else, unreadable files included.
std::optional<std::pair<int, int>> irodoriReadQuantization(const std::filesystem::path& configFile);

/// The patched JSON of a tokenizer file: "tokenizer.json" loses its post-processor and decoder;
/// any other file names "XLMRobertaTokenizer" and has a model_max_length above 1,000,000 cut to
/// 4096. Throws the parser's error, or IrodoriTTSError::tokenizer for a top level that is no
/// object.
std::string irodoriPatchTokenizerFile(const std::string& bytes, const std::string& name);

/// root/"corvane/irodori-tokenizer"/"v2-<digest>" holding the two patched files of `source`;
/// built once per content through a temporary sibling folder. The root defaults to the user's
/// caches folder.
std::filesystem::path irodoriPreparedTokenizerDirectory(
    const std::filesystem::path& source,
    const std::optional<std::filesystem::path>& cacheRoot = std::nullopt);

}  // namespace corvane
