#include "Kestro/Endpoints.h"

#include <cstdlib>
#include <cctype>
#include <cstring>

namespace kestro {
namespace {

constexpr const char* kDefaultApi = "https://api.kestro.app";

bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

bool allowedCharacter(unsigned char c) {
  if (c <= 0x20 || c >= 0x7f) return false;
  return std::strchr("<>\"{}|\\^`", c) == nullptr;
}

const Url& constant(const char* text) {
  // A link that does not parse is a build mistake: stop at once.
  auto url = Url::parse(text);
  if (!url || url->scheme.empty() || !url->host) std::abort();
  return *new Url(*url);
}

}  // namespace

std::optional<Url> Url::parse(std::string_view text) {
  if (text.empty()) return std::nullopt;
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (!allowedCharacter(c)) return std::nullopt;
    if (c == '%' && (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2]))) return std::nullopt;
  }
  Url url;
  url.text = std::string(text);
  std::string_view rest = text;
  // Scheme: a letter, then letters, digits, "+", "-" or ".", then ":".
  if (auto colon = rest.find(':'); colon != std::string_view::npos && colon > 0 &&
                                   std::isalpha(static_cast<unsigned char>(rest[0]))) {
    bool ok = true;
    for (std::size_t i = 1; i < colon; ++i) {
      char c = rest[i];
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') ok = false;
    }
    if (ok) {
      url.scheme = std::string(rest.substr(0, colon));
      rest.remove_prefix(colon + 1);
    }
  }
  if (rest.substr(0, 2) != "//") return url;
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  std::string_view port;
  if (!authority.empty() && authority[0] == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);  // the address without its brackets
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (!port.empty()) {
    if (port.size() > 9) return std::nullopt;
    int value = 0;
    for (char c : port) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
      value = value * 10 + (c - '0');
    }
    url.port = value;
  }
  if (!host.empty()) url.host = std::string(host);
  return url;
}

Url chooseApiBaseURL(const std::optional<std::string>& environmentValue) {
  if (environmentValue) {
    if (auto url = Url::parse(*environmentValue)) return *url;
  }
  return *Url::parse(kDefaultApi);
}

const Url& apiBaseURL() {
  static const Url url = [] {
    const char* value = std::getenv("KESTRO_API_URL");
    return chooseApiBaseURL(value ? std::optional<std::string>(value) : std::nullopt);
  }();
  return url;
}

std::string serverName(const Url& url, char portSeparator) {
  std::string name = url.host.value_or("api");
  if (url.port) name += portSeparator + std::to_string(*url.port);
  return name;
}

const Url& webAppURL() { static const Url& u = constant("https://app.kestro.app"); return u; }
const Url& siteURL() { static const Url& u = constant("https://kestro.app"); return u; }
const Url& changelogURL() { static const Url& u = constant("https://kestro.app/blog/changelog"); return u; }
const Url& extensionStoreURL() {
  static const Url& u = constant("https://chromewebstore.google.com/detail/kestro/kestro-extension");
  return u;
}
const Url& chromeDownloadURL() { static const Url& u = constant("https://www.google.com/chrome/"); return u; }
const Url& communityChatURL() { static const Url& u = constant("https://discord.gg/kestro"); return u; }
const Url& communityForumURL() { static const Url& u = constant("https://community.kestro.app"); return u; }
const Url& feedbackBoardURL() { static const Url& u = constant("https://feedback.kestro.app"); return u; }
const Url& appStoreURL() { static const Url& u = constant("https://apps.apple.com/app/kestro/id0000000000"); return u; }
const Url& playStoreURL() {
  static const Url& u = constant("https://play.google.com/store/apps/details?id=app.kestro");
  return u;
}
const Url& mobileAppLinkURL() { static const Url& u = constant("https://link.kestro.app/app"); return u; }

}  // namespace kestro
