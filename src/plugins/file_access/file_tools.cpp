/*
 * Runs one file tool call from raw JSON parameters to a tool result. call_file_tool reads the
 * arguments, requires a scope, obtains the "files" consent and then branches by tool name. Paths
 * are normalised and resolved against the scope's root, a folder to open them under is chosen, and
 * the work is done on the opened file or folder. Consent, path permission and document requests
 * can take long, so the scope is checked again around them; a terminal that has gone in the
 * meantime gets no result. Failures come back as FileResult errors and are turned into tool
 * results at the end.
 */
#include "plugins/file_access/file_tools.h"

#include "common/filesystem/path_text.h"
#include "core/sha256.h"
#include "core/unicode_text.h"

namespace qm::plugins {
using fw::sorted_json;

namespace {

constexpr size_t kMaxPath = 32768;
// The tool descriptions quote this limit and the next one to agents as 1,000 entries and 1 MiB
// (1,048,576 bytes), so the texts must change along with the numbers.
constexpr size_t kListLimit = 1000;
constexpr size_t kReadLimit = 1048576;
constexpr std::string_view kNoScope =
    "File access requires consent, an allowed client and a live terminal with a project folder.";

// When the caller leaves them out, arguments stays an empty object and save stays false, so both
// can be passed on without further checks.
struct OperationArguments {
  std::string path;
  std::string operation;
  sorted_json arguments = sorted_json::object();
  bool save = false;
};

// Accepts {"path": "a.txt"} or the positional form ["a.txt"]. An extra key, a second element or a
// value that is not a string gives nothing, which the caller reports as invalid parameters.
std::optional<std::string> read_path_arguments(const sorted_json& args) {
  if (args.is_object()) {
    if (args.size() != 1) return std::nullopt;
    auto it = args.find("path");
    if (it == args.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  }
  if (args.is_array() && args.size() == 1 && args[0].is_string()) return args[0].get<std::string>();
  return std::nullopt;
}

// Takes an object with known keys only, or an array of two to four values in the order path,
// operation, arguments, save. For example, ["a.xlsx", "sort"] sets the first two and leaves the
// defaults for the rest.
std::optional<OperationArguments> read_operation_arguments(const sorted_json& args) {
  OperationArguments out;
  // Borrowed pointers into args, in the order of the positional form. A null pointer means the
  // value was left out; an explicit JSON null has a pointer and is refused by the type checks
  // below.
  const sorted_json* values[4] = {nullptr, nullptr, nullptr, nullptr};
  if (args.is_object()) {
    static const char* keys[4] = {"path", "operation", "arguments", "save"};
    for (const auto& [key, value] : args.items()) {
      int index = -1;
      for (int i = 0; i < 4; ++i)
        if (key == keys[i]) index = i;
      if (index < 0) return std::nullopt;
      values[index] = &value;
    }
  } else if (args.is_array() && args.size() >= 2 && args.size() <= 4) {
    for (size_t i = 0; i < args.size(); ++i) values[i] = &args[i];
  } else {
    return std::nullopt;
  }
  if (!values[0] || !values[0]->is_string() || !values[1] || !values[1]->is_string()) return std::nullopt;
  out.path = values[0]->get<std::string>();
  out.operation = values[1]->get<std::string>();
  if (values[2]) {
    if (!values[2]->is_object()) return std::nullopt;
    out.arguments = *values[2];
  }
  if (values[3]) {
    if (!values[3]->is_boolean()) return std::nullopt;
    out.save = values[3]->get<bool>();
  }
  return out;
}

// The agent's path in the one form every comparison uses.
FileResult<std::string> resolved_agent_path(std::string_view base, std::string_view agent_path) {
  auto normalized = normalize_agent_path(base, agent_path);
  if (!normalized) return normalized;
  return resolve_agent_path(*normalized);
}

McpOutcome result_of(const FileResult<sorted_json>& outcome) {
  return McpOutcome::success(outcome ? tool_error_result(*outcome) : tool_error_result(outcome.error()));
}

// A tool that fails still answers the protocol call successfully, with the error inside the tool
// result. McpOutcome::error is kept for malformed parameters.
McpOutcome failure(const FileAccessError& e) { return McpOutcome::success(tool_error_result(e)); }

// The folder a normalised path is opened under: the scope's root inside the
// project folder, else a folder the user granted.
FileResult<std::shared_ptr<const OpenedPath>> folder_for(FileAccess& access, const ScopeRef& scope,
                                                         const std::string& normalized, bool directory,
                                                         const PromptDeliverer& deliver) {
  if (path_within(normalized, scope->root->final_path)) return scope->root;
  return request_path_permission(access, scope, normalized, directory, deliver);
}

// Sorting happens after the listing was limited, so a truncated answer is a sorted selection, not
// necessarily the first 1,000 names of the folder. The size is always null.
FileResult<sorted_json> list_files(const OpenedPath& folder) {
  auto listing = list_opened_folder(folder, kListLimit);
  if (!listing) return std::unexpected(listing.error());
  files::sort_fs_entries(listing->entries);
  sorted_json entries = sorted_json::array();
  for (const auto& e : listing->entries)
    entries.push_back({{"isDirectory", e.is_directory}, {"name", e.name}, {"path", to_lossy_utf8(e.path)}, {"size", nullptr}});
  return sorted_json{
      {"entries", std::move(entries)}, {"path", to_lossy_utf8(folder.final_path)}, {"truncated", listing->truncated}};
}

FileResult<sorted_json> read_text_file(OpenedPath opened) {
  auto read = read_opened_file(std::move(opened), kReadLimit);
  if (!read) return std::unexpected(read.error());
  // The digest covers the bytes as read and must be taken before they are moved into the answer.
  // The UTF-8 check comes before the control-character check, which relies on well-formed two-byte
  // sequences.
  std::string digest = sha256_hex(read->bytes);
  if (!is_valid_utf8(read->bytes)) return file_access_error("binary-file", "Only UTF-8 text is supported.");
  if (has_control_chars(read->bytes)) return file_access_error("binary-file", "Binary content cannot be read as text.");
  return sorted_json{
      {"content", std::move(read->bytes)}, {"path", to_lossy_utf8(read->final_path)}, {"sha256", digest}};
}

FileResult<sorted_json> open_file(FileAccess& access, const ScopeRef& scope, OpenedPath opened,
                                  DocumentRequests& documents) {
  auto read = read_opened_file(std::move(opened), kMaxReadLimit);
  if (!read) return std::unexpected(read.error());
  std::string path = to_lossy_utf8(read->final_path);
  // Reading may take a while, so the scope is checked once more before the content is handed to a
  // pane.
  if (auto ok = ensure_scope_active(access, scope); !ok) return std::unexpected(ok.error());
  auto answer = documents.request_document_open(scope->project_id, scope->session_id, path, read->bytes);
  if (!answer) return file_access_error("open-failed", answer.error().message);
  return std::move(*answer);
}

// The operation is sent by path, not by content. The file is opened only to prove it is reachable
// under the permitted folder and to learn its final path, and the opened value goes out of scope
// before the request waits for an answer.
FileResult<sorted_json> run_document_operation(FileAccess& access, const ScopeRef& scope, const OperationArguments& op,
                                               const PromptDeliverer& deliver, DocumentRequests& documents) {
  auto normalized = resolved_agent_path(scope->root->final_path, op.path);
  if (!normalized) return std::unexpected(normalized.error());
  auto folder = folder_for(access, scope, *normalized, false, deliver);
  if (!folder) return std::unexpected(folder.error());
  std::string path;
  {
    auto opened = open_in_scope(**folder, *normalized, false);
    if (!opened) return std::unexpected(opened.error());
    path = to_lossy_utf8(opened->final_path);
  }
  if (auto ok = ensure_scope_active(access, scope); !ok) return std::unexpected(ok.error());
  auto answer = documents.request_document_operation(scope->project_id, scope->session_id, path, op.operation,
                                                     op.arguments, op.save);
  if (!answer) return file_access_error("operation-failed", answer.error().message);
  return std::move(*answer);
}

}  // namespace

bool has_control_chars(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < text.size()) {
      unsigned char d = static_cast<unsigned char>(text[i + 1]);
      if (d >= 0x80 && d <= 0x9F) return true;
    }
  }
  return false;
}

