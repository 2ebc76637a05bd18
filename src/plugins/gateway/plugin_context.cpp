/*
 * Turns the list of enabled plug-ins into guidance text and into the JSON of the gateway's single
 * resource. The labels feed one sentence of the guidance, and reading the resource bundles that
 * guidance with one entry per plug-in. Nothing is kept between calls, so an answer reflects
 * exactly the rows passed in.
 */
#include "plugins/gateway/plugin_context.h"

namespace qm::plugins {
using fw::sorted_json;

std::vector<std::string> plugin_labels(const PluginRows& plugins) {
  std::vector<std::string> labels;
  for (const auto& p : plugins) labels.push_back(p->name + " (" + p->id + ")");
  return labels;
}

std::string terminal_capabilities_text(const PluginRows& plugins) {
  std::string list;
  // The separator goes before each label but the first: Notes with id notes and Maps with id maps
  // give "Notes (notes), Maps (maps)". With no plug-ins the string stays empty, which picks the
  // other sentence below.
  for (const auto& label : plugin_labels(plugins)) list += (list.empty() ? "" : ", ") + label;
  std::string sentence =
      list.empty() ? "No plugin tools are exposed in this terminal." : "Enabled plugins: " + list + ".";
  return "Quillmere terminal capabilities. " + sentence +
         "\nEach tool is named <plugin>_<tool>. When the user's task matches an enabled plugin, prefer its Quillmere "
         "tools over similarly named file-export servers unless the user asks for a file. Tools with a view open an "
         "interactive panel beside this terminal automatically; do not ask the user to open a separate website. "
         "Follow tool results to confirm rendering. tools/list is authoritative: an enabled plugin may need sign-in "
         "or be temporarily unavailable. Read " +
         std::string(kPluginsResourceUri) +
         " for current enabled capabilities after plugin changes. This guidance applies only to plugin tasks and "
         "does not override user instructions or client permissions.";
}

// toolPrefix must stay the id plus an underscore, because the tool list builds its names that way
// and a call finds its plug-in by the same prefix.
sorted_json plugin_context_entries(const PluginRows& plugins) {
  sorted_json entries = sorted_json::array();
  for (const auto& p : plugins)
    entries.push_back({{"id", p->id}, {"name", p->name}, {"description", p->description}, {"toolPrefix", p->id + "_"}});
  return entries;
}

sorted_json list_plugins_resources() {
  return {{"resources",
           sorted_json::array(
               {{{"uri", kPluginsResourceUri},
                 {"name", "Quillmere plugin capabilities"},
                 {"description", "Enabled Quillmere plugins and guidance for using their tools in this terminal"},
                 {"mimeType", "application/json"}}})}};
}

McpOutcome read_plugins_resource(const sorted_json& params, const PluginRows& plugins) {
  // The key is looked up first because operator[] on a const JSON object requires it to exist.
  const sorted_json* uri = params.is_object() && params.contains("uri") ? &params["uri"] : nullptr;
  if (!uri || !uri->is_string()) return McpOutcome::error(-32602, "Missing resource URI");
  const auto& text = uri->get_ref<const std::string&>();
  // The comparison is exact, so even a trailing slash counts as another resource.
  if (text != kPluginsResourceUri) return McpOutcome::error(-32002, "Resource not found: " + text);
  sorted_json body = {{"instructions", terminal_capabilities_text(plugins)},
                      {"plugins", plugin_context_entries(plugins)}};
  // The body is serialised into a string, so the client parses the text field once more to reach
  // its members.
  return McpOutcome::success({{"contents", sorted_json::array({{{"uri", kPluginsResourceUri},
                                                                {"mimeType", "application/json"},
                                                                {"text", dump_wire(body)}}})}});
}

}  // namespace qm::plugins
