/*
 * Turns a gateway request into a complete response held in memory, or into nothing when the
 * gateway should handle it another way. A request passes from the host name to a key, from the key
 * to a provider, and from there to the provider's manifest and a checked path, before the host
 * kind selects the embedded frame files or the provider's own files. Provider files are read
 * whole, and their bytes must match the size and digest in the installed listing before they are
 * returned. A ServeMode travels down the calls and brings back whether the work was declined as
 * too slow for the accept thread. The state kept here between requests is a mutex-guarded cache of
 * files whose digest has already been checked.
 */
#include "documents/document_serve.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <unordered_map>

#include "core/sha256.h"
#include "core/unicode_text.h"
#include "documents/document_origins.h"
#include "documents/embedded_file.h"
#include "documents/provider_manifest.h"
#include "documents/provider_store.h"
#include "framework/desktop/app_origin.h"
#include "platform/fd_io.h"
#include "platform/fs_at.h"

namespace qm::documents {

namespace {

// These paths have no leading slash because they are compared with the output of
// parse_document_target, which strips it.
constexpr std::string_view kFramePage = "_quillmere/frame.html";
constexpr std::string_view kFrameScript = "_quillmere/frame.js";
constexpr std::string_view kGuardScript = "_quillmere/guard.js";
constexpr std::string_view kSdkScript = "_quillmere/document-sdk.js";
constexpr std::string_view kJavaScript = "text/javascript; charset=utf-8";
// The src starts at the root, so it finds the guard script from a page in any subfolder of the
// provider.
constexpr std::string_view kGuardTag = "<script src=\"/_quillmere/guard.js\"></script>";
// There is no frame-ancestors here, and default-src does not cover it: add_frame_ancestors appends
// it once the frame origin is known. 'wasm-unsafe-eval' lets WebAssembly compile without also
// allowing eval of script text.
constexpr std::string_view kPolicy =
    "default-src 'none'; script-src 'self' 'wasm-unsafe-eval'; style-src 'self' 'unsafe-inline'; img-src 'self' "
    "data: blob:; font-src 'self' data:; media-src 'self' data: blob:; worker-src 'self' blob:; connect-src 'self'; "
    "frame-src 'none'; object-src 'none'; base-uri 'none'; form-action 'none'";

DocumentResponse not_found() { return {"404 Not Found", {}, {}}; }

// Gives -1 for a character that is not a hex digit, which percent_decode_path takes as a malformed
// escape.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_reserved(std::string_view path) {
  return path == kFramePage || path == kFrameScript || path == kGuardScript || path == kSdkScript;
}

// A file verified once against the approved listing's digest stays verified
// while nothing about it changes (a write moves its change time).
struct Verified {
  dev_t dev;
  ino_t ino;
  off_t size;
  timespec mtime;
  timespec ctime;
  // The digest the listing held when the file was checked. Comparing it too means that a listing
  // with a new digest forces a fresh hash even if the file itself has not moved.
  std::string sha256;
};
bool same_file(const Verified& v, const struct stat& st, std::string_view sha) {
  return v.dev == st.st_dev && v.ino == st.st_ino && v.size == st.st_size && v.mtime.tv_sec == st.st_mtim.tv_sec &&
         v.mtime.tv_nsec == st.st_mtim.tv_nsec && v.ctime.tv_sec == st.st_ctim.tv_sec &&
         v.ctime.tv_nsec == st.st_ctim.tv_nsec && v.sha256 == sha;
}
struct VerifiedCache {
  std::mutex mutex;  // a leaf
  // Keyed by documents folder, provider id and file path, joined with NUL bytes.
  std::unordered_map<std::string, Verified> by_path;
};
// Allocated once and never destroyed, so a thread still serving while the process exits does not
// meet a destroyed mutex or map.
VerifiedCache& verified_cache() {
  static auto* c = new VerifiedCache();
  return *c;
}

// How a request is being served. On the gateway's accept thread (`at_once`)
// nothing may wait on a long read: a request that would build the provider
// listing (it reads and hashes every installed file) or read a file above
// kAtOnceFileBytes is declined there and served on a connection thread.
struct ServeMode {
  bool at_once = false;
  // Set on the way down and read by the callers: it tells a 404 or empty result that means "not
  // now" from one that means "no such file".
  bool declined = false;
};
constexpr uint64_t kAtOnceFileBytes = 1 << 20;

// Device and inode are left out because both results come from the same open descriptor, which
// cannot change to another file.
bool same_change(const struct stat& a, const struct stat& b) {
  return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// Exactly `size` bytes and then the end of the file; nothing otherwise (a read
// error, or a file that is shorter or longer than it was).
std::optional<std::string> read_exactly(int fd, size_t size) {
  std::string bytes;
  bool whole = false;
  // Read straight into the buffer, without first filling it with zeros.
  bytes.resize_and_overwrite(size, [&](char* out, size_t) {
    // With size 5, a 5-byte file fills the buffer, then the one-byte probe reads 0 and the loop
    // ends with whole set. A 6-byte file makes the probe return 1, so got becomes 6 and the read
    // is refused. A 3-byte file ends at got 3, which leaves whole false.
    size_t got = 0;
    for (;;) {
      // One byte more than expected: the end must come right after the content.
      char extra;
      char* into = got < size ? out + got : &extra;
      auto n = platform::read_some(fd, into, got < size ? size - got : 1);
      if (!n) return size_t{0};
      if (*n == 0) break;
      got += *n;
      if (got > size) return size_t{0};
    }
    whole = got == size;
    // The returned count becomes the string's length and must not exceed size, which is why the
    // overrun case above returns 0 instead of got.
    return got;
  });
  if (!whole) return std::nullopt;
  return bytes;
}

// The file's bytes when they are the approved ones; nothing otherwise.
std::optional<std::string> read_approved_file(const std::filesystem::path& documents_dir, std::string_view provider_id,
                                              std::string_view path, ServeMode& mode) {
  ListingLookup lookup{.only_if_cached = mode.at_once};
  auto recorded = installed_provider_file(documents_dir, provider_id, path, &lookup);
  // Tested before the missing-entry case below: with a cold listing, an absent entry says nothing
  // about whether the file exists, so it must not end as a 404.
  if (lookup.listing_cold || (recorded && mode.at_once && recorded->size > kAtOnceFileBytes)) {
    mode.declined = true;
    return std::nullopt;
  }
  if (!recorded || recorded->size > kMaxServedFileBytes) return std::nullopt;
  auto dir = platform::open_at(AT_FDCWD, (documents_dir / std::string(provider_id)).native(), O_RDONLY | O_DIRECTORY);
  if (!dir) return std::nullopt;
  UniqueFd current = std::move(*dir);
  std::string_view rest = path;
  // Walks the path one segment at a time, each opened relative to the folder before it: "a/b/c.js"
  // opens a, then b inside it, then reads c.js. Every turn either returns or shortens rest by one
  // segment.
  for (;;) {
    auto slash = rest.find('/');
    std::string segment(rest.substr(0, slash));
    if (slash == std::string_view::npos) {
      // O_NONBLOCK: a FIFO put there must not hold the connection thread.
      auto file = platform::open_at(current.get(), segment, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
      if (!file) return std::nullopt;
      auto st = platform::stat_fd(file->get());
      // The size is compared before any read, so the buffer is never larger than the recorded
      // size, itself capped at kMaxServedFileBytes, and a file of the wrong length costs no
      // hashing.
      if (!st || !S_ISREG(st->st_mode) || static_cast<uint64_t>(st->st_size) != recorded->size) return std::nullopt;
      auto bytes = read_exactly(file->get(), recorded->size);
      if (!bytes) return std::nullopt;
      // A file written while it was read may hold bytes that were never
      // approved: only a file unchanged from before the read to after it may
      // skip the digest, and only such a file is remembered.
      auto after = platform::stat_fd(file->get());
      bool unchanged = after && same_change(*st, *after);
      // A NUL cannot occur in a file system path, so as a separator it keeps the folder from
      // running into the parts after it.
      std::string key = documents_dir.native() + '\0' + std::string(provider_id) + '\0' + std::string(path);
      VerifiedCache& cache = verified_cache();
      if (unchanged) {
        std::lock_guard lock(cache.mutex);
        auto it = cache.by_path.find(key);
        // A hit saves only the hashing. The bytes returned are the ones just read, not a cached
        // copy.
        if (it != cache.by_path.end() && same_file(it->second, *st, recorded->sha256)) return bytes;
      }
      // Hashed with the mutex released, so a large file does not hold up other threads. Two
      // threads may hash the same file at once, and both then store the same kind of entry.
      if (sha256_hex(*bytes) != recorded->sha256) return std::nullopt;
      if (unchanged) {
        std::lock_guard lock(cache.mutex);
        // Bounds the memory. Dropping the whole map is harmless to correctness: each file is
        // simply hashed again at its next request.
        if (cache.by_path.size() > 4096) cache.by_path.clear();
        cache.by_path[key] = Verified{st->st_dev, st->st_ino, st->st_size, st->st_mtim, st->st_ctim, recorded->sha256};
      }
      return bytes;
    }
    auto next = platform::open_dir_at(current.get(), segment);
    if (!next) return std::nullopt;
    current = std::move(*next);
    rest = rest.substr(slash + 1);
  }
}

}  // namespace

std::string application_page_origins() { return fw::app_origin(); }

// An unknown name gives an empty view, not an error.
std::string_view document_web_file(std::string_view name) {
  for (const auto& f : document_web_files())
    if (f.path == name) return f.content;
  return {};
}

std::optional<std::string> percent_decode_path(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Both digits must be present: "%41" passes with i at 0 and size 3, while "%4" is refused. A
    // "+" is not an escape here and stays a plus.
    if (i + 2 >= text.size()) return std::nullopt;
    int hi = hex_digit(text[i + 1]), lo = hex_digit(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  // Checked on the decoded text, since "%00" or a broken UTF-8 sequence only shows itself after
  // decoding.
  if (out.find('\0') != std::string::npos || !is_valid_utf8(out)) return std::nullopt;
  return out;
}

// Gives the path relative to the provider's root, or nothing when it is malformed. "/a%2Fb.js?x=1"
// loses its query, decodes to "a/b.js", and then has "a" and "b.js" checked. Decoding comes before
// the split so that an encoded slash or dot is judged as what it becomes.
std::optional<std::string> parse_document_target(std::string_view target) {
  std::string_view path = target.substr(0, target.find_first_of("?#"));
  if (path.empty() || path.front() != '/') return std::nullopt;
  auto decoded = percent_decode_path(path.substr(1));
  if (!decoded) return std::nullopt;
  // An empty path, from the target "/", is a valid result that the router replaces with the
  // manifest's entry. The reserved names are exact matches and skip the segment check.
  if (decoded->empty() || is_reserved(*decoded)) return decoded;
  std::string_view rest = *decoded;
  for (;;) {
    auto slash = rest.find('/');
    if (!is_safe_name_segment(rest.substr(0, slash))) return std::nullopt;
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
  }
  return decoded;
}

// Looks at the text after the last dot of the whole path, ignoring ASCII case: "lib/Main.JS" gives
// "js". In "v1.2/readme" that text is "2/readme", which matches nothing and falls through to the
// generic binary type.
std::string mime_type_for_path(std::string_view path) {
  auto dot = path.rfind('.');
  std::string ext(dot == std::string_view::npos ? path : path.substr(dot + 1));
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {"js", kJavaScript},
      {"mjs", kJavaScript},
      {"htm", "text/html; charset=utf-8"},
      {"html", "text/html; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"ico", "image/x-icon"},
      {"ttf", "font/ttf"},
      {"otf", "font/otf"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"wasm", "application/wasm"},
      {"txt", "text/plain; charset=utf-8"},
  };
  for (const auto& [e, type] : kTypes)
    if (ext == e) return std::string(type);
  return "application/octet-stream";
}

// The policy must stay the second header, because serve_frame_file replaces it by position.
DocumentResponse document_response(std::string content_type, std::string body) {
  return {"200 OK",
          {{"Content-Type", std::move(content_type)},
           {"Content-Security-Policy", std::string(kPolicy)},
           {"Cache-Control", "no-cache"},
           {"Referrer-Policy", "no-referrer"},
           {"Cross-Origin-Opener-Policy", "same-origin"}},
          std::move(body)};
}

DocumentResponse serve_frame_file(std::string_view path, std::string_view provider_origin) {
  DocumentResponse r;
  if (path == kFramePage) r = document_response("text/html; charset=utf-8", std::string(document_web_file("frame.html")));
  else if (path == kFrameScript) r = document_response(std::string(kJavaScript), std::string(document_web_file("frame.js")));
  else return not_found();
  // Replaces the common policy, whose frame-src 'none' would stop the frame page from embedding
  // the provider's page. This one names the single provider origin it may embed and already
  // includes frame-ancestors, so the router does not add that for frame hosts.
  r.headers[1].second = "default-src 'none'; script-src 'self'; style-src 'unsafe-inline'; frame-src " +
                        std::string(provider_origin) + "; frame-ancestors " + application_page_origins() +
                        "; base-uri 'none'; form-action 'none'";
  return r;
}

std::string inject_guard_tag(std::string_view html) {
  // Only ASCII letters are changed, one byte for one byte, so an offset found in the lower-case
  // copy is valid in the original html too.
  std::string lower(html);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  size_t at = 0;
  // Gives the offset just past the ">" that follows the opener, so attributes within the tag are
  // stepped over.
  auto after_close = [&](std::string_view opener) -> std::optional<size_t> {
    auto open = lower.find(opener);
    if (open == std::string::npos) return std::nullopt;
    auto close = lower.find('>', open);
    if (close == std::string::npos) return std::nullopt;
    return close + 1;
  };
  // For "<!doctype html><html><head>" the head tag ends at offset 27 and the guard goes there.
  // Without a head it goes after the doctype, which has to stay first or the browser falls back to
  // quirks mode. With neither, it goes at offset 0.
  if (auto head = after_close("<head")) at = *head;
  else if (auto doctype = after_close("<!doctype")) at = *doctype;
  std::string out;
  out.reserve(html.size() + kGuardTag.size());
  out.append(html.substr(0, at));
  out.append(kGuardTag);
  out.append(html.substr(at));
  return out;
}

namespace {

// The guard and SDK names are answered from the embedded texts before the store is consulted, so a
// provider's own file of the same name is never served in their place.
DocumentResponse provider_file(const std::filesystem::path& documents_dir, std::string_view provider_id,
                               std::string_view path, ServeMode& mode) {
  if (path == kGuardScript) return document_response(std::string(kJavaScript), std::string(document_web_file("guard.js")));
  if (path == kSdkScript)
    return document_response(std::string(kJavaScript), std::string(document_web_file("document-sdk.js")));
  auto bytes = read_approved_file(documents_dir, provider_id, path, mode);
  if (!bytes) return not_found();
  std::string type = mime_type_for_path(path);
  // The declared charset is UTF-8, so the text is converted to match it. This and the guard tag
  // come after the digest check, so the body sent can differ from the bytes that were hashed.
  if (type.starts_with("text/html")) return document_response(std::move(type), inject_guard_tag(to_lossy_utf8(*bytes)));
  return document_response(std::move(type), std::move(*bytes));
}

}  // namespace

DocumentResponse serve_provider_file(const std::filesystem::path& documents_dir, std::string_view provider_id,
                                     std::string_view path) {
  // With at_once left false nothing is declined, so mode needs no check afterwards.
  ServeMode mode;
  return provider_file(documents_dir, provider_id, path, mode);
}

// A browser checks frame-ancestors against the whole chain of parents, not just the nearest one.
// The provider page sits in the frame page, which sits in the application page, so both origins
// have to be listed.
void add_frame_ancestors(DocumentResponse& response, std::string_view frame_origin) {
  for (auto& [name, value] : response.headers)
    if (name == "Content-Security-Policy")
      value += "; frame-ancestors " + std::string(frame_origin) + " " + application_page_origins();
}

namespace {

// Nothing means that the gateway should carry on with the request, either because the host is not
// a document host or because the work was declined. Once the host looks like one, other failures
// are answered here with a 404.
std::optional<DocumentResponse> route_document_request(const std::optional<std::filesystem::path>& documents_dir,
                                                       std::string_view gateway_url, std::string_view method,
                                                       std::string_view target, std::optional<std::string_view> host,
                                                       ServeMode& mode) {
  // A cheap look at the host's shape, ahead of real parsing. "localhost:8080" is handed back to
  // the gateway, while a host such as "d-x.localhost:8080" is kept, and gets a 404 if
  // parse_document_host refuses it.
  if (!host || host->size() < 2 || !(host->starts_with("d-") || host->starts_with("v-")) ||
      host->find(".localhost") == std::string_view::npos)
    return std::nullopt;
  auto parsed = parse_document_host(gateway_url, *host);
  if (method != "GET" || !documents_dir || !parsed) return not_found();
  auto provider_id = lookup_origin_provider(parsed->key);
  if (!provider_id) return not_found();
  ListingLookup lookup{.only_if_cached = mode.at_once};
  auto manifest = find_installed_provider(*documents_dir, *provider_id, &lookup);
  // Has to precede the manifest test, since a cold listing would otherwise be reported as a
  // provider that is not installed.
  if (lookup.listing_cold) {
    mode.declined = true;
    return std::nullopt;
  }
  if (!manifest) return not_found();
  auto path = parse_document_target(target);
  if (!path) return not_found();
  if (path->empty()) *path = manifest->entry;
  if (parsed->kind == DocumentHostKind::Frame)
    return serve_frame_file(*path, document_provider_origin(gateway_url, parsed->key));
  DocumentResponse r = provider_file(*documents_dir, *provider_id, *path, mode);
  // When declined, r holds only a placeholder 404 that must not reach the browser.
  if (mode.declined) return std::nullopt;
  add_frame_ancestors(r, document_frame_origin(gateway_url, parsed->key));
  return r;
}

}  // namespace

std::optional<DocumentResponse> serve_document_request(const std::optional<std::filesystem::path>& documents_dir,
                                                       std::string_view gateway_url, std::string_view method,
                                                       std::string_view target, std::optional<std::string_view> host) {
  ServeMode mode;
  return route_document_request(documents_dir, gateway_url, method, target, host, mode);
}

std::optional<DocumentResponse> serve_document_request_at_once(const std::optional<std::filesystem::path>& documents_dir,
                                                               std::string_view gateway_url, std::string_view method,
                                                               std::string_view target,
                                                               std::optional<std::string_view> host) {
  // A caller cannot tell a declined request from one for another host. Both come back as nothing,
  // and serve_document_request gives the final answer on a connection thread.
  ServeMode mode{.at_once = true};
  auto r = route_document_request(documents_dir, gateway_url, method, target, host, mode);
  if (mode.declined) return std::nullopt;
  return r;
}

}  // namespace qm::documents
