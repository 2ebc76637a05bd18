#include "agent/http_client.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "core/text.h"
#include "core/url.h"

namespace qm::agent {
namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  const HttpCallOptions* options;
  HttpResponse* response;
  std::size_t received = 0;
  bool over_cap = false;
  bool stopped = false;
  CURL* curl = nullptr;
};

size_t on_write(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  if (t->options->skip_error_bodies) {
    long status = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 400) {
      t->stopped = true;
      return 0;
    }
  }
  size_t room = t->options->body_cap - std::min(t->received, t->options->body_cap);
  size_t take = std::min(n, room);
  t->received += n;
  if (take > 0) {
    if (t->options->on_body) {
      if (!t->options->on_body(std::string_view(data, take))) {
        t->stopped = true;
        return 0;
      }
    } else {
      t->response->body.append(data, take);
    }
  }
  if (take < n) {
    t->over_cap = true;
    return 0;  // stops the transfer
  }
  return n;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    t->response->headers.clear();  // a new response (after 1xx)
  } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    value = trim_ascii(value, " \t");
    t->response->headers.emplace_back(ascii_lower(line.substr(0, colon)), std::string(value));
  }
  return n;
}

// Adds the extra roots to the store libcurl already filled with the system's.
CURLcode on_ssl_ctx(CURL*, void* ssl_ctx, void* user) {
  const auto* roots = static_cast<const ExtraRoots*>(user);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  for (const auto& der : roots->der_certificates) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (!cert) return CURLE_SSL_CERTPROBLEM;
    X509_STORE_add_cert(store, cert);  // a duplicate is no failure
    X509_free(cert);
  }
  return CURLE_OK;
}

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

struct HandleOwner {
  CURL* handle;
  HttpHandlePool* pool;
  ~HandleOwner() {
    if (pool) pool->release(handle);
    else curl_easy_cleanup(handle);
  }
};

std::expected<HttpResponse, HttpFailure> send_once(const HttpAgentSettings& settings, const HttpRequest& request,
                                                   const HttpCallOptions& options,
                                                   std::optional<std::chrono::milliseconds> total) {
  global_init();
  CURL* curl = options.pool ? static_cast<CURL*>(options.pool->acquire()) : curl_easy_init();
  if (!curl) return std::unexpected(HttpFailure{HttpFailureKind::NetworkError, "curl_easy_init failed"});
  HandleOwner owner{curl, options.pool};

  HttpResponse response;
  response.url = request.url;
  Transfer transfer{&options, &response};
  transfer.curl = curl;
  char error_buffer[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_TCP_NODELAY, 1L);
  curl_easy_setopt(curl, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connect_timeout.count()));
  if (total) curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, std::max<long>(1, static_cast<long>(total->count())));
  // Only our rules choose a proxy: "" switches libcurl's reading of the variables off.
  curl_easy_setopt(curl, CURLOPT_PROXY, settings.proxy ? settings.proxy->address.c_str() : "");
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "");
  if (settings.proxy) {
    curl_easy_setopt(curl, CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_HTTP));
    curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (settings.proxy->username) {
      curl_easy_setopt(curl, CURLOPT_PROXYUSERNAME, settings.proxy->username->c_str());
      curl_easy_setopt(curl, CURLOPT_PROXYPASSWORD, settings.proxy->password.value_or("").c_str());
    }
  }
  if (settings.extra_roots) {
    // A cached store would carry these roots into later requests of the handle.
    curl_easy_setopt(curl, CURLOPT_CA_CACHE_TIMEOUT, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, &on_ssl_ctx);
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, const_cast<ExtraRoots*>(settings.extra_roots.get()));
  }
  curl_slist* headers = nullptr;
  for (const auto& [name, value] : request.headers) {
    // "Name:" with nothing after it takes out a header libcurl would add itself.
    if (name.ends_with(':')) headers = curl_slist_append(headers, name.c_str());
    else headers = curl_slist_append(headers, (name + (value.empty() ? ";" : ": " + value)).c_str());
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  if (request.method == "GET") {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else {
    if (request.method == "POST") curl_easy_setopt(curl, CURLOPT_POST, 1L);
    else curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (request.body) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body->data());
  }
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &on_write);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);

  CURLcode code = curl_easy_perform(curl);
  curl_slist_free_all(headers);
  long status = 0, connect_code = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_getinfo(curl, CURLINFO_HTTP_CONNECTCODE, &connect_code);
  // Handles go back to a pool clean of this request's pointers.
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);

  const bool stopped_by_us = code == CURLE_WRITE_ERROR && (transfer.over_cap || transfer.stopped);
  if (code != CURLE_OK && !stopped_by_us) {
    std::string detail = error_buffer[0] ? error_buffer : curl_easy_strerror(code);
    return std::unexpected(HttpFailure{failure_kind_for(code, settings.proxy.has_value(), connect_code), detail});
  }
  if (status == 407 && settings.proxy)
    return std::unexpected(HttpFailure{HttpFailureKind::ProxyAuth, "the proxy refused the credentials"});
  response.status = status;
  response.body_over_cap = transfer.over_cap;
  return response;
}

}  // namespace

