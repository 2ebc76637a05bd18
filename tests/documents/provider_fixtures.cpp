/*
 * Builds small provider folders on disk for the tests. manifest_text composes the JSON, and
 * make_provider writes it beside a fixed page and, when asked for, a template, so that tests can
 * count on known numbers of files and bytes.
 */
#include "provider_fixtures.h"

#include <nlohmann/json.hpp>

namespace qm::documents::test {

// An empty template_path or a max_bytes of 0 leaves its key out of the manifest; neither is
// written as empty or 0.
std::string manifest_text(const std::string& id, const std::string& extension, const std::string& template_path,
                          uint64_t max_bytes, const std::string& name) {
  nlohmann::ordered_json type = {{"label", "Thing"}, {"extensions", {extension}}};
  if (!template_path.empty()) type["template"] = template_path;
  nlohmann::ordered_json m = {{"protocol", "quillmere.document-provider/1"},
                              {"id", id},
                              {"name", name},
                              {"version", "1.0.0"},
                              {"entry", "index.html"},
                              {"fileTypes", {type}},
                              {"capabilities", {"view", "edit"}}};
  if (max_bytes) m["maxBytes"] = max_bytes;
  return m.dump(2);
}

// Writes two files, or three with a template. A folder that exists already is reused, and its
// other files stay.
std::filesystem::path make_provider(const std::filesystem::path& folder, const std::string& id,
                                    const std::string& extension, const std::string& template_path,
                                    uint64_t max_bytes, const std::string& name) {
  std::filesystem::create_directories(folder);
  qm::test::write_text(folder / "quillmere-provider.json", manifest_text(id, extension, template_path, max_bytes, name));
  qm::test::write_text(folder / "index.html", "<!doctype html><title>x</title>");
  if (!template_path.empty()) {
    // The template may lie in a subfolder, which has to exist before the file is written.
    std::filesystem::create_directories((folder / template_path).parent_path());
    qm::test::write_text(folder / template_path, "TMPL");
  }
  return folder;
}

}  // namespace qm::documents::test
