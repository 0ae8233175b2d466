#pragma once

// Small helpers that the NeMo front end and checkpoint loaders share.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "CorvaneSTT/Registry/RecogniserFamilies.h"
#include "Tensor/Array.h"
#include "Tensor/Dtype.h"

namespace corvane {

/// The analysis window `name` ("hann", "hanning", "hamming", "blackman", "bartlett", any other:
/// Hann; case ignored) of length winLength, symmetric, centred between zeros in nFft points or cut
/// to its first nFft values. float32 [nFft].
tensor::Array makeNemoWindow(const std::string& name, int winLength, int nFft);

/// JSON text with the non-finite literals -Infinity, Infinity and NaN turned into null. Only
/// literals outside string values change; text that is not valid UTF-8 comes back unchanged.
std::string replacingNonFiniteJSONLiterals(const std::string& bytes);

/// The module path of a numbered pre-encode convolution ("encoder.pre_encode.conv.N.R"): N = 0
/// is "conv0", N = 2, 5, ... the depthwise and N = 3, 6, ... the pointwise layers. Absent for
/// other names, N = 1, a negative N and the activation positions.
std::optional<std::string> remapPreEncodeConvKey(const std::string& key);

/// True for the activation positions N = 4, 7, 10, ... of that stack, which hold no tensors.
bool isPreEncodeActivationKey(const std::string& key);

/// Checkpoint-name helpers of the loaders.
bool endsWith(std::string_view s, std::string_view suffix);
/// Replaces every occurrence of `from`, left to right, never inside a replacement.
void replaceAll(std::string& s, std::string_view from, std::string_view to);
/// float16, bfloat16, float32, float64 and complex64: the types a loader may cast or scale.
bool isFloatingDtype(tensor::Dtype t);

/// The bytes of a file; a file that cannot be opened throws std::filesystem::filesystem_error.
std::string readFileBytes(const std::filesystem::path& path);

/// Nemotron recognisers: registered so that their model types are recognised, but no model is
/// built yet; every loader throws STTModelError (unsupported model type).
struct NemotronASRModel {
  static STTModelPointer fromPretrained(const std::string& text, tensor::Dtype computeDType,
                                        const HubCache& cache);
  static STTModelPointer fromDirectory(const ModelFolder& folder, tensor::Dtype computeDType);
};
struct NemotronTranscribeModel {
  static STTModelPointer fromPretrained(const std::string& text,
                                        const std::optional<std::string>& hfToken,
                                        const HubCache& cache);
  static STTModelPointer fromModelDirectory(const ModelFolder& folder);
};

}  // namespace corvane
