#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "Tensor/Quantized.h"

namespace corvane {

// The array framework's own modes, so a decoded configuration passes straight to quantize().
using QuantizationMode = tensor::QuantizationMode;

/// "affine", "mxfp4", "mxfp8" or "nvfp4".
std::string_view rawValue(QuantizationMode mode);
std::optional<QuantizationMode> quantizationMode(std::string_view raw);

/// A configuration value that is either one integer or a list of integers.
struct IntOrIntArray {
  std::vector<int> values;

  IntOrIntArray() = default;
  IntOrIntArray(int value) : values{value} {}  // NOLINT: a single value converts implicitly
  IntOrIntArray(std::vector<int> list) : values(std::move(list)) {}

  /// A single value answers every position; otherwise the position must be inside the list.
  int operator[](std::size_t position) const {
    return values.size() == 1 ? values.front() : values.at(position);
  }
  bool operator==(const IntOrIntArray&) const = default;

  /// A list of integers, else one integer; else typeMismatch "Expected Int or [Int]".
  static IntOrIntArray decode(const nlohmann::json& value, const std::string& path);
  /// A bare integer for exactly one element, else the list.
  nlohmann::json encode() const;
};

/// A configuration value that may be a string, a number, a list of numbers or a boolean.
class StringOrNumber {
 public:
  enum class Kind { string, int_, float_, ints, floats, bool_ };

  static StringOrNumber string(std::string s) {
    return StringOrNumber(Payload(std::in_place_index<0>, std::move(s)));
  }
  static StringOrNumber int_(int v) { return StringOrNumber(Payload(std::in_place_index<1>, v)); }
  static StringOrNumber float_(float v) {
    return StringOrNumber(Payload(std::in_place_index<2>, v));
  }
  static StringOrNumber ints(std::vector<int> v) {
    return StringOrNumber(Payload(std::in_place_index<3>, std::move(v)));
  }
  static StringOrNumber floats(std::vector<float> v) {
    return StringOrNumber(Payload(std::in_place_index<4>, std::move(v)));
  }
  static StringOrNumber bool_(bool v) { return StringOrNumber(Payload(std::in_place_index<5>, v)); }

  Kind kind() const { return static_cast<Kind>(payload_.index()); }
  const std::string* stringValue() const { return std::get_if<0>(&payload_); }

  std::optional<int> asInt() const;
  std::optional<std::vector<int>> asInts() const;
  std::optional<float> asFloat() const;
  std::optional<std::vector<float>> asFloats() const;

  /// Same case and equal payloads; floats compare numerically, so NaN never equals.
  bool operator==(const StringOrNumber&) const = default;

  /// Tries an integer, a float, a list of integers, a list of floats, a boolean and a string.
  static StringOrNumber decode(const nlohmann::json& value, const std::string& path);
  nlohmann::json encode() const;

 private:
  using Payload = std::variant<std::string, int, float, std::vector<int>, std::vector<float>, bool>;
  explicit StringOrNumber(Payload p) : payload_(std::move(p)) {}
  Payload payload_;
};

using RopeScaling = std::map<std::string, StringOrNumber>;

/// The "rope_scaling" member of a configuration object, absent when the key is; a value that is
/// not an object throws the decoding error.
std::optional<RopeScaling> decodeRopeScaling(const nlohmann::json& object, const std::string& path);
nlohmann::json encodeRopeScaling(const RopeScaling& scaling);
/// 1 / factor for {"type": "linear", "factor": f}, else 1. Throws std::invalid_argument
/// "ropeScaling.factor must be a float" when a linear factor is not a number.
float linearRopeScale(const std::optional<RopeScaling>& scaling);

/// The part of a model's "config.json" every loader reads first.
struct BaseConfiguration {
  struct Quantization {
    int groupSize = 64;
    int bits = 4;
    /// What the configuration holds; decoding keeps an explicit affine, the initializer does not.
    std::optional<QuantizationMode> storedMode;

    Quantization() = default;
    /// Stores no mode when given affine, so built values never hold an explicit affine.
    Quantization(int groupSize, int bits, std::optional<QuantizationMode> mode = std::nullopt);

    QuantizationMode mode() const { return storedMode.value_or(QuantizationMode::Affine); }
    std::tuple<int, int, QuantizationMode> asTuple() const { return {groupSize, bits, mode()}; }
    /// Compares the stored optional mode, so an explicit affine differs from none.
    bool operator==(const Quantization&) const = default;

    /// Reads "group_size" and "bits" (required) and "mode" (optional) of an object.
    static Quantization decode(const nlohmann::json& object, const std::string& path);
    void encodeInto(nlohmann::ordered_json& object) const;
  };

  /// Quantize a layer with its own settings, or leave it unquantized.
  class QuantizationOption {
   public:
    static QuantizationOption quantize(Quantization q) { return QuantizationOption(q); }
    static QuantizationOption skip() { return QuantizationOption(std::nullopt); }
    bool isSkip() const { return !quantization_; }
    const std::optional<Quantization>& quantization() const { return quantization_; }
    bool operator==(const QuantizationOption&) const = default;

   private:
    explicit QuantizationOption(std::optional<Quantization> q) : quantization_(q) {}
    std::optional<Quantization> quantization_;
  };

  struct PerLayerQuantization {
    /// The default for layers without an entry.
    std::optional<Quantization> quantization;
    /// Keyed by the dotted module path of a layer (the prefix of its weight keys).
    std::map<std::string, QuantizationOption> perLayerQuantization;

    /// The entry's settings, absent for a skipped layer, else the default. Exact path match.
    std::optional<Quantization> quantizationFor(const std::string& layer) const;
    bool operator==(const PerLayerQuantization&) const = default;
  };

  struct QuantizationContainer {
    Quantization quantization;
    PerLayerQuantization perLayerQuantization;

    /// Decodes a "quantization" section with its per-layer entries.
    static QuantizationContainer decode(const nlohmann::json& object, const std::string& path);
    nlohmann::ordered_json encode() const;
  };

  struct TextConfiguration {
    std::optional<IntOrIntArray> eosTokenIds;
    bool operator==(const TextConfiguration&) const = default;
  };

  std::string modelType;
  std::optional<QuantizationContainer> quantizationContainer;
  std::optional<TextConfiguration> textConfiguration;
  std::optional<IntOrIntArray> eosTokenIds;

  /// Throws DecodingError naming the key that failed.
  static BaseConfiguration decode(const nlohmann::json& object);
  /// Parses and decodes; malformed JSON is a dataCorrupted DecodingError.
  static BaseConfiguration decode(std::string_view jsonText);
  /// Reads and decodes a "config.json"; a read failure throws std::filesystem::filesystem_error.
  static BaseConfiguration load(const std::filesystem::path& file);

  /// "model_type", then "quantization", "text_config" and "eos_token_id" when present.
  nlohmann::ordered_json encode() const;

  std::optional<PerLayerQuantization> perLayerQuantization() const;
  /// Top-level ids, else the text configuration's, else none.
  std::set<int> effectiveEOSTokenIds() const;
};

}  // namespace corvane
