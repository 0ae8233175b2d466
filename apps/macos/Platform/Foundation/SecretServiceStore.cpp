#include <gio/gio.h>
#include <libsecret/secret.h>

#include <cstdlib>
#include <filesystem>

#include "Platform/Foundation/Secrets.h"

namespace kestro {

namespace {

const SecretSchema* schema() {
  static const SecretSchema s = {"com.kestro.mac.GenericPassword",
                                 SECRET_SCHEMA_NONE,
                                 {
                                     {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                 },
                                 0,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr};
  return &s;
}

Error fromGError(GError* error) {
  Error e(error ? error->message : "Secret Service failure", kSecretOther);
  if (error) g_error_free(error);
  return e;
}

class SecretServiceStore final : public SecretStore {
 public:
  Result<std::string> get(std::string_view service, std::string_view account) override {
    const std::string s(service), a(account);
    GError* error = nullptr;
    SecretValue* value = secret_password_lookup_binary_sync(
        schema(), nullptr, &error, "service", s.c_str(), "account", a.c_str(), nullptr);
    if (error) return fromGError(error);
    if (!value) return Error("the item could not be found", kSecretItemNotFound);
    gsize length = 0;
    const gchar* data = secret_value_get(value, &length);
    std::string out(data, length);
    secret_value_unref(value);
    return out;
  }

  Result<void> add(std::string_view service, std::string_view account,
                   std::string_view secret) override {
    auto existing = get(service, account);
    if (existing) return Error("the item already exists", kSecretDuplicateItem);
    if (existing.error().code() != kSecretItemNotFound) return existing.error();
    return store(service, account, secret);
  }

  Result<void> update(std::string_view service, std::string_view account,
                      std::string_view secret) override {
    auto existing = get(service, account);
    if (!existing) return existing.error();
    return store(service, account, secret);
  }

  Result<void> remove(std::string_view service, std::string_view account) override {
    const std::string s(service), a(account);
    GError* error = nullptr;
    const gboolean removed = secret_password_clear_sync(schema(), nullptr, &error, "service",
                                                        s.c_str(), "account", a.c_str(), nullptr);
    if (error) return fromGError(error);
    if (!removed) return Error("the item could not be found", kSecretItemNotFound);
    return {};
  }

 private:
  Result<void> store(std::string_view service, std::string_view account, std::string_view secret) {
    const std::string s(service), a(account);
    const std::string label = s + " (" + a + ")";
    SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()),
                                          "application/octet-stream");
    GError* error = nullptr;
    secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value,
                                      nullptr, &error, "service", s.c_str(), "account", a.c_str(),
                                      nullptr);
    secret_value_unref(value);
    if (error) return fromGError(error);
    return {};
  }
};

}  // namespace

std::unique_ptr<SecretStore> makeSecretServiceStore() {
  return std::make_unique<SecretServiceStore>();
}

bool secretServiceAvailable(std::chrono::milliseconds timeout) {
  // Without a session bus address GLib may try to autolaunch one; there is nothing to ask then.
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const char* runtimeDir = std::getenv("XDG_RUNTIME_DIR");
  const bool defaultBus =
      runtimeDir && std::filesystem::exists(std::filesystem::path(runtimeDir) / "bus");
  if ((!address || !*address) && !defaultBus) return false;

  GError* error = nullptr;
  GCancellable* cancellable = g_cancellable_new();
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, cancellable, &error);
  bool available = false;
  if (bus) {
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(b)"),
        G_DBUS_CALL_FLAGS_NONE, static_cast<gint>(timeout.count()), cancellable, &error);
    if (reply) {
      gboolean owned = FALSE;
      g_variant_get(reply, "(b)", &owned);
      available = owned;
      g_variant_unref(reply);
    }
    g_object_unref(bus);
  }
  if (error) g_error_free(error);
  g_object_unref(cancellable);
  return available;
}

}  // namespace kestro
