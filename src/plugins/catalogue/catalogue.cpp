/*
 * Holds the built-in plugin list as JSON text and hands it out as shared rows. The first load
 * parses the remote services, then the local applications, and joins them in that order; later
 * calls return the same list, and lookups scan it from the front. Reading is strict: one unknown
 * member, missing required member or wrong type fails the whole load, which is logged and leaves
 * the list empty. A replacement list takes effect only if it is set before the first load.
 */
#include "plugins/catalogue/catalogue.h"

#include <mutex>

#include <nlohmann/json.hpp>

#include "core/log.h"
#include "core/strict_json.h"
#include "framework/json_fwd.h"

namespace qm::plugins {
using fw::sorted_json;

namespace {

// The shipped catalogue: remote services, then local applications. The local
// rows with an "mcp" command line are apps whose own MCP server runs over
// standard input and output.
constexpr std::string_view kRemoteServices = R"json([
 {
  "id": "tldraw",
  "name": "tldraw",
  "description": "Infinite canvas for diagrams, flows and sketches",
  "category": "Creativity",
  "logo": "/plugins/tldraw.svg",
  "serverUrl": "https://mcp.tldraw.com/mcp",
  "localApp": false,
  "homepage": "https://www.tldraw.com",
  "terms": "https://www.tldraw.com/terms",
  "auth": "none",
  "viewCss": ".mcp-app__canvas-layout--fullscreen{height:auto!important}"
 },
 {
  "id": "excalidraw",
  "name": "Excalidraw",
  "description": "Hand-drawn diagrams, sketched live",
  "category": "Creativity",
  "logo": "/plugins/excalidraw.svg",
  "serverUrl": "https://mcp.excalidraw.com/mcp",
  "localApp": false,
  "homepage": "https://excalidraw.com",
  "terms": "https://excalidraw.com/terms",
  "auth": "none"
 },
 {
  "id": "drawio",
  "name": "draw.io",
  "description": "Flowcharts, architecture and ER diagrams",
  "category": "Creativity",
  "logo": "/plugins/drawio.svg",
  "serverUrl": "https://mcp.drawio.com/mcp",
  "localApp": false,
  "homepage": "https://www.drawio.com",
  "terms": "https://www.drawio.com/terms",
  "auth": "none",
  "viewCss": "html,body{background:var(--viewer-card-bg,#fff)}body.fullscreen{height:100vh;padding-bottom:0!important;display:flex;flex-direction:column}body.fullscreen #diagram-container{flex:1 1 0;height:auto!important;min-height:0}"
 },
 {
  "id": "mermaid",
  "name": "Mermaid",
  "description": "Render and repair Mermaid diagrams",
  "category": "Creativity",
  "logo": "/plugins/mermaid.svg",
  "serverUrl": "https://mcp.mermaidchart.com/mcp",
  "localApp": false,
  "homepage": "https://www.mermaidchart.com",
  "terms": "https://www.mermaidchart.com/terms",
  "auth": "none"
 },
 {
  "id": "canva",
  "name": "Canva",
  "description": "Create, review and edit designs",
  "category": "Creativity",
  "logo": "/plugins/canva.png",
  "serverUrl": "https://mcp.canva.com/mcp",
  "localApp": false,
  "homepage": "https://www.canva.com",
  "terms": "https://www.canva.com/policies/terms-of-use/",
  "auth": "oauth"
 },
 {
  "id": "notion",
  "name": "Notion",
  "description": "Create docs, tasks and databases",
  "category": "Productivity",
  "logo": "/plugins/notion.png",
  "serverUrl": "https://mcp.notion.com/mcp",
  "localApp": false,
  "homepage": "https://www.notion.com",
  "terms": "https://www.notion.com/legal/terms",
  "auth": "oauth"
 },
 {
  "id": "linear",
  "name": "Linear",
  "description": "Plan issues, projects and cycles",
  "category": "Productivity",
  "logo": "/plugins/linear.svg",
  "serverUrl": "https://mcp.linear.app/mcp",
  "localApp": false,
  "homepage": "https://linear.app",
  "terms": "https://linear.app/terms",
  "auth": "oauth"
 },
 {
  "id": "todoist",
  "name": "Todoist",
  "description": "Tasks, projects and reminders",
  "category": "Productivity",
  "logo": "/plugins/todoist.png",
  "serverUrl": "https://ai.todoist.net/mcp",
  "localApp": false,
  "homepage": "https://www.todoist.com",
  "terms": "https://doist.com/terms-of-service",
  "auth": "oauth"
 },
 {
  "id": "dropbox",
  "name": "Dropbox",
  "description": "Find, share and organize files",
  "category": "Productivity",
  "logo": "/plugins/dropbox.svg",
  "serverUrl": "https://mcp.dropbox.com/mcp",
  "localApp": false,
  "homepage": "https://www.dropbox.com",
  "terms": "https://www.dropbox.com/terms",
  "auth": "oauth"
 },
 {
  "id": "atlassian",
  "name": "Atlassian",
  "description": "Jira issues and Confluence pages",
  "category": "Productivity",
  "logo": "/plugins/atlassian.svg",
  "serverUrl": "https://mcp.atlassian.com/v1/mcp",
  "localApp": false,
  "homepage": "https://www.atlassian.com",
  "terms": "https://www.atlassian.com/legal/cloud-terms-of-service",
  "auth": "oauth"
 },
 {
  "id": "monday",
  "name": "monday.com",
  "description": "Boards, items and workflows",
  "category": "Business",
  "logo": "/plugins/monday.png",
  "serverUrl": "https://mcp.monday.com/mcp",
  "localApp": false,
  "homepage": "https://monday.com",
  "terms": "https://monday.com/l/legal/tos/",
  "auth": "oauth"
 },
 {
  "id": "amplitude",
  "name": "Amplitude",
  "description": "Product analytics, charts and metrics",
  "category": "Business",
  "logo": "/plugins/amplitude.png",
  "serverUrl": "https://mcp.amplitude.com/mcp",
  "localApp": false,
  "homepage": "https://amplitude.com",
  "terms": "https://amplitude.com/terms",
  "auth": "oauth"
 },
 {
  "id": "stripe",
  "name": "Stripe",
  "description": "Payments, customers and invoices",
  "category": "Business",
  "logo": "/plugins/stripe.svg",
  "serverUrl": "https://mcp.stripe.com",
  "localApp": false,
  "homepage": "https://stripe.com",
  "terms": "https://stripe.com/legal/ssa",
  "auth": "oauth"
 },
 {
  "id": "paypal",
  "name": "PayPal",
  "description": "Invoices, orders and transactions",
  "category": "Business",
  "logo": "/plugins/paypal.png",
  "serverUrl": "https://mcp.paypal.com/mcp",
  "localApp": false,
  "homepage": "https://www.paypal.com",
  "terms": "https://www.paypal.com/legalhub/useragreement-full",
  "auth": "oauth"
 },
 {
  "id": "supabase",
  "name": "Supabase",
  "description": "Manage and query databases",
  "category": "Developer Tools",
  "logo": "/plugins/supabase.png",
  "serverUrl": "https://mcp.supabase.com/mcp",
  "localApp": false,
  "homepage": "https://supabase.com",
  "terms": "https://supabase.com/terms",
  "auth": "oauth"
 },
 {
  "id": "vercel",
  "name": "Vercel",
  "description": "Build and deploy apps",
  "category": "Developer Tools",
  "logo": "/plugins/vercel.png",
  "serverUrl": "https://mcp.vercel.com",
  "localApp": false,
  "homepage": "https://vercel.com",
  "terms": "https://vercel.com/legal/terms",
  "auth": "oauth"
 },
 {
  "id": "sentry",
  "name": "Sentry",
  "description": "Errors, issues and performance",
  "category": "Developer Tools",
  "logo": "/plugins/sentry.svg",
  "serverUrl": "https://mcp.sentry.dev/mcp",
  "localApp": false,
  "homepage": "https://sentry.io",
  "terms": "https://sentry.io/terms/",
  "auth": "oauth"
 },
 {
  "id": "cloudflare",
  "name": "Cloudflare",
  "description": "Workers, DNS and account resources",
  "category": "Developer Tools",
  "logo": "/plugins/cloudflare.svg",
  "serverUrl": "https://bindings.mcp.cloudflare.com/mcp",
  "localApp": false,
  "homepage": "https://www.cloudflare.com",
  "terms": "https://www.cloudflare.com/terms/",
  "auth": "oauth"
 }
])json";

