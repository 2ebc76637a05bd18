// libsecret's synchronous calls run their own private main loop, so they work
// on any thread. Each call gets a GCancellable that a small timer thread
// cancels at the time limit; libsecret then gives up the pending D-Bus call or
// prompt and answers G_IO_ERROR_CANCELLED.
#include "platform/secret_store.h"

#include <gio/gio.h>
#include <libsecret/secret.h>

#include <condition_variable>
#include <thread>

namespace qm::platform {
namespace {

constexpr const char* kSecretsName = "org.freedesktop.secrets";

struct GErrorOwner {
  GError* error = nullptr;
  ~GErrorOwner() {
    if (error) g_error_free(error);
  }
  std::string text() const { return error ? error->message : "unknown failure"; }
};

// Cancels `cancellable` when `limit` passes before done() is called.
class Deadline {
 public:
  Deadline(GCancellable* cancellable, std::chrono::milliseconds limit)
      : thread_([this, cancellable, limit] {
          std::unique_lock lock(mutex_);
          if (!cv_.wait_for(lock, limit, [this] { return done_; })) {
            expired_ = true;
            g_cancellable_cancel(cancellable);
          }
        }) {}
  ~Deadline() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  bool expired() {
    std::lock_guard lock(mutex_);
    return expired_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  bool expired_ = false;
  std::thread thread_;
};

bool is_no_service_error(const GError* e) {
  if (!e || e->domain != G_DBUS_ERROR) return false;
  switch (e->code) {
    case G_DBUS_ERROR_SERVICE_UNKNOWN:
    case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
    case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
    case G_DBUS_ERROR_SPAWN_FORK_FAILED:
    case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
    case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
    case G_DBUS_ERROR_SPAWN_FAILED:
    case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
    case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
    case G_DBUS_ERROR_SPAWN_FILE_INVALID:
      return true;
    default:
      return false;
  }
}

// Whether some program owns the Secret Service name or the bus can start one.
SecretResult<void> require_service(GCancellable* cancellable) {
  GErrorOwner err;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, cancellable, &err.error);
  if (!bus) return std::unexpected(SecretError{SecretFailure::NoService, "no session bus: " + err.text()});
  auto call = [&](const char* method, GVariant* params) -> GVariant* {
    GErrorOwner e;
    GVariant* v = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", method, params, nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, 5000, cancellable, &e.error);
    return v;
  };
  bool present = false;
  if (GVariant* v = call("NameHasOwner", g_variant_new("(s)", kSecretsName))) {
    gboolean owned = FALSE;
    g_variant_get(v, "(b)", &owned);
    present = owned;
    g_variant_unref(v);
  }
  if (!present) {
    if (GVariant* v = call("ListActivatableNames", nullptr)) {
      GVariantIter* iter = nullptr;
      g_variant_get(v, "(as)", &iter);
      const gchar* name = nullptr;
      while (g_variant_iter_loop(iter, "&s", &name))
        if (g_strcmp0(name, kSecretsName) == 0) present = true;
      g_variant_iter_free(iter);
      g_variant_unref(v);
    }
  }
  g_object_unref(bus);
  if (!present) return std::unexpected(SecretError{SecretFailure::NoService, "nobody provides the Secret Service"});
  return {};
}

class LibsecretStore : public SecretStore {
 public:
  explicit LibsecretStore(std::chrono::milliseconds limit) : limit_(limit) {}

  SecretResult<std::optional<std::string>> read(const SecretKey& key) override {
    std::optional<std::string> out;
    auto status = run(key, [&](const SecretSchema* schema, GHashTable* attrs, GCancellable* c, GError** e) {
      gchar* secret = secret_password_lookupv_sync(schema, attrs, c, e);
      if (secret) {
        out = std::string(secret);
        secret_password_free(secret);
      }
      return *e == nullptr;
    });
    if (!status) return std::unexpected(std::move(status.error()));
    return out;
  }

  SecretResult<void> write(const SecretKey& key, std::string_view label, std::string_view secret) override {
    std::string label_text(label), secret_text(secret);
    return run(key, [&](const SecretSchema* schema, GHashTable* attrs, GCancellable* c, GError** e) {
      return secret_password_storev_sync(schema, attrs, SECRET_COLLECTION_DEFAULT, label_text.c_str(),
                                         secret_text.c_str(), c, e) == TRUE;
    });
  }