// Goes from checks to side effects: the target, its name, its extension and a template must all be
// there before a folder or file is made. The new file is then opened again through the root and
// shown with the bytes read back from it.
FileResult<sorted_json> create_new_file(FileAccess& access, const ScopeRef& scope, const std::string& path,
                                        DocumentRequests& documents) {
  const OpenedPath& root = *scope->root;
  auto target = resolved_agent_path(root.final_path, path);
  if (!target) return std::unexpected(target.error());
  // The second test is needed because the root counts as a path within itself, yet cannot be the
  // name of a new file.
  if (!path_within(*target, root.final_path) || *target == root.final_path)
    return file_access_error("outside-project", "New files can only be created inside this terminal's project folder.");
  auto name = files::final_name(*target);
  if (!name) return file_access_error("invalid-path", "The path needs a file name.");
  auto extension = files::name_extension(*name);
  if (!extension) return file_access_error("invalid-path", "The file name needs an extension, such as .xlsx.");
  // Asked for before ensure_folders, so a format without a template leaves no empty folders
  // behind.
  auto blank = documents.create_file_from_template(std::string(*extension));
  if (!blank) return file_access_error("no-template", blank.error().message);
  auto parent = files::parent_path(*target);
  auto folder = ensure_folders(root, parent ? *parent : root.final_path);
  if (!folder) return std::unexpected(folder.error());
  // The last check before the file is written; fetching the template may have taken long enough
  // for the terminal to close.
  if (auto ok = ensure_scope_active(access, scope); !ok) return std::unexpected(ok.error());
  if (auto made = create_file_whole(*folder, std::string(*name), blank->bytes); !made) return std::unexpected(made.error());

  auto opened = open_in_scope(root, *target, false);
  if (!opened) return std::unexpected(opened.error());
  auto read = read_opened_file(std::move(*opened), kMaxReadLimit);
  if (!read) return std::unexpected(read.error());
  if (auto ok = ensure_scope_active(access, scope); !ok) return std::unexpected(ok.error());
  auto answer = documents.request_document_open(scope->project_id, scope->session_id, read->final_path, read->bytes);
  // The file already exists at this point and is not removed, so the message says so and names the
  // tool that can open it, rather than inviting a second attempt to create it.
  if (!answer)
    return file_access_error("open-failed", *target + " was created but could not be shown: " + answer.error().message +
                                                ". Open it with quillmere_open_file.");
  sorted_json result = std::move(*answer);
  // The two fields below can only be added to an object, so an answer of another type is replaced
  // by an empty one.
  if (!result.is_object()) result = sorted_json::object();
  result["created"] = true;
  result["provider"] = blank->provider_id;
  return result;
}

