#pragma once

// Reading and writing the safetensors checkpoint format: an 8-byte little-endian header length
// N, N bytes of JSON {name: {dtype, shape, data_offsets: [begin, end]}, "__metadata__": {...}},
// then the raw little-endian tensor bytes (offsets count from the end of the header).

#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include "Tensor/Array.h"

namespace tensor {

/// A malformed or unreadable checkpoint. The message names the file and what is wrong with it.
class SafetensorsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct SafetensorsContents {
  std::map<std::string, Array> arrays;
  /// The "__metadata__" map (string values only); empty when the file has none.
  std::map<std::string, std::string> metadata;
};

/// Reads every tensor of a safetensors file. Element types: BOOL, U8..U64, I8..I64, F16, BF16,
/// F32, F64 and C64 load as themselves (nothing is converted: bf16 stays bf16); F8_E4M3 and
/// F8_E8M0 load as their raw uint8 bytes. The header is validated before any data is read: a
/// bad length, bad JSON, an unknown dtype ("[safetensor] unsupported dtype X"), a size that
/// does not match the shape, offsets past the end of the file or overlapping another tensor
/// each throw SafetensorsError. The file is memory-mapped and the arrays read straight from the
/// mapping, which lives as long as any of them; only bool tensors and tensors whose offset is
/// not aligned for their element type are copied out.
SafetensorsContents load_safetensors(const std::string& path);

/// Parses an in-memory safetensors image (same checks; `what` names it in error messages).
/// With an `owner` that keeps `data` alive, aligned tensors are views of `data` instead of copies.
SafetensorsContents load_safetensors_bytes(const void* data, size_t size,
                                           const std::string& what = "<memory>",
                                           std::shared_ptr<const void> owner = nullptr);

/// Writes `arrays` (made row-contiguous) and `metadata` to `path`, replacing the file. The
/// header is compact JSON with sorted keys and always carries "__metadata__"; it is padded with
/// spaces to a multiple of 8 bytes so the data is aligned. An empty array cannot be stored
/// ("[save_safetensors] Cannot serialize an empty array ('k')"), and neither can a name that is
/// empty or "__metadata__". Throws SafetensorsError when the file cannot be written.
void save_safetensors(const std::string& path, const std::map<std::string, Array>& arrays,
                      const std::map<std::string, std::string>& metadata = {});

/// Reads a sharded checkpoint: `path` is either the index file ("model.safetensors.index.json")
/// or a directory holding it. Every tensor of the index's "weight_map" is loaded from its shard
/// (each shard is read once); a shard name must be a plain file name next to the index. A
/// tensor missing from its shard, or a shard that cannot be read, throws SafetensorsError. The
/// metadata is the shards' "__metadata__" maps merged (later shards win).
SafetensorsContents load_sharded_safetensors(const std::string& path);

}  // namespace tensor
