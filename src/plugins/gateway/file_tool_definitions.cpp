/*
 * Builds the tool descriptions that tell agents which file tools exist and what arguments they
 * take. Small helpers make the shared pieces, a path schema, a path-only argument object and the
 * annotations, and definition joins them with a name and a text. The schemas describe the same
 * argument rules that the file tools enforce for themselves, so the two have to be changed
 * together.
 */
#include "plugins/gateway/file_tool_definitions.h"

#include <string>

namespace qm::plugins {
using fw::sorted_json;

// Added to the end of every tool's own description, so an agent that looks at a single tool still
// learns about consent, snapshots and saving.
const std::string_view kFileGuidanceText =
    "Quillmere file access: list directories, read UTF-8 text, create documents (such as .xlsx) and open files for "
    "the user in a Quillmere pane beside this terminal. The first use may ask the user to allow file access. External "
    "paths need explicit per-file or session-folder approval. Opening shows a snapshot of the file as it was when "
    "opened and lists the operations its document provider offers; run them with quillmere_document_operation. "
    "Changes are saved only by the document provider through Quillmere, with a version check and backup. User "
    "instructions and client permissions take precedence.";

namespace {

// JSON Schema counts characters, whereas the tool call compares bytes, so a path in another script
// can reach the limit sooner: 20,000 two-byte characters fit here but take 40,000 bytes.
sorted_json path_schema() { return {{"type", "string"}, {"minLength", 1}, {"maxLength", 32768}}; }

// Forbidding additional properties matches the argument reader, which refuses an object with
// anything besides path.
sorted_json path_only_schema(sorted_json path) {
  return {{"type", "object"},
          {"properties", {{"path", std::move(path)}}},
          {"required", sorted_json::array({"path"})},
          {"additionalProperties", false}};
}

sorted_json definition(std::string_view name, std::string_view own_text, sorted_json schema, sorted_json annotations) {
  return {{"name", name},
          {"description", std::string(own_text) + " " + std::string(kFileGuidanceText)},
          {"inputSchema", std::move(schema)},
          {"annotations", std::move(annotations)}};
}

// Shared by listing, reading and opening, none of which changes the file. Annotations are hints to
// the client and enforce nothing; consent is checked when the tool is called.
sorted_json read_only_annotations() {
  return {{"readOnlyHint", true}, {"destructiveHint", false}, {"openWorldHint", false}};
}

}  // namespace

std::vector<sorted_json> file_tool_definitions() {
  // A separate copy of the path schema, so the note about the project folder appears for file
  // creation alone. The other tools may also be given outside paths, subject to approval.
  sorted_json create_path = path_schema();
  create_path["description"] = "Path relative to the project folder, or absolute inside it";
  // Only path and operation are required, as arguments and save have defaults. The operation's
  // limit of 48 is checked again when the call arrives, as is the size of the arguments, which the
  // schema does not mention.
  sorted_json operation_schema = {{"type", "object"},
                                  {"properties",
                                   {{"path", path_schema()},
                                    {"operation", {{"type", "string"}, {"minLength", 1}, {"maxLength", 48}}},
                                    {"arguments", {{"type", "object"}}},
                                    {"save", {{"type", "boolean"}}}}},
                                  {"required", sorted_json::array({"path", "operation"})},
                                  {"additionalProperties", false}};
  // Names are taken from kFileToolNames by index, so reordering that list without these entries
  // would put a description and schema under the wrong tool.
  return {
      definition(kFileToolNames[0], "List one authorized directory, nonrecursive, at most 1,000 entries.",
                 path_only_schema(path_schema()), read_only_annotations()),
      definition(kFileToolNames[1],
                 "Read authorized UTF-8 text up to 1 MiB and return its SHA-256. Binary files are rejected.",
                 path_only_schema(path_schema()), read_only_annotations()),
      definition(kFileToolNames[2],
                 "Open an authorized file (documents, spreadsheets, PDFs, text, up to 25 MiB) in a Quillmere pane in "
                 "this terminal's project and return its SHA-256 once the pane is shown. Formats without an installed "
                 "document provider show an explicit no-provider state.",
                 path_only_schema(path_schema()), read_only_annotations()),
      definition(kFileToolNames[3],
                 "Create a new, blank document (for example report.xlsx) inside this terminal's project folder and "
                 "open it in a Quillmere pane. Missing folders are created; an existing file is never overwritten. "
                 "Only formats whose document provider supplies a blank template can be created; then fill it with "
                 "quillmere_document_operation.",
                 path_only_schema(std::move(create_path)),
                 {{"readOnlyHint", false}, {"destructiveHint", false}, {"idempotentHint", false}, {"openWorldHint", false}}),
      definition(kFileToolNames[4],
                 "Run an operation listed by quillmere_open_file on a document open in this terminal's project. Set "
                 "save to true to save afterwards: the user is asked to approve each save, and saving is refused while "
                 "they have unsaved changes in that document.",
                 std::move(operation_schema), {{"readOnlyHint", false}, {"destructiveHint", true}, {"openWorldHint", false}}),
  };
}

}  // namespace qm::plugins
