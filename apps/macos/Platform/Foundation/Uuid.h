#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestro {

// A random (version 4, RFC 4122 variant) UUID.
class Uuid {
 public:
  static Uuid random();
  // Parses the canonical 8-4-4-4-12 form, either case.
  static std::optional<Uuid> parse(std::string_view text);

  // Canonical form in upper case, 36 characters, as the platform prints UUIDs.
  std::string string() const;
  const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }

  bool operator==(const Uuid&) const = default;

 private:
  std::array<std::uint8_t, 16> bytes_{};
};

}  // namespace kestro
