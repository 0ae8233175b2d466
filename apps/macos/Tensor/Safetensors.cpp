#include "Tensor/Safetensors.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <vector>

#include "Tensor/OpsShape.h"

static_assert(std::endian::native == std::endian::little,
              "safetensors data is little-endian and is read without byte swapping");

namespace tensor {

namespace {

using json = nlohmann::json;

constexpr uint64_t kMaxHeaderSize = 100'000'000;

[[noreturn]] void fail(const std::string& what, const std::string& msg) {
  throw SafetensorsError("[load_safetensors] " + what + ": " + msg);
}

struct DtypeName {
  const char* name;
  Dtype dtype;
};

// F8 formats have no element type of their own; their bytes load as uint8 for the caller to
// decode.
constexpr DtypeName kDtypeNames[] = {
    {"BOOL", Dtype::Bool},     {"U8", Dtype::UInt8},      {"U16", Dtype::UInt16},
    {"U32", Dtype::UInt32},    {"U64", Dtype::UInt64},    {"I8", Dtype::Int8},
    {"I16", Dtype::Int16},     {"I32", Dtype::Int32},     {"I64", Dtype::Int64},
    {"F16", Dtype::Float16},   {"BF16", Dtype::BFloat16}, {"F32", Dtype::Float32},
    {"F64", Dtype::Float64},   {"C64", Dtype::Complex64}, {"F8_E4M3", Dtype::UInt8},
    {"F8_E8M0", Dtype::UInt8},
};

std::optional<Dtype> parse_dtype(const std::string& s) {
  for (const auto& d : kDtypeNames) {
    if (s == d.name) return d.dtype;
  }
  return std::nullopt;
}

const char* dtype_tag(Dtype t) {
  for (const auto& d : kDtypeNames) {
    if (d.dtype == t) return d.name;  // the first entry wins, so uint8 is "U8"
  }
  throw SafetensorsError("[save_safetensors] Unsupported dtype " + std::string(dtype_name(t)));
}

uint64_t read_u64_le(const unsigned char* p) {
  uint64_t v = 0;
  std::memcpy(&v, p, 8);
  return v;
}

uint64_t json_uint(const json& v, const std::string& what, const std::string& field) {
  if (!v.is_number_integer() || (!v.is_number_unsigned() && v.get<int64_t>() < 0)) {
    fail(what, field + " must be a non-negative integer");
  }
  return v.get<uint64_t>();
}

struct Entry {
  std::string name;
  Dtype dtype;
  Shape shape;
  uint64_t begin;
  uint64_t end;
};

// Validates the whole header before any tensor is built, so a bad file never half-loads.
std::vector<Entry> parse_header(const json& header, uint64_t data_size, const std::string& what,
                                std::map<std::string, std::string>& metadata) {
  if (!header.is_object()) fail(what, "header is not a JSON object");
  std::vector<Entry> entries;
  for (const auto& [name, info] : header.items()) {
    if (name == "__metadata__") {
      if (info.is_null()) continue;
      if (!info.is_object()) fail(what, "__metadata__ is not an object");
      for (const auto& [k, v] : info.items()) {
        if (!v.is_string()) fail(what, "__metadata__ value of '" + k + "' is not a string");
        metadata[k] = v.get<std::string>();
      }
      continue;
    }
    std::string where = "tensor '" + name + "'";
    if (!info.is_object()) fail(what, where + " is not an object");
    auto dt = info.find("dtype");
    auto sh = info.find("shape");
    auto off = info.find("data_offsets");
    if (dt == info.end() || !dt->is_string()) fail(what, where + " has no dtype");
    if (sh == info.end() || !sh->is_array()) fail(what, where + " has no shape");
    if (off == info.end() || !off->is_array()) fail(what, where + " has no data_offsets");
    auto dtype = parse_dtype(dt->get<std::string>());
    if (!dtype) {
      throw SafetensorsError("[safetensor] unsupported dtype" + dt->get<std::string>());
    }
    Entry e{name, *dtype, {}, 0, 0};
    uint64_t count = 1;
    bool overflow = false;
    for (const auto& d : *sh) {
      uint64_t n = json_uint(d, what, where + " shape entry");
      if (n > static_cast<uint64_t>(std::numeric_limits<int>::max())) {
        fail(what, where + " has a dimension too large");
      }
      e.shape.push_back(static_cast<int>(n));
      if (n != 0 && count > std::numeric_limits<uint64_t>::max() / n) overflow = true;
      count *= n;
    }
    if (off->size() != 2) fail(what, where + " must have exactly two data_offsets");
    e.begin = json_uint((*off)[0], what, where + " data_offsets");
    e.end = json_uint((*off)[1], what, where + " data_offsets");
    size_t item = size_of(e.dtype);
    if (overflow || count > std::numeric_limits<uint64_t>::max() / item) {
      fail(what, where + " has a shape too large");
    }
    if (e.end < e.begin || e.end - e.begin != count * item) {
      fail(what, where + " has data_offsets [" + std::to_string(e.begin) + ", " +
                     std::to_string(e.end) + "] that do not match its shape " +
                     shape_to_string(e.shape) + " and dtype " + dt->get<std::string>());
    }
    if (e.end > data_size) {
      fail(what, where +
                     " has data_offsets exceeding the size of the file. Perhaps an "
                     "incomplete download or corrupt file?");
    }
    entries.push_back(std::move(e));
  }
  // Tensors must not share bytes: a crafted header could otherwise alias one region twice.
  std::vector<const Entry*> sorted;
  for (const auto& e : entries) {
    if (e.end > e.begin) sorted.push_back(&e);
  }
  std::sort(sorted.begin(), sorted.end(),
            [](const Entry* a, const Entry* b) { return a->begin < b->begin; });
  for (size_t i = 1; i < sorted.size(); ++i) {
    if (sorted[i]->begin < sorted[i - 1]->end) {
      fail(what, "tensors '" + sorted[i - 1]->name + "' and '" + sorted[i]->name +
                     "' overlap in the data section");
    }
  }
  return entries;
}

class MappedFile {
 public:
  explicit MappedFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      throw SafetensorsError("[load_safetensors] Cannot open " + path + ": " +
                             std::strerror(errno));
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      throw SafetensorsError("[load_safetensors] " + path + " is not a regular file");
    }
    size_ = static_cast<size_t>(st.st_size);
    if (size_ > 0) {
      void* p = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
      if (p == MAP_FAILED) {
        int err = errno;
        ::close(fd);
        throw SafetensorsError("[load_safetensors] Cannot map " + path + ": " + std::strerror(err));
      }
      data_ = p;
    }
    ::close(fd);
  }
  ~MappedFile() {
    if (data_) ::munmap(data_, size_);
  }
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  const void* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  void* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace

SafetensorsContents load_safetensors_bytes(const void* data, size_t size, const std::string& what,
                                           std::shared_ptr<const void> owner) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  if (size < 8) fail(what, "file is too small to hold a header");
  uint64_t n = read_u64_le(bytes);
  if (n == 0 || n >= kMaxHeaderSize) {
    fail(what, "invalid header length " + std::to_string(n));
  }
  if (n > size - 8) fail(what, "header length " + std::to_string(n) + " exceeds the file size");
  json header;
  try {
    header = json::parse(bytes + 8, bytes + 8 + n);
  } catch (const json::exception& e) {
    fail(what, std::string("invalid JSON header: ") + e.what());
  }
  SafetensorsContents out;
  uint64_t data_size = size - 8 - n;
  std::vector<Entry> entries = parse_header(header, data_size, what, out.metadata);
  const unsigned char* base = bytes + 8 + n;
  for (auto& e : entries) {
    const unsigned char* p = base + e.begin;
    const size_t nbytes = e.end - e.begin;
    // Adopt the mapped bytes where the element type's alignment allows; bools are normalised,
    // so they are always copied.
    if (owner && e.dtype != Dtype::Bool && nbytes > 0 &&
        reinterpret_cast<uintptr_t>(p) % size_of(e.dtype) == 0) {
      out.arrays.emplace(std::move(e.name), Array::from_external(owner, p, nbytes, e.shape, e.dtype));
      continue;
    }
    Array a = Array::from_bytes(p, nbytes, e.shape, e.dtype);
    if (e.dtype == Dtype::Bool) {
      // A C++ bool must hold 0 or 1; any other stored byte means true.
      auto* p = static_cast<unsigned char*>(a.raw_data());
      for (int64_t i = 0; i < a.size(); ++i) p[i] = p[i] != 0;
    }
    out.arrays.emplace(std::move(e.name), std::move(a));
  }
  return out;
}