// The order matters: malformed arguments are refused before the user is asked anything, a missing
// scope is refused before it is dereferenced, and no path is resolved or opened before consent.
McpOutcome call_file_tool(FileAccess& access, const sorted_json& params, const ScopeRef& scope,
                          const PromptDeliverer& deliver, DocumentRequests& documents) {
  std::string name;
  if (auto it = params.find("name"); it != params.end() && it->is_string()) name = it->get<std::string>();
  // Missing arguments stay null, which both argument readers refuse, so they end as error -32602.
  sorted_json args = nullptr;
  if (auto it = params.find("arguments"); it != params.end()) args = *it;

  if (name == "quillmere_document_operation") {
    auto op = read_operation_arguments(args);
    if (!op) return McpOutcome::error(-32602, "Expected path, operation and optional arguments object and save flag.");
    // The sizes are in bytes, and the arguments are measured as serialised JSON: an empty object
    // counts as 2 of the 65,536 allowed.
    if (op->path.empty() || op->path.size() > kMaxPath || op->operation.empty() || op->operation.size() > 48 ||
        op->arguments.dump().size() > 65536)
      return McpOutcome::error(-32602, "Invalid operation request.");
    if (!scope) return failure({"not-authorized", std::string(kNoScope)});
    if (auto ok = request_file_access_approval(access, scope, "files", "files", deliver); !ok) return failure(ok.error());
    return result_of(run_document_operation(access, scope, *op, deliver, documents));
  }

  auto path = read_path_arguments(args);
  if (!path) return McpOutcome::error(-32602, "Expected exactly one string argument: path.");
  if (path->empty() || path->size() > kMaxPath) return McpOutcome::error(-32602, "Invalid path length.");
  if (!scope) return failure({"not-authorized", std::string(kNoScope)});
  if (auto ok = request_file_access_approval(access, scope, "files", "files", deliver); !ok) return failure(ok.error());
  // Branches off before folder_for, so creating a file never leads to a path permission request; a
  // target outside the project is simply refused.
  if (name == "quillmere_create_file") return result_of(create_new_file(access, scope, *path, documents));

  bool listing = name == "quillmere_list_files";
  auto normalized = resolved_agent_path(scope->root->final_path, *path);
  if (!normalized) return failure(normalized.error());
  auto folder = folder_for(access, scope, *normalized, listing, deliver);
  if (!folder) return failure(folder.error());
  auto opened = open_in_scope(**folder, *normalized, listing);
  if (!opened) return failure(opened.error());

  // A name that matches neither listing nor opening is handled as a text read, so another tool
  // needs its own branch ahead of this one.
  FileResult<sorted_json> outcome = listing ? list_files(*opened)
                                    : name == "quillmere_open_file"
                                        ? open_file(access, scope, std::move(*opened), documents)
                                        : read_text_file(std::move(*opened));
  if (!outcome) return failure(outcome.error());
  // Drops a finished result if the scope ended during the work.
  return result_of(keep_if_scope_active(access, scope, std::move(*outcome)));
}

}  // namespace qm::plugins