// These rows go through the same reader as the remote ones. They give no "serverUrl", which the
// reader turns into an empty string, and set "localApp" to true. An error in a single row here
// also costs the remote services, because the two lists are published together or not at all.
constexpr std::string_view kLocalApplications = R"json([
 {
  "id": "microsoft-word",
  "name": "Microsoft Word",
  "description": "Documents, tables, images, comments and tracked changes",
  "category": "Office",
  "logo": "",
  "localApp": true,
  "homepage": "https://www.microsoft.com/microsoft-365/word",
  "terms": "https://www.microsoft.com/servicesagreement",
  "auth": "none"
 },
 {
  "id": "microsoft-excel",
  "name": "Microsoft Excel",
  "description": "Workbooks, worksheets, formulas, tables and charts",
  "category": "Office",
  "logo": "",
  "localApp": true,
  "homepage": "https://www.microsoft.com/microsoft-365/excel",
  "terms": "https://www.microsoft.com/servicesagreement",
  "auth": "none",
  "documentProvider": "spreadsheet"
 },
 {
  "id": "microsoft-powerpoint",
  "name": "Microsoft PowerPoint",
  "description": "Presentations, slides, text, images and speaker notes",
  "category": "Office",
  "logo": "",
  "localApp": true,
  "homepage": "https://www.microsoft.com/microsoft-365/powerpoint",
  "terms": "https://www.microsoft.com/servicesagreement",
  "auth": "none"
 },
 {
  "id": "libreoffice-writer",
  "name": "LibreOffice Writer",
  "description": "Local word processing and OpenDocument text files",
  "category": "Office",
  "logo": "",
  "localApp": true,
  "homepage": "https://www.libreoffice.org/discover/writer/",
  "terms": "https://www.libreoffice.org/about-us/licenses/",
  "auth": "none"
 },
 {
  "id": "libreoffice-calc",
  "name": "LibreOffice Calc",
  "description": "Local spreadsheets, calculations and OpenDocument workbooks",
  "category": "Office",
  "logo": "",
  "localApp": true,
  "homepage": "https://www.libreoffice.org/discover/calc/",
  "terms": "https://www.libreoffice.org/about-us/licenses/",
  "auth": "none"
 },
 {
  "id": "libreoffice-impress",
  "name": "LibreOffice Impress",
  "description": "Local slide presentations and OpenDocument presentations",
  "category": "Office",
  "logo": "",
  "localApp": true,
  "homepage": "https://www.libreoffice.org/discover/impress/",
  "terms": "https://www.libreoffice.org/about-us/licenses/",
  "auth": "none"
 },
 {
  "id": "blender",
  "name": "Blender",
  "description": "3D scenes, objects, materials and renders",
  "category": "Design and 3D",
  "logo": "",
  "localApp": true,
  "homepage": "https://www.blender.org",
  "terms": "https://www.blender.org/about/license/",
  "auth": "none",
  "mcp": "blender-mcp"
 },
 {
  "id": "freecad",
  "name": "FreeCAD",
  "description": "Parametric 3D models, parts and drawings",
  "category": "Design and 3D",
  "logo": "",
  "localApp": true,
  "homepage": "https://www.freecad.org",
  "terms": "https://www.freecad.org/license.php",
  "auth": "none",
  "mcp": "freecad-mcp"
 }
])json";

