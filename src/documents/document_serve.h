#pragma once
// The document server: answers the web view's requests for frame and provider
// origins. It has no socket: the plug-in gateway offers it every request first.
// Frame origins serve the frame page and its relay; provider origins serve the
// provider's approved files (the guard script injected into every HTML page),
// the guard script and the document SDK. Every answer carries a strict
// content-security policy; every failure is a bare "404 Not Found".
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm::documents {

inline constexpr uint64_t kMaxServedFileBytes = 33554432;

struct DocumentResponse {
  std::string status;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// The origin of the application's own page, which alone may frame the frame page.
std::string application_page_origins();

// Nothing when the request is not for a document host.
std::optional<DocumentResponse> serve_document_request(const std::optional<std::filesystem::path>& documents_dir,
                                                       std::string_view gateway_url, std::string_view method,
                                                       std::string_view target, std::optional<std::string_view> host);
// The same answer, for the gateway's accept thread, or nothing also when
// giving it would mean a long read (see the .cpp): the request is then served
// the usual way on a connection thread.
std::optional<DocumentResponse> serve_document_request_at_once(const std::optional<std::filesystem::path>& documents_dir,
                                                               std::string_view gateway_url, std::string_view method,
                                                               std::string_view target,
                                                               std::optional<std::string_view> host);

std::optional<std::string> parse_document_target(std::string_view target);
std::optional<std::string> percent_decode_path(std::string_view text);
std::string mime_type_for_path(std::string_view path);
DocumentResponse document_response(std::string content_type, std::string body);
DocumentResponse serve_frame_file(std::string_view path, std::string_view provider_origin);
DocumentResponse serve_provider_file(const std::filesystem::path& documents_dir, std::string_view provider_id,
                                     std::string_view path);
void add_frame_ancestors(DocumentResponse& response, std::string_view frame_origin);

// The guard tag inserted into an HTML page (see the algorithm in the .cpp).
std::string inject_guard_tag(std::string_view html);

// The embedded texts, by name ("frame.html", "frame.js", "guard.js", "document-sdk.js").
std::string_view document_web_file(std::string_view name);

}  // namespace qm::documents
