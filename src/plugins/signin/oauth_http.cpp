/*
 * Carries out the HTTP side of an OAuth sign-in and turns the answers into metadata, a registered
 * client or tokens. Discovery starts at the server URL: a 401 hint and well-known addresses lead
 * to a resource document, that names the authorization server, and the document found there gives
 * the endpoints. Registration uses this metadata to obtain a client, and request_token uses the
 * endpoint and client for the first code exchange and for later refreshes. The requests all pass
 * through send, which sets the time limit, redirect limit and body cap. Nothing is remembered
 * between calls.
 */
#include "plugins/signin/oauth_http.h"

#include <chrono>

#include "agent/endpoint_rules.h"
#include "agent/http_agent.h"
#include "agent/http_client.h"
#include "core/base64.h"
#include "core/paths.h"
#include "core/strict_json.h"
#include "core/text.h"
#include "core/url.h"
#include "framework/json.h"

namespace qm::plugins {
using fw::json;
using fw::sorted_json;

namespace {

constexpr std::chrono::milliseconds kRequestLimit{20000};

// No answer: "<url>: <kind>" and ": <detail>" when libcurl said more.
std::string no_answer_text(const std::string& url, const agent::HttpFailure& f) {
  if (f.kind == agent::HttpFailureKind::Setup) return f.detail;
  std::string text = url + ": " + std::string(agent::failure_kind_text(f.kind));
  if (!f.detail.empty()) text += ": " + f.detail;
  return text;
}

std::string status_text(const agent::HttpResponse& r, const std::string& url) {
  // The URL recorded in the answer wins; the requested one fills in only when that is empty.
  std::string text = (r.url.empty() ? url : r.url) + ": status code " + std::to_string(r.status);
  if (r.redirected_from) text += " (redirected from " + *r.redirected_from + ")";
  return text;
}

// Callers test two levels: the outer Result of send fails when no client could be built for the
// URL, while a Sent without a response means the request itself failed and `failure` says why.
struct Sent {
  std::optional<agent::HttpResponse> response;
  std::string failure;  // when there is no response
};

// Settings for `url` (their refusal is returned as the sentence), then the request.
Result<Sent> send(agent::HttpRequest request, int max_redirects) {
  auto settings = agent::build_http_agent(request.url);
  if (!settings) return fail(settings.error().message);
  settings->total_timeout = kRequestLimit;
  settings->max_redirects = max_redirects;
  // Copied first, because the request is moved away before the failure text needs its URL.
  std::string url = request.url;
  agent::HttpCallOptions options;
  options.body_cap = 4 * 1024 * 1024;
  auto response = agent::http_send(*settings, std::move(request), options);
  if (!response) return Sent{std::nullopt, no_answer_text(url, response.error())};
  return Sent{std::move(*response), {}};
}

Result<sorted_json> read_body_json(const agent::HttpResponse& r) {
  // Checked before parsing, so an over-long answer is reported as such and not as a syntax error.
  if (r.body_over_cap) return fail(json_read_failure("the answer is too long"));
  auto parsed = parse_json_strict<sorted_json>(r.body, {.max_depth = 64});
  if (!parsed) return fail(json_read_failure(parsed.error().message));
  return std::move(*parsed);
}

// A document that is not an object, a missing member and a member of another type all give
// nothing, so callers handle them as absent. An empty string still counts as present.
std::optional<std::string> string_member(const sorted_json& doc, const char* name) {
  if (!doc.is_object()) return std::nullopt;
  auto it = doc.find(name);
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool is_https(std::string_view url) { return url.starts_with("https://"); }

// The path segments of a URL with empty trailing ones dropped, or nothing.
std::optional<std::pair<std::string, std::vector<std::string>>> origin_and_path(std::string_view text) {
  auto url = parse_url(text);
  if (!url) return std::nullopt;
  // Dropping empty tail segments makes /a/b/ and /a/b equal, and turns a bare / into an empty
  // path, which is a prefix of every path.
  auto path = url->path;
  while (!path.empty() && path.back().empty()) path.pop_back();
  return std::make_pair(url->origin(), std::move(path));
}

// RFC 9728 §3.3: the document must be about this server: its resource is the
// server URL or a path prefix of it on the same origin.
bool resource_matches(const std::string& resource, const std::string& server_url) {
  // Identical text is accepted before any parsing, so a server URL with a query still matches
  // itself.
  if (resource == server_url) return true;
  auto r = origin_and_path(resource);
  auto s = origin_and_path(server_url);
  if (!r || !s || r->first != s->first) return false;
  // Parsed again because origin_and_path drops the query and fragment; a resource carrying either
  // can match only by being identical.
  if (auto u = parse_url(resource); !u || u->query || u->fragment) return false;
  // Whole segments are compared, not characters: resource /a covers server /a/b but not /ab, and
  // /a/b/c is refused for /a/b because it is longer.
  if (r->second.size() > s->second.size()) return false;
  for (size_t i = 0; i < r->second.size(); ++i)
    if (r->second[i] != s->second[i]) return false;
  return true;
}

// Sends an initialize call without credentials to provoke a 401, whose WWW-Authenticate header may
// say where the resource document is. Any other outcome gives nothing, and discovery falls back to
// the well-known addresses.
std::optional<std::string> initialize_hint(const std::string& server_url) {
  // Members written in the order the wire expects.
  std::string body =
      R"({"id":0,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{},"clientInfo":{"name":"Quillmere","version":)" +
      sorted_json(kVersion).dump() + R"(},"protocolVersion":"2025-06-18"}})";
  // libcurl drops a header given as a name and colon with nothing after it. Without that it may
  // announce Expect: 100-continue and hold back a larger body while it waits.
  agent::HttpRequest request{.method = "POST",
                             .url = server_url,
                             .headers = {{"accept", "application/json, text/event-stream"},
                                         {"Content-Type", "application/json"},
                                         {"Expect:", ""}},
                             .body = std::move(body)};
  auto sent = send(std::move(request), 5);
  if (!sent || !sent->response || sent->response->status != 401) return std::nullopt;
  auto header = sent->response->header("www-authenticate");
  if (!header) return std::nullopt;
  // The opening quote is part of the key, so only a quoted value is found: resource_metadata="X",
  // scope="s" yields X. The text is returned unchecked; discovery tests it for https.
  constexpr std::string_view kKey = "resource_metadata=\"";
  auto at = header->find(kKey);
  if (at == std::string::npos) return std::nullopt;
  auto start = at + kKey.size();
  auto end = header->find('"', start);
  if (end == std::string::npos) return std::nullopt;
  return header->substr(start, end - start);
}

}  // namespace

std::string json_read_failure(const std::string& reader_message) {
  // The library's message quotes what it last read; keep only the position.
  auto at = reader_message.find("at line ");
  if (at != std::string::npos) {
    auto end = reader_message.find(':', at);
    return "Failed to read JSON: syntax error " + reader_message.substr(at, end == std::string::npos ? end : end - at);
  }
  // Cut to the fixed words, since what follows them may be a name taken from the body.
  if (reader_message.starts_with("duplicate field")) return "Failed to read JSON: duplicate field";
  // Only these two fixed messages pass through unchanged. Other wording falls to "invalid JSON",
  // so a new message has to be listed here before it can be shown.
  if (reader_message == "recursion limit exceeded" || reader_message == "the answer is too long")
    return "Failed to read JSON: " + reader_message;
  return "Failed to read JSON: invalid JSON";
}

// Puts the well-known part between authority and path: host h with path /a/b/?x=1 and suffix s
// gives h/.well-known/s/a/b. Text without "://" gives nothing.
std::optional<std::string> well_known_url(std::string_view url, std::string_view suffix) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  std::string_view scheme = url.substr(0, sep);
  std::string_view rest = url.substr(sep + 3);
  auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  if (auto cut = path.find_first_of("?#"); cut != std::string_view::npos) path = path.substr(0, cut);
  // A path of slashes alone becomes empty, and then no slash is added after the suffix.
  path = trim_ascii_end(path, "/");
  std::string out = std::string(scheme) + "://" + std::string(authority) + "/.well-known/" + std::string(suffix);
  if (!path.empty()) out += "/" + std::string(path);
  return out;
}

// Keeps scheme, host and port as written, up to but without the first slash, so callers can append
// a path that begins with one.
std::optional<std::string> server_origin(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  std::string_view rest = url.substr(sep + 3);
  return std::string(url.substr(0, sep + 3)) + std::string(rest.substr(0, rest.find('/')));
}

// Refused settings, a failed request, an error status and broken JSON all look alike to the
// caller, which lets the discovery loops move on to the next candidate.
std::optional<sorted_json> fetch_metadata_document(const std::string& url) {
  agent::HttpRequest request{.method = "GET", .url = url, .headers = {{"accept", "application/json"}}};
  auto sent = send(std::move(request), 5);
  if (!sent || !sent->response || sent->response->status >= 400) return std::nullopt;
  auto doc = read_body_json(*sent->response);
  if (!doc) return std::nullopt;
  return std::move(*doc);
}

Result<OAuthMetadata> discover_oauth_metadata(const std::string& server_url) {
  // Built only for its error: the helpers below swallow a refused URL, and the caller would lose
  // the reason.
  auto settings = agent::build_http_agent(server_url);
  if (!settings) return fail(settings.error().message);
  // A bearer for a plain-http server would cross the network in clear.
  if (server_url.starts_with("http://") && !agent::is_loopback_url(server_url)) return fail(kInsecureSignIn);

  // Tried in order of precision: the server's own hint, the address derived from the full path,
  // then the one at the root of the host.
  std::vector<std::string> candidates;
  if (auto hint = initialize_hint(server_url)) candidates.push_back(*hint);
  if (auto w = well_known_url(server_url, "oauth-protected-resource")) candidates.push_back(*w);
  if (auto o = server_origin(server_url)) candidates.push_back(*o + "/.well-known/oauth-protected-resource");

  std::optional<sorted_json> resource_doc;
  for (const auto& candidate : candidates) {
    // This tests the hint, which is free text from a header. It also skips both derived addresses
    // of a plain-http loopback server, which can then go on only if an https hint leads to an
    // https authorization server.
    if (!is_https(candidate)) continue;
    auto doc = fetch_metadata_document(candidate);
    if (!doc) continue;
    // A document about another resource is not this server's.
    if (auto named = string_member(*doc, "resource"); named && !resource_matches(*named, server_url)) continue;
    // A document that names no resource is accepted too; m.resource then stays the server URL.
    resource_doc = std::move(doc);
    break;
  }

  // Only the first listed server is used. If the list is missing or empty, or does not begin with
  // a string, the plug-in server's own origin stands in, and the https test below applies to
  // either source.
  std::optional<std::string> server_address;
  if (resource_doc && resource_doc->is_object()) {
    auto it = resource_doc->find("authorization_servers");
    if (it != resource_doc->end() && it->is_array() && !it->empty() && (*it)[0].is_string())
      server_address = (*it)[0].get<std::string>();
  }
  if (!server_address) server_address = server_origin(server_url);
  if (!server_address || !is_https(*server_address)) return fail(kInsecureSignIn);

  // For host h with path /t the order is h/.well-known/oauth-authorization-server/t,
  // h/.well-known/openid-configuration/t and h/t/.well-known/openid-configuration.
  std::vector<std::string> as_candidates;
  if (auto w = well_known_url(*server_address, "oauth-authorization-server")) as_candidates.push_back(*w);
  if (auto w = well_known_url(*server_address, "openid-configuration")) as_candidates.push_back(*w);
  as_candidates.push_back(std::string(trim_ascii_end(*server_address, "/")) + "/.well-known/openid-configuration");
  std::optional<sorted_json> as_doc;
  // The first document that can be read ends the search, even if it lacks an endpoint; the checks
  // further down then report what is missing.
  for (const auto& candidate : as_candidates)
    if ((as_doc = fetch_metadata_document(candidate))) break;
  if (!as_doc) return fail("The plugin's sign-in service could not be found");

  OAuthMetadata m;
  // The default gives way to the name in the resource document, which resource_matches has already
  // tested. The authorization URL and the token requests both send this value.
  m.resource = server_url;
  if (resource_doc) {
    if (auto r = string_member(*resource_doc, "resource")) m.resource = *r;
    if (resource_doc->is_object())
      if (auto it = resource_doc->find("scopes_supported"); it != resource_doc->end() && it->is_array()) {
        // Strings are joined with single spaces and other types skipped, so ["a", 1, "b"] becomes
        // "a b". An empty result leaves m.scope unset, and the authorization URL then has no scope
        // parameter.
        std::string scope;
        for (const auto& s : *it)
          if (s.is_string()) {
            if (!scope.empty()) scope += ' ';
            scope += s.get<std::string>();
          }
        if (!scope.empty()) m.scope = scope;
      }
  }
  auto auth = string_member(*as_doc, "authorization_endpoint");
  if (!auth) return fail("The plugin has no sign-in page");
  auto token = string_member(*as_doc, "token_endpoint");
  if (!token) return fail("The plugin has no token endpoint");
  m.authorization_endpoint = *auth;
  m.token_endpoint = *token;
  // Optional here: register_oauth_client is the one that reports its absence.
  m.registration_endpoint = string_member(*as_doc, "registration_endpoint");
  // All addresses come from a fetched document, so each is tested before a browser, a code or a
  // secret is sent there.
  if (!is_https(m.authorization_endpoint) || !is_https(m.token_endpoint) ||
      (m.registration_endpoint && !is_https(*m.registration_endpoint)))
    return fail(kInsecureSignIn);
  return m;
}

Result<SignInClient> register_oauth_client(const OAuthMetadata& metadata, const std::string& redirect_uri) {
  if (!metadata.registration_endpoint) return fail("This plugin does not let apps register for sign-in");
  json body = json::object();
  body["application_type"] = "native";
  body["client_name"] = "Quillmere";
  body["grant_types"] = {"authorization_code", "refresh_token"};
  // A bare brace list with one string can end up as the string itself, so one-element lists are
  // built as arrays explicitly.
  body["redirect_uris"] = json::array({redirect_uri});
  body["response_types"] = json::array({"code"});
  // Asks for a client without a secret, but the server may still issue one; the code below adapts
  // to the answer.
  body["token_endpoint_auth_method"] = "none";
  agent::HttpRequest request{.method = "POST",
                             .url = *metadata.registration_endpoint,
                             .headers = {{"accept", "application/json"},
                                         {"Content-Type", "application/json"},
                                         {"Expect:", ""}},
                             .body = body.dump()};
  auto sent = TRY(send(std::move(request), 0));
  const std::string& url = *metadata.registration_endpoint;
  if (!sent.response) return fail("The plugin refused to register Quillmere: " + sent.failure);
  // With redirects turned off a 302 arrives here as an ordinary answer and is refused like a 4xx.
  if (sent.response->status >= 300)
    return fail("The plugin refused to register Quillmere: " + status_text(*sent.response, url));
  auto doc = TRY(read_body_json(*sent.response));
  SignInClient client;
  client.client_secret = string_member(doc, "client_secret");
  // The method named by the server wins. Without one, a returned secret means
  // "client_secret_basic" and no secret means "none"; request_token picks the place for the
  // credentials from this value.
  if (auto method = string_member(doc, "token_endpoint_auth_method")) client.auth_method = *method;
  else client.auth_method = client.client_secret ? "client_secret_basic" : "none";
  auto id = string_member(doc, "client_id");
  if (!id) return fail("The plugin returned no client id");
  client.client_id = *id;
  return client;
}

// Takes the pairs by value because the client's credentials may be appended to them. In the error,
// `rejected` tells refresh_sign_in whether to forget the stored sign-in or keep it for another
// try.
std::expected<TokenAnswer, TokenError> request_token(const std::string& token_endpoint, const SignInClient& client,
                                                     FormPairs pairs) {
  agent::HttpRequest request{.method = "POST", .url = token_endpoint, .headers = {{"accept", "application/json"}}};
  // Both halves are encoded before joining, so a colon inside the id cannot move the split: id a:b
  // with secret c becomes a%3Ab:c before base64.
  if (client.auth_method == "client_secret_basic" && client.client_secret) {
    request.headers.emplace_back(
        "authorization",
        "Basic " + base64_encode(percent_encode(client.client_id) + ":" + percent_encode(*client.client_secret)));
  } else if (client.auth_method == "client_secret_post" && client.client_secret) {
    pairs.emplace_back("client_id", client.client_id);
    pairs.emplace_back("client_secret", *client.client_secret);
  } else {
    // Also reached for an unknown method, or a secret-based one without a secret; only the id is
    // sent then.
    pairs.emplace_back("client_id", client.client_id);
  }
  std::string form;
  for (const auto& [name, value] : pairs) {
    if (!form.empty()) form += '&';
    form += percent_encode(name) + "=" + percent_encode(value);
  }
  request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  request.headers.emplace_back("Expect:", "");
  request.body = std::move(form);
  auto sent = send(std::move(request), 0);
  if (!sent) return std::unexpected(TokenError{false, sent.error().message});
  if (!sent->response)
    return std::unexpected(TokenError{false, "Could not reach the plugin's sign-in service: " + sent->failure});
  const auto& r = *sent->response;
  if (r.status >= 400) {
    // The error body is optional. If it cannot be read, an empty object stands in, the code and
    // description are empty, and the message still carries the status.
    auto parsed = parse_json_strict<sorted_json>(r.body, {.max_depth = 64});
    sorted_json doc = parsed ? std::move(*parsed) : sorted_json::object();
    std::string code = string_member(doc, "error").value_or("");
    std::string description = string_member(doc, "error_description").value_or(code);
    // Both status and code must fit: a 400 with invalid_grant is final, while a 503, or a 400 with
    // another code, leaves the sign-in in place.
    bool rejected = (r.status == 400 || r.status == 401) &&
                    (code == "invalid_grant" || code == "invalid_client" || code == "unauthorized_client");
    return std::unexpected(
        TokenError{rejected, "The plugin refused the sign-in (" + std::to_string(r.status) + "): " + description});
  }
  // A redirect is never followed here: the form would be posted elsewhere.
  if (r.status >= 300)
    return std::unexpected(
        TokenError{false, "Could not reach the plugin's sign-in service: " + status_text(r, token_endpoint)});
  auto doc = read_body_json(r);
  if (!doc) return std::unexpected(TokenError{false, doc.error().message});
  auto access = string_member(*doc, "access_token");
  if (!access) return std::unexpected(TokenError{false, "The plugin returned no access token"});
  TokenAnswer answer;
  answer.access_token = *access;
  answer.refresh_token = string_member(*doc, "refresh_token");
  // A negative number, a fraction or a string such as "3600" leaves expires_in unset, which later
  // code takes as no known expiry.
  if (auto it = doc->find("expires_in"); it != doc->end()) {
    if (it->is_number_unsigned()) answer.expires_in = it->get<std::uint64_t>();
    else if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
      answer.expires_in = static_cast<std::uint64_t>(it->get<std::int64_t>());
  }
  return answer;
}

}  // namespace qm::plugins
