#include "Platform/Foundation/UserDefaults.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "Platform/Foundation/Base64.h"
#include "Platform/Foundation/Log.h"
#include "Platform/Foundation/Paths.h"

namespace kestro {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

constexpr const char* kDataMember = "$base64";

const char kKeyAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string encodeBase64(const UserDefaults::Data& in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    std::uint32_t n = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
    out += kKeyAlphabet[(n >> 18) & 63];
    out += kKeyAlphabet[(n >> 12) & 63];
    out += kKeyAlphabet[(n >> 6) & 63];
    out += kKeyAlphabet[n & 63];
  }
  if (i + 1 == in.size()) {
    std::uint32_t n = in[i] << 16;
    out += kKeyAlphabet[(n >> 18) & 63];
    out += kKeyAlphabet[(n >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    std::uint32_t n = (in[i] << 16) | (in[i + 1] << 8);
    out += kKeyAlphabet[(n >> 18) & 63];
    out += kKeyAlphabet[(n >> 12) & 63];
    out += kKeyAlphabet[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

std::optional<UserDefaults::Data> decodeBase64(const std::string& in) {
  const auto bytes = decodeBase64Strict(in);
  if (!bytes) return std::nullopt;
  return UserDefaults::Data(bytes->begin(), bytes->end());
}

const Logger& defaultsLog() {
  static const Logger logger{"defaults"};
  return logger;
}

bool writeAll(int fd, const std::string& text) {
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

struct UserDefaults::Impl {
  mutable std::mutex mutex;
  fs::path file;                     // empty: in memory
  Json values = Json::object();      // guarded by mutex
  Json registered = Json::object();  // guarded by mutex
  std::string lastError;             // guarded by mutex
  PassthroughSubject<std::string> changed;

  // The stored value, else the registered one, else null. Caller holds the mutex.
  const Json* lookup(std::string_view key) const {
    std::string k(key);
    if (auto it = values.find(k); it != values.end()) return &*it;
    if (auto it = registered.find(k); it != registered.end()) return &*it;
    return nullptr;
  }

  void load() {
    std::ifstream in(file, std::ios::binary);
    if (!in) return;  // never written yet
    std::stringstream buffer;
    buffer << in.rdbuf();
    Json parsed = Json::parse(buffer.str(), nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) {
      // Keep the unreadable file for inspection instead of overwriting it on the next write.
      fs::path aside = file;
      aside += ".corrupt";
      std::error_code ec;
      fs::rename(file, aside, ec);
      defaultsLog().error("Unreadable defaults file moved aside: {}", Public(aside.string()));
      return;
    }
    values = std::move(parsed);
  }

  // Writes the whole domain atomically. Caller holds the mutex.
  void persist() {
    if (file.empty()) return;
    std::string text = values.dump(2) + "\n";
    fs::path dir = file.parent_path();
    if (auto ec = Paths::createDirectories(dir, fs::perms::owner_all)) {
      fail("create " + dir.string() + ": " + ec.message());
      return;
    }
    static std::atomic<unsigned> counter{0};
    fs::path temp = file;
    temp += ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter++);
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
      fail("open " + temp.string() + ": " + std::strerror(errno));
      return;
    }
    bool ok = writeAll(fd, text) && ::fsync(fd) == 0;
    int savedErrno = errno;
    ::close(fd);
    if (!ok || ::rename(temp.c_str(), file.c_str()) != 0) {
      if (ok) savedErrno = errno;
      ::unlink(temp.c_str());
      fail("write " + file.string() + ": " + std::strerror(savedErrno));
      return;
    }
    // Make the rename itself durable.
    if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
      ::fsync(dfd);
      ::close(dfd);
    }
    lastError.clear();
  }

  void fail(std::string message) {
    lastError = message;
    defaultsLog().error("Saving user defaults failed: {}", Public(message));
  }

  void store(std::string_view key, Json value) {
    {
      std::lock_guard lock(mutex);
      values[std::string(key)] = std::move(value);
      persist();
    }
    changed.send(std::string(key));
  }
};

UserDefaults::UserDefaults(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
UserDefaults::~UserDefaults() = default;

namespace {
std::atomic<UserDefaults*> replacedStandard{nullptr};
}

UserDefaults& UserDefaults::standard() {
  if (UserDefaults* replaced = replacedStandard.load()) return *replaced;
  // Never destroyed: settings may still be written while statics are torn down.
  static UserDefaults* defaults = forDomain(Paths::kAppIdentifier).release();
  return *defaults;
}

void UserDefaults::replaceStandard(UserDefaults* defaults) {
  replacedStandard.store(defaults);
}

std::unique_ptr<UserDefaults> UserDefaults::forDomain(std::string_view domain) {
  return atPath(Paths::userConfig() / std::string(domain) / "defaults.json");
}

std::unique_ptr<UserDefaults> UserDefaults::atPath(fs::path file) {
  auto impl = std::make_unique<Impl>();
  impl->file = std::move(file);
  impl->load();
  return std::unique_ptr<UserDefaults>(new UserDefaults(std::move(impl)));
}

std::unique_ptr<UserDefaults> UserDefaults::inMemory() {
  return std::unique_ptr<UserDefaults>(new UserDefaults(std::make_unique<Impl>()));
}

bool UserDefaults::contains(std::string_view key) const {
  std::lock_guard lock(impl_->mutex);
  return impl_->values.contains(std::string(key));
}

std::optional<bool> UserDefaults::boolValue(std::string_view key) const {
  std::lock_guard lock(impl_->mutex);
  const Json* v = impl_->lookup(key);
  if (!v) return std::nullopt;
  if (v->is_boolean()) return v->get<bool>();
  if (v->is_number()) return v->get<double>() != 0.0;
  return std::nullopt;
}

std::optional<std::int64_t> UserDefaults::integer(std::string_view key) const {
  std::lock_guard lock(impl_->mutex);
  const Json* v = impl_->lookup(key);
  if (!v) return std::nullopt;
  if (v->is_number_integer()) return v->get<std::int64_t>();
  if (v->is_number_float()) {
    double d = v->get<double>();
    if (std::isfinite(d) && std::floor(d) == d && std::fabs(d) < 9.2e18)
      return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

std::optional<double> UserDefaults::doubleValue(std::string_view key) const {
  std::lock_guard lock(impl_->mutex);
  const Json* v = impl_->lookup(key);
  if (v && v->is_number()) return v->get<double>();
  return std::nullopt;
}

std::optional<std::string> UserDefaults::string(std::string_view key) const {
  std::lock_guard lock(impl_->mutex);
  const Json* v = impl_->lookup(key);
  if (v && v->is_string()) return v->get<std::string>();
  return std::nullopt;
}

std::optional<UserDefaults::StringList> UserDefaults::stringList(std::string_view key) const {
  std::lock_guard lock(impl_->mutex);
  const Json* v = impl_->lookup(key);
  if (!v || !v->is_array()) return std::nullopt;
  StringList out;
  for (const auto& e : *v) {
    if (!e.is_string()) return std::nullopt;
    out.push_back(e.get<std::string>());
  }
  return out;
}

std::optional<UserDefaults::StringMap> UserDefaults::stringMap(std::string_view key) const {
  std::lock_guard lock(impl_->mutex);
  const Json* v = impl_->lookup(key);
  if (!v || !v->is_object()) return std::nullopt;
  StringMap out;
  for (auto it = v->begin(); it != v->end(); ++it) {
    if (!it.value().is_string()) return std::nullopt;
    out.emplace(it.key(), it.value().get<std::string>());
  }
  return out;
}

std::optional<UserDefaults::Data> UserDefaults::data(std::string_view key) const {
  std::lock_guard lock(impl_->mutex);
  const Json* v = impl_->lookup(key);
  if (!v || !v->is_object() || v->size() != 1) return std::nullopt;
  auto it = v->find(kDataMember);
  if (it == v->end() || !it->is_string()) return std::nullopt;
  return decodeBase64(it->get<std::string>());
}

void UserDefaults::setBool(std::string_view key, bool value) {
  impl_->store(key, value);
}
void UserDefaults::setInteger(std::string_view key, std::int64_t value) {
  impl_->store(key, value);
}
void UserDefaults::setDouble(std::string_view key, double value) {
  // JSON has no NaN or infinity; refuse rather than write a file that cannot be read back.
  if (!std::isfinite(value)) {
    defaultsLog().error("Not storing a non-finite number under {}", Public(std::string(key)));
    return;
  }
  impl_->store(key, value);
}
void UserDefaults::setString(std::string_view key, std::string_view value) {
  impl_->store(key, std::string(value));
}
void UserDefaults::setStringList(std::string_view key, const StringList& value) {
  impl_->store(key, Json(value));
}
void UserDefaults::setStringMap(std::string_view key, const StringMap& value) {
  impl_->store(key, Json(value));
}
void UserDefaults::setData(std::string_view key, const Data& value) {
  impl_->store(key, Json{{kDataMember, encodeBase64(value)}});
}

bool UserDefaults::setJSON(std::string_view key, std::string_view text) {
  Json parsed = Json::parse(text, nullptr, false);
  if (parsed.is_discarded()) return false;
  impl_->store(key, std::move(parsed));
  return true;
}

std::optional<std::string> UserDefaults::json(std::string_view key) const {
  std::lock_guard lock(impl_->mutex);
  const Json* v = impl_->lookup(key);
  if (!v) return std::nullopt;
  return v->dump();
}

void UserDefaults::remove(std::string_view key) {
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->values.erase(std::string(key)) == 0) return;
    impl_->persist();
  }
  impl_->changed.send(std::string(key));
}

void UserDefaults::registerDefaults(const std::map<std::string, std::string>& values) {
  std::lock_guard lock(impl_->mutex);
  for (const auto& [key, text] : values) {
    Json parsed = Json::parse(text, nullptr, false);
    if (!parsed.is_discarded()) impl_->registered[key] = std::move(parsed);
  }
}

Publisher<std::string> UserDefaults::changes() const {
  return impl_->changed.publisher();
}

Publisher<Unit> UserDefaults::changes(std::string key) const {
  return changes()
      .filter([key](const std::string& k) { return k == key; })
      .map([](const std::string&) { return Unit{}; });
}

const fs::path& UserDefaults::path() const {
  return impl_->file;
}

std::string UserDefaults::lastError() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->lastError;
}

}  // namespace kestro
