/*
 * Turns what a view reported into text items at the end of a tool result. A context is flattened
 * to its text entries followed by its structured content and cut to a limit, then placed under a
 * heading that sets a report from before this call apart from one made during it.
 */
#include "plugins/views/view_reports.h"

#include "core/unicode_text.h"

namespace qm::plugins {
using fw::sorted_json;

namespace {

// The first `limit` characters, cut on a character boundary (an ill-formed
// byte counts as one character).
std::optional<size_t> cut_point(std::string_view text, size_t limit) {
  // Gives a byte offset, or nothing if the text fits. With limit 2, "aéb" is cut at byte 3 because
  // é takes two bytes, and "ab" is not cut.
  size_t pos = 0, count = 0;
  while (pos < text.size()) {
    if (count == limit) return pos;
    pos += decode_utf8_at(text, pos).length;
    ++count;
  }
  return std::nullopt;
}

}  // namespace

sorted_json text_content_item(std::string text) { return {{"type", "text"}, {"text", std::move(text)}}; }

std::vector<std::string> collect_content_texts(const sorted_json* content) {
  std::vector<std::string> texts;
  if (!content || !content->is_array()) return texts;
  for (const auto& item : *content)
    if (item.is_object())
      if (auto t = item.find("text"); t != item.end() && t->is_string()) texts.push_back(t->get<std::string>());
  return texts;
}

// A context that is not an object, or has neither member, renders as empty text.
std::string render_view_report(const sorted_json& context) {
  const sorted_json* content = nullptr;
  const sorted_json* structured = nullptr;
  if (context.is_object()) {
    if (auto it = context.find("content"); it != context.end()) content = &*it;
    if (auto it = context.find("structuredContent"); it != context.end() && !it->is_null()) structured = &*it;
  }
  std::string text;
  auto texts = collect_content_texts(content);
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) text += '\n';
    text += texts[i];
  }
  if (structured) {
    if (!text.empty()) text += '\n';
    text += dump_wire(*structured);
  }
  if (auto cut = cut_point(text, kViewReportLimit)) {
    text.resize(*cut);
    // Added after the cut, so a truncated report is slightly longer than the limit.
    text += "\n\u2026 (truncated)";
  }
  return text;
}

sorted_json attach_view_reports(sorted_json result, const std::optional<sorted_json>& prior, const ViewReport& report,
                                const std::string& plugin_name, bool has_output_schema) {
  if (result.is_null()) result = sorted_json::object();
  if (!result.is_object()) return result;  // refused before this step; kept as it is
  auto content = result.find("content");
  if (content == result.end() || !content->is_array()) result["content"] = sorted_json::array();
  sorted_json& items = result["content"];
  // Counted before the reports are added, so the last step can tell whether there were any.
  size_t before = items.size();
  if (prior)
    items.push_back(text_content_item("Since your last " + plugin_name + " call, the view in Quillmere reported:\n" +
                                      render_view_report(*prior)));
  // A view that opened but gave no context adds nothing.
  if (report.has_view) {
    if (report.model_context)
      items.push_back(text_content_item("The " + plugin_name + " view in Quillmere reported:\n" +
                                        render_view_report(*report.model_context)));
    else if (!report.opened)
      items.push_back(text_content_item(
          "The " + plugin_name +
          " view is not on screen in Quillmere yet (its project may be in the background). It runs this call once "
          "the user opens it; until then this result may be incomplete."));
  }
  // A result without added reports stays as it was, and a tool with an output schema keeps its
  // structured content, which MCP expects of it.
  if (!has_output_schema && items.size() > before) result.erase("structuredContent");
  return result;
}

}  // namespace qm::plugins
