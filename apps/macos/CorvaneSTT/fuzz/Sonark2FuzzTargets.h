#pragma once

// Fuzz entry points of the Sonark-2 readers. They accept any bytes and must neither crash nor
// throw anything but the readers' own errors (Sonark2Error, JSON and decoding errors); the
// libFuzzer mains and the in-test mutation runs both call them.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "CorvaneCore/Configuration/Decoding.h"
#include "CorvaneSTT/Parakeet/ParakeetConfig.h"
#include "CorvaneSTT/Sonark2/Sonark2Archive.h"
#include "CorvaneSTT/Sonark2/Sonark2Checkpoint.h"
#include "CorvaneSTT/Sonark2/Sonark2Config.h"
#include "CorvaneSTT/Sonark2/Sonark2Container.h"
#include <fstream>

namespace corvane::fuzz {

/// Reads the bytes as a Zstandard frame and as a tar stream unpacked under `scratch`.
/// Returns 1 when the tar stream was accepted.
inline int sonark2ArchiveTarget(const std::uint8_t* data, std::size_t size,
                                const std::filesystem::path& scratch) {
  const std::span<const std::uint8_t> bytes(data, size);
  try {
    (void)Sonark2Archive::zstdDecompressBounded(bytes, std::uint64_t{1} << 24);
  } catch (const Sonark2Error&) {
  }
  try {
    Sonark2Archive::unpackTarStream(bytes, scratch, 1 << 20);
    return 1;
  } catch (const Sonark2Error&) {
  } catch (const nlohmann::json::exception&) {
  } catch (const DecodingError&) {
  }
  return 0;
}

/// Reads the bytes as a packed-weight container through the file `scratch`. Returns 1 when read.
inline int sonark2ContainerTarget(const std::uint8_t* data, std::size_t size,
                                  const std::filesystem::path& scratch) {
  {
    std::ofstream out(scratch, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  try {
    (void)Sonark2Container::readPackedContainer(scratch);
    return 1;
  } catch (const Sonark2Error&) {
  } catch (const nlohmann::json::exception&) {
  } catch (const DecodingError&) {
  }
  return 0;
}

/// Decodes the bytes as a converted Sonark-2 "config.json". Returns 1 when it decoded.
inline int sonark2ConfigTarget(const std::uint8_t* data, std::size_t size) {
  try {
    (void)Sonark2Config::decode(nlohmann::json::parse(data, data + size));
    return 1;
  } catch (const Sonark2Error&) {
  } catch (const nlohmann::json::exception&) {
  } catch (const DecodingError&) {
  } catch (const ParakeetConfigError&) {
  }
  return 0;
}

/// Decodes the bytes as a checkpoint folder's metadata "config.json". Returns 1 when it decoded.
inline int sonark2MetadataTarget(const std::uint8_t* data, std::size_t size) {
  try {
    const auto metadata = Sonark2Checkpoint::Metadata::decode(nlohmann::json::parse(data, data + size));
    (void)metadata.isPackedCheckpoint();
    return 1;
  } catch (const nlohmann::json::exception&) {
  } catch (const DecodingError&) {
  }
  return 0;
}

}  // namespace corvane::fuzz
