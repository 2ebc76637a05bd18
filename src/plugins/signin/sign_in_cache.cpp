/*
 * Keeps each plug-in's sign-in in memory and in the credential store, and hands out access tokens,
 * refreshing them when they are stale. A generation number rises with each new sign-in or forget,
 * and slow work compares it before it writes, so an outdated result loses to a newer one.
 * cache_mutex guards the records and is not held during store or network calls, while per-entry
 * mutexes serialize loading, persisting and refreshing. Where locks nest, refresh_mutex comes
 * first, then load_mutex or persist_mutex, and cache_mutex last.
 */
#include "plugins/signin/sign_in_cache.h"

#include <chrono>
#include <map>
#include <mutex>

#include "core/log.h"
#include "plugins/signin/credential_store.h"

namespace qm::plugins {
namespace {

struct Entry {
  // Under the cache lock.
  std::optional<SignIn> record;
  // A refresh leaves it unchanged, because its new tokens belong to the same sign-in.
  std::uint64_t generation = 0;
  // True with an empty record means known to be signed out. A failed read leaves it false, so the
  // next call tries again.
  bool loaded = false;
  // Not under the cache lock.
  std::mutex load_mutex;
  std::mutex persist_mutex;
  std::mutex refresh_mutex;
};

std::mutex cache_mutex;
std::map<std::string, std::shared_ptr<Entry>>& cache() {
  static auto* map = new std::map<std::string, std::shared_ptr<Entry>>();
  return *map;
}

std::mutex clock_mutex;
std::function<std::uint64_t()>& clock_slot() {
  static auto* slot = new std::function<std::uint64_t()>();
  return *slot;
}

// Under the cache lock.
std::shared_ptr<Entry> entry_locked(const std::string& id) {
  auto& slot = cache()[id];
  if (!slot) slot = std::make_shared<Entry>();
  return slot;
}

std::shared_ptr<Entry> entry(const std::string& id) {
  std::lock_guard lock(cache_mutex);
  return entry_locked(id);
}

void log_plugin(const std::string& id, const std::string& text) { log_line("plugins", id + ": " + text); }

// Keeps a margin of 60 seconds: at 1000 an expiry of 1060 is stale and 1061 is fresh. A token
// without an expiry counts as fresh until it is reported as rejected.
bool fresh(const SignIn& r, std::uint64_t now) { return !r.expires_at || *r.expires_at > add_saturating(now, 60); }

// Deletes the stored sign-in while the generation is still `generation`.
void persist_forget(const std::string& id, Entry& e, std::uint64_t generation) {
  // Held from the check through the delete, so a newer sign-in's write has to wait and lands after
  // it.
  std::lock_guard persist(e.persist_mutex);
  {
    std::lock_guard lock(cache_mutex);
    if (e.generation != generation) return;  // a newer sign-in looks after the store itself
  }
  delete_credential(id);
}

void forget_if_unchanged(const std::string& id, std::uint64_t generation) {
  if (load_sign_in(id).generation == generation) forget_sign_in(id);
}

}  // namespace

void set_sign_in_clock(std::function<std::uint64_t()> clock) {
  std::lock_guard lock(clock_mutex);
  clock_slot() = std::move(clock);
}

std::uint64_t sign_in_now() {
  {
    std::lock_guard lock(clock_mutex);
    // The clock runs with clock_mutex held, so it must not call sign_in_now or set_sign_in_clock.
    if (clock_slot()) return clock_slot()();
  }
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

LoadedSignIn load_sign_in(const std::string& id) {
  std::shared_ptr<Entry> e;
  {
    std::lock_guard lock(cache_mutex);
    e = entry_locked(id);
    if (e->loaded) return {e->record, e->generation};
  }
  // One thread per plug-in reads the store; those that waited find the result in the second check.
  std::lock_guard load(e->load_mutex);
  {
    std::lock_guard lock(cache_mutex);
    if (e->loaded) return {e->record, e->generation};
  }
  auto text = read_credential(id);
  std::optional<SignIn> record;
  // A failed read is logged and not cached. A missing or unreadable credential is cached as signed
  // out.
  if (!text) {
    log_plugin(id, text.error().message);
  } else if (*text) {
    if (auto parsed = parse_sign_in(**text)) record = std::move(*parsed);
  }
  std::lock_guard lock(cache_mutex);
  // A store or forget that ran meanwhile already knows better than the read.
  if (text && !e->loaded) {
    e->record = std::move(record);
    e->loaded = true;
  }
  return {e->record, e->generation};
}

bool plugin_signed_in(const std::string& id) { return load_sign_in(id).record.has_value(); }

// Without `expected` this is a new sign-in and raises the generation; with it, a refresh that must
// still match. A refresh begun at generation 3 gets Stale if another sign-in has made it 4.
StoreOutcome store_sign_in(const std::string& id, const SignIn& record, std::optional<std::uint64_t> expected) {
  std::shared_ptr<Entry> e;
  std::uint64_t generation;
  {
    std::lock_guard lock(cache_mutex);
    e = entry_locked(id);
    if (expected && *expected != e->generation) return Stale{};
    if (!expected) ++e->generation;
    e->record = record;
    e->loaded = true;
    generation = e->generation;
  }
  SignIn stored = record;
  // With a refresh token the access token stays in memory only. Without one it is written out,
  // since nothing else could restore the sign-in after a restart.
  if (stored.refresh_token) {
    stored.access_token.reset();
    stored.expires_at.reset();
  }
  std::string text = write_sign_in(stored);
  std::lock_guard persist(e->persist_mutex);
  {
    std::lock_guard lock(cache_mutex);
    // A forget or a newer sign-in came between: this record must not reach the store.
    if (e->generation != generation) {
      // An overtaken new sign-in reports success, because the later change now decides what the
      // store holds.
      if (expected) return Stale{};
      return std::monostate{};
    }
  }
  if (auto written = write_credential(id, text); !written) return written.error();
  return std::monostate{};
}

void forget_sign_in(const std::string& id) {
  std::shared_ptr<Entry> e;
  std::uint64_t generation;
  {
    std::lock_guard lock(cache_mutex);
    e = entry_locked(id);
    ++e->generation;
    e->record.reset();
    // Stops a load already under way from bringing the old record back.
    e->loaded = true;
    generation = e->generation;
  }
  persist_forget(id, *e, generation);
}

void expire_cached_token(const std::string& id, const std::string& rejected) {
  std::lock_guard lock(cache_mutex);
  auto it = cache().find(id);
  if (it == cache().end()) return;
  auto& record = it->second->record;
  // Compared first, so a token refreshed in the meantime survives. The refresh token stays, and
  // the next refresh_sign_in uses it.
  if (record && record->access_token == rejected) record->access_token.reset();
}

void forget_rejected_sign_in(const std::string& id, const std::string& rejected) {
  auto loaded = load_sign_in(id);
  // A different cached token means the rejection concerns an older one, so the sign-in is kept.
  if (loaded.record && loaded.record->access_token && *loaded.record->access_token != rejected) return;
  forget_sign_in(id);
}

Status save_sign_in(const std::string& id, const SignInClient& client, const std::string& token_endpoint,
                    const std::string& resource, const TokenAnswer& answer) {
  SignIn record{.client = client,
                .token_endpoint = token_endpoint,
                .resource = resource,
                .refresh_token = answer.refresh_token,
                .access_token = answer.access_token,
                .expires_at = std::nullopt};
  // Turns a lifetime into a point in time: 3600 received at 1000 gives 4600.
  if (answer.expires_in) record.expires_at = add_saturating(sign_in_now(), *answer.expires_in);
  auto outcome = store_sign_in(id, record, std::nullopt);
  if (auto* error = std::get_if<Error>(&outcome)) return fail(*error);
  return {};
}

Result<std::string> refresh_sign_in(const std::string& id, const std::string& name) {
  const std::string again = sign_in_again_sentence(name);
  {
    auto quick = load_sign_in(id);
    if (quick.record && quick.record->access_token && fresh(*quick.record, sign_in_now()))
      return *quick.record->access_token;
  }
  auto e = entry(id);
  // Lets one refresh per plug-in run at a time. Those that waited load again below and usually
  // find the new token, so they do not post a refresh token that may already have been replaced.
  std::lock_guard refreshing(e->refresh_mutex);
  auto [record, generation] = load_sign_in(id);
  if (!record) return fail(again);
  if (record->access_token && fresh(*record, sign_in_now())) return *record->access_token;
  if (!record->refresh_token) {
    forget_if_unchanged(id, generation);
    return fail(again);
  }
  // A refresh token is never posted in clear.
  if (!record->token_endpoint.starts_with("https://")) {
    log_plugin(id, "the stored token endpoint is not https; the sign-in is forgotten");
    forget_if_unchanged(id, generation);
    return fail(again);
  }
  auto answer = request_token(record->token_endpoint, record->client,
                              {{"grant_type", "refresh_token"},
                               {"refresh_token", *record->refresh_token},
                               {"resource", record->resource}});
  if (!answer) {
    // A network or server failure keeps the sign-in, so a later call can try again.
    if (!answer.error().rejected) return fail(answer.error().message);
    log_plugin(id, "refresh refused: " + answer.error().message);
    forget_if_unchanged(id, generation);
    return fail(again);
  }
  record->access_token = answer->access_token;
  // Cleared first: an answer without expires_in would otherwise keep the old expiry and make the
  // new token look stale.
  record->expires_at.reset();
  if (answer->expires_in) record->expires_at = add_saturating(sign_in_now(), *answer->expires_in);
  // A server may leave this out, and the old refresh token then stays in use.
  if (answer->refresh_token) record->refresh_token = answer->refresh_token;
  auto outcome = store_sign_in(id, *record, generation);
  if (std::holds_alternative<Stale>(outcome)) return fail(again);
  // A failed write is only logged, because the token just received can still be used.
  if (auto* error = std::get_if<Error>(&outcome)) log_plugin(id, error->message);
  return answer->access_token;
}

void reset_sign_in_cache_for_tests() {
  std::lock_guard lock(cache_mutex);
  cache().clear();
}

namespace {
class CredentialSignInStore final : public SignInStore {
 public:
  Result<std::string> refresh_sign_in(const std::string& id, const std::string& name) override {
    // The qualifier is needed: the bare name would find this method and call it without end.
    return plugins::refresh_sign_in(id, name);
  }
  void expire_cached_token(const std::string& id, const std::string& rejected) override {
    plugins::expire_cached_token(id, rejected);
  }
  void forget_rejected_sign_in(const std::string& id, const std::string& rejected) override {
    plugins::forget_rejected_sign_in(id, rejected);
  }
  bool signed_in(const std::string& id) override { return plugin_signed_in(id); }
};
}  // namespace

std::shared_ptr<SignInStore> make_credential_sign_in_store() { return std::make_shared<CredentialSignInStore>(); }

}  // namespace qm::plugins
