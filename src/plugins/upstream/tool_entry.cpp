/*
 * Brings one tool entry from a plug-in into the shape the rest of the program takes, and notes
 * what was dropped as sentences in `changes`. An entry without a usable name or input schema is
 * left out whole, so the result carries a sentence but no tool; a faulty optional member costs
 * only that member. Schemas first go through as_object_schema, which rewrites them as object
 * schemas. An output schema must then also pass schema_compiles, a recursive walk over its
 * keywords that refuses references it cannot resolve inside the schema itself.
 */
#include "plugins/upstream/tool_entry.h"

#include <cstdio>
#include <mutex>
#include <regex>
#include <set>

#include "core/log.h"
#include "core/unicode_text.h"

namespace qm::plugins {
using fw::sorted_json;

namespace {

// The seven type names of JSON Schema; any other word, such as "any", makes the schema unusable.
bool is_type_name(const sorted_json& v) {
  if (!v.is_string()) return false;
  const auto& t = v.get_ref<const std::string&>();
  return t == "null" || t == "boolean" || t == "object" || t == "array" || t == "number" || t == "string" ||
         t == "integer";
}

// A whole number written as a float counts too: 3.0 passes, while 2.5 and -1 do not.
bool is_count(const sorted_json& v) {
  return v.is_number_unsigned() || (v.is_number_integer() && v.get<int64_t>() >= 0) ||
         (v.is_number_float() && v.get<double>() >= 0 && v.get<double>() == static_cast<double>(static_cast<int64_t>(v.get<double>())));
}

bool is_string_list(const sorted_json& v) {
  if (!v.is_array()) return false;
  for (const auto& s : v)
    if (!s.is_string()) return false;
  return true;
}

// The compiled expression is thrown away; only whether its construction throws matters.
bool regex_compiles(const sorted_json& v) {
  if (!v.is_string()) return false;
  try {
    std::regex probe(v.get_ref<const std::string&>(), std::regex::ECMAScript);
    return true;
  } catch (const std::regex_error&) {
    return false;
  }
}

// Only references into the schema itself, by JSON pointer, are resolved
// without a fetch.
bool local_ref_resolves(const sorted_json& ref, const sorted_json& root) {
  if (!ref.is_string()) return false;
  const auto& text = ref.get_ref<const std::string&>();
  if (text == "#") return true;
  // A percent sign would need URL decoding before the lookup, which is not done here, so such a
  // reference counts as unresolved.
  if (!text.starts_with("#/") || text.find('%') != std::string::npos) return false;
  try {
    // "#/$defs/a" is looked up as the pointer "/$defs/a". The target only has to exist and is not
    // walked from here, so a schema that refers to itself cannot cause a loop. A malformed
    // pointer, such as one with "~2", throws and counts as unresolved.
    return root.contains(sorted_json::json_pointer(text.substr(1)));
  } catch (const sorted_json::exception&) {
    return false;
  }
}

bool schema_compiles(const sorted_json& schema, const sorted_json& root, int depth);

// non_empty is set for the keywords that need at least one schema (allOf, anyOf, oneOf); item
// lists may be empty.
bool schemas_compile(const sorted_json& list, const sorted_json& root, int depth, bool non_empty) {
  if (!list.is_array() || (non_empty && list.empty())) return false;
  for (const auto& s : list)
    if (!schema_compiles(s, root, depth)) return false;
  return true;
}

// The keys of these maps are property or definition names, not keywords, so a property called
// "type" is not checked as the keyword "type". Only patternProperties has its keys tested as
// expressions.
bool schema_map_compiles(const sorted_json& map, const sorted_json& root, int depth, bool keys_are_patterns) {
  if (!map.is_object()) return false;
  for (const auto& [key, s] : map.items()) {
    if (keys_are_patterns && !regex_compiles(sorted_json(key))) return false;
    if (!schema_compiles(s, root, depth)) return false;
  }
  return true;
}

bool schema_compiles(const sorted_json& schema, const sorted_json& root, int depth) {
  if (schema.is_boolean()) return true;
  // The limit bounds the recursion on deeply nested input. The root is depth 0, so an object
  // schema at depth 65 is refused, while a boolean one was already accepted above.
  if (!schema.is_object() || depth > 64) return false;
  for (const auto& [key, v] : schema.items()) {
    // Stays true for a keyword that no branch below names, so unknown keywords do not make a
    // schema unusable.
    bool ok = true;
    if (key == "type") {
      if (v.is_array()) {
        // The loop alone would accept an empty list, so that is ruled out first.
        ok = !v.empty();
        for (const auto& t : v) ok = ok && is_type_name(t);
      } else {
        ok = is_type_name(v);
      }
    } else if (key == "$ref") {
      ok = local_ref_resolves(v, root);
    } else if (key == "$id" || key == "$anchor" || key == "$dynamicRef" || key == "$dynamicAnchor" ||
               key == "$recursiveRef" || key == "$recursiveAnchor") {
      ok = false;  // base changes and dynamic scopes: not resolved here
    } else if (key == "required") {
      ok = is_string_list(v);
    } else if (key == "properties" || key == "definitions" || key == "$defs" || key == "dependentSchemas") {
      ok = schema_map_compiles(v, root, depth + 1, false);
    } else if (key == "patternProperties") {
      ok = schema_map_compiles(v, root, depth + 1, true);
    } else if (key == "additionalProperties" || key == "additionalItems" || key == "not" || key == "if" ||
               key == "then" || key == "else" || key == "contains" || key == "propertyNames" ||
               key == "unevaluatedItems" || key == "unevaluatedProperties") {
      ok = schema_compiles(v, root, depth + 1);
    } else if (key == "items") {
      // Takes both forms of "items": a list with one schema per position, or a single schema for
      // the items.
      ok = v.is_array() ? schemas_compile(v, root, depth + 1, false) : schema_compiles(v, root, depth + 1);
    } else if (key == "prefixItems") {
      ok = schemas_compile(v, root, depth + 1, false);
    } else if (key == "allOf" || key == "anyOf" || key == "oneOf") {
      ok = schemas_compile(v, root, depth + 1, true);
    } else if (key == "enum") {
      ok = v.is_array() && !v.empty();
    } else if (key == "minimum" || key == "maximum" || key == "exclusiveMinimum" || key == "exclusiveMaximum") {
      ok = v.is_number();
    } else if (key == "multipleOf") {
      ok = v.is_number() && v.get<double>() > 0;
    } else if (key == "minLength" || key == "maxLength" || key == "minItems" || key == "maxItems" ||
               key == "minProperties" || key == "maxProperties" || key == "minContains" || key == "maxContains") {
      ok = is_count(v);
    } else if (key == "uniqueItems" || key == "nullable") {
      // "nullable" is accepted only beside a "type" in the same schema.
      ok = v.is_boolean() && (key != "nullable" || schema.contains("type"));
    } else if (key == "pattern") {
      ok = regex_compiles(v);
    } else if (key == "format") {
      ok = v.is_string();
    } else if (key == "dependencies") {
      // Each value may be a list of property names or a schema, told apart by trying the list
      // first.
      ok = v.is_object();
      if (ok)
        for (const auto& [name, d] : v.items()) ok = ok && (is_string_list(d) || schema_compiles(d, root, depth + 1));
    } else if (key == "dependentRequired") {
      ok = v.is_object();
      if (ok)
        for (const auto& [name, d] : v.items()) ok = ok && is_string_list(d);
    }
    if (!ok) return false;
  }
  return true;
}

// The reading of a tool's input or output schema as an object schema, or nothing.
std::optional<sorted_json> as_object_schema(const sorted_json& schema) {
  // A missing or null type becomes "object", and a list that includes it, such as ["object",
  // "null"], is narrowed to "object". "string" or ["string"] gives nothing. The changes go into a
  // copy, so `type`, which points into the original, stays valid while they are made.
  if (!schema.is_object()) return std::nullopt;
  sorted_json out = schema;
  const sorted_json* type = object_member(schema, "type");
  if (!type || type->is_null()) {
    out["type"] = "object";
  } else if (type->is_array()) {
    bool has_object = false;
    for (const auto& t : *type) has_object = has_object || (t.is_string() && t.get_ref<const std::string&>() == "object");
    if (!has_object) return std::nullopt;
    out["type"] = "object";
  } else if (!(type->is_string() && type->get_ref<const std::string&>() == "object")) {
    return std::nullopt;
  }
  // Null counts as absent for these two members. They must be erased before the checks below,
  // which would otherwise refuse the whole schema.
  if (const sorted_json* p = object_member(out, "properties"); p && p->is_null()) out.erase("properties");
  if (const sorted_json* r = object_member(out, "required"); r && r->is_null()) out.erase("required");
  // Each property schema is checked before any is rewritten. The rewriting keeps the meaning: true
  // becomes {}, which accepts everything, and false becomes {"not": {}}, which accepts nothing.
  if (const sorted_json* p = object_member(out, "properties")) {
    if (!p->is_object()) return std::nullopt;
    for (const auto& [name, s] : p->items())
      if (!s.is_object() && !s.is_boolean()) return std::nullopt;
    // A boolean property schema is valid JSON Schema but not what clients take.
    for (auto& [name, s] : out["properties"].items())
      if (s.is_boolean()) s = s.get<bool>() ? sorted_json::object() : sorted_json{{"not", sorted_json::object()}};
  }
  if (const sorted_json* r = object_member(out, "required"); r && !is_string_list(*r)) return std::nullopt;
  return out;
}

// Only "src" is required. Unlike the tool's own members, an optional icon member that is present
// as null makes the icon invalid.
bool valid_icon(const sorted_json& icon) {
  if (!icon.is_object()) return false;
  const sorted_json* src = object_member(icon, "src");
  if (!src || !src->is_string()) return false;
  if (const sorted_json* m = object_member(icon, "mimeType"); m && !m->is_string()) return false;
  if (const sorted_json* s = object_member(icon, "sizes"); s && !is_string_list(*s)) return false;
  if (const sorted_json* t = object_member(icon, "theme"); t && !(*t == "light" || *t == "dark")) return false;
  return true;
}

// A tool's name in a log sentence: quoted, and short.
std::string shown_name(const std::string& name) {
  return "\"" + (name.size() > 80 ? name.substr(0, 80) + "…" : name) + "\"";
}

}  // namespace

// Gives the same verdict that normalise_plugin_tool applies to an output schema. The normalised
// copy is its own root, so references are looked up in that copy.
bool output_schema_compiles(const sorted_json& schema) {
  auto object = as_object_schema(schema);
  return object && schema_compiles(*object, *object, 0);
}

NormalisedTool normalise_plugin_tool(const sorted_json& entry) {
  NormalisedTool out;
  if (!entry.is_object()) {
    out.changes.push_back("left out a tool entry that is not an object");
    return out;
  }
  const sorted_json* name = object_member(entry, "name");
  if (!name || !name->is_string() || name->get_ref<const std::string&>().empty()) {
    out.changes.push_back("left out a tool without a name");
    return out;
  }
  const std::string shown = shown_name(name->get<std::string>());
  // Edits go into this copy, while `name` and `input` keep pointing into the untouched entry.
  sorted_json tool = entry;

  const sorted_json* input = object_member(entry, "inputSchema");
  // A tool that gives no input schema is kept with the plainest object schema and no log sentence;
  // one that gives an unusable schema is left out. Input schemas do not go through
  // schema_compiles, so a bad pattern inside one does not remove the tool.
  if (!input || input->is_null()) {
    tool["inputSchema"] = {{"type", "object"}};
  } else if (auto schema = as_object_schema(*input)) {
    tool["inputSchema"] = std::move(*schema);
  } else {
    out.changes.push_back("left out tool " + shown + ": its input schema is not an object schema");
    return out;
  }

  // From here on, a member that is null is erased without a sentence, as if it had not been sent;
  // one with a wrong value is erased and reported.
  for (const char* key : {"title", "description"})
    if (const sorted_json* v = object_member(tool, key); v && !v->is_string()) {
      if (!v->is_null()) out.changes.push_back(std::string("dropped the ") + key + " of tool " + shown + ": not text");
      tool.erase(key);
    }

  if (const sorted_json* v = object_member(tool, "outputSchema"); v) {
    if (v->is_null()) {
      // Erases through the key, after which v points at nothing and must not be read.
      tool.erase("outputSchema");
    } else if (auto schema = as_object_schema(*v); schema && schema_compiles(*schema, *schema, 0)) {
      tool["outputSchema"] = std::move(*schema);
    } else {
      out.changes.push_back("dropped the output schema of tool " + shown + ": not a usable object schema");
      tool.erase("outputSchema");
    }
  }

  if (const sorted_json* v = object_member(tool, "annotations"); v) {
    if (!v->is_object()) {
      if (!v->is_null()) out.changes.push_back("dropped the annotations of tool " + shown + ": not an object");
      tool.erase("annotations");
    } else {
      sorted_json& annotations = tool["annotations"];
      // Keys are collected first and erased afterwards, because erasing the current member inside
      // the loop would invalidate its iterator. Annotations with names not tested here stay,
      // whatever their value.
      std::vector<std::string> bad;
      for (const auto& [key, value] : annotations.items()) {
        bool hint = key == "readOnlyHint" || key == "destructiveHint" || key == "idempotentHint" || key == "openWorldHint";
        if ((key == "title" && !value.is_string()) || (hint && !value.is_boolean())) bad.push_back(key);
      }
      for (const auto& key : bad) {
        if (!annotations[key].is_null())
          out.changes.push_back("dropped the annotation " + key + " of tool " + shown + ": wrong kind of value");
        annotations.erase(key);
      }
    }
  }

  if (const sorted_json* v = object_member(tool, "icons"); v) {
    // One invalid icon drops the whole list, while an empty list is kept.
    bool ok = v->is_array();
    if (ok)
      for (const auto& icon : *v) ok = ok && valid_icon(icon);
    if (!ok) {
      if (!v->is_null()) out.changes.push_back("dropped the icons of tool " + shown + ": not a list of icons");
      tool.erase("icons");
    }
  }

  if (const sorted_json* v = object_member(tool, "execution"); v) {
    const sorted_json* support = object_member(*v, "taskSupport");
    // An execution object without "taskSupport" is kept; one with a word outside these three loses
    // the whole member, not just that word.
    bool ok = v->is_object() &&
              (!support || *support == "required" || *support == "optional" || *support == "forbidden");
    if (!ok) {
      if (!v->is_null()) out.changes.push_back("dropped the execution of tool " + shown + ": not understood");
      tool.erase("execution");
    }
  }

  if (const sorted_json* v = object_member(tool, "_meta"); v && !v->is_object()) {
    if (!v->is_null()) out.changes.push_back("dropped the _meta of tool " + shown + ": not an object");
    tool.erase("_meta");
  }

  // Only an entry that got past the name and input schema checks reaches this point, so a tool is
  // set here and nowhere else.
  out.tool = std::move(tool);
  return out;
}

}  // namespace qm::plugins
