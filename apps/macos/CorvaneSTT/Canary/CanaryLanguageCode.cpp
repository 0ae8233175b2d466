// Kept apart from the configuration's decoding, which the fuzz targets build without the locale
// data.
#include <algorithm>
#include <cctype>

#include "CorvaneSTT/Canary/CanaryConfig.h"
#include "Platform/Foundation/Text.h"

namespace corvane {

namespace {

std::string lowercased(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

}  // namespace

std::string CanaryConfig::languageCode(const std::string& language) const {
  const std::string lower = lowercased(language);
  const auto known = [&](const std::string& code) {
    return std::find(supportedLanguages.begin(), supportedLanguages.end(), code) !=
           supportedLanguages.end();
  };
  if (known(lower)) return lower;
  std::string first;
  for (char ch : lower) {
    if (ch == '-' || ch == '_') {
      if (!first.empty()) break;
      continue;
    }
    first.push_back(ch);
  }
  if (!first.empty() && known(first)) return first;
  for (const auto& code : supportedLanguages) {
    const std::string name = kestro::localeDisplayName(code, "en");
    if (!name.empty() && name != code && lowercased(name) == lower) return code;
  }
  return language;
}

}  // namespace corvane