// The state behind the catalogue functions. The rows are written only inside the call_once of
// load_plugin_catalogue, which is why they can be read afterwards without a lock.
struct CatalogueSlot {
  std::once_flag once;
  std::vector<CatalogueRow> rows;
  // Optional rather than a plain vector, so that an empty replacement list can be told from no
  // replacement.
  std::optional<std::vector<CatalogueRow>> replacement;
};

// Created on first use, which the language makes thread-safe, and never deleted. References to its
// rows therefore stay valid until the process ends, even in destructors of static objects.
CatalogueSlot& catalogue_slot() {
  static auto* s = new CatalogueSlot;
  return *s;
}

// Reads one string member. A missing member is an error if required and an empty string if not. A
// member that is present with another type, null included, fails in both cases, so "optional"
// means it may be left out, not that it may be malformed.
Result<std::string> catalogue_text(const sorted_json& row, const char* key, bool required) {
  auto it = row.find(key);
  if (it == row.end()) {
    if (required) return fail(std::string("missing field `") + key + "`");
    return std::string();
  }
  if (!it->is_string()) return fail(std::string("invalid type for `") + key + "`, expected a string");
  return it->get<std::string>();
}

// The member names a row may have. A new member has to be added here and read in read_row: if it
// is missing here, rows using it are refused, and if it is missing there, its value is silently
// dropped.
constexpr std::string_view kMembers[] = {"id",      "name",   "description", "category", "logo",
                                         "serverUrl", "localApp", "homepage", "terms",   "viewCss",
                                         "auth",    "documentProvider", "mcp"};

