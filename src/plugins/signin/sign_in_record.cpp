/*
 * Turns a sign-in record into compact JSON text and back. Parsing runs from strict JSON through
 * `fields`, which lays an object or a positional array out as one list of slots; typed readers
 * then check each slot, and the first failure ends the parse with its message. Writing puts null
 * for an absent optional, which the optional readers take back as absent, so both directions must
 * change together.
 */
#include "plugins/signin/sign_in_record.h"

#include <limits>

#include "core/strict_json.h"
#include "framework/json.h"

namespace qm::plugins {
using fw::json;

namespace {

// Null is refused here as a wrong type; only the optional readers treat it as absent.
Result<std::string> required_text(const json* v, const char* name) {
  if (!v) return fail(std::string("missing field `") + name + "`");
  if (!v->is_string()) return fail(std::string("invalid type for `") + name + "`, expected a string");
  return v->get<std::string>();
}

Result<std::optional<std::string>> optional_text(const json* v, const char* name) {
  if (!v || v->is_null()) return std::optional<std::string>();
  if (!v->is_string()) return fail(std::string("invalid type for `") + name + "`, expected a string");
  return std::optional<std::string>(v->get<std::string>());
}

Result<std::optional<std::uint64_t>> optional_seconds(const json* v, const char* name) {
  if (!v || v->is_null()) return std::optional<std::uint64_t>();
  if (v->is_number_unsigned()) return std::optional<std::uint64_t>(v->get<std::uint64_t>());
  // The JSON type can also hold a non-negative integer as signed, so the sign is checked before
  // the cast. -1 and 1.5 both fall through to the error.
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0)
    return std::optional<std::uint64_t>(static_cast<std::uint64_t>(v->get<std::int64_t>()));
  return fail(std::string("invalid value for `") + name + "`, expected a non-negative integer");
}

// Fields by name (object) or by position (array); anything else is refused.
Result<std::vector<const json*>> fields(const json& v, std::initializer_list<const char*> names, const char* what) {
  // A slot stays null when the object lacks that name. The pointers lead into v, so v must outlive
  // the result.
  std::vector<const json*> out(names.size(), nullptr);
  if (v.is_object()) {
    size_t i = 0;
    for (const char* name : names) {
      if (auto it = v.find(name); it != v.end()) out[i] = &*it;
      ++i;
    }
    return out;
  }
  if (v.is_array()) {
    // Positions carry no names, so the length must match exactly: an absent optional still needs
    // its null in the array form.
    if (v.size() != names.size())
      return fail("invalid length " + std::to_string(v.size()) + ", expected " + what);
    for (size_t i = 0; i < names.size(); ++i) out[i] = &v[i];
    return out;
  }
  return fail(std::string("invalid type, expected ") + what);
}

Result<SignInClient> read_client(const json& v) {
  auto f = TRY(fields(v, {"client_id", "client_secret", "auth_method"}, "struct SignInClient"));
  SignInClient c;
  c.client_id = TRY(required_text(f[0], "client_id"));
  c.client_secret = TRY(optional_text(f[1], "client_secret"));
  c.auth_method = TRY(required_text(f[2], "auth_method"));
  return c;
}

json text_or_null(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

}  // namespace

Result<SignIn> parse_sign_in(std::string_view text) {
  auto parsed = parse_json_strict<json>(text, {.max_depth = 16});
  if (!parsed) return fail(parsed.error().message);
  auto f = TRY(fields(*parsed,
                      {"client", "token_endpoint", "resource", "refresh_token", "access_token", "expires_at"},
                      "struct SignIn"));
  // Checked here because read_client takes a reference, and a null slot must not be dereferenced.
  if (!f[0]) return fail("missing field `client`");
  SignIn s;
  s.client = TRY(read_client(*f[0]));
  s.token_endpoint = TRY(required_text(f[1], "token_endpoint"));
  s.resource = TRY(required_text(f[2], "resource"));
  s.refresh_token = TRY(optional_text(f[3], "refresh_token"));
  s.access_token = TRY(optional_text(f[4], "access_token"));
  s.expires_at = TRY(optional_seconds(f[5], "expires_at"));
  return s;
}

std::string write_sign_in(const SignIn& r) {
  json client = json::object();
  client["client_id"] = r.client.client_id;
  client["client_secret"] = text_or_null(r.client.client_secret);
  client["auth_method"] = r.client.auth_method;
  json out = json::object();
  out["client"] = std::move(client);
  out["token_endpoint"] = r.token_endpoint;
  out["resource"] = r.resource;
  out["refresh_token"] = text_or_null(r.refresh_token);
  out["access_token"] = text_or_null(r.access_token);
  out["expires_at"] = r.expires_at ? json(*r.expires_at) : json(nullptr);
  // The replace handler writes U+FFFD for bytes that are not valid UTF-8, where the default
  // handler would throw; such a text does not read back unchanged.
  return out.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::uint64_t add_saturating(std::uint64_t now, std::uint64_t seconds) {
  constexpr auto top = std::numeric_limits<std::uint64_t>::max();
  // Compares with the room left, since the sum itself could wrap: with now = top - 5, adding 5
  // gives top exactly, and adding 10 also gives top.
  return seconds > top - now ? top : now + seconds;
}

}  // namespace qm::plugins
