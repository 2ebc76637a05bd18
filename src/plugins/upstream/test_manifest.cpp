/*
 * Reads a test manifest into plug-in rows, enabled ids and an in-memory sign-in store. Parsing
 * checks the shape of each part it knows and gives up at the first wrong value, so a result is
 * built only from a manifest that passed in full; unknown keys are ignored. The store then plays
 * the tokens out in order: a refresh hands out the current one until it is expired, then moves the
 * next one up. One mutex guards its map, because each call may change or read the same entries.
 */
#include "plugins/upstream/test_manifest.h"

#include <deque>
#include <map>
#include <mutex>
#include <optional>

#include "core/atomic_file.h"
#include "core/strict_json.h"
#include "framework/json_fwd.h"
#include "platform/outside_file.h"

namespace qm::plugins {
using fw::sorted_json;

namespace {

using Rows = std::vector<std::shared_ptr<const PluginSpec>>;

// `current` is the token being handed out, empty once expired; `refreshed` holds its successors,
// used from the front.
struct TestSignIn {
  std::optional<std::string> current;
  std::deque<std::string> refreshed;
};

class ManifestSignIns final : public SignInStore {
 public:
  explicit ManifestSignIns(std::map<std::string, TestSignIn> sign_ins) : sign_ins_(std::move(sign_ins)) {}

  // With accessToken "a" and refreshed ["b"], calls answer "a" until "a" is expired, then "b"
  // until "b" is expired; the next call erases the entry and fails with the sign-in sentence.
  Result<std::string> refresh_sign_in(const std::string& id, const std::string& name) override {
    std::lock_guard lock(mutex_);
    auto it = sign_ins_.find(id);
    if (it == sign_ins_.end()) return fail(sign_in_again_sentence(name));
    TestSignIn& s = it->second;
    if (s.current) return *s.current;
    if (s.refreshed.empty()) {
      // Erasing the entry also turns signed_in false. It ends the life of s, so nothing may read s
      // after this.
      sign_ins_.erase(it);
      return fail(sign_in_again_sentence(name));
    }
    s.current = s.refreshed.front();
    s.refreshed.pop_front();
    return *s.current;
  }
  void expire_cached_token(const std::string& id, const std::string& rejected) override {
    std::lock_guard lock(mutex_);
    auto it = sign_ins_.find(id);
    // Only the token that was refused is cleared. A late refusal of an older token leaves the
    // newer one in place, and an empty current matches nothing.
    if (it != sign_ins_.end() && it->second.current == rejected) it->second.current.reset();
  }
  void forget_rejected_sign_in(const std::string& id, const std::string& rejected) override {
    std::lock_guard lock(mutex_);
    auto it = sign_ins_.find(id);
    if (it == sign_ins_.end()) return;
    // An entry whose current token was already expired has nothing newer to protect, so it is
    // forgotten, along with any refreshed tokens it still holds.
    if (it->second.current && *it->second.current != rejected) return;  // a newer sign-in stays
    sign_ins_.erase(it);
  }
  bool signed_in(const std::string& id) override {
    std::lock_guard lock(mutex_);
    // The entry alone counts, even with no current token: an id stays signed in until a refresh
    // finds nothing left or the sign-in is forgotten.
    return sign_ins_.contains(id);
  }