// Turns one JSON object into a shared row. TRY leaves the function at the first failure, so a
// half-filled spec never gets out.
Result<CatalogueRow> read_row(const sorted_json& row) {
  if (!row.is_object()) return fail("invalid type: expected struct PluginSpec");
  // Unknown names are looked for before any value is read, so a misspelling is reported as such. A
  // row with "homePage" instead of "homepage" fails with unknown field `homePage`, not with a
  // missing `homepage`.
  for (const auto& [key, value] : row.items()) {
    bool known = false;
    for (auto m : kMembers) known = known || key == m;
    if (!known) return fail("unknown field `" + key + "`");
  }
  auto spec = std::make_shared<PluginSpec>();
  spec->id = TRY(catalogue_text(row, "id", true));
  spec->name = TRY(catalogue_text(row, "name", true));
  spec->description = TRY(catalogue_text(row, "description", true));
  spec->category = TRY(catalogue_text(row, "category", true));
  spec->logo = TRY(catalogue_text(row, "logo", true));
  // Optional because the local applications have no server address.
  spec->server_url = TRY(catalogue_text(row, "serverUrl", false));
  // When the member is absent, the value that PluginSpec starts with is kept. Only a real boolean
  // is accepted, so the string "true" fails.
  if (auto it = row.find("localApp"); it != row.end()) {
    if (!it->is_boolean()) return fail("invalid type for `localApp`, expected a boolean");
    spec->local_app = it->get<bool>();
  }
  spec->homepage = TRY(catalogue_text(row, "homepage", true));
  spec->terms = TRY(catalogue_text(row, "terms", true));
  spec->view_css = TRY(catalogue_text(row, "viewCss", false));
  // Passing true is only a formality here, as the member is known to be present. Without it the
  // spec keeps its initial value.
  if (row.contains("auth")) {
    spec->auth = TRY(catalogue_text(row, "auth", true));
    // The comparison is exact, so "OAuth" is refused. A further kind of sign-in has to be added
    // here before a row can use it.
    if (spec->auth != "none" && spec->auth != "oauth") return fail("unknown variant `" + spec->auth + "`");
  }
  spec->document_provider = TRY(catalogue_text(row, "documentProvider", false));
  spec->mcp = TRY(catalogue_text(row, "mcp", false));
  return CatalogueRow(std::move(spec));
}

}  // namespace

// Gives the rows in the order of the text, or the first error. There is no partial result: a bad
// third row discards the two before it. An empty array is valid and gives an empty list.
Result<std::vector<CatalogueRow>> parse_catalogue_text(std::string_view text) {
  // The built-in lists nest only two levels, an array of flat objects, so a depth of 16 leaves
  // ample room while still bounding the parser.
  auto parsed = parse_json_strict<sorted_json>(text, {.max_depth = 16, .refuse_bom = true});
  if (!parsed) return fail(parsed.error().message);
  if (!parsed->is_array()) return fail("invalid type: expected a sequence");
  std::vector<CatalogueRow> rows;
  for (const auto& row : *parsed) rows.push_back(TRY(read_row(row)));
  return rows;
}

// May be called from several threads. The first caller does the parsing while the others wait, and
// each gets a reference to the same vector, which is not changed after that.
const std::vector<CatalogueRow>& load_plugin_catalogue() {
  CatalogueSlot& s = catalogue_slot();
  // A normal return from the lambda counts as done, even after a parse error, so a failed load is
  // not tried again and the list stays empty for the rest of the process. Only an exception would
  // let a later call run it again.
  std::call_once(s.once, [&s] {
    // With a replacement set, the built-in texts are not parsed at all.
    if (s.replacement) {
      s.rows = std::move(*s.replacement);
      return;
    }
    auto remote = parse_catalogue_text(kRemoteServices);
    // The local list is parsed only if the remote one succeeded. Otherwise the failed remote
    // result is copied, so that both variables hold a Result and the check below covers either
    // failure.
    auto local = remote ? parse_catalogue_text(kLocalApplications) : Result<std::vector<CatalogueRow>>(remote);
    if (!remote || !local) {
      // If the remote list was read, the error must be the local one; otherwise the remote error
      // is logged.
      log_line("plugins", "invalid catalog: " + (remote ? local : remote).error().message);
      return;
    }
    // Reached only when both lists were read, so the rows never hold just one of them. Inserting
    // the local rows copies shared pointers, not the specs.
    s.rows = std::move(*remote);
    s.rows.insert(s.rows.end(), local->begin(), local->end());
  });
  return s.rows;
}

// Compares ids exactly, including case, and returns the first match. The caller gets its own
// shared pointer to the row, or null for an unknown id, and has to check for that before using it.
CatalogueRow find_catalogue_plugin(std::string_view id) {
  for (const auto& row : load_plugin_catalogue())
    if (row->id == id) return row;
  return nullptr;
}

// Follows the order of the given ids, not that of the catalogue. Unknown ids are skipped and
// repeated ones give repeated rows: "notion", "nope", "canva" gives the rows for notion and canva,
// so the result can be shorter than the input and must not be matched to it by index.
std::vector<CatalogueRow> catalogue_rows(const std::vector<std::string>& ids) {
  std::vector<CatalogueRow> out;
  for (const auto& id : ids)
    if (auto row = find_catalogue_plugin(id)) out.push_back(std::move(row));
  return out;
}

// Has to run before the first call of load_plugin_catalogue, directly or through a lookup. After
// that the list is fixed and the replacement is stored but not used. No lock is taken, so it must
// not overlap with a first load on another thread.
void replace_catalogue_for_tests(std::vector<CatalogueRow> rows) { catalogue_slot().replacement = std::move(rows); }

}  // namespace qm::plugins
