#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "Platform/Foundation/Json.h"
#include "Platform/Foundation/Log.h"
#include "Platform/Foundation/Paths.h"
#include "Platform/Foundation/Secrets.h"

namespace kestro {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64Encode(std::string_view in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < in.size(); i += 3) {
    const std::uint32_t b0 = static_cast<unsigned char>(in[i]);
    const std::uint32_t b1 = i + 1 < in.size() ? static_cast<unsigned char>(in[i + 1]) : 0;
    const std::uint32_t b2 = i + 2 < in.size() ? static_cast<unsigned char>(in[i + 2]) : 0;
    const std::uint32_t v = b0 << 16 | b1 << 8 | b2;
    out.push_back(kAlphabet[v >> 18 & 63]);
    out.push_back(kAlphabet[v >> 12 & 63]);
    out.push_back(i + 1 < in.size() ? kAlphabet[v >> 6 & 63] : '=');
    out.push_back(i + 2 < in.size() ? kAlphabet[v & 63] : '=');
  }
  return out;
}

std::optional<std::string> base64Decode(std::string_view in) {
  if (in.size() % 4 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < in.size(); i += 4) {
    std::uint32_t v = 0;
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = in[i + k];
      int d;
      if (c == '=' && i + 4 == in.size() && k >= 2) {
        d = 0;
        ++pad;
      } else {
        const char* p = pad ? nullptr : std::strchr(kAlphabet, c);
        if (!p || c == '\0') return std::nullopt;
        d = static_cast<int>(p - kAlphabet);
      }
      v = v << 6 | static_cast<std::uint32_t>(d);
    }
    out.push_back(static_cast<char>(v >> 16));
    if (pad < 2) out.push_back(static_cast<char>(v >> 8 & 255));
    if (pad < 1) out.push_back(static_cast<char>(v & 255));
  }
  return out;
}

struct Item {
  std::string service, account, secret;
};

class FileSecretStore final : public SecretStore {
 public:
  explicit FileSecretStore(std::filesystem::path directory)
      : directory_(std::move(directory)), file_(directory_ / "secrets.json") {}

  Result<std::string> get(std::string_view service, std::string_view account) override {
    std::lock_guard lock(mutex_);
    auto items = load();
    if (!items) return items.error();
    for (const auto& i : *items) {
      if (i.service == service && i.account == account) return i.secret;
    }
    return notFound();
  }

  Result<void> add(std::string_view service, std::string_view account,
                   std::string_view secret) override {
    std::lock_guard lock(mutex_);
    auto items = loadForWriting();
    if (!items) return items.error();
    for (const auto& i : *items) {
      if (i.service == service && i.account == account)
        return Error("the item already exists", kSecretDuplicateItem);
    }
    items->push_back({std::string(service), std::string(account), std::string(secret)});
    return save(*items);
  }

  Result<void> update(std::string_view service, std::string_view account,
                      std::string_view secret) override {
    std::lock_guard lock(mutex_);
    auto items = loadForWriting();
    if (!items) return items.error();
    for (auto& i : *items) {
      if (i.service == service && i.account == account) {
        i.secret = std::string(secret);
        return save(*items);
      }
    }
    return notFound();
  }

  Result<void> remove(std::string_view service, std::string_view account) override {
    std::lock_guard lock(mutex_);
    auto items = load();
    if (!items) return items.error();
    for (auto it = items->begin(); it != items->end(); ++it) {
      if (it->service == service && it->account == account) {
        items->erase(it);
        return save(*items);
      }
    }
    return notFound();
  }

 private:
  static Error notFound() { return Error("the item could not be found", kSecretItemNotFound); }

  Result<void> prepareDirectory() {
    if (auto ec = Paths::createDirectories(directory_, std::filesystem::perms::owner_all)) {
      return Error("cannot create " + directory_.string() + ": " + ec.message(), kSecretOther);
    }
    // A folder that already existed with looser rights is ours; it is tightened, not trusted.
    if (::chmod(directory_.c_str(), 0700) != 0) {
      return Error("cannot restrict " + directory_.string() + ": " + std::strerror(errno),
                   kSecretOther);
    }
    return {};
  }

