/*
 * Turns the bytes of quillmere-provider.json into a checked ProviderManifest, and a manifest back
 * into JSON for the page. Reading is strict: unknown members are refused, and the first broken
 * rule ends the read with a sentence for the user, so the order of the checks decides which
 * message appears. Small readers each handle one field or list and pass their failure up through
 * TRY. The name and path rules at the end also serve the folder walk and the file writer, so a
 * change to them affects which folders can be read and installed.
 */
#include "documents/provider_manifest.h"

#include <algorithm>
#include <array>

#include "core/strict_json.h"
#include "core/unicode_text.h"
#include "framework/json.h"

namespace qm::documents {
using fw::sorted_json;

namespace {

std::string in_quotes(std::string_view text) { return "\"" + std::string(text) + "\""; }

// Covers the ASCII control characters, DEL (0x7F) and the range 0x80 to 0x9F.
bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// Looks at decoded characters, not bytes: a byte such as 0x85 is a normal part of many UTF-8
// sequences and counts as a control only as a decoded code point. Bytes that do not decode are
// stepped over without being judged.
bool has_control(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    Utf8Char ch = decode_utf8_at(text, i);
    if (ch.valid && is_control(ch.code_point)) return true;
    i += ch.length;
  }
  return false;
}

// These helpers compare ASCII ranges directly, so unlike std::isalnum and std::tolower they do not
// depend on the locale and accept negative char values.
bool is_lower_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool is_ascii_alnum(char c) { return is_lower_alnum(c) || (c >= 'A' && c <= 'Z'); }
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string text_rule_message(std::string_view field, size_t limit) {
  return "Manifest field " + in_quotes(field) + " must be text of at most " + std::to_string(limit) + " characters.";
}

// The trimmed text, or nothing when it breaks the text rule.
std::optional<std::string> trimmed_text(const sorted_json& value, size_t limit) {
  if (!value.is_string()) return std::nullopt;
  // The view points into the JSON value's own string, so the result is copied before it is
  // returned.
  std::string_view text = trim_unicode_white_space(value.get_ref<const std::string&>());
  // Runs after trimming, so text made of white space counts as empty and is refused. The limit
  // counts code points: "é" takes two bytes but counts once.
  if (text.empty() || count_scalar_values(text) > limit || has_control(text)) return std::nullopt;
  return std::string(text);
}

// Has three outcomes: an absent field gives an empty optional, valid text gives the trimmed text,
// and a field that is present but breaks the rule is a failure. A JSON null is present and not a
// string, so it fails.
Result<std::optional<std::string>> manifest_optional_text(const sorted_json& object, const char* field, size_t limit) {
  auto it = object.find(field);
  if (it == object.end()) return std::optional<std::string>();
  auto text = trimmed_text(*it, limit);
  if (!text) return fail(text_rule_message(field, limit));
  return text;
}

// Adds one rule to manifest_optional_text: an absent field is a failure with its own message.
Result<std::string> manifest_text_field(const sorted_json& object, const char* field, size_t limit) {
  auto value = TRY(manifest_optional_text(object, field, limit));
  if (!value) return fail("Manifest field " + in_quotes(field) + " is required.");
  return std::move(*value);
}

// An absent field is refused like a malformed one, so a caller with an optional list tests for the
// field first, as read_file_type does for "mimeTypes". An empty list passes, and the strings come
// back untrimmed and unchecked.
Result<std::vector<std::string>> manifest_string_list(const sorted_json& object, const char* field) {
  auto it = object.find(field);
  std::string refusal = in_quotes(field) + " must be a list of at most 16 strings.";
  if (it == object.end() || !it->is_array() || it->size() > 16) return fail(refusal);
  std::vector<std::string> out;
  for (const auto& element : *it) {
    if (!element.is_string()) return fail(refusal);
    out.push_back(element.get<std::string>());
  }
  return out;
}

// Refusing unknown names makes a misspelt optional field, such as "operation" for "operations", an
// error instead of something silently ignored.
Status check_members(const sorted_json& object, std::initializer_list<std::string_view> known,
                     const char* refusal_prefix) {
  for (const auto& [name, value] : object.items()) {
    (void)value;
    if (std::find(known.begin(), known.end(), name) == known.end())
      return fail(std::string(refusal_prefix) + in_quotes(name) + ".");
  }
  return {};
}

// Splits at the dots and wants at least two labels: "com.example.viewer" has three and passes,
// while "viewer" has one and fails. A leading, trailing or doubled dot produces an empty label and
// fails. A label may contain or end with a hyphen but not start with one.
bool is_reverse_dns(std::string_view id) {
  size_t labels = 0;
  size_t start = 0;
  while (true) {
    size_t dot = id.find('.', start);
    std::string_view label = id.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.front() == '-') return false;
    for (char c : label)
      if (!is_lower_alnum(c) && c != '-') return false;
    ++labels;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return labels >= 2;
}

// Wants exactly three runs of digits before the first "-" or "+". "1.2.3-beta.1" is cut to "1.2.3"
// and passes; "1.2" has two runs and fails. What follows the cut is held just to the character
// set, so "1.2.3-" passes too.
bool is_version(std::string_view version) {
  for (char c : version)
    if (!is_ascii_alnum(c) && c != '.' && c != '+' && c != '-') return false;
  std::string_view core = version.substr(0, version.find_first_of("-+"));
  size_t runs = 0;
  size_t start = 0;
  while (true) {
    size_t dot = core.find('.', start);
    std::string_view run = core.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (run.empty()) return false;
    for (char c : run)
      if (c < '0' || c > '9') return false;
    ++runs;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return runs == 3;
}

// The normalised extension, or nothing when it is not a valid one.
std::optional<std::string> normalise_extension(std::string_view written) {
  // Drops every leading dot, so ".XLSX" and "xlsx" both become "xlsx". A dot further in is refused
  // below, which rules out "tar.gz".
  size_t first = written.find_first_not_of('.');
  if (first == std::string_view::npos) return std::nullopt;
  std::string ext;
  for (char c : written.substr(first)) ext += ascii_lower(c);
  // ext has at least one character here, because `first` points at one that is not a dot, so
  // front() is valid.
  if (ext.size() > 16 || !is_lower_alnum(ext.front())) return std::nullopt;
  for (char c : ext)
    if (!is_lower_alnum(c) && c != '+' && c != '_' && c != '-') return std::nullopt;
  return ext;
}

bool is_mime_part(std::string_view part) {
  if (part.empty()) return false;
  for (char c : part)
    if (!is_ascii_alnum(c) && c != '+' && c != '-' && c != '.' && c != '_') return false;
  return true;
}

// The first slash splits the text and a part may not contain another, so "a/b/c" fails on "b/c".
// Parameters fail as well, since ";", "=" and spaces are not allowed in a part.
bool is_mime_type(std::string_view mime) {
  size_t slash = mime.find('/');
  if (slash == std::string_view::npos || mime.size() > 100) return false;
  return is_mime_part(mime.substr(0, slash)) && is_mime_part(mime.substr(slash + 1));
}

// `declared` is shared by all file types of the manifest, so an extension repeated in another type
// is caught as well as one repeated in the same list.
Result<ProviderFileType> read_file_type(const sorted_json& element, std::vector<std::string>& declared) {
  if (!element.is_object()) return fail("Each file type must be an object.");
  TRY_STATUS(check_members(element, {"label", "extensions", "mimeTypes", "template"}, "Unsupported file type field "));
  ProviderFileType type;
  for (const auto& written : TRY(manifest_string_list(element, "extensions"))) {
    auto ext = normalise_extension(written);
    if (!ext) return fail(in_quotes(written) + " is not a valid file extension.");
    // Tested on the normalised form, so writing ".TXT" does not get round the rule for "txt".
    if (is_text_extension(*ext))
      return fail("\"." + *ext + "\" files are edited as text in Quillmere and cannot be taken over by a provider.");
    if (std::find(declared.begin(), declared.end(), *ext) != declared.end())
      return fail("Extension " + in_quotes(*ext) + " is declared twice.");
    declared.push_back(*ext);
    type.extensions.push_back(*ext);
  }
  // manifest_string_list lets an empty list through, so it is refused here.
  if (type.extensions.empty()) return fail("Each file type needs at least one extension.");
  if (element.contains("mimeTypes")) {
    for (const auto& mime : TRY(manifest_string_list(element, "mimeTypes"))) {
      if (!is_mime_type(mime)) return fail(in_quotes(mime) + " is not a valid MIME type.");
      std::string lower;
      // MIME types compare without regard to case, so a single lower-case spelling is stored.
      for (char c : mime) lower += ascii_lower(c);
      type.mime_types.push_back(std::move(lower));
    }
  }
  if (auto tmpl = TRY(manifest_optional_text(element, "template", 200))) {
    // The path is judged after trimming, in the form that is stored.
    if (!is_safe_relative_path(*tmpl)) return fail("\"template\" must be a relative path inside the provider folder.");
    type.template_path = std::move(*tmpl);
  }
  type.label = TRY(manifest_text_field(element, "label", 48));
  return type;
}

Result<std::vector<ProviderFileType>> read_file_types(const sorted_json& object) {
  auto it = object.find("fileTypes");
  if (it == object.end() || !it->is_array() || it->empty() || it->size() > 16)
    return fail("\"fileTypes\" must list between 1 and 16 file types.");
  std::vector<std::string> declared;
  std::vector<ProviderFileType> types;
  for (const auto& element : *it) types.push_back(TRY(read_file_type(element, declared)));
  // 16 types of 16 extensions would allow 256, so the total has a limit of its own, tested once
  // every type has been read.
  if (declared.size() > 32) return fail("A provider may declare at most 32 extensions.");
  return types;
}

// The result is rebuilt in a fixed order without repeats: ["edit", "view", "edit"] becomes
// ["view", "edit"].
Result<std::vector<std::string>> read_capabilities(const sorted_json& object) {
  auto list = TRY(manifest_string_list(object, "capabilities"));
  if (std::find(list.begin(), list.end(), "view") == list.end()) return fail("\"capabilities\" must include \"view\".");
  bool edit = false;
  for (const auto& c : list) {
    if (c == "edit") edit = true;
    else if (c != "view")
      return fail("Capability " + in_quotes(c) + " is not supported. Providers may declare \"view\" and \"edit\".");
  }
  std::vector<std::string> out{"view"};
  if (edit) out.push_back("edit");
  return out;
}

// Starts with a letter, ends with a letter or digit and has at most 48 characters. "set-field"
// passes; "2nd" and "set-" fail. Hyphens in a row, as in "set--field", are allowed.
bool is_operation_name(const sorted_json& value) {
  if (!value.is_string()) return false;
  const auto& name = value.get_ref<const std::string&>();
  if (name.empty() || name.size() > 48 || name.front() < 'a' || name.front() > 'z' || name.back() == '-') return false;
  return std::all_of(name.begin(), name.end(), [](char c) { return is_lower_alnum(c) || c == '-'; });
}

// Operations are optional, so an absent field gives an empty list. The names must differ because
// each one identifies its operation.
Result<std::vector<ProviderOperation>> validate_provider_operations(const sorted_json& object) {
  std::vector<ProviderOperation> out;
  auto it = object.find("operations");
  if (it == object.end()) return out;
  if (!it->is_array() || it->size() > 16) return fail("\"operations\" must list at most 16 operations.");
  for (const auto& element : *it) {
    if (!element.is_object()) return fail("Each operation must be an object.");
    TRY_STATUS(check_members(element, {"name", "description", "inputSchema"}, "Unsupported operation field "));
    auto name_it = element.find("name");
    if (name_it == element.end() || !is_operation_name(*name_it))
      return fail("Operation names must be lowercase words joined by hyphens, such as \"set-field\".");
    std::string name = name_it->get<std::string>();
    // Compares with every earlier name. With at most 16 operations this stays cheap and keeps them
    // in the order written.
    for (const auto& earlier : out)
      if (earlier.name == name) return fail("Operation " + in_quotes(name) + " is declared twice.");
    auto desc_it = element.find("description");
    std::optional<std::string> description;
    // An absent description and one that breaks the text rule both leave this empty and share the
    // message below.
    if (desc_it != element.end()) description = trimmed_text(*desc_it, 300);
    if (!description) return fail("Operation " + in_quotes(name) + " needs a description of at most 300 characters.");
    // An operation without "inputSchema" gets {"type": "object"}, which satisfies the check below.
    sorted_json schema = sorted_json{{"type", "object"}};
    if (auto s = element.find("inputSchema"); s != element.end()) schema = *s;
    // The order matters: operator[] throws on a value that is neither an object nor null, and on
    // an object it would insert a missing "type" as null.
    bool ok = schema.is_object() && schema.contains("type") && schema["type"] == "object";
    // The size is that of the compact dump, so indentation in the manifest does not count towards
    // the 8192 bytes.
    if (!ok || schema.dump().size() > 8192)
      return fail("Operation " + in_quotes(name) + " needs an object \"inputSchema\" of at most 8 KiB.");
    out.push_back({std::move(name), std::move(*description), std::move(schema)});
  }
  return out;
}

// "docs/index.html" passes. "index.HTML" fails because the ending is compared with case, and a
// bare ".html" fails because a segment may not start with a dot.
Result<std::string> read_entry(const sorted_json& object) {
  auto entry = TRY(manifest_optional_text(object, "entry", 200));
  if (!entry) return fail("Manifest field \"entry\" is required.");
  if (entry->size() < 5 || !entry->ends_with(".html") || !is_safe_relative_path(*entry))
    return fail("\"entry\" must be a relative .html path inside the provider folder.");
  return std::move(*entry);
}

Result<uint64_t> read_max_bytes(const sorted_json& object) {
  auto it = object.find("maxBytes");
  // An absent field takes the default, while a field with an unusable value is refused instead of
  // replaced by it.
  if (it == object.end()) return kDefaultMaxBytes;
  // The parser keeps unsigned integers apart from signed ones and from numbers
  // written with a fraction or an exponent.
  if (!it->is_number_unsigned()) return fail("maxBytes must be a whole number of bytes up to 32 MiB.");
  uint64_t value = it->get<uint64_t>();
  // Both ends are inclusive: 1 and kMaxProviderBytes pass, 0 is refused.
  if (value < 1 || value > kMaxProviderBytes) return fail("maxBytes must be a whole number of bytes up to 32 MiB.");
  return value;
}

}  // namespace

size_t count_scalar_values(std::string_view text) {
  size_t n = 0;
  // The loop header counts characters while the body moves i by the decoded length: "aé" has 3
  // bytes and gives 2. A sequence that does not decode counts as one for each step the decoder
  // takes.
  for (size_t i = 0; i < text.size(); ++n) i += decode_utf8_at(text, i).length;
  return n;
}

// Compares exactly, so the caller passes the form normalise_extension gives: lower case, without
// the leading dot.
bool is_text_extension(std::string_view ext) {
  // The size is written out and has to grow with the list. A number larger than the list would add
  // empty entries, and an empty extension would then match.
  static constexpr std::array<std::string_view, 54> kTextExtensions = {
      "txt",  "md",    "markdown", "ipynb", "json",  "jsonc", "yaml", "yml",    "toml",      "ini",          "cfg",
      "conf", "env",   "log",      "xml",   "html",  "htm",   "css",  "scss",   "less",      "js",           "mjs",
      "cjs",  "jsx",   "ts",       "mts",   "cts",   "tsx",   "py",   "rs",     "go",        "java",         "kt",
      "c",    "h",     "cpp",      "hpp",   "cs",    "rb",    "php",  "swift",  "sh",        "bash",         "zsh",
      "ps1",  "bat",   "cmd",      "sql",   "lua",   "vue",   "svelte", "gitignore", "editorconfig", "lock"};
  return std::find(kTextExtensions.begin(), kTextExtensions.end(), ext) != kTextExtensions.end();
}

// Judges one name between slashes. It does not refuse "/" itself, so a whole path has to go
// through is_safe_relative_path. Refusing a leading dot also rules out "." and "..", and the limit
// of 128 counts bytes, not characters.
bool is_safe_name_segment(std::string_view segment) {
  if (segment.empty() || segment.size() > 128 || segment.front() == '.') return false;
  for (size_t i = 0; i < segment.size();) {
    Utf8Char ch = decode_utf8_at(segment, i);
    if (ch.valid) {
      if (is_control(ch.code_point)) return false;
      if (ch.code_point < 0x80 && std::string_view("\"*:<>?\\|").find(static_cast<char>(ch.code_point)) !=
                                      std::string_view::npos)
        return false;
    }
    i += ch.length;
  }
  return true;
}

// Each segment has to pass on its own, so "a//b" and "a/" fail on an empty segment and "a/../b"
// fails on "..". An empty path fails the same way.
bool is_safe_relative_path(std::string_view path) {
  if (path.starts_with('/')) return false;
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    if (!is_safe_name_segment(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start)))
      return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

Result<ProviderManifest> read_provider_manifest(std::string_view bytes) {
  // Measured before parsing, so an oversized file costs no parsing work.
  if (bytes.size() > kMaxManifestBytes) return fail("quillmere-provider.json is larger than 64 KiB.");
  // The library would skip a byte-order mark; a manifest with one is not valid JSON here.
  auto parsed = parse_json_strict<sorted_json>(bytes, {.refuse_bom = true});
  if (!parsed) return fail("quillmere-provider.json is not valid JSON: " + parsed.error().message);
  const sorted_json& object = *parsed;
  if (!object.is_object()) return fail("quillmere-provider.json must be a JSON object.");
  // Runs before the fields are read, so an unknown member is reported ahead of a wrong protocol or
  // a bad value.
  TRY_STATUS(check_members(object,
                           {"id", "name", "version", "description", "entry", "protocol", "permissions", "capabilities",
                            "maxBytes", "fileTypes", "operations"},
                           "Unsupported manifest field "));

  // Checked ahead of the other fields' values, so a manifest written for another protocol gets
  // this message and not a complaint about a field whose rules may differ there.
  auto protocol = TRY(manifest_optional_text(object, "protocol", 64));
  if (!protocol) return fail("Manifest field \"protocol\" is required.");
  if (*protocol != kProviderProtocol)
    return fail("Unsupported provider protocol " + in_quotes(*protocol) + ". This Quillmere supports \"" +
                kProviderProtocol + "\".");

  ProviderManifest m;
  // The id becomes a folder name in the provider store. The reverse-DNS rule leaves lower-case
  // letters, digits, dots and hyphens, so it can hold no slash and cannot be "..".
  m.id = TRY(manifest_text_field(object, "id", 64));
  if (!is_reverse_dns(m.id)) return fail("Provider id must be lowercase reverse-DNS, such as \"com.example.viewer\".");
  if (m.id.starts_with("quillmere.")) return fail("Provider ids starting with \"quillmere.\" are reserved.");
  // Providers live in folders named by their id, beside the approval list
  // and its temporary files: such an id would install over the list.
  if (m.id == "approved.json" || m.id.starts_with("approved.json."))
    return fail("Provider id \"" + m.id + "\" names a file of the provider store; choose another id.");

  m.version = TRY(manifest_text_field(object, "version", 32));
  if (!is_version(m.version)) return fail("Provider version must look like 1.2.3.");

  // The field may be absent or an empty list. Any other value is refused, null included, so a
  // provider cannot ask for something and be installed without it.
  if (auto it = object.find("permissions"); it != object.end() && !(it->is_array() && it->empty()))
    return fail("This Quillmere grants no provider permissions; \"permissions\" must be empty.");

  m.max_bytes = TRY(read_max_bytes(object));
  m.name = TRY(manifest_text_field(object, "name", 64));
  // The one plain text field that may be missing; it then stays empty and is later written as
  // null.
  m.description = TRY(manifest_optional_text(object, "description", 280));
  m.entry = TRY(read_entry(object));
  m.file_types = TRY(read_file_types(object));
  m.capabilities = TRY(read_capabilities(object));
  m.operations = TRY(validate_provider_operations(object));
  return m;
}

// Writes the normalised values, so the result can differ from the manifest file: extensions and
// MIME types are in lower case and defaults are filled in. "protocol" and "permissions" are left
// out, as a manifest that was read has one accepted protocol and no permissions.
fw::json serialize_provider_manifest(const ProviderManifest& m) {
  fw::json types = fw::json::array();
  for (const auto& t : m.file_types) {
    fw::json type = {{"label", t.label}, {"extensions", t.extensions}, {"mimeTypes", t.mime_types}};
    // A missing template leaves the member out, whereas a missing description is written as null,
    // so a reader has to handle both forms.
    if (t.template_path) type["template"] = *t.template_path;
    types.push_back(std::move(type));
  }
  fw::json operations = fw::json::array();
  for (const auto& op : m.operations)
    operations.push_back(
        {{"name", op.name}, {"description", op.description}, {"inputSchema", fw::json(op.input_schema)}});
  return {{"id", m.id},
          {"name", m.name},
          {"version", m.version},
          {"description", m.description ? fw::json(*m.description) : fw::json(nullptr)},
          {"entry", m.entry},
          {"fileTypes", std::move(types)},
          {"capabilities", m.capabilities},
          {"maxBytes", m.max_bytes},
          {"operations", std::move(operations)}};
}

}  // namespace qm::documents
