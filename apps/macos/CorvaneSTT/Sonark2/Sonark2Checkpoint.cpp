#include "CorvaneSTT/Sonark2/Sonark2Checkpoint.h"

#include <algorithm>
#include <cctype>

#include "CorvaneCore/Configuration/Decoding.h"
#include "CorvaneSTT/Parakeet/NemoUtilities.h"
#include "CorvaneSTT/Sonark2/Sonark2Archive.h"
#include "CorvaneSTT/Sonark2/Sonark2Config.h"
#include "CorvaneSTT/Sonark2/Sonark2Container.h"
#include "Platform/Foundation/Crypto.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/Uuid.h"
#include "Tensor/Safetensors.h"

namespace corvane {

namespace fs = std::filesystem;
using decoding::optional;
using decoding::required;

namespace Sonark2Checkpoint {

namespace {

constexpr const char* kPackedModelType = "parakeet_tdt_five_value";
constexpr const char* kContainerFormat = "tessolv-five-value-parakeet-v1";

const nlohmann::json* objectMember(const nlohmann::json& o, const char* key, const std::string& path) {
  const nlohmann::json* value = decoding::member(o, key, path);
  if (value) decoding::expectObject(*value, decoding::childPath(path, key));
  return value;
}

}  // namespace

Metadata Metadata::decode(const nlohmann::json& o) {
  decoding::expectObject(o, "");
  Metadata m;
  m.model_type = optional<std::string>(o, "model_type", "");
  if (const nlohmann::json* a = objectMember(o, "artifact", "")) {
    const std::string path = "artifact";
    m.artifact = Artifact{required<std::string>(*a, "filename", path), required<std::string>(*a, "sha256", path),
                          required<int64_t>(*a, "unpacked_bytes", path), optional<std::string>(*a, "container", path),
                          optional<std::string>(*a, "container_sha256", path)};
  }
  if (const nlohmann::json* t = objectMember(o, "tessolv", "")) {
    const std::string path = "tessolv";
    m.tessolv = Tessolv{optional<std::string>(*t, "container_format", path),
                        optional<std::string>(*t, "container", path),
                        optional<std::string>(*t, "container_sha256", path)};
  }
  m.languages = optional<std::vector<std::string>>(o, "languages", "");
  return m;
}

bool Metadata::isPackedCheckpoint() const {
  return model_type == kPackedModelType || (tessolv && tessolv->container_format == kContainerFormat);
}

Marker Marker::decode(const nlohmann::json& o) {
  decoding::expectObject(o, "");
  return {required<int64_t>(o, "version", ""), required<int64_t>(o, "configBytes", ""),
          required<int64_t>(o, "weightBytes", "")};
}

std::string Marker::encode() const {
  nlohmann::ordered_json j;
  j["version"] = version;
  j["configBytes"] = configBytes;
  j["weightBytes"] = weightBytes;
  return j.dump();
}

}  // namespace Sonark2Checkpoint

namespace {

using Sonark2Checkpoint::Metadata;

constexpr int64_t kMaxUnpackedBytes = int64_t{1} << 30;

[[noreturn]] void fail(const std::string& text) { throw Sonark2Error::invalidCheckpoint(text); }

std::string lowercase(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string sha256OfMappedFile(const fs::path& file) {
  const kestro::MappedFile mapped = kestro::MappedFile::open(file);
  return kestro::hexString(kestro::sha256(mapped.bytes()));
}

void checkDigest(const std::string& expected, const std::string& actual) {
  if (expected.size() != 64 || lowercase(expected) != actual) fail("SHA-256 mismatch");
}

// The size the file system reports, 0 when it reports none.
int64_t reportedSize(const fs::path& file) {
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  return ec ? 0 : static_cast<int64_t>(size);
}

// The converted configuration: the five Parakeet sections, the model type, the packed modules
// and the languages, as one object with sorted keys.
std::string convertedConfiguration(const std::string& source, const Metadata& metadata,
                                   const std::vector<Sonark2Config::PackedModule>& modules) {
  const nlohmann::json parsed = nlohmann::json::parse(source);
  if (!parsed.is_object()) throw Sonark2Error::invalidConfiguration("Missing Parakeet configuration");
  nlohmann::json out = nlohmann::json::object();
  for (const char* key : {"preprocessor", "encoder", "decoder", "joint", "decoding"}) {
    const auto found = parsed.find(key);
    if (found == parsed.end()) throw Sonark2Error::invalidConfiguration(std::string("Missing ") + key);
    out[key] = *found;
  }
  out["model_type"] = "sonark2";
  nlohmann::json list = nlohmann::json::array();
  for (const auto& module : modules) list.push_back({{"name", module.name}, {"shape", module.shape}});
  out["sonark2_modules"] = std::move(list);
  if (metadata.languages) {
    out["languages"] = *metadata.languages;
  } else if (const auto languages = parsed.find("languages"); languages != parsed.end()) {
    out["languages"] = *languages;
  }
  return out.dump();
}

// Steps inside the staging folder; the caller removes it when any of them throws.
void convertInto(const fs::path& staging, const fs::path& source, const Metadata& metadata,
                 const std::string& metadataBytes) {
  fs::path container;
  std::string configuration;
  if (metadata.artifact) {
    const auto& artifact = *metadata.artifact;
    Sonark2Archive::unpackReleaseArchive(source / artifact.filename, staging, artifact.unpacked_bytes);
    const std::string name = artifact.container.value_or("model.tessolv");
    Sonark2Archive::isSafeArtifactPath(name);
    container = staging / name;
    if (artifact.container_sha256) checkDigest(*artifact.container_sha256, sha256OfMappedFile(container));
    configuration = readFileText(staging / "config.json");
  } else {
    container = source / (metadata.tessolv ? metadata.tessolv->container.value_or("model.tessolv") : "model.tessolv");
    configuration = metadataBytes;
  }
  const Sonark2Container::Contents contents = Sonark2Container::readPackedContainer(container);
  const std::string text = convertedConfiguration(configuration, metadata, contents.modules);
  Sonark2Config::decode(nlohmann::json::parse(text));  // nothing is written unless it validates

  const fs::path weights = staging / "model.safetensors";
  tensor::save_safetensors(weights.string(), contents.tensors);
  kestro::writeFileAtomically(staging / "config.json", text);
  if (metadata.artifact) fs::remove(container);
  const Sonark2Checkpoint::Marker marker{1, static_cast<int64_t>(text.size()), reportedSize(weights)};
  kestro::writeFileAtomically(staging / ".complete.json", marker.encode());
}

}  // namespace

std::mutex& sonark2ConversionLock() {
  static std::mutex lock;
  return lock;
}

bool isConvertedCheckpointComplete(const fs::path& folder) {
  try {
    const auto marker = Sonark2Checkpoint::Marker::decode(nlohmann::json::parse(readFileText(folder / ".complete.json")));
    if (marker.version != 1 || marker.configBytes < 1 || marker.weightBytes < 1) return false;
    std::error_code ec;
    const auto configBytes = fs::file_size(folder / "config.json", ec);
    if (ec || static_cast<int64_t>(configBytes) != marker.configBytes) return false;
    const auto weightBytes = fs::file_size(folder / "model.safetensors", ec);
    return !ec && static_cast<int64_t>(weightBytes) == marker.weightBytes;
  } catch (...) {
    return false;
  }
}

fs::path resolveSonark2Checkpoint(const fs::path& folder, const HubCache& cache) {
  const std::lock_guard<std::mutex> hold(sonark2ConversionLock());
  const std::string metadataBytes = readFileText(folder / "config.json");
  const Metadata metadata = Metadata::decode(nlohmann::json::parse(metadataBytes));
  if (!metadata.isPackedCheckpoint()) return folder;

  std::string name;
  if (metadata.artifact) {
    const auto& artifact = *metadata.artifact;
    Sonark2Archive::isSafeArtifactPath(artifact.filename);
    if (!endsWith(artifact.filename, ".bps.tar.zst") || artifact.unpacked_bytes < 1 ||
        artifact.unpacked_bytes > kMaxUnpackedBytes)
      fail("Invalid release metadata");
    const std::string digest = sha256OfMappedFile(folder / artifact.filename);
    checkDigest(artifact.sha256, digest);
    name = artifact.sha256;
  } else {
    const std::string container =
        metadata.tessolv ? metadata.tessolv->container.value_or("model.tessolv") : "model.tessolv";
    Sonark2Archive::isSafeArtifactPath(container);
    name = sha256OfMappedFile(folder / container);
    if (metadata.tessolv && metadata.tessolv->container_sha256) checkDigest(*metadata.tessolv->container_sha256, name);
  }

  const fs::path root = cache.directory / "corvane" / "sonark2";
  const fs::path converted = root / name;
  if (isConvertedCheckpointComplete(converted)) return converted;

  fs::create_directories(root);
  const fs::path staging = root / ("." + kestro::Uuid::random().string());
  const auto discardStaging = [&] {
    std::error_code ec;
    fs::remove_all(staging, ec);
  };
  try {
    fs::create_directory(staging);
    convertInto(staging, folder, metadata, metadataBytes);
    if (isConvertedCheckpointComplete(converted)) {  // another process finished first
      discardStaging();
      return converted;
    }
    fs::remove_all(converted);
    std::error_code moved;
    fs::rename(staging, converted, moved);
    if (moved && !isConvertedCheckpointComplete(converted))
      throw fs::filesystem_error("cannot publish the converted checkpoint", staging, converted, moved);
  } catch (...) {
    discardStaging();
    throw;
  }
  discardStaging();
  return converted;
}

}  // namespace corvane
