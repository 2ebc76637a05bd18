// libsecret's synchronous calls run their own private main loop, so they work
// on any thread. Each call runs on a thread of its own with a GCancellable; the
// caller waits for it at most the time limit, then cancels it and answers.
#include "platform/secret_store.h"

#include <gio/gio.h>
#include <libsecret/secret.h>

#include <condition_variable>
#include <functional>
#include <thread>

namespace qm::platform {
namespace {

// Asked for two ways in require_service: whether it has an owner now, and whether the bus could
// start one.
constexpr const char* kSecretsName = "org.freedesktop.secrets";

// Owns the error that a GLib call stores through `&error`. GLib expects that pointer to be null on
// entry, so each call gets a fresh owner.
struct GErrorOwner {
  GError* error = nullptr;
  ~GErrorOwner() {
    if (error) g_error_free(error);
  }
  std::string text() const { return error ? error->message : "unknown failure"; }
};

// Error codes only have meaning within their domain, so the domain is compared first. A null error
// answers false, which run() turns into a plain Failed.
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
  // A failed query answers null and its error is dropped, so it counts as "not found" and the
  // caller gets NoService. `params` may be null for a method without arguments; a floating one is
  // consumed by the call.
  auto call = [&](const char* method, GVariant* params) -> GVariant* {
    GErrorOwner e;
    GVariant* v = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", method, params, nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, 5000, cancellable, &e.error);
    return v;
  };
  bool present = false;
  if (GVariant* v = call("NameHasOwner", g_variant_new("(s)", kSecretsName))) {
    // g_variant_get writes a gboolean, which is as wide as an int, so it cannot write straight
    // into the bool.
    gboolean owned = FALSE;
    g_variant_get(v, "(b)", &owned);
    present = owned;
    g_variant_unref(v);
  }
  // A service that is not running yet still counts when the bus can start it on first use.
  if (!present) {
    if (GVariant* v = call("ListActivatableNames", nullptr)) {
      GVariantIter* iter = nullptr;
      g_variant_get(v, "(as)", &iter);
      const gchar* name = nullptr;
      // "&s" borrows each name from the reply, so there is nothing to free per item, but no name
      // may be used after `v` is released.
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

// The methods only supply the libsecret call; run() adds the thread, the service check, the time
// limit and the error mapping.
class LibsecretStore : public SecretStore {
 public:
  explicit LibsecretStore(std::chrono::milliseconds limit) : limit_(limit) {}

  SecretResult<std::optional<std::string>> read(const SecretKey& key) override {
    std::optional<std::string> out;
    // Shared with the worker, which can outlive this call after a time-out; a reference to a local
    // would then dangle.
    auto found = std::make_shared<std::optional<std::string>>();
    auto status = run(key, [found](const SecretSchema* schema, GHashTable* attrs, GCancellable* c, GError** e) {
      gchar* secret = secret_password_lookupv_sync(schema, attrs, c, e);
      if (secret) {
        *found = std::string(secret);
        secret_password_free(secret);
      }
      // No secret and no error means there is no such entry: a success with an empty optional.
      return *e == nullptr;
    });
    out = *found;
    if (!status) return std::unexpected(std::move(status.error()));
    return out;
  }

  SecretResult<void> write(const SecretKey& key, std::string_view label, std::string_view secret) override {
    return run(
        key,
        [label_text = std::string(label), secret_text = std::string(secret)](
            const SecretSchema* schema, GHashTable* attrs, GCancellable* c, GError** e) {
          return secret_password_storev_sync(schema, attrs, SECRET_COLLECTION_DEFAULT, label_text.c_str(),
                                             secret_text.c_str(), c, e) == TRUE;
        },
        &clear);
  }

  SecretResult<void> remove(const SecretKey& key) override {
    // No undo is passed: a removal that succeeds after the time limit stays done.
    return run(key, &clear);
  }

 private:
  // Serves as remove's operation and as write's undo. Being static, it needs no store, which may
  // be gone when an undo runs.
  static bool clear(const SecretSchema* schema, GHashTable* attrs, GCancellable* c, GError** e) {
    secret_password_clearv_sync(schema, attrs, c, e);  // FALSE with no error: nothing to remove
    return *e == nullptr;
  }

  using Op = std::function<bool(const SecretSchema*, GHashTable*, GCancellable*, GError**)>;

  // One call on a thread of its own. The caller waits at most the limit; then
  // the call is cancelled and left to end by itself (libsecret may wait on a
  // prompt's answer even after a cancel). `undo` runs when an abandoned call
  // succeeds after all, so a late write leaves nothing behind.
  SecretResult<void> run(const SecretKey& key, Op op, Op undo = {}) {
    // Held by both the caller and the worker; whichever lets go last frees it. The mutex guards
    // `done`, `abandoned` and `result`; the schema and attributes are set before the thread starts
    // and only read afterwards.
    struct Call {
      std::mutex mutex;
      std::condition_variable cv;
      bool done = false;
      bool abandoned = false;
      SecretResult<void> result;
      GCancellable* cancellable = g_cancellable_new();
      SecretSchema* schema = nullptr;
      GHashTable* attrs = nullptr;
      // `attrs` points into these strings, so they must not change once inserted.
      std::string service, account;
      ~Call() {
        if (attrs) g_hash_table_unref(attrs);
        if (schema) secret_schema_unref(schema);
        g_object_unref(cancellable);
      }
    };
    auto call = std::make_shared<Call>();
    call->service = key.schema;
    call->account = key.account;
    call->schema = secret_schema_new(key.schema.c_str(), SECRET_SCHEMA_NONE, "service", SECRET_SCHEMA_ATTRIBUTE_STRING,
                                     "account", SECRET_SCHEMA_ATTRIBUTE_STRING, nullptr);
    // Created without destroy functions: the table owns neither its keys, which are literals, nor
    // its values, which belong to `call`.
    call->attrs = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(call->attrs, const_cast<char*>("service"), const_cast<char*>(call->service.c_str()));
    g_hash_table_insert(call->attrs, const_cast<char*>("account"), const_cast<char*>(call->account.c_str()));

    // Captures no `this`, so the store may be destroyed while a detached call is still running.
    std::thread([call, op = std::move(op), undo = std::move(undo)] {
      SecretResult<void> result;
      auto present = require_service(call->cancellable);
      if (!present) {
        result = std::unexpected(std::move(present.error()));
      } else {
        GErrorOwner err;
        if (!op(call->schema, call->attrs, call->cancellable, &err.error)) {
          // The service can still vanish or fail to start after the check above, so the
          // operation's own error is sorted again.
          auto kind = is_no_service_error(err.error) ? SecretFailure::NoService : SecretFailure::Failed;
          result = std::unexpected(SecretError{kind, err.text()});
        }
      }
      // `done` is set and `abandoned` read under one lock, so the two sides agree on the outcome.
      // If the worker locks first, the caller finds `done` and returns the result, even just past
      // the limit. If the caller gives up first, the worker reads `abandoned` as true and undoes a
      // success.
      std::unique_lock lock(call->mutex);
      call->done = true;
      // Copied, not moved, because `result` is tested again below.
      call->result = result;
      bool abandoned = call->abandoned;
      lock.unlock();
      call->cv.notify_all();
      if (abandoned && result && undo) {
        GErrorOwner err;
        // The call's own cancellable is already cancelled and would stop the undo at once.
        GCancellable* fresh = g_cancellable_new();
        undo(call->schema, call->attrs, fresh, &err.error);
        g_object_unref(fresh);
      }
    }).detach();

    std::unique_lock lock(call->mutex);
    if (!call->cv.wait_for(lock, limit_, [&] { return call->done; })) {
      call->abandoned = true;
      g_cancellable_cancel(call->cancellable);
      // Failed rather than NoService: a slow answer does not show that the service is missing.
      return std::unexpected(SecretError{SecretFailure::Failed, "time limit reached"});
    }
    return call->result;
  }

  // Covers the service check and the operation together. With a limit of 2000 ms the caller is
  // answered after about 2000 ms, though one bus query alone may wait 5000.
  std::chrono::milliseconds limit_;
};

std::mutex store_mutex;  // a leaf: held only to copy or swap the pointer

// Never destroyed, so it stays usable while statics are torn down. Call with store_mutex held.
std::shared_ptr<SecretStore>& store_slot() {
  static auto* slot = new std::shared_ptr<SecretStore>();
  return *slot;
}

}  // namespace

std::shared_ptr<SecretStore> make_libsecret_store(std::chrono::milliseconds limit) {
  return std::make_shared<LibsecretStore>(limit);
}

// Creates the libsecret store on first use, and again after a null store was set. The returned
// pointer keeps its store alive even if another replaces it.
std::shared_ptr<SecretStore> secret_store() {
  std::lock_guard lock(store_mutex);
  if (!store_slot()) store_slot() = make_libsecret_store();
  return store_slot();
}

void set_secret_store(std::shared_ptr<SecretStore> store) {
  std::lock_guard lock(store_mutex);
  // The old store is destroyed here, under the lock, if nobody else holds it; its destructor must
  // not call secret_store().
  store_slot() = std::move(store);
}

// ---- in memory ----

void MemorySecretStore::set_mode(Mode mode) {
  std::lock_guard lock(mutex_);
  // Stored items are kept, so they can be read again once the mode allows it.
  mode_ = mode;
}

void MemorySecretStore::set_writes_fail(bool fail) {
  std::lock_guard lock(mutex_);
  // Only write() looks at this; reads and removals go on as the mode says.
  writes_fail_ = fail;
}

size_t MemorySecretStore::size() const {
  std::lock_guard lock(mutex_);
  return items_.size();
}

// Skips failure(), so it shows what is stored even while read() is refused.
std::optional<std::string> MemorySecretStore::peek(const SecretKey& key) const {
  std::lock_guard lock(mutex_);
  auto it = items_.find({key.schema, key.account});
  if (it == items_.end()) return std::nullopt;
  return it->second;
}

// Takes no lock itself: callers hold mutex_.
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
  // The mode is checked before writes_fail_, so with both set NoService is what gets reported.
  // Either refusal leaves the old value in place.
  if (auto f = failure()) return std::unexpected(*f);
  if (writes_fail_) return std::unexpected(SecretError{SecretFailure::Failed, "write refused (test)"});
  items_[{key.schema, key.account}] = std::string(secret);
  return {};
}

SecretResult<void> MemorySecretStore::remove(const SecretKey& key) {
  std::lock_guard lock(mutex_);
  if (auto f = failure()) return std::unexpected(*f);
  // Erasing an absent key does nothing and still succeeds, as in LibsecretStore.
  items_.erase({key.schema, key.account});
  return {};
}

}  // namespace qm::platform
