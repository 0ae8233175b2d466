#include "Kestro/Account/Endpoints.h"

#include <cstdlib>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>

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
  // Never destroyed: sync requests on the process-wide queue may still read it while the exit
  // handlers run.
  static const Url& url = *new Url([] {
    const char* value = std::getenv("KESTRO_API_URL");
    return chooseApiBaseURL(value ? std::optional<std::string>(value) : std::nullopt);
  }());
  return url;
}

std::string serverName(const Url& url, char portSeparator) {
  std::string name = url.host.value_or("api");
  if (url.port) name += portSeparator + std::to_string(*url.port);
  return name;
}

bool isValidUTF8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > text.size()) return false;
    std::uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k < n; ++k) {
      unsigned char d = static_cast<unsigned char>(text[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // No overlong forms, surrogates or values past U+10FFFF.
    if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n;
  }
  return true;
}

namespace {

std::string percentEncoded(std::string_view text, std::string_view keep) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || keep.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace

std::string percentEncodedQueryValue(std::string_view text) {
  return percentEncoded(text, "-._~");
}

std::optional<std::string> percentDecoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2])) return std::nullopt;
    out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
    i += 2;
  }
  if (!isValidUTF8(out)) return std::nullopt;
  return out;
}

std::string apiRoute(const std::string& base, std::initializer_list<std::string_view> components) {
  std::size_t end = base.find_first_of("?#");
  std::string head = base.substr(0, end), tail = end == std::string::npos ? "" : base.substr(end);
  for (auto c : components) {
    if (head.empty() || head.back() != '/') head += '/';
    head += percentEncoded(c, "-._~!$&'()*+,;=:@");
  }
  return head + tail;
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
