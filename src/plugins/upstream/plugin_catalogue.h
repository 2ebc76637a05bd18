#pragma once
// The sign-in store (the bearer tokens of plug-ins that need a sign-in) as the
// upstream sessions and the plug-ins page ask it. The sign-in area builds the
// program's; whoever builds the sessions hands it over. The catalogue itself is
// plugins/catalogue/catalogue.h.
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "plugins/gateway/mcp_types.h"

namespace qm::plugins {

class SignInStore {
 public:
  virtual ~SignInStore() = default;
  // The access token to send, or a sentence ("Sign in to <name> again in Settings ▸ Plugins.").
  virtual Result<std::string> refresh_sign_in(const std::string& id, const std::string& name) = 0;
  // The server refused this token: the next refresh must not hand it out again.
  virtual void expire_cached_token(const std::string& id, const std::string& rejected) = 0;
  // Refused twice: forget the sign-in unless it changed meanwhile.
  virtual void forget_rejected_sign_in(const std::string& id, const std::string& rejected) = 0;
  // A sign-in is stored for the plug-in (the page's "signedIn").
  virtual bool signed_in(const std::string& id) = 0;
};

std::string sign_in_again_sentence(const std::string& name);

}  // namespace qm::plugins