SafetensorsContents load_safetensors(const std::string& path) {
  auto file = std::make_shared<MappedFile>(path);
  const void* data = file->data();
  const size_t size = file->size();
  // The arrays keep the mapping alive; no tensor is copied out of it.
  return load_safetensors_bytes(data, size, path, std::move(file));
}

void save_safetensors(const std::string& path, const std::map<std::string, Array>& arrays,
                      const std::map<std::string, std::string>& metadata) {
  json header = json::object();
  header["__metadata__"] = json::object();
  for (const auto& [k, v] : metadata) header["__metadata__"][k] = v;
  std::vector<Array> data;
  uint64_t offset = 0;
  for (const auto& [name, a] : arrays) {
    if (name.empty() || name == "__metadata__") {
      throw SafetensorsError("[save_safetensors] Invalid tensor name '" + name + "'");
    }
    if (a.size() == 0) {
      throw SafetensorsError("[save_safetensors] Cannot serialize an empty array ('" + name + "')");
    }
    Array c = contiguous(a);
    json entry;
    entry["dtype"] = dtype_tag(c.dtype());
    entry["shape"] = c.shape();
    entry["data_offsets"] = {offset, offset + c.nbytes()};
    offset += c.nbytes();
    header[name] = std::move(entry);
    data.push_back(std::move(c));
  }
  std::string text = header.dump();
  text.append((8 - text.size() % 8) % 8, ' ');
  uint64_t n = text.size();

  std::string tmp = path + ".tmp";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    if (!f) throw SafetensorsError("[save_safetensors] Cannot write " + path);
    unsigned char len[8];
    std::memcpy(len, &n, 8);
    f.write(reinterpret_cast<const char*>(len), 8);
    f.write(text.data(), static_cast<std::streamsize>(text.size()));
    for (const auto& a : data) {
      f.write(static_cast<const char*>(a.raw_data()), static_cast<std::streamsize>(a.nbytes()));
    }
    f.flush();
    if (!f) {
      f.close();
      std::filesystem::remove(tmp);
      throw SafetensorsError("[save_safetensors] Cannot write " + path);
    }
  }
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  if (ec) {
    std::filesystem::remove(tmp);
    throw SafetensorsError("[save_safetensors] Cannot write " + path + ": " + ec.message());
  }
}