 private:
  std::mutex mutex_;
  std::map<std::string, TestSignIn> sign_ins_;
};

// An absent optional key gives an empty text, but a key that is present with null is refused as
// not a text.
Result<std::string> row_text(const sorted_json& row, const char* key, bool required) {
  auto it = row.find(key);
  if (it == row.end()) {
    if (required) return fail(std::string("a plugin row has no \"") + key + "\"");
    return std::string();
  }
  if (!it->is_string()) return fail(std::string("\"") + key + "\" of a plugin row is not a text");
  return it->get<std::string>();
}

}  // namespace

Result<TestPlugins> parse_test_plugins(std::string_view text) {
  auto parsed = parse_json_strict<sorted_json>(text, {.max_depth = 64});
  if (!parsed) return fail("the manifest is not JSON: " + parsed.error().message);
  const sorted_json& m = *parsed;
  if (!m.is_object()) return fail("the manifest is not a JSON object");
  Rows rows;
  // Keeps an empty "plugins" list, which yields a catalogue with no rows, apart from a missing
  // key, which leaves out.rows unset.
  bool has_rows = m.contains("plugins");
  if (auto it = m.find("plugins"); it != m.end()) {
    if (!it->is_array()) return fail("\"plugins\" is not a list");
    for (const auto& row : *it) {
      if (!row.is_object()) return fail("a plugin row is not an object");
      auto spec = std::make_shared<PluginSpec>();
      spec->id = TRY(row_text(row, "id", true));
      spec->name = TRY(row_text(row, "name", true));
      spec->description = TRY(row_text(row, "description", false));
      spec->logo = TRY(row_text(row, "logo", false));
      spec->server_url = TRY(row_text(row, "serverUrl", false));
      spec->auth = TRY(row_text(row, "auth", false));
      // Runs before the check below, so an absent or empty "auth" passes as "none".
      if (spec->auth.empty()) spec->auth = "none";
      if (spec->auth != "none" && spec->auth != "oauth") return fail("\"auth\" must be \"none\" or \"oauth\"");
      if (auto local = row.find("localApp"); local != row.end()) {
        if (!local->is_boolean()) return fail("\"localApp\" of a plugin row is not true or false");
        spec->local_app = local->get<bool>();
      }
      spec->view_css = TRY(row_text(row, "viewCss", false));
      spec->mcp = TRY(row_text(row, "mcp", false));
      spec->category = TRY(row_text(row, "category", false));
      spec->homepage = TRY(row_text(row, "homepage", false));
      spec->terms = TRY(row_text(row, "terms", false));
      spec->document_provider = TRY(row_text(row, "documentProvider", false));
      rows.push_back(std::move(spec));
    }
  }
  std::vector<std::string> enabled;
  if (auto it = m.find("enabled"); it != m.end()) {
    if (!it->is_array()) return fail("\"enabled\" is not a list");
    for (const auto& id : *it) {
      if (!id.is_string()) return fail("an enabled id is not a text");
      enabled.push_back(id.get<std::string>());
    }
  }
  std::map<std::string, TestSignIn> sign_ins;
  const bool has_sign_ins = m.contains("signIns");
  if (auto it = m.find("signIns"); it != m.end()) {
    if (!it->is_object()) return fail("\"signIns\" is not an object");
    for (const auto& [id, value] : it->items()) {
      if (!value.is_object()) return fail("the sign-in of " + id + " is not an object");
      TestSignIn s;
      // Without an access token the entry starts with no current one, and the first refresh takes
      // the front of "refreshed".
      if (auto t = value.find("accessToken"); t != value.end()) {
        if (!t->is_string()) return fail("the access token of " + id + " is not a text");
        s.current = t->get<std::string>();
      }
      if (auto r = value.find("refreshed"); r != value.end()) {
        if (!r->is_array()) return fail("\"refreshed\" of " + id + " is not a list");
        for (const auto& t : *r) {
          if (!t.is_string()) return fail("a refreshed token of " + id + " is not a text");
          s.refreshed.push_back(t.get<std::string>());
        }
      }
      sign_ins.emplace(id, std::move(s));
    }
  }
  TestPlugins out;
  if (has_rows) out.rows = std::move(rows);
  out.enabled = std::move(enabled);
  // An empty "signIns" object still makes a store, one in which nobody is signed in; only a
  // missing key leaves the pointer null.
  if (has_sign_ins) out.sign_ins = std::make_shared<ManifestSignIns>(std::move(sign_ins));
  return out;
}

Result<TestPlugins> read_test_plugins(const std::filesystem::path& file) {
  auto text = platform::read_outside_file(file);
  if (!text) return fail("could not read " + file.string() + ": " + text.error().message);
  return parse_test_plugins(*text);
}

}  // namespace qm::plugins