  // The items, or an empty list when there is no file yet.
  Result<std::vector<Item>> load() {
    const int fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT) return std::vector<Item>{};
      return Error("cannot open " + file_.string() + ": " + std::strerror(errno), kSecretOther);
    }
    std::string text;
    char buffer[8192];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
      text.append(buffer, static_cast<std::size_t>(n));
    const int readErrno = n < 0 ? errno : 0;
    ::close(fd);
    if (readErrno)
      return Error("cannot read " + file_.string() + ": " + std::strerror(readErrno), kSecretOther);
    return decode(text);
  }

  Result<std::vector<Item>> decode(const std::string& text) {
    auto corrupt = [&](const std::string& why) {
      return Error("the secrets file " + file_.string() + " is corrupt: " + why,
                   kSecretCorruptStore);
    };
    auto parsed = json::parse(text);
    if (!parsed) return corrupt(parsed.error().message());
    std::vector<Item> items;
    try {
      if (json::required<int>(*parsed, "version") != 1) return corrupt("unknown version");
      for (const auto& v : json::required<std::vector<json::Value>>(*parsed, "items")) {
        Item item{json::required<std::string>(v, "service"),
                  json::required<std::string>(v, "account"),
                  {}};
        auto secret = base64Decode(json::required<std::string>(v, "data"));
        if (!secret) return corrupt("an item's data is not Base64");
        item.secret = std::move(*secret);
        items.push_back(std::move(item));
      }
    } catch (const json::DecodeError& e) {
      return corrupt(e.what());
    }
    return items;
  }

  // Like load(), but a corrupt file is moved aside so that the write can go ahead without
  // destroying what it held.
  Result<std::vector<Item>> loadForWriting() {
    auto items = load();
    if (items || items.error().code() != kSecretCorruptStore) return items;
    auto aside = file_;
    aside += ".corrupt";
    std::error_code ec;
    std::filesystem::rename(file_, aside, ec);
    if (ec) return items.error();
    Logger("secrets").error("Moved a corrupt secrets file aside to {}", Public(aside.string()));
    return std::vector<Item>{};
  }

  Result<void> save(const std::vector<Item>& items) {
    KESTRO_TRY(prepareDirectory());
    json::Value list = json::Value::array();
    for (const auto& i : items) {
      list.push_back(
          {{"service", i.service}, {"account", i.account}, {"data", base64Encode(i.secret)}});
    }
    const std::string text = json::compact({{"version", 1}, {"items", list}});
    // Written next to the file and renamed over it, so a crash leaves the old or the new file.
    auto temp = file_;
    temp += ".tmp";
    const int fd =
        ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
      return Error("cannot write " + temp.string() + ": " + std::strerror(errno), kSecretOther);
    bool ok = ::fchmod(fd, 0600) == 0;
    std::string_view rest = text;
    while (ok && !rest.empty()) {
      const ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      ok = n > 0;
      if (ok) rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ok = ok && ::fsync(fd) == 0;
    const int err = errno;
    ::close(fd);
    if (!ok || ::rename(temp.c_str(), file_.c_str()) != 0) {
      ::unlink(temp.c_str());
      return Error("cannot write " + file_.string() + ": " + std::strerror(ok ? errno : err),
                   kSecretOther);
    }
    return {};
  }

  std::mutex mutex_;
  const std::filesystem::path directory_;
  const std::filesystem::path file_;
};

}  // namespace

std::unique_ptr<SecretStore> makeFileSecretStore(std::filesystem::path directory) {
  return std::make_unique<FileSecretStore>(std::move(directory));
}

std::filesystem::path defaultSecretsDirectory() {
  return Paths::appSupport() / "Secrets";
}

SecretStore& SecretStore::standard() {
  // Never destroyed: tasks on the shared queues may still read a secret while the process exits.
  static SecretStore* const store = [] {
    Logger log("secrets");
    if (secretServiceAvailable(std::chrono::milliseconds(500))) {
      log.notice("Keeping secrets in the desktop's Secret Service");
      return makeSecretServiceStore();
    }
    log.notice("No Secret Service is running; keeping secrets in {}",
               Public(defaultSecretsDirectory().string()));
    return makeFileSecretStore(defaultSecretsDirectory());
  }().release();
  return *store;
}

}  // namespace kestro
