#pragma once

// Every address the application reaches or shows: the makers' API base, which a developer can
// redirect with KESTRO_API_URL, and the fixed links that buttons and menus open.

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace kestro {

// A parsed absolute or relative URL reference, kept exactly as written.
struct Url {
  std::string text;                 // as written
  std::string scheme;               // empty when none
  std::optional<std::string> host;  // none without an authority
  std::optional<int> port;          // only when written explicitly

  // Accepts what a URL parser accepts: no empty text, no spaces or other characters that URLs
  // cannot carry unescaped, well-formed percent escapes, and a numeric port when one is given.
  static std::optional<Url> parse(std::string_view text);
  bool operator==(const Url&) const = default;
};

// Pure form of the base-URL choice: the variable's value when it parses, else the default.
Url chooseApiBaseURL(const std::optional<std::string>& environmentValue);

// The API base, chosen once per process on first use.
const Url& apiBaseURL();

// "host" or "host-port" of a URL ("api" without a host): names of per-server files and folders.
std::string serverName(const Url& url, char portSeparator = '-');

// `base` with path components appended ("auth", "get-session"), each percent-encoded, before
// any query or fragment; a path of the base's own stays in front.
std::string apiRoute(const std::string& base, std::initializer_list<std::string_view> components);
// Percent-encoding of a query value (everything but unreserved characters).
std::string percentEncodedQueryValue(std::string_view text);
// Percent-decoding; nullopt for a malformed escape or bytes that are not UTF-8.
std::optional<std::string> percentDecoded(std::string_view text);
// True when `text` is well-formed UTF-8.
bool isValidUTF8(std::string_view text);

const Url& webAppURL();
const Url& siteURL();
const Url& changelogURL();
const Url& extensionStoreURL();
const Url& chromeDownloadURL();
const Url& communityChatURL();
const Url& communityForumURL();
const Url& feedbackBoardURL();
const Url& appStoreURL();
const Url& playStoreURL();
const Url& mobileAppLinkURL();

}  // namespace kestro
