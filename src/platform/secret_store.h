#pragma once
// The system credential store: the Secret Service on the session bus, reached
// through libsecret. One record is one secret item with two string attributes,
// "service" and "account", under a schema whose name the caller gives (it names
// the area: "com.quillmere.agent", "com.quillmere.plugins"), always in the
// default collection, the secret as UTF-8 text.
//
// Every call runs with a time limit (20 seconds by default) through a
// GCancellable: a locked keyring under a display opens a prompt that nobody may
// answer, and no command may hang on it. There is never a fallback to a file or
// the environment: a store that cannot be reached is a failure.
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "core/result.h"

namespace qm::platform {

struct SecretKey {
  std::string schema;   // also the value of "service"
  std::string account;
};

enum class SecretFailure {
  NoService,  // no session bus, or nobody provides the Secret Service on it
  Failed,     // the store answered but the call did not succeed (locked, dismissed, refused, time limit)
};

struct SecretError {
  SecretFailure kind;
  std::string detail;  // for logs; never holds the secret
};

template <class T>
using SecretResult = std::expected<T, SecretError>;

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // The secret, or nothing when no item has these attributes.
  virtual SecretResult<std::optional<std::string>> read(const SecretKey& key) = 0;
  // Creates or replaces the item. `label` is what keyring managers show.
  virtual SecretResult<void> write(const SecretKey& key, std::string_view label, std::string_view secret) = 0;
  // Removes every item with these attributes; a missing item is no failure.
  virtual SecretResult<void> remove(const SecretKey& key) = 0;
};

// The Secret Service through libsecret, each call limited to `limit`.
std::shared_ptr<SecretStore> make_libsecret_store(std::chrono::milliseconds limit = std::chrono::seconds(20));

// An in-memory store for unit tests, with failures to inject.
class MemorySecretStore : public SecretStore {
 public:
  enum class Mode { Available, NoService, Locked };
  void set_mode(Mode mode);
  // Only writes fail (a store that reads but refuses to save).
  void set_writes_fail(bool fail);
  size_t size() const;
  std::optional<std::string> peek(const SecretKey& key) const;

  SecretResult<std::optional<std::string>> read(const SecretKey& key) override;
  SecretResult<void> write(const SecretKey& key, std::string_view label, std::string_view secret) override;
  SecretResult<void> remove(const SecretKey& key) override;

 private:
  std::optional<SecretError> failure() const;
  mutable std::mutex mutex_;
  Mode mode_ = Mode::Available;
  bool writes_fail_ = false;
  std::map<std::pair<std::string, std::string>, std::string> items_;
};

// The process's store: the libsecret one unless a test put another in place.
std::shared_ptr<SecretStore> secret_store();
// Replaces the process's store (nullptr restores the libsecret one). For tests.
void set_secret_store(std::shared_ptr<SecretStore> store);

}  // namespace qm::platform
