#pragma once

// The Sonark-2 packed-weight container: a JSON header indexing back-to-back records of
// five-value weights, 6- and 8-bit integer tables and float16 tensors, named in the training
// code's naming and laid out for it.

#include <cstdint>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "CorvaneSTT/Sonark2/Sonark2Config.h"
#include "Tensor/Array.h"

namespace corvane::Sonark2Container {

struct Header {
  struct Record {
    std::string n;
    std::string k;
    std::vector<int64_t> shape;
    int64_t b = 0;
  };
  std::string format;
  std::vector<Record> index;

  /// Throws DecodingError for a missing or mistyped key.
  static Header decode(const nlohmann::json& object);
};

struct Contents {
  std::map<std::string, tensor::Array> tensors;
  std::vector<Sonark2Config::PackedModule> modules;
};

/// Reads and decodes every record, names tensors by Parakeet parameter path and converts
/// convolution and LSTM tensors to the model's layouts. Throws Sonark2Error, a file error or a
/// JSON decoding error.
Contents readPackedContainer(const std::filesystem::path& file);

/// "base_q", "residual_q" (uint32 [R, C/16]), "row_lo", "row_hi" (float16 [R]).
std::map<std::string, tensor::Array> decodeFiveValueRecord(std::span<const uint8_t> payload,
                                                           const std::vector<int64_t>& shape);
/// A float32 tensor of `shape` from 6- or 8-bit values with one float16 scale per first-axis slice.
tensor::Array decodeIntegerTable(std::span<const uint8_t> payload, const std::vector<int64_t>& shape,
                                 int64_t elementCount, int bits);
std::string parakeetTensorName(const std::string& containerName);
/// The product of the shape, refused above 2^31 - 1 after every multiplication.
int64_t recordElementCount(const std::vector<int64_t>& shape);
/// Codes 0..2 of [R, C] packed 16 per uint32 word, column 16g + j in bits 2j and 2j + 1.
tensor::Array packTwoBitCodes(const tensor::Array& codes);

}  // namespace corvane::Sonark2Container
