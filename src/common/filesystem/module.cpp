/*
 * Publishes the file operations as a table of named commands, each with its argument list and a
 * handler, all of the pooled kind. A handler reads its arguments, calls one operation and turns
 * the outcome into JSON. Operations that return only a status go through null_or, while the others
 * wrap their value and pass a failure on with TRY.
 */
#include "common/filesystem/module.h"

#include "common/filesystem/fs_cmds.h"
#include "common/filesystem/fs_ops.h"
#include "framework/json.h"

namespace qm::files {
namespace {

using fw::Arg;
using fw::Args;
using fw::CommandContext;
using fw::json;
using K = fw::CommandKind;

// The same objects declare a command's arguments and look them up, so the declared and the read
// name cannot drift apart.
const Arg<std::string> kPath{"path"};
const Arg<std::string> kContent{"content"};
const Arg<std::string> kFrom{"from"};
const Arg<std::string> kTo{"to"};

// Success becomes JSON null; an error passes through unchanged.
Result<json> null_or(Status s) {
  if (!s) return std::unexpected(std::move(s).error());
  return json(nullptr);
}

json entry_json(const FsEntry& e) {
  json o = json::object();
  o["name"] = e.name;
  o["path"] = e.path;
  o["isDirectory"] = e.is_directory;
  // Null means the entry has no size, which differs from a size of 0.
  o["size"] = e.size ? json(*e.size) : json(nullptr);
  return o;
}

// Keeps the order fs_list_dir gives; an empty listing answers an empty array, not null.
Result<json> list_dir(CommandContext&, const Args& a) {
  auto entries = TRY(fs_list_dir(a[kPath]));
  json out = json::array();
  for (const auto& e : entries) out.push_back(entry_json(e));
  return out;
}

}  // namespace

fw::Module files_module() {
  // The handler captures the function pointer by value, so it stays valid after this function
  // returns.
  auto path_cmd = [](Status (*op)(const std::string&)) {
    return [op](CommandContext&, const Args& a) { return null_or(op(a[kPath])); };
  };
  // Both arguments are strings, so the compiler would not notice a swap: `from` must come first.
  auto pair_cmd = [](Status (*op)(const std::string&, const std::string&)) {
    return [op](CommandContext&, const Args& a) { return null_or(op(a[kFrom], a[kTo])); };
  };
  return {
      .name = "files",
      .commands =
          {
              {"fs_list_dir", K::Pooled, {kPath}, list_dir},
              {"fs_read_file", K::Pooled, {kPath},
               [](CommandContext&, const Args& a) -> Result<json> { return json(TRY(fs_read_file(a[kPath]))); }},
              {"fs_read_file_data_url", K::Pooled, {kPath},
               [](CommandContext&, const Args& a) -> Result<json> {
                 return json(TRY(fs_read_file_data_url(a[kPath])));
               }},
              {"fs_write_file", K::Pooled, {kPath, kContent},
               [](CommandContext&, const Args& a) { return null_or(fs_write_file(a[kPath], a[kContent])); }},
              {"fs_exists", K::Pooled, {kPath},
               [](CommandContext&, const Args& a) -> Result<json> { return json(fs_exists(a[kPath])); }},
              {"fs_create_file", K::Pooled, {kPath}, path_cmd(fs_create_file)},
              {"fs_create_dir", K::Pooled, {kPath}, path_cmd(fs_create_dir)},
              {"fs_rename", K::Pooled, {kFrom, kTo}, pair_cmd(fs_rename)},
              {"fs_copy", K::Pooled, {kFrom, kTo}, pair_cmd(fs_copy)},
              {"fs_delete", K::Pooled, {kPath}, path_cmd(fs_delete)},
              {"fs_reveal", K::Pooled, {kPath}, path_cmd(fs_reveal)},
              {"fs_open_default", K::Pooled, {kPath}, path_cmd(fs_open_default)},
          },
  };
}

}  // namespace qm::files
