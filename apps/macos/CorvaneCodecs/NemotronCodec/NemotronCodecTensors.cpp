#include <algorithm>
#include <limits>
#include <map>

#include <nlohmann/json.hpp>

#include "CorvaneCodecs/NemotronCodec/NemotronCodecHub.h"
#include "CorvaneCodecs/NemotronCodec/NemotronVoiceChatCodec.h"

namespace corvane {

using Error = NemotronVoiceChatCodecError;

namespace {

std::optional<int64_t> elementSize(const std::string& dtype) {
  static const std::map<std::string, int64_t> sizes{{"F64", 8}, {"F32", 4}, {"F16", 2}, {"BF16", 2},
                                                    {"I64", 8}, {"I32", 4}, {"I16", 2}, {"I8", 1},
                                                    {"U8", 1},  {"BOOL", 1}};
  auto it = sizes.find(dtype);
  if (it == sizes.end()) return std::nullopt;
  return it->second;
}

// An integer JSON value as signed 64 bits, large unsigned values saturating.
int64_t asInt64(const nlohmann::json& v) {
  if (v.is_number_unsigned() && v.get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max())) {
    return std::numeric_limits<int64_t>::max();
  }
  return v.get<int64_t>();
}

bool isIntegerList(const nlohmann::json& v) {
  return v.is_array() && std::all_of(v.begin(), v.end(), [](const auto& e) { return e.is_number_integer(); });
}

}  // namespace

std::vector<NemotronCodecHub::Tensor> NemotronCodecHub::codecTensors(const std::string& header,
                                                                     const std::string& shardURL,
                                                                     int64_t dataStart, int64_t shardSize) {
  const nlohmann::json root = nlohmann::json::parse(header);
  if (!root.is_object()) throw Error::invalidArtifact("invalid safetensors header");
  const int64_t dataSize = shardSize - dataStart;
  std::vector<Tensor> out;
  for (const auto& [key, value] : root.items()) {
    if (!isCodecTensorKey(normalizeCodecKey(key))) continue;
    const auto bad = [&key = key] { return Error::invalidArtifact("invalid codec tensor header: " + key); };
    if (!value.is_object() || value.empty()) throw bad();
    auto dtype = value.find("dtype");
    if (dtype == value.end() || !dtype->is_string()) throw bad();
    const auto size = elementSize(dtype->get<std::string>());
    if (!size) throw bad();
    auto shape = value.find("shape");
    if (shape == value.end() || !isIntegerList(*shape)) throw bad();
    auto offsets = value.find("data_offsets");
    if (offsets == value.end() || !isIntegerList(*offsets)) throw bad();
    if (offsets->size() != 2) throw bad();
    const int64_t b = asInt64((*offsets)[0]), e = asInt64((*offsets)[1]);
    if (b < 0 || e < b || e > dataSize) throw bad();
    int64_t bytes = *size;
    std::vector<int64_t> dims;
    for (const auto& d : *shape) {
      const int64_t n = asInt64(d);
      if (n < 1 || bytes > std::numeric_limits<int64_t>::max() / n) {
        throw Error::invalidArtifact("invalid codec tensor shape");
      }
      bytes *= n;
      dims.push_back(n);
    }
    if (bytes != e - b) throw Error::invalidArtifact("codec tensor byte count does not match shape");
    out.push_back({key, dtype->get<std::string>(), dims, dataStart + b, dataStart + e, shardURL});
  }
  std::sort(out.begin(), out.end(), [](const Tensor& a, const Tensor& b) { return a.start < b.start; });
  for (size_t i = 1; i < out.size(); ++i) {
    if (out[i].start < out[i - 1].end) throw Error::invalidArtifact("overlapping codec tensor offsets");
  }
  return out;
}

}  // namespace corvane
