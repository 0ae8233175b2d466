// libFuzzer main for the codec tensor table of a shard header: any bytes and sizes must give a
// checked table or be refused with the codec's error or a JSON error, never crash.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include <nlohmann/json.hpp>

#include "CorvaneCodecs/NemotronCodec/NemotronCodecHub.h"
#include "CorvaneCodecs/NemotronCodec/NemotronVoiceChatCodec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The first 8 bytes choose the shard's size; the rest is the header.
  std::int64_t shardSize = 0;
  if (size >= 8) {
    std::memcpy(&shardSize, data, 8);
    data += 8;
    size -= 8;
  }
  const std::string header(reinterpret_cast<const char*>(data), size);
  const std::int64_t dataStart = 8 + static_cast<std::int64_t>(size);
  try {
    const auto table = corvane::NemotronCodecHub::codecTensors(header, "https://hub/x", dataStart, shardSize);
    for (const auto& t : table) {
      if (t.end <= t.start || t.start < dataStart || t.end > shardSize) __builtin_trap();
    }
  } catch (const corvane::NemotronVoiceChatCodecError&) {
  } catch (const nlohmann::json::exception&) {
  }
  return 0;
}
