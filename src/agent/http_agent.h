#pragma once
// build_http_agent: the settings of the outgoing HTTP client for one request
// URL, made anew for every request (and every redirect hop) from the
// environment of that moment: the proxy from the proxy variables and the
// bypass list, extra trusted roots from the PEM file named by
// NODE_EXTRA_CA_CERTS. libcurl's own reading of proxy variables is always
// switched off (see http_client.h), so only these rules decide.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace qm::agent {

struct HttpProxy {
  std::string address;   // "http://host:port", without credentials
  std::optional<std::string> username = {};  // percent-decoded, present with credentials
  std::optional<std::string> password = {};
  std::string variable = {};  // the variable it came from (for messages)
};

// Certificates (DER) to trust besides the system's roots.
struct ExtraRoots {
  std::string path;
  std::vector<std::string> der_certificates;
};

struct HttpAgentSettings {
  std::optional<HttpProxy> proxy;
  std::shared_ptr<const ExtraRoots> extra_roots;
  std::chrono::milliseconds connect_timeout{30000};
  std::optional<std::chrono::milliseconds> total_timeout;  // none until the caller sets one
  int max_redirects = 5;  // callers set their own; 0 answers a 3xx as it is
};

inline constexpr const char* kRequestUrlInvalid = "The request address is not a valid URL.";

Result<HttpAgentSettings> build_http_agent(std::string_view request_url);

// A key (or other bearer secret) would cross the network in clear: the request
// is plain http and does not go straight (without a proxy) to a loopback host.
bool secret_would_travel_in_clear(std::string_view request_url, const HttpAgentSettings& settings);
inline constexpr const char* kKeyUnencryptedSentence =
    "The API key would be sent unencrypted. Use an https:// base URL.";

// The reading rule for every variable here: set, valid UTF-8, trimmed, non-empty.
std::optional<std::string> read_setting_variable(const char* name);

}  // namespace qm::agent
