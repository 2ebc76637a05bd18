#pragma once
// Document origins: every pair of a provider and a project scope gets a frame
// origin "http://d-<key>.localhost:<port>" and a provider origin
// "http://v-<key>.localhost:<port>" on the plug-in gateway's port. The key is
// derived from the installation's secret salt, the provider id and the scope;
// an in-memory registry (at most 1024 keys, oldest dropped first) remembers
// which provider each key stands for, and the document server answers only
// keys found there.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "framework/app.h"

namespace qm::documents {

inline constexpr size_t kMaxOriginEntries = 1024;
inline constexpr size_t kMaxScopeBytes = 512;

enum class DocumentHostKind { Frame, Provider };
struct DocumentHost {
  DocumentHostKind kind;
  std::string key;
};

// The text after the URL's last ":" (the whole URL without one).
std::string_view gateway_port_text(std::string_view gateway_url);

// 32 lower-case hex digits of SHA-256("document" 0 salt 0 provider 0 scope).
std::string document_origin_key(std::string_view salt, std::string_view provider_id, std::string_view scope);

// Derives the key with the held salt, records it and answers the frame origin.
std::string document_origin(std::string_view gateway_url, std::string_view provider_id, std::string_view scope);
std::string document_frame_origin(std::string_view gateway_url, std::string_view key);
std::string document_provider_origin(std::string_view gateway_url, std::string_view key);
std::optional<std::string> lookup_origin_provider(std::string_view key);
void forget_provider_origins(std::string_view provider_id);
// Empties the registry (tests).
void clear_origin_registry();

std::optional<DocumentHost> parse_document_host(std::string_view gateway_url, std::string_view host);
bool is_document_origin(std::string_view gateway_url, std::string_view origin);

// Every byte but ASCII letters, digits and "-._~/" as %XX (upper-case hex).
std::string percent_encode(std::string_view text);

// Starts the plug-in gateway (or takes the running one) and answers its URL.
// The gateway lives above this area, which is given the way to start it.
using GatewayStarter = std::function<Result<std::string>(const fw::App&)>;

}  // namespace qm::documents
