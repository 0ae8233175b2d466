#include "Kestro/Account/StudyDomain.h"

#include <map>

namespace kestro {
namespace {

std::string utf8(const char8_t* s) {
  return std::string(reinterpret_cast<const char*>(s));
}

const std::map<std::string, std::pair<const char8_t*, std::uint32_t>>& domains() {
  static const std::map<std::string, std::pair<const char8_t*, std::uint32_t>> table = {
      {"law", {u8"\U00002696\U0000FE0F", 0x547D96}},
      {"geography", {u8"\U0001F30D", 0x8FA649}},
      {"history", {u8"\U0001F3DB\U0000FE0F", 0x8C3D4A}},
      {"mathematics", {u8"\U00002797", 0x8B73BD}},
      {"science", {u8"\U0001F9EC", 0x2F9E8A}},
      {"literature", {u8"\U0001F4DA", 0xD44A7B}},
      {"chemistry", {u8"\U0001F9EA", 0xD67339}},
      {"art_design", {u8"\U0001F3A8", 0xC45C9A}},
      {"physics", {u8"\U0000269B\U0000FE0F", 0x8B73BD}},
      {"biology", {u8"\U0001F33F", 0x8FA649}},
      {"economics", {u8"\U0001F4C8", 0xD67339}},
      {"languages", {u8"\U0001F4AC", 0x547D96}},
      {"philosophy", {u8"\U0001F989", 0x8B73BD}},
      {"computer_science", {u8"\U0001F4BB", 0x547D96}},
      {"psychology", {u8"\U0001F9E0", 0xD44A7B}},
      {"management", {u8"\U0001F4CA", 0x8B73BD}},
      {"medicine", {u8"\U0001FA7A", 0xD13939}},
      {"engineering", {u8"\U00002699\U0000FE0F", 0xD13939}},
      {"sociology", {u8"\U0001F465", 0x547D96}},
      {"political_science", {u8"\U0001F3DB\U0000FE0F", 0x4A6FA5}},
      {"finance", {u8"\U0001F4B0", 0xC9862D}},
      {"marketing", {u8"\U0001F4E3", 0xE07A3D}},
      {"accounting", {u8"\U0001F9FE", 0x6B8F71}},
      {"linguistics", {u8"\U0001F5E3\U0000FE0F", 0x5B8FA8}},
      {"nursing", {u8"\U0001F3E5", 0xE06B7A}},
      {"pharmacy", {u8"\U0001F48A", 0x3D9B8F}},
      {"architecture", {u8"\U0001F3DB\U0000FE0F", 0x7A6F9B}},
      {"communication", {u8"\U0001F4E1", 0x5C8EB5}},
      {"music", {u8"\U0001F3B5", 0x9B5EA8}},
      {"data_science", {u8"\U0001F4CA", 0x3D7EA6}},
      {"statistics", {u8"\U0001F4C9", 0x5A7D9A}},
      {"astronomy", {u8"\U0001F52D", 0x4B5E9B}},
      {"earth_science", {u8"\U0001F30D", 0x6A9A4E}},
      {"environmental_science", {u8"\U0001F331", 0x3F8F5A}},
      {"journalism", {u8"\U0001F4F0", 0xB85C4A}},
      {"cinema", {u8"\U0001F3AC", 0x8A4D6D}},
      {"theater", {u8"\U0001F3AD", 0xA85C7A}},
      {"religious_studies", {u8"\U0001F54A\U0000FE0F", 0x8B7355}},
      {"dentistry", {u8"\U0001F9B7", 0x4A9B9B}},
      {"anthropology", {u8"\U0001F5FF", 0xA67C52}},
      {"education", {u8"\U0001F393", 0x5B7FBF}},
      {"veterinary", {u8"\U0001F43E", 0x7A9B4A}},
      {"sports_science", {u8"\U0001F3C5", 0xD17A3A}},
      {"agriculture", {u8"\U0001F33E", 0x7A9E3D}},
  };
  return table;
}

// Shorter category names the service may use.
const std::map<std::string, std::string>& aliases() {
  static const std::map<std::string, std::string> table = {
      {"anatomy", "medicine"},
      {"business", "management"},
      {"computer", "computer_science"},
      {"math", "mathematics"},
  };
  return table;
}

}  // namespace

StudyDomain StudyDomain::forCategory(const std::string& category) {
  auto alias = aliases().find(category);
  const std::string& key = alias == aliases().end() ? category : alias->second;
  auto it = domains().find(key);
  if (it == domains().end()) return StudyDomain{utf8(u8"\u2728"), 0x547D96};
  return StudyDomain{utf8(it->second.first), it->second.second};
}

ui::Color StudyDomain::baseColor() const {
  return ui::Color::rgb8((color >> 16) & 0xFF, (color >> 8) & 0xFF, color & 0xFF);
}

ui::Color StudyDomain::blendedTowardWhite(double fraction) const {
  return baseColor().blended(ui::Color::white(), fraction);
}

ui::Color StudyDomain::paleTint() const {
  return blendedTowardWhite(0.72);
}

ui::Color StudyDomain::lightTint() const {
  return blendedTowardWhite(0.52);
}

}  // namespace kestro