std::string_view failure_kind_text(HttpFailureKind kind) {
  switch (kind) {
    case HttpFailureKind::BadUrl: return "Bad URL";
    case HttpFailureKind::UnknownScheme: return "Unknown Scheme";
    case HttpFailureKind::DnsFailed: return "Dns Failed";
    case HttpFailureKind::InsecureRequest: return "Insecure request attempted with https_only set";
    case HttpFailureKind::ConnectionFailed: return "Connection Failed";
    case HttpFailureKind::TooManyRedirects: return "Too Many Redirects";
    case HttpFailureKind::BadStatus: return "Bad Status";
    case HttpFailureKind::BadHeader: return "Bad Header";
    case HttpFailureKind::NetworkError: return "Network Error";
    case HttpFailureKind::MalformedProxy: return "Malformed proxy";
    case HttpFailureKind::ProxyConnectFailed: return "Proxy failed to connect";
    case HttpFailureKind::ProxyAuth: return "Provided proxy credentials are incorrect";
    case HttpFailureKind::HttpStatus: return "HTTP status error";
    case HttpFailureKind::Setup: return "";
  }
  return "HTTP status error";
}

HttpFailureKind failure_kind_for(int curl_code, bool via_proxy, long connect_code) {
  if (via_proxy && connect_code == 407) return HttpFailureKind::ProxyAuth;
  if (via_proxy && connect_code != 0 && (connect_code < 200 || connect_code > 299))
    return HttpFailureKind::ProxyConnectFailed;
  switch (static_cast<CURLcode>(curl_code)) {
    case CURLE_URL_MALFORMAT:
      return HttpFailureKind::BadUrl;
    case CURLE_UNSUPPORTED_PROTOCOL:
      return HttpFailureKind::UnknownScheme;
    case CURLE_COULDNT_RESOLVE_HOST:
      return HttpFailureKind::DnsFailed;
    case CURLE_COULDNT_RESOLVE_PROXY:
      return HttpFailureKind::ProxyConnectFailed;
    case CURLE_COULDNT_CONNECT:
      return via_proxy ? HttpFailureKind::ProxyConnectFailed : HttpFailureKind::ConnectionFailed;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_USE_SSL_FAILED:
      return HttpFailureKind::ConnectionFailed;
    case CURLE_TOO_MANY_REDIRECTS:
      return HttpFailureKind::TooManyRedirects;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP3:
      return HttpFailureKind::BadStatus;
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_UNKNOWN_OPTION:
      return HttpFailureKind::BadHeader;
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_READ_ERROR:
    case CURLE_WRITE_ERROR:
    case CURLE_ABORTED_BY_CALLBACK:
    case CURLE_OUT_OF_MEMORY:
    case CURLE_AGAIN:
      return HttpFailureKind::NetworkError;
    case CURLE_PROXY:
      return HttpFailureKind::ProxyConnectFailed;
    default:
      return HttpFailureKind::HttpStatus;
  }
}

std::string HttpFailure::text() const {
  return kind == HttpFailureKind::Setup ? detail : std::string(failure_kind_text(kind));
}

std::optional<std::string> HttpResponse::header(std::string_view lower_name) const {
  for (const auto& [name, value] : headers)
    if (name == lower_name) return value;
  return std::nullopt;
}

HttpHandlePool::~HttpHandlePool() {
  for (void* h : idle_) curl_easy_cleanup(static_cast<CURL*>(h));
}

void* HttpHandlePool::acquire() {
  global_init();
  {
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      void* h = idle_.back();
      idle_.pop_back();
      curl_easy_reset(static_cast<CURL*>(h));  // options go, connections stay
      return h;
    }
  }
  return curl_easy_init();
}

void HttpHandlePool::release(void* handle) {
  std::lock_guard lock(mutex_);
  idle_.push_back(handle);
}

std::expected<HttpResponse, HttpFailure> http_send(const HttpAgentSettings& first, HttpRequest request,
                                                   const HttpCallOptions& options) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  auto remaining = [&]() -> std::optional<std::chrono::milliseconds> {
    if (!first.total_timeout) return std::nullopt;
    auto left = *first.total_timeout - std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    return std::max(left, std::chrono::milliseconds(1));
  };
  HttpAgentSettings settings = first;
  const std::string first_url = request.url;
  for (int hop = 0;; ++hop) {
    auto response = send_once(settings, request, options, remaining());
    if (!response) return response;
    if (first.max_redirects <= 0 || !is_redirect(response->status)) {
      if (hop > 0) response->redirected_from = first_url;
      return response;
    }
    auto location = response->header("location");
    if (!location) {
      if (hop > 0) response->redirected_from = first_url;
      return response;
    }
    if (hop + 1 > first.max_redirects)
      return std::unexpected(HttpFailure{HttpFailureKind::TooManyRedirects, "redirect limit reached"});
    auto current = parse_url(request.url);
    if (!current) return std::unexpected(HttpFailure{HttpFailureKind::BadUrl, "unreadable URL"});
    auto next = parse_url(*location, &*current);
    if (!next) return std::unexpected(HttpFailure{HttpFailureKind::BadUrl, "unreadable redirect location"});
    if (next->scheme != "https")
      return std::unexpected(HttpFailure{HttpFailureKind::InsecureRequest, "redirect to a plain address"});
    next->fragment.reset();
    auto hop_settings = build_http_agent(next->href());
    if (!hop_settings) return std::unexpected(HttpFailure{HttpFailureKind::Setup, hop_settings.error().message});
    hop_settings->connect_timeout = first.connect_timeout;
    hop_settings->total_timeout = first.total_timeout;
    hop_settings->max_redirects = first.max_redirects;
    settings = std::move(*hop_settings);
    request.url = next->href();
    std::erase_if(request.headers, [](const auto& h) { return ascii_lower(h.first) == "authorization"; });
    if (response->status == 303 || ((response->status == 301 || response->status == 302) && request.method == "POST")) {
      request.method = "GET";
      request.body.reset();
      std::erase_if(request.headers, [](const auto& h) {
        auto n = ascii_lower(h.first);
        return n == "content-type" || n == "content-length";
      });
    }
  }
}

}  // namespace qm::agent
