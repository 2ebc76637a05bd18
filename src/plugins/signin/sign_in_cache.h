#pragma once
// The sign-ins of all remote plug-ins, loaded from the credential store on
// first use per id, and the token refresh the gateway asks before each request.
//
// Locks: the cache lock guards the map and the entries' fields and is never
// held across a credential-store call (an id's first read runs under that id's
// own load lock). A per-id persistence lock covers the generation re-check and
// the store's write or delete, so a refresh that ends after a switch-off can
// never write the forgotten sign-in back. A per-id refresh lock is held across
// one token request and is always taken before the cache lock.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "core/result.h"
#include "plugins/signin/oauth_http.h"
#include "plugins/signin/sign_in_record.h"
#include "plugins/upstream/plugin_catalogue.h"

namespace qm::plugins {

// Seconds since 1970 (0 before it). Tests set their own clock; nullptr restores the system's.
void set_sign_in_clock(std::function<std::uint64_t()> clock);
std::uint64_t sign_in_now();

struct LoadedSignIn {
  std::optional<SignIn> record;
  std::uint64_t generation = 0;
};
LoadedSignIn load_sign_in(const std::string& id);
// The plug-ins page's "signedIn" of a row.
bool plugin_signed_in(const std::string& id);

struct Stale {};
// Stored (void), stale, or the credential store's error text.
using StoreOutcome = std::variant<std::monostate, Stale, Error>;
StoreOutcome store_sign_in(const std::string& id, const SignIn& record, std::optional<std::uint64_t> expected);
void forget_sign_in(const std::string& id);
void expire_cached_token(const std::string& id, const std::string& rejected);
void forget_rejected_sign_in(const std::string& id, const std::string& rejected);

Status save_sign_in(const std::string& id, const SignInClient& client, const std::string& token_endpoint,
                    const std::string& resource, const TokenAnswer& answer);
Result<std::string> refresh_sign_in(const std::string& id, const std::string& name);

// Drops every cached entry. For tests only: the process never forgets its cache.
void reset_sign_in_cache_for_tests();

// The program's SignInStore, over the credential store; its owner hands it to the sessions and the page.
std::shared_ptr<SignInStore> make_credential_sign_in_store();

}  // namespace qm::plugins
