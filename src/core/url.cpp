// The WHATWG basic URL parser, restricted to the special schemes other than
// "file". The state machine follows the standard's states one to one; it walks
// bytes of (lossily decoded) UTF-8: every delimiter is ASCII and every
// percent-encode set holds all non-ASCII bytes, so walking bytes encodes a
// code point exactly as walking code points would.
#include "core/url.h"

#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "core/text.h"
#include "core/unicode_text.h"

namespace qm {
namespace {

// The single error that the parser and the host functions return for malformed input. An
// unsupported scheme gets a different code, built where the scheme ends.
Error invalid_url() { return Error("Invalid URL", "invalid-url"); }

// Acceptance is tied to the port table: a scheme that `default_port` knows is one the parser
// takes, so adding an entry there also widens what `parse_url` accepts.
bool is_special_supported(std::string_view scheme) { return default_port(scheme).has_value(); }

bool is_alpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_hex(unsigned char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Needs a digit that `is_hex` has accepted; other bytes give meaningless numbers. Setting bit 0x20
// folds upper case to lower, so 'A' (0x41) becomes 'a' (0x61) and yields 10.
int hex_value(unsigned char c) {
  if (is_digit(c)) return c - '0';
  return (c | 0x20) - 'a' + 10;
}

enum class EncodeSet { Fragment, Query, SpecialQuery, Path, Userinfo };

// Tells whether a byte must be written as %XX in the given part of a URL. '%' is in none of the
// sets, so escapes already present in the input pass through unchanged and are not encoded twice.
bool in_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;  // C0 controls and non-ASCII
  switch (set) {
    case EncodeSet::Fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::Query:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::SpecialQuery:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '\'';
    case EncodeSet::Path:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' || c == '{' ||
             c == '}';
    case EncodeSet::Userinfo:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' ||
             c == '{' || c == '}' || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
             (c >= '[' && c <= '^') || c == '|';
  }
  return false;
}

void encode_byte(std::string& out, unsigned char c, EncodeSet set) {
  if (in_set(c, set)) {
    out += '%';
    append_hex_byte(out, c, true);
  } else {
    out += static_cast<char>(c);
  }
}

// ---- IPv4 ----

// The standard's IPv4 number parser; nothing on failure. Values saturate far
// above 2^32 so an overlong number still counts as too large.
std::optional<uint64_t> parse_ipv4_number(std::string_view s) {
  // An empty part fails here, while a bare "0x" is emptied by the prefix removal below and counts
  // as 0. That is why emptiness is tested both before and after.
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  if (s.empty()) return 0;
  uint64_t value = 0;
  for (unsigned char c : s) {
    int d;
    if (radix == 16 && is_hex(c)) d = hex_value(c);
    else if (radix == 10 && is_digit(c)) d = c - '0';
    else if (radix == 8 && c >= '0' && c <= '7') d = c - '0';
    else return std::nullopt;
    value = value * radix + d;
    // The cap keeps the next step, at most 2^40 * 16 + 15, well inside 64 bits. It also stays
    // above the largest limit `parse_ipv4` compares with, 2^32, so a capped last number is still
    // refused.
    if (value > (uint64_t{1} << 40)) value = uint64_t{1} << 40;
  }
  return value;
}

// Keeps empty pieces, and so returns at least one element even for empty text; callers rely on
// this when they call `back()`. "a..b." gives "a", "", "b", "".
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

// Decides whether a host has to be an IPv4 address. A true answer commits the caller: if
// `parse_ipv4` then fails, the host is refused and not treated as a name.
bool ends_in_a_number(std::string_view s) {
  auto parts = split_dots(s);
  // One trailing dot is ignored, so "1.2.3.4." is judged by its "4". Text that is empty altogether
  // has no number.
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  // Digits alone are enough, even where the number parser would fail: "1.09" ends in a number
  // here, then fails as bad octal in `parse_ipv4`, so it never becomes a domain.
  if (!last.empty() && std::all_of(last.begin(), last.end(), [](unsigned char c) { return is_digit(c); }))
    return true;
  return parse_ipv4_number(last).has_value();
}

// Accepts one to four numbers, where the last one fills all the bytes the earlier ones leave over.
std::optional<uint32_t> parse_ipv4(std::string_view s) {
  auto parts = split_dots(s);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<uint64_t> numbers;
  for (auto p : parts) {
    auto n = parse_ipv4_number(p);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  // With k numbers the last may take 5 - k bytes. For "127.1" k is 2, so the limit is 2^24, and
  // the sum below is 1 + (127 << 24), which is 127.0.0.1.
  uint64_t limit = uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  uint64_t ipv4 = numbers.back();
  for (size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return static_cast<uint32_t>(ipv4);
}

std::string serialize_ipv4(uint32_t a) {
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." + std::to_string((a >> 8) & 255) +
         "." + std::to_string(a & 255);
}

// ---- IPv6 ----

std::optional<std::array<uint16_t, 8>> parse_ipv6(std::string_view in) {
  std::array<uint16_t, 8> address{};
  int piece = 0;
  int compress = -1;
  size_t p = 0;
  auto at = [&](size_t i) -> int { return i < in.size() ? static_cast<unsigned char>(in[i]) : -1; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    // Advancing `piece` reserves one zero slot for the "::", so it stands for at least one piece.
    // The array starts zeroed, so the slot needs no write.
    compress = ++piece;
  }
  while (at(p) != -1) {
    // Guards the writes to `address` below: a ninth piece, or a "::" after eight, is refused
    // before anything is indexed.
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      if (compress != -1) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    int value = 0, length = 0;
    while (length < 4 && at(p) != -1 && is_hex(at(p))) {
      value = value * 16 + hex_value(at(p));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      // The digits just read as hex were really the first decimal number of a dotted IPv4 tail, so
      // the position goes back and they are read again in base ten.
      p -= length;
      // The IPv4 tail fills two pieces, so it can start at slot 6 at the latest.
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(p) != -1) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) ++p;
          else return std::nullopt;
        }
        if (at(p) == -1 || !is_digit(at(p))) return std::nullopt;
        while (at(p) != -1 && is_digit(at(p))) {
          int number = at(p) - '0';
          if (ipv4_piece == -1) ipv4_piece = number;
          else if (ipv4_piece == 0) return std::nullopt;
          else ipv4_piece = ipv4_piece * 10 + number;
          if (ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        // Two decimal numbers share one 16-bit piece, the first in the high byte: 192 then 168
        // gives 192 * 256 + 168 = 0xC0A8. The slot advances after the second and the fourth
        // number.
        address[piece] = static_cast<uint16_t>(address[piece] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    } else if (at(p) == ':') {
      ++p;
      // A single colon must be followed by something, so "1:" fails. In "1::" the next character
      // is the second colon, which the top of the loop handles.
      if (at(p) == -1) return std::nullopt;
    } else if (at(p) != -1) {
      return std::nullopt;
    }
    address[piece] = static_cast<uint16_t>(value);
    ++piece;
  }
  if (compress != -1) {
    // The pieces written after the "::" move to the end, last one first, leaving zeros in between.
    // For "1::2:3", `compress` is 2 and `piece` is 4, so slots 3 and 2 swap with 7 and 6, giving
    // 1:0:0:0:0:0:2:3.
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

std::string serialize_ipv6(const std::array<uint16_t, 8>& a) {
  // The first longest run of two or more zero pieces is compressed.
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (a[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && a[j] == 0) ++j;
    // The strict comparison keeps the earlier of two equally long runs, and the starting length of
    // 1 keeps a lone zero from being compressed.
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && a[i] == 0) continue;
    ignore0 = false;
    if (best == i) {
      // The piece before the run has already written its own colon, so one more completes the
      // "::". At the start of the address both must be written. 1:0:0:0:0:0:0:1 becomes "1:" + ":"
      // + "1".
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    std::string piece;
    uint16_t v = a[i];
    // The body runs at least once, so a zero piece that is not compressed prints as "0". Digits
    // are put in front because the lowest one comes out first.
    do {
      piece.insert(piece.begin(), kHex[v & 15]);
      v >>= 4;
    } while (v);
    out += piece;
    if (i != 7) out += ':';
  }
  return out;
}

// ---- Domains ----

const UIDNA* uts46() {
  static const UIDNA* idna = [] {
    UErrorCode err = U_ZERO_ERROR;
    const UIDNA* made = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                                            UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                        &err);
    return U_FAILURE(err) ? nullptr : made;
  }();
  return idna;
}

// The standard's domain to ASCII with beStrict false: CheckHyphens and
// VerifyDnsLength off, so ICU's hyphen, empty-label and length errors do not count.
std::optional<std::string> domain_to_ascii(const std::string& domain) {
  bool fast = std::all_of(domain.begin(), domain.end(), [](unsigned char c) { return c < 0x80; });
  if (fast) {
    // A label with the "xn--" prefix is ASCII but carries encoded Unicode that ICU has to
    // validate, so it rules out the shortcut. Other pure ASCII names only need lower-casing.
    for (auto label : split_dots(domain))
      if (label.size() >= 4 && ascii_lower(label.substr(0, 4)) == "xn--") fast = false;
  }
  if (fast) return ascii_lower(domain);
  const UIDNA* idna = uts46();
  if (!idna) return std::nullopt;
  std::string out(domain.size() * 4 + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode err = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    int32_t n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                       static_cast<int32_t>(out.size()), &info, &err);
    if (err == U_BUFFER_OVERFLOW_ERROR) {
      // On overflow ICU reports the length it needs, so the second attempt gets a buffer of that
      // size plus one. A second overflow ends the loop and fails.
      out.assign(static_cast<size_t>(n) + 1, '\0');
      continue;
    }
    if (U_FAILURE(err)) return std::nullopt;
    constexpr uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                  UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                  UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
    // ICU reports problems with the name itself in `info.errors`, separately from `err`, so both
    // must be checked. Bits outside the ignored ones make the name invalid.
    if (info.errors & ~kIgnored) return std::nullopt;
    out.resize(static_cast<size_t>(n));
    return out;
  }
  return std::nullopt;
}

bool is_forbidden_host_code_point(unsigned char c) {
  switch (c) {
    case 0: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<': case '>':
    case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

bool is_forbidden_domain_code_point(unsigned char c) {
  // A '%' still present after the single decoding pass is refused: "a%2541" decodes to "a%41" and
  // fails here instead of being decoded again.
  return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// The dot tests run on path segments that are already encoded. Since the path set leaves '%'
// alone, a typed "%2E" arrives as written and must be recognised as a dot in either case.
bool is_single_dot(std::string_view s) { return s == "." || ascii_lower(s) == "%2e"; }
bool is_double_dot(std::string_view s) {
  std::string l = ascii_lower(s);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

}  // namespace

// Compares exactly, so the scheme must already be in lower case; the parser lowers each letter
// before asking.
std::optional<uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = text[i];
    // Both digits must lie inside the text, so a trailing "%4" is copied as it stands. Decoding
    // goes over the text once: "%2541" gives "%41".
    if (c == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Brackets select IPv6. Other input is decoded, mapped to ASCII, checked for forbidden characters
// and only then tested for IPv4, so each step sees the result of the one before.
Result<ParsedHost> parse_special_host(std::string_view input) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 2) return fail(invalid_url());
    auto v6 = parse_ipv6(input.substr(1, input.size() - 2));
    if (!v6) return fail(invalid_url());
    return ParsedHost{"[" + serialize_ipv6(*v6) + "]", Url::HostKind::Ipv6};
  }
  // Decoding comes first so that escaped hosts are judged by their real characters: "%3127.1"
  // becomes "127.1" and ends up as 127.0.0.1. Decoded bytes may be ill-formed UTF-8, hence the
  // lossy conversion before ICU.
  std::string domain = to_lossy_utf8(percent_decode(input));
  auto ascii = domain_to_ascii(domain);
  if (!ascii || ascii->empty()) return fail(invalid_url());
  for (unsigned char c : *ascii)
    if (is_forbidden_domain_code_point(c)) return fail(invalid_url());
  if (ends_in_a_number(*ascii)) {
    auto v4 = parse_ipv4(*ascii);
    if (!v4) return fail(invalid_url());
    return ParsedHost{serialize_ipv4(*v4), Url::HostKind::Ipv4};
  }
  return ParsedHost{std::move(*ascii), Url::HostKind::Domain};
}

// Walks the input with one state per URL part, collecting text in `buffer` until a delimiter ends
// it. A state that must leave the current character to the next state steps `p` back before the
// loop advances it. `base` may be null; then relative input fails.
Result<Url> parse_url(std::string_view raw, const Url* base) {
  // Leading and trailing C0 controls and spaces go; tabs and newlines anywhere go.
  size_t b = 0, e = raw.size();
  while (b < e && static_cast<unsigned char>(raw[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(raw[e - 1]) <= 0x20) --e;
  std::string cleaned;
  cleaned.reserve(e - b);
  // Removal happens before the scheme is read, so a line break inside "ht\ntp:" does not split it.
  for (size_t i = b; i < e; ++i)
    if (raw[i] != '\t' && raw[i] != '\n' && raw[i] != '\r') cleaned += raw[i];
  const std::string input = to_lossy_utf8(cleaned);

  enum class S {
    SchemeStart, Scheme, NoScheme, SpecialRelativeOrAuthority, Relative, RelativeSlash,
    SpecialAuthoritySlashes, SpecialAuthorityIgnoreSlashes, Authority, Host, Port, PathStart, Path, Query, Fragment
  };
  Url url;
  S state = S::SchemeStart;
  std::string buffer;
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
  // Positions are signed because `p` goes to -1 when the scan restarts or the first character is
  // read again.
  const long n = static_cast<long>(input.size());
  constexpr int kEof = -1;

  auto shorten_path = [&] {
    if (!url.path.empty()) url.path.pop_back();
  };

  for (long p = 0;; ++p) {
    const int c = p < n ? static_cast<unsigned char>(input[p]) : kEof;
    auto remaining_starts_with = [&](char ch) { return p + 1 < n && input[p + 1] == ch; };
    switch (state) {
      case S::SchemeStart:
        if (c != kEof && is_alpha(c)) {
          buffer += ascii_lower(static_cast<char>(c));
          state = S::Scheme;
        } else {
          state = S::NoScheme;
          --p;
        }
        break;
      case S::Scheme:
        if (c != kEof && (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.')) {
          buffer += ascii_lower(static_cast<char>(c));
        } else if (c == ':') {
          // Whatever precedes the first colon is taken as a scheme if its characters allow, so
          // "localhost:8080" is refused as the unsupported scheme "localhost", not as an invalid
          // URL.
          if (!is_special_supported(buffer)) return fail(Error(buffer, "unsupported-scheme"));
          url.scheme = std::move(buffer);
          buffer.clear();
          // With the same scheme as the base, "http:x" is a relative reference. Without a matching
          // base, the same text names the host "x".
          if (base && base->scheme == url.scheme) state = S::SpecialRelativeOrAuthority;
          else state = S::SpecialAuthoritySlashes;
        } else {
          buffer.clear();
          state = S::NoScheme;
          // No scheme after all: the loop's increment brings `p` to 0, and the whole input is read
          // again as a relative reference.
          p = -1;
        }
        break;
      case S::NoScheme:
        if (!base) return fail(invalid_url());
        state = S::Relative;
        --p;
        break;
      case S::SpecialRelativeOrAuthority:
        if (c == '/' && remaining_starts_with('/')) {
          state = S::SpecialAuthorityIgnoreSlashes;
          ++p;
        } else {
          state = S::Relative;
          --p;
        }
        break;
      case S::Relative:
        // `base` is not null here: `NoScheme` has checked it, and the other way in requires a base
        // with the same scheme.
        url.scheme = base->scheme;
        if (c == '/' || c == '\\') {
          state = S::RelativeSlash;
        } else {
          // Everything but the fragment is inherited first, then cut back by what follows. Against
          // "/a/c?q", empty input keeps "/a/c?q", "?x" replaces the query, "#f" keeps path and
          // query, and "b" gives "/a/b".
          url.username = base->username;
          url.password = base->password;
          url.host = base->host;
          url.host_kind = base->host_kind;
          url.port = base->port;
          url.path = base->path;
          url.query = base->query;
          if (c == '?') {
            url.query = "";
            state = S::Query;
          } else if (c == '#') {
            url.fragment = "";
            state = S::Fragment;
          } else if (c != kEof) {
            url.query.reset();
            shorten_path();
            state = S::Path;
            --p;
          }
        }
        break;
      case S::RelativeSlash:
        if (c == '/' || c == '\\') {
          state = S::SpecialAuthorityIgnoreSlashes;
        } else {
          // A single leading slash keeps the base's authority but not its path, so `url.path`
          // stays empty and fills from the root.
          url.username = base->username;
          url.password = base->password;
          url.host = base->host;
          url.host_kind = base->host_kind;
          url.port = base->port;
          state = S::Path;
          --p;
        }
        break;
      case S::SpecialAuthoritySlashes:
        state = S::SpecialAuthorityIgnoreSlashes;
        if (c == '/' && remaining_starts_with('/')) ++p;
        else --p;
        break;
      case S::SpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = S::Authority;
          --p;
        }
        break;
      case S::Authority:
        if (c == '@') {
          // An earlier '@' turns out to belong to the credentials, so it is put back in encoded
          // form. In "a@b@h" the second '@' turns "b" into "%40b", and the user name becomes
          // "a%40b".
          if (at_sign_seen) buffer.insert(0, "%40");
          at_sign_seen = true;
          for (unsigned char ch : buffer) {
            // Only the first colon separates user name from password. Later ones are data and get
            // encoded, so "u:b:c@" gives the password "b%3Ac".
            if (ch == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            encode_byte(password_token_seen ? url.password : url.username, ch, EncodeSet::Userinfo);
          }
          buffer.clear();
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || c == '\\') {
          if (at_sign_seen && buffer.empty()) return fail(invalid_url());
          // The text since the last '@' was the host and port, not credentials. Going back by its
          // length plus one lets the loop's increment land on its first character, so `Host` reads
          // it again.
          p -= static_cast<long>(buffer.size()) + 1;
          buffer.clear();
          state = S::Host;
        } else {
          buffer += static_cast<char>(c);
        }
        break;
      case S::Host:
        // Colons between brackets belong to an IPv6 address and do not start a port.
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return fail(invalid_url());
          auto host = TRY(parse_special_host(buffer));
          url.host = std::move(host.serialized);
          url.host_kind = host.kind;
          buffer.clear();
          state = S::Port;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || c == '\\') {
          --p;
          if (buffer.empty()) return fail(invalid_url());
          auto host = TRY(parse_special_host(buffer));
          url.host = std::move(host.serialized);
          url.host_kind = host.kind;
          buffer.clear();
          state = S::PathStart;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer += static_cast<char>(c);
        }
        break;
      case S::Port:
        if (c != kEof && is_digit(c)) {
          buffer += static_cast<char>(c);
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || c == '\\') {
          if (!buffer.empty()) {
            uint32_t port = 0;
            for (char d : buffer) {
              port = port * 10 + static_cast<uint32_t>(d - '0');
              // Testing after each digit keeps the sum from overflowing, however many digits there
              // are.
              if (port > 65535) return fail(invalid_url());
            }
            if (default_port(url.scheme) == port) url.port.reset();
            else url.port = static_cast<uint16_t>(port);
            buffer.clear();
          }
          state = S::PathStart;
          --p;
        } else {
          return fail(invalid_url());
        }
        break;
      case S::PathStart:
        state = S::Path;
        if (c != '/' && c != '\\') --p;
        break;
      case S::Path:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          const bool slash = c == '/' || c == '\\';
          if (is_double_dot(buffer)) {
            shorten_path();
            // A dot segment at the end of the path leaves an empty segment, which keeps the
            // trailing slash: "/a/b/.." becomes "/a/" and "/a/." becomes "/a/". Before another
            // slash nothing is added, as the next segment follows.
            if (!slash) url.path.emplace_back();
          } else if (is_single_dot(buffer)) {
            if (!slash) url.path.emplace_back();
          } else {
            url.path.push_back(buffer);
          }
          buffer.clear();
          if (c == '?') {
            url.query = "";
            state = S::Query;
          } else if (c == '#') {
            url.fragment = "";
            state = S::Fragment;
          }
        } else {
          encode_byte(buffer, static_cast<unsigned char>(c), EncodeSet::Path);
        }
        break;
      case S::Query:
        if (c == '#' || c == kEof) {
          // Each way into this state sets `url.query` first, so the optional holds a value here;
          // the same goes for `url.fragment` below.
          for (unsigned char ch : buffer) encode_byte(*url.query, ch, EncodeSet::SpecialQuery);
          buffer.clear();
          if (c == '#') {
            url.fragment = "";
            state = S::Fragment;
          }
        } else {
          buffer += static_cast<char>(c);
        }
        break;
      case S::Fragment:
        if (c != kEof) encode_byte(*url.fragment, static_cast<unsigned char>(c), EncodeSet::Fragment);
        break;
    }
    // The second condition matters when a state stepped back at the end of input: `p` is then
    // below `n`, so the loop goes round again and the new state also sees the end.
    if (c == kEof && p >= n) break;
  }
  return url;
}

std::string Url::port_text() const { return port ? std::to_string(*port) : std::string(); }

std::string Url::host_port() const { return port ? host + ":" + std::to_string(*port) : host; }

std::string Url::origin() const { return scheme + "://" + host_port(); }

std::string Url::pathname() const {
  std::string out;
  for (const auto& seg : path) out += "/" + seg;
  return out;
}

std::string Url::search() const { return query && !query->empty() ? "?" + *query : std::string(); }

std::string Url::hash() const { return fragment && !fragment->empty() ? "#" + *fragment : std::string(); }

std::string Url::href() const {
  std::string out = scheme + "://";
  if (!username.empty() || !password.empty()) {
    out += username;
    if (!password.empty()) out += ":" + password;
    out += "@";
  }
  out += host_port();
  out += pathname();
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

// Gives 0 when there is no explicit port and the scheme is unknown, as in a default-constructed
// `Url`.
uint16_t Url::port_or_default() const { return port ? *port : default_port(scheme).value_or(0); }

std::string Url::bare_host() const {
  if (host_kind == HostKind::Ipv6 && host.size() >= 2) return host.substr(1, host.size() - 2);
  return host;
}

bool is_plain_web_address(const Url& url) {
  return (url.scheme == "http" || url.scheme == "https") && !url.host.empty() && url.username.empty() &&
         url.password.empty();
}

// Text that does not parse, including one with an unsupported scheme, simply counts as not plain;
// the reason is dropped.
bool is_plain_web_address(std::string_view text, const Url* base) {
  auto url = parse_url(text, base);
  return url && is_plain_web_address(*url);
}

}  // namespace qm
