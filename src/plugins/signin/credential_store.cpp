/*
 * Stores a text of varying length in the system credential store as numbered pieces plus a head
 * entry that holds their count. write_credential splits the text and writes the pieces before the
 * head; read_credential starts from the head and joins the pieces in order. The single-entry
 * functions below them reach the store through backend() and turn its failures into messages. An
 * entry that is absent is a normal result without a value, not an error.
 */
#include "plugins/signin/credential_store.h"

#include <mutex>

namespace qm::plugins {
namespace {

std::mutex backend_mutex;  // a leaf
std::shared_ptr<platform::SecretStore>& backend_slot() {
  static auto* slot = new std::shared_ptr<platform::SecretStore>();
  return *slot;
}

// Hands out a shared pointer copied under the lock, so a store stays alive for a call in progress
// even if set_credential_backend replaces it meanwhile. The lock is released before the store is
// used.
std::shared_ptr<platform::SecretStore> backend() {
  {
    std::lock_guard lock(backend_mutex);
    if (backend_slot()) return backend_slot();
  }
  return platform::secret_store();
}

platform::SecretKey key_of(const std::string& account) { return {kSignInService, account}; }

constexpr const char* kNoStore = "Could not access the system credential store.";

// Where the head's count could not be read: an error, or no count.
struct Head {
  std::optional<std::string> error;
  std::optional<std::size_t> count;
};

// Both fields stay empty when the head is absent or its text is malformed; `error` is set only
// when the store itself failed. delete_credential depends on that difference.
Head read_head(const std::string& id) {
  auto head = read_credential_entry(id);
  if (!head) return {head.error().message, std::nullopt};
  if (!*head) return {};
  return {std::nullopt, parse_credential_head(**head)};
}

std::string piece_account(const std::string& id, std::size_t i) { return id + "#" + std::to_string(i); }

}  // namespace

void set_credential_backend(std::shared_ptr<platform::SecretStore> store) {
  std::lock_guard lock(backend_mutex);
  backend_slot() = std::move(store);
}

Result<std::optional<std::string>> read_credential_entry(const std::string& account) {
  auto got = backend()->read(key_of(account));
  if (got) return std::move(*got);
  if (got.error().kind == platform::SecretFailure::NoService) return fail(kNoStore);
  return fail("The system credential store is unavailable: " + got.error().detail);
}

Status write_credential_entry(const std::string& account, std::string_view text) {
  auto done = backend()->write(key_of(account), "Quillmere plug-in sign-in (" + account + ")", text);
  if (done) return {};
  if (done.error().kind == platform::SecretFailure::NoService) return fail(kNoStore);
  return fail("Could not save the sign-in in the system credential store: " + done.error().detail);
}

// The result is dropped, so callers do not learn whether the entry was removed.
void delete_credential_entry(const std::string& account) { (void)backend()->remove(key_of(account)); }

// "parts:+007" gives 7 and "parts:0" gives 0, while "parts:" and "parts:65" give none.
std::optional<std::size_t> parse_credential_head(std::string_view value) {
  if (!value.starts_with("parts:")) return std::nullopt;
  value.remove_prefix(6);
  if (!value.empty() && value.front() == '+') value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  std::size_t n = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::size_t>(c - '0');
    // Tested after every digit: n is at most 64 before the next multiplication, so a long run of
    // digits cannot overflow it.
    if (n > kCredentialMaxPieces) return std::nullopt;
  }
  return n;
}

// Counts characters, not bytes, and never cuts inside one. 2500 ASCII characters give pieces of
// 1000, 1000 and 500; an empty text gives no pieces.
std::vector<std::string> split_credential_text(std::string_view text) {
  std::vector<std::string> pieces;
  std::size_t start = 0, chars = 0, i = 0;
  while (i < text.size()) {
    // Step over one scalar value: continuation bytes belong to the lead byte.
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    if (++chars == kCredentialPieceChars) {
      pieces.emplace_back(text.substr(start, i - start));
      start = i;
      chars = 0;
    }
  }
  if (start < text.size()) pieces.emplace_back(text.substr(start));
  return pieces;
}

Result<std::optional<std::string>> read_credential(const std::string& id) {
  auto head = TRY(read_credential_entry(id));
  if (!head) return std::optional<std::string>();
  auto count = parse_credential_head(*head);
  if (!count) return std::optional<std::string>();
  std::string text;
  for (std::size_t i = 0; i < *count; ++i) {
    auto piece = TRY(read_credential_entry(piece_account(id, i)));
    // A gap makes the whole credential read as absent rather than returning a shortened text.
    if (!piece) return std::optional<std::string>();
    text += *piece;
  }
  return std::optional<std::string>(std::move(text));
}

Status write_credential(const std::string& id, std::string_view text) {
  auto pieces = split_credential_text(text);
  // Read before the head is overwritten, since afterwards the number of old pieces is lost.
  auto old = read_head(id).count;
  for (std::size_t i = 0; i < pieces.size(); ++i) TRY_STATUS(write_credential_entry(piece_account(id, i), pieces[i]));
  // Written after the pieces, so a longer new text is not announced before all its pieces are
  // stored.
  TRY_STATUS(write_credential_entry(id, "parts:" + std::to_string(pieces.size())));
  if (old)
    for (std::size_t i = pieces.size(); i < *old; ++i) delete_credential_entry(piece_account(id, i));
  return {};
}

void delete_credential(const std::string& id) {
  Head head = read_head(id);
  delete_credential_entry(id);
  // If the store failed to give the head, the count is unknown and every possible index is tried.
  std::size_t count = head.error ? kCredentialMaxPieces : head.count.value_or(0);
  for (std::size_t i = 0; i < count; ++i) delete_credential_entry(piece_account(id, i));
}

}  // namespace qm::plugins
