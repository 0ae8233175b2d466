#include "CorvaneSTT/Sonark2/Sonark2Container.h"

#include <cstring>
#include <set>

#include "CorvaneCore/Configuration/Decoding.h"
#include "CorvaneSTT/Parakeet/NemoUtilities.h"
#include "Platform/Foundation/Files.h"
#include "Tensor/Tensor.h"

namespace corvane::Sonark2Container {

namespace fs = std::filesystem;
using namespace tensor;
using decoding::required;

namespace {

constexpr int64_t kMaxElements = 2147483647;
constexpr uint64_t kMaxHeaderBytes = uint64_t{1} << 24;

[[noreturn]] void fail(const std::string& text) { throw Sonark2Error::invalidCheckpoint(text); }

Shape shapeOf(const std::vector<int64_t>& shape) { return Shape(shape.begin(), shape.end()); }

Array bytesArray(std::span<const uint8_t> bytes, Shape shape, Dtype dtype) {
  return Array::from_bytes(bytes.data(), bytes.size(), std::move(shape), dtype);
}

bool startsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// "decoder.lstm." + "weight|bias" _ "ih|hh" _ "l" + layer.
struct LstmName {
  bool weight = false;
  bool inputSide = false;
  int64_t layer = 0;
};

LstmName parseLstmName(const std::string& name) {
  const std::string rest = name.substr(13);
  std::vector<std::string> pieces;
  size_t begin = 0;
  while (begin <= rest.size()) {
    const size_t end = std::min(rest.find('_', begin), rest.size());
    if (end > begin) pieces.push_back(rest.substr(begin, end - begin));
    begin = end + 1;
  }
  const auto invalid = [&] { fail("Invalid LSTM parameter: " + name); };
  if (pieces.size() != 3 || (pieces[0] != "weight" && pieces[0] != "bias") ||
      (pieces[1] != "ih" && pieces[1] != "hh") || pieces[2].size() < 2 || pieces[2][0] != 'l')
    invalid();
  LstmName out{pieces[0] == "weight", pieces[1] == "ih", 0};
  for (size_t i = 1; i < pieces[2].size(); ++i) {
    const char ch = pieces[2][i];
    if (ch < '0' || ch > '9' || out.layer > (kMaxElements - 9) / 10) invalid();
    out.layer = out.layer * 10 + (ch - '0');
  }
  return out;
}

Array convertLayout(const std::string& name, const Array& t) {
  if (startsWith(name, "encoder.subsampling.layers.") && endsWith(name, ".weight")) {
    if (t.ndim() != 4) fail("Expected a 4D subsampling kernel");
    return transpose(t, {0, 2, 3, 1});
  }
  if (endsWith(name, ".conv.depthwise_conv.weight")) {
    if (t.ndim() != 3) fail("Expected a 3D depthwise kernel");
    return transpose(t, {0, 2, 1});
  }
  if (endsWith(name, ".conv.pointwise_conv1.weight") || endsWith(name, ".conv.pointwise_conv2.weight")) {
    if (t.ndim() == 2) return expand_dims(t, 1);
    if (t.ndim() == 3) return transpose(t, {0, 2, 1});
    fail("Invalid pointwise kernel");
  }
  return t;
}

}  // namespace

Header Header::decode(const nlohmann::json& o) {
  decoding::expectObject(o, "");
  Header h;
  h.format = required<std::string>(o, "format", "");
  const nlohmann::json* index = decoding::member(o, "index", "");
  if (!index || !index->is_array()) required<std::vector<std::string>>(o, "index", "");  // throws
  for (size_t i = 0; i < index->size(); ++i) {
    const std::string path = decoding::childPath("index", i);
    const nlohmann::json& r = (*index)[i];
    decoding::expectObject(r, path);
    Record record;
    record.n = required<std::string>(r, "n", path);
    record.k = required<std::string>(r, "k", path);
    record.b = required<int64_t>(r, "b", path);
    const nlohmann::json* shape = decoding::member(r, "shape", path);
    if (!shape || !shape->is_array()) required<std::vector<int>>(r, "shape", path);  // throws
    for (size_t d = 0; d < shape->size(); ++d) {
      int64_t v = 0;
      decoding::decode((*shape)[d], decoding::childPath(decoding::childPath(path, "shape"), d), v);
      record.shape.push_back(v);
    }
    h.index.push_back(std::move(record));
  }
  return h;
}

int64_t recordElementCount(const std::vector<int64_t>& shape) {
  int64_t n = 1;
  for (int64_t d : shape) {
    if (d < 0 || (d > 0 && n > kMaxElements / d)) fail("Oversized tensor");
    n *= d;
  }
  return n;
}

std::string parakeetTensorName(const std::string& containerName) {
  static const std::pair<const char*, const char*> substrings[] = {
      {"encoder.subsampling.layers.", "encoder.pre_encode.conv."},
      {"encoder.subsampling.linear.", "encoder.pre_encode.out."},
      {".conv.norm.", ".conv.batch_norm."},
      {".self_attn.q_proj", ".self_attn.linear_q"},
      {".self_attn.k_proj", ".self_attn.linear_k"},
      {".self_attn.v_proj", ".self_attn.linear_v"},
      {".self_attn.o_proj", ".self_attn.linear_out"},
      {".self_attn.relative_k_proj", ".self_attn.linear_pos"},
      {".self_attn.bias_u", ".self_attn.pos_bias_u"},
      {".self_attn.bias_v", ".self_attn.pos_bias_v"},
  };
  static const std::pair<const char*, const char*> prefixes[] = {
      {"encoder_projector.", "joint.enc."},
      {"decoder.decoder_projector.", "joint.pred."},
      {"joint.head.", "joint.joint_net.2."},
      {"decoder.embedding.", "decoder.prediction.embed."},
  };
  std::string name = containerName;
  for (const auto& [from, to] : substrings) replaceAll(name, from, to);
  for (const auto& [from, to] : prefixes)
    if (startsWith(name, from)) return to + name.substr(std::strlen(from));
  return name;
}

Array packTwoBitCodes(const Array& codes) {
  const int R = codes.shape(0), C = codes.shape(1);
  std::vector<uint32_t> shifts(16);
  for (uint32_t j = 0; j < 16; ++j) shifts[j] = 2 * j;
  const Array grouped = reshape(astype(codes, uint32), {R, C / 16, 16});
  return astype(sum(left_shift(grouped, Array(shifts)), -1), uint32);
}

std::map<std::string, Array> decodeFiveValueRecord(std::span<const uint8_t> payload,
                                                   const std::vector<int64_t>& shape) {
  if (shape.size() != 2 || shape[1] < 1 || shape[1] % 128 != 0 || shape[0] < 1) fail("Invalid five-value shape");
  const int64_t R = shape[0], C = shape[1], E = (C + 4) / 5;
  recordElementCount(shape);
  const uint64_t codeBytes = static_cast<uint64_t>(R) * static_cast<uint64_t>(E);
  const uint64_t size = payload.size();
  if (size < codeBytes || size - codeBytes < 4 * static_cast<uint64_t>(R)) fail("Truncated five-value record");
  const int r = static_cast<int>(R), c = static_cast<int>(C), e = static_cast<int>(E);

  const Array bytes = bytesArray(payload.first(codeBytes), {r, e}, uint8);
  if (max(bytes).item<uint8_t>() > 242) fail("Invalid ternary codes");
  const Array powers({1u, 3u, 9u, 27u, 81u}, {5});
  const Array digits = remainder(floor_divide(expand_dims(astype(bytes, uint32), -1), powers), Array(3u, uint32));
  const Array codes = slice(reshape(digits, {r, 5 * e}), {0, 0}, {r, c});

  const Array nonzero = not_equal(codes, Array(1u, uint32));
  const uint64_t Z = static_cast<uint64_t>(sum(astype(nonzero, int64)).item<int64_t>());
  const uint64_t residualBytes = (Z + 7) / 8;
  if (size != codeBytes + residualBytes + 4 * static_cast<uint64_t>(R)) fail("Invalid five-value record size");

  Array residualMask = zeros({r, c}, Dtype::Bool);
  if (Z > 0) {
    const Array stored = bytesArray(payload.subspan(codeBytes, residualBytes), {static_cast<int>(residualBytes)}, uint8);
    const Array bitValues({1u, 2u, 4u, 8u, 16u, 32u, 64u, 128u}, {8});
    const Array bits = flatten(
        remainder(floor_divide(expand_dims(astype(stored, uint32), -1), bitValues), Array(2u, uint32)));
    const Array order = cumsum(astype(flatten(nonzero), int32), 0);
    const Array index = maximum(subtract(order, Array(1, int32)), Array(0, int32));
    residualMask = astype(reshape(take(bits, index, 0), {r, c}), Dtype::Bool);
  }
  const Array residualCodes = where(residualMask, codes, Array(1u, uint32));
  const size_t scales = codeBytes + residualBytes;
  std::map<std::string, Array> out;
  out.emplace("base_q", packTwoBitCodes(codes));
  out.emplace("residual_q", packTwoBitCodes(residualCodes));
  out.emplace("row_lo", bytesArray(payload.subspan(scales, 2 * R), {r}, float16));
  out.emplace("row_hi", bytesArray(payload.subspan(scales + 2 * R, 2 * R), {r}, float16));
  return out;
}

Array decodeIntegerTable(std::span<const uint8_t> payload, const std::vector<int64_t>& shape,
                         int64_t N, int bits) {
  const int64_t R = shape.empty() ? 1 : shape[0];
  const uint64_t V = bits == 8 ? static_cast<uint64_t>(N) : (static_cast<uint64_t>(N) + 3) / 4 * 3;
  if (shape.empty() || R < 1 || payload.size() != V + 2 * static_cast<uint64_t>(R)) fail("Invalid integer table size");
  Array values;
  if (bits == 8) {
    values = astype(bytesArray(payload.first(V), {static_cast<int>(N)}, int8), float32);
  } else {
    const int groups = static_cast<int>(V / 3);
    const Array b = astype(bytesArray(payload.first(V), {groups, 3}, uint8), uint32);
    const Array words = astype(sum(multiply(b, Array({1u, 256u, 65536u}, {3})), -1), uint32);
    const Array parts = remainder(floor_divide(expand_dims(words, -1), Array({1u, 64u, 4096u, 262144u}, {4})),
                                  Array(64u, uint32));
    values = subtract(astype(slice(flatten(parts), {0}, {static_cast<int>(N)}), float32), Array(32.0f));
  }
  const Array scale = astype(bytesArray(payload.subspan(V, 2 * R), {static_cast<int>(R)}, float16), float32);
  const int r = static_cast<int>(R);
  return reshape(multiply(reshape(values, {r, static_cast<int>(N / R)}), reshape(scale, {r, 1})), shapeOf(shape));
}

Contents readPackedContainer(const fs::path& file) {
  // Payloads are views into the mapping; every decoded array holds its own copy.
  const kestro::MappedFile mapped = kestro::MappedFile::open(file);
  const uint8_t* bytes = mapped.bytes().data();
  const uint64_t size = mapped.size();
  if (size < 8) fail("Truncated container");
  uint64_t L = 0;
  for (int i = 7; i >= 0; --i) L = (L << 8) | bytes[i];
  if (L == 0 || L > kMaxHeaderBytes || L > size - 8) fail("Invalid container header size");
  const Header header = Header::decode(nlohmann::json::parse(bytes + 8, bytes + 8 + L));
  if (header.format != "tessolv-five-value-parakeet-v1") fail("Unsupported container format");

  Contents out;
  std::map<std::string, Array> dense;
  std::set<std::string> seen;
  uint64_t offset = 8 + L;
  for (const auto& record : header.index) {
    bool valid = !record.n.empty() && seen.insert(record.n).second &&
                 (!record.shape.empty() || record.k == "fp16") && record.b >= 0 &&
                 static_cast<uint64_t>(record.b) <= size - offset;
    for (int64_t d : record.shape) valid = valid && d >= 1;
    if (!valid) fail("Duplicate, invalid or truncated record: " + record.n);
    const int64_t N = recordElementCount(record.shape);
    const std::span<const uint8_t> payload(bytes + offset, static_cast<size_t>(record.b));
    if (record.k == "five_value") {
      const std::string name = parakeetTensorName(record.n);
      for (auto& [key, array] : decodeFiveValueRecord(payload, record.shape)) {
        if (out.tensors.count(name + "." + key)) fail("Duplicate tensor: " + name + "." + key);
        out.tensors.emplace(name + "." + key, array);
      }
      out.modules.push_back({name, record.shape});
    } else if (record.k == "int6" || record.k == "int8") {
      dense.emplace(record.n, decodeIntegerTable(payload, record.shape, N, record.k == "int6" ? 6 : 8));
    } else if (record.k == "fp16") {
      if (payload.size() != 2 * static_cast<uint64_t>(N)) fail("Invalid fp16 size: " + record.n);
      dense.emplace(record.n, bytesArray(payload, shapeOf(record.shape), float16));
    } else {
      fail("Unsupported record kind: " + record.k);
    }
    offset += static_cast<uint64_t>(record.b);
  }
  if (offset != size) fail("Trailing container bytes");

  for (const auto& [name, tensor] : dense) {
    if (endsWith(name, "num_batches_tracked")) continue;
    std::string key;
    Array value = tensor;
    if (startsWith(name, "decoder.lstm.")) {
      const LstmName lstm = parseLstmName(name);
      const std::string prefix = "decoder.prediction.dec_rnn.lstm." + std::to_string(lstm.layer) + ".";
      if (lstm.weight) {
        key = prefix + (lstm.inputSide ? "Wx" : "Wh");
      } else if (!lstm.inputSide) {
        continue;
      } else {
        const auto recurrent = dense.find("decoder.lstm.bias_hh_l" + std::to_string(lstm.layer));
        if (recurrent == dense.end() || recurrent->second.shape() != tensor.shape())
          fail("Missing LSTM recurrent bias");
        key = prefix + "bias";
        value = astype(add(astype(tensor, float32), astype(recurrent->second, float32)), tensor.dtype());
      }
    } else {
      key = parakeetTensorName(name);
      value = convertLayout(name, tensor);
    }
    if (out.tensors.count(key)) fail("Duplicate tensor: " + key);
    out.tensors.emplace(key, astype(value, bfloat16));
  }
  return out;
}

}  // namespace corvane::Sonark2Container