  SecretResult<void> remove(const SecretKey& key) override {
    return run(key, [&](const SecretSchema* schema, GHashTable* attrs, GCancellable* c, GError** e) {
      secret_password_clearv_sync(schema, attrs, c, e);  // FALSE with no error: nothing to remove
      return *e == nullptr;
    });
  }

 private:
  template <class Fn>
  SecretResult<void> run(const SecretKey& key, Fn&& fn) {
    GCancellable* cancellable = g_cancellable_new();
    SecretSchema* schema = secret_schema_new(key.schema.c_str(), SECRET_SCHEMA_NONE, "service",
                                             SECRET_SCHEMA_ATTRIBUTE_STRING, "account",
                                             SECRET_SCHEMA_ATTRIBUTE_STRING, nullptr);
    GHashTable* attrs = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(attrs, const_cast<char*>("service"), const_cast<char*>(key.schema.c_str()));
    g_hash_table_insert(attrs, const_cast<char*>("account"), const_cast<char*>(key.account.c_str()));
    SecretResult<void> result;
    {
      Deadline deadline(cancellable, limit_);
      auto present = require_service(cancellable);
      if (!present) {
        result = std::unexpected(std::move(present.error()));
        if (deadline.expired()) result.error().kind = SecretFailure::Failed;
      } else {
        GErrorOwner err;
        bool ok = fn(schema, attrs, cancellable, &err.error);
        if (!ok) {
          SecretFailure kind = is_no_service_error(err.error) ? SecretFailure::NoService : SecretFailure::Failed;
          std::string detail = deadline.expired() ? "time limit reached" : err.text();
          result = std::unexpected(SecretError{kind, std::move(detail)});
        }
      }
    }
    g_hash_table_unref(attrs);
    secret_schema_unref(schema);
    g_object_unref(cancellable);
    return result;
  }

  std::chrono::milliseconds limit_;
};

std::mutex store_mutex;  // a leaf: held only to copy or swap the pointer

std::shared_ptr<SecretStore>& store_slot() {
  static auto* slot = new std::shared_ptr<SecretStore>();
  return *slot;
}

}  // namespace

std::shared_ptr<SecretStore> make_libsecret_store(std::chrono::milliseconds limit) {
  return std::make_shared<LibsecretStore>(limit);
}

std::shared_ptr<SecretStore> secret_store() {
  std::lock_guard lock(store_mutex);
  if (!store_slot()) store_slot() = make_libsecret_store();
  return store_slot();
}

void set_secret_store(std::shared_ptr<SecretStore> store) {
  std::lock_guard lock(store_mutex);
  store_slot() = std::move(store);
}

// ---- in memory ----

void MemorySecretStore::set_mode(Mode mode) {
  std::lock_guard lock(mutex_);
  mode_ = mode;
}

void MemorySecretStore::set_writes_fail(bool fail) {
  std::lock_guard lock(mutex_);
  writes_fail_ = fail;
}

size_t MemorySecretStore::size() const {
  std::lock_guard lock(mutex_);
  return items_.size();
}

std::optional<std::string> MemorySecretStore::peek(const SecretKey& key) const {
  std::lock_guard lock(mutex_);
  auto it = items_.find({key.schema, key.account});
  if (it == items_.end()) return std::nullopt;
  return it->second;
}

std::optional<SecretError> MemorySecretStore::failure() const {
  if (mode_ == Mode::NoService) return SecretError{SecretFailure::NoService, "no service (test)"};
  if (mode_ == Mode::Locked) return SecretError{SecretFailure::Failed, "locked (test)"};
  return std::nullopt;
}

SecretResult<std::optional<std::string>> MemorySecretStore::read(const SecretKey& key) {
  std::lock_guard lock(mutex_);
  if (auto f = failure()) return std::unexpected(*f);
  auto it = items_.find({key.schema, key.account});
  if (it == items_.end()) return std::optional<std::string>();
  return std::optional<std::string>(it->second);
}

SecretResult<void> MemorySecretStore::write(const SecretKey& key, std::string_view, std::string_view secret) {
  std::lock_guard lock(mutex_);
  if (auto f = failure()) return std::unexpected(*f);
  if (writes_fail_) return std::unexpected(SecretError{SecretFailure::Failed, "write refused (test)"});
  items_[{key.schema, key.account}] = std::string(secret);
  return {};
}

SecretResult<void> MemorySecretStore::remove(const SecretKey& key) {
  std::lock_guard lock(mutex_);
  if (auto f = failure()) return std::unexpected(*f);
  items_.erase({key.schema, key.account});
  return {};
}

}  // namespace qm::platform
