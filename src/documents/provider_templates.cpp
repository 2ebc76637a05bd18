/*
 * Turns a file extension into the bytes of an installed provider's blank template. A request
 * passes through create_file_from_template, which needs the running application and the documents
 * folder, into template_from_store, which picks one provider and reads its template. The bundled
 * providers are synchronised before the listing is read, so one installed by this very call can
 * already be chosen. The bytes are handed out only if their hash equals the one recorded for the
 * installed file.
 */
#include "documents/provider_templates.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <optional>

#include "core/sha256.h"
#include "documents/app_handle.h"
#include "documents/builtin_providers.h"
#include "documents/provider_install.h"
#include "documents/provider_store.h"
#include "documents/providers_changed.h"
#include "platform/fs_at.h"
#include "platform/private_files.h"

namespace qm::documents {
namespace {

// Drops the leading dots and lowers ASCII letters, leaving other bytes alone: "..DOCX" becomes
// "docx" and "tar.GZ" becomes "tar.gz". Input of nothing but dots gives an empty string, which
// template_from_store refuses later.
std::string normalise(std::string_view extension) {
  size_t first = extension.find_first_not_of('.');
  std::string out;
  if (first == std::string_view::npos) return out;
  for (char c : extension.substr(first)) out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return out;
}

struct Candidate {
  std::string id;
  std::string name;
  std::string template_path;
  uint64_t max_bytes;
};

// The installed template, read without following any link below the store,
// at most `max_bytes` + 1 bytes. A special file fails at once.
Result<std::string> read_installed_template(const std::filesystem::path& dir, const Candidate& c) {
  auto dir_fd = platform::open_at(AT_FDCWD, dir.native(), O_RDONLY | O_DIRECTORY);
  if (!dir_fd) return fail(dir_fd.error().os_text());
  // The resolve flags govern the path below dir_fd. O_NONBLOCK keeps the open from waiting on a
  // FIFO without a writer, so the file type can be checked afterwards on the descriptor that is
  // then read.
  auto fd = platform::open_resolved(dir_fd->get(), c.id + "/" + c.template_path,
                                    O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY,
                                    RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS);
  if (!fd) return fail(fd.error().os_text());
  auto st = platform::stat_fd(fd->get());
  if (!st) return fail(st.error().os_text());
  if (!S_ISREG(st->st_mode)) return fail("not a regular file");
  // The extra byte lets the caller tell a full template from an oversized one: with a limit of
  // 100, a result of 101 bytes is too large.
  return platform::read_up_to(fd->get(), static_cast<size_t>(c.max_bytes) + 1);
}

}  // namespace

bool is_blocked_template_extension(std::string_view ext) {
  // The Windows executable and script types, and the Linux desktop launchers
  // and self-running images that a double click would start.
  static constexpr std::array<std::string_view, 25> kBlocked = {
      "exe", "com", "scr", "pif", "msi", "msp", "lnk", "url", "vbs", "vbe", "wsf",         "wsh",       "hta",
      "jar", "reg", "cpl", "dll", "sys", "scf", "inf", "chm", "application", "appref-ms", "desktop", "appimage"};
  // The comparison is exact, so the argument must already be normalised: "EXE" would not match.
  return std::find(kBlocked.begin(), kBlocked.end(), ext) != kBlocked.end();
}

Result<TemplateFile> template_from_store(const std::filesystem::path& dir, std::string_view extension,
                                         const std::function<void()>& providers_installed) {
  if (sync_bundled_providers(dir) && providers_installed) providers_installed();
  std::string ext = normalise(extension);
  if (is_blocked_template_extension(ext)) return fail("." + ext + " files cannot be created by agents.");

  std::vector<Candidate> candidates;
  for (const auto& p : list_installed_providers(dir)) {
    if (!p.manifest) continue;
    for (const auto& type : p.manifest->file_types) {
      if (std::find(type.extensions.begin(), type.extensions.end(), ext) == type.extensions.end()) continue;
      if (type.template_path) candidates.push_back({p.id, p.manifest->name, *type.template_path, p.manifest->max_bytes});
      // The first file type that lists the extension settles the matter for this provider, with or
      // without a template, so a provider adds at most one candidate.
      break;
    }
  }
  if (ext.empty() || candidates.empty())
    return fail("No document provider can create ." + ext + " files. Install one that can, or create the file another way.");
  // Built-in providers come first, and each group keeps its listing order: other X, built-in A,
  // other Y, built-in B becomes A, B, X, Y, and A is chosen.
  std::stable_partition(candidates.begin(), candidates.end(),
                        [](const Candidate& c) { return c.id.starts_with(kBuiltinIdPrefix); });
  const Candidate& chosen = candidates.front();

  std::string read_failure = "Could not read the blank ." + ext + ": ";
  auto bytes = read_installed_template(dir, chosen);
  if (!bytes) return fail(read_failure + bytes.error().os_text());
  if (bytes->size() > chosen.max_bytes) return fail("The provider's template is too large.");
  // The copy on disk must still be the one approved when the listing was built.
  auto recorded = installed_provider_file(dir, chosen.id, chosen.template_path);
  // The hash is taken over the bytes already in memory, so what is checked is exactly what is
  // returned. A file with no record is refused as well.
  if (!recorded || recorded->sha256 != sha256_hex(*bytes))
    return fail(read_failure + "the installed files changed after approval");
  return TemplateFile{std::move(*bytes), chosen.name, chosen.id};
}

Result<TemplateFile> create_file_from_template(std::string_view extension) {
  auto app = documents_app_handle();
  if (!app) return fail(kStillStarting);
  auto dir = TRY(documents_dir());
  // Capturing by reference is enough, because the callback is called, if at all, before
  // template_from_store returns.
  return template_from_store(dir, extension, [&] { announce_providers_changed(*app); });
}

}  // namespace qm::documents