SafetensorsContents load_sharded_safetensors(const std::string& path) {
  namespace fs = std::filesystem;
  fs::path index = path;
  std::error_code ec;
  if (fs::is_directory(index, ec)) index /= "model.safetensors.index.json";
  std::ifstream f(index, std::ios::binary);
  if (!f) throw SafetensorsError("[load_safetensors] Cannot open " + index.string());
  json j;
  try {
    j = json::parse(f);
  } catch (const json::exception& e) {
    throw SafetensorsError("[load_safetensors] " + index.string() + ": invalid JSON: " + e.what());
  }
  auto wm = j.is_object() ? j.find("weight_map") : j.end();
  if (!j.is_object() || wm == j.end() || !wm->is_object()) {
    throw SafetensorsError("[load_safetensors] " + index.string() + ": no weight_map object");
  }
  std::map<std::string, std::vector<std::string>> by_shard;
  for (const auto& [name, file] : wm->items()) {
    if (!file.is_string()) {
      throw SafetensorsError("[load_safetensors] " + index.string() + ": shard of '" + name +
                             "' is not a string");
    }
    std::string shard = file.get<std::string>();
    // The index comes from outside: it may only name files next to it.
    if (shard.empty() || shard == "." || shard == ".." || shard.find('/') != std::string::npos ||
        shard.find('\\') != std::string::npos) {
      throw SafetensorsError("[load_safetensors] " + index.string() + ": invalid shard name '" +
                             shard + "'");
    }
    by_shard[shard].push_back(name);
  }
  SafetensorsContents out;
  fs::path dir = index.parent_path();
  for (const auto& [shard, names] : by_shard) {
    std::string shard_path = (dir / shard).string();
    SafetensorsContents part = load_safetensors(shard_path);
    for (const auto& name : names) {
      auto it = part.arrays.find(name);
      if (it == part.arrays.end()) {
        throw SafetensorsError("[load_safetensors] Tensor '" + name + "' listed in " +
                               index.string() + " is missing from " + shard_path);
      }
      out.arrays.insert_or_assign(name, it->second);
    }
    for (auto& [k, v] : part.metadata) out.metadata[k] = v;
  }
  return out;
}

}  // namespace tensor
