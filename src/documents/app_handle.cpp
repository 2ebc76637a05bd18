/*
 * Keeps one application handle for the documents code; readers get a copy of it, or nothing while
 * the slot is empty.
 */
#include "documents/app_handle.h"

#include <atomic>
#include <mutex>

namespace qm::documents {
namespace {
struct Slot {
  std::once_flag once;
  std::atomic<bool> filled{false};
  fw::App app;
};
Slot& slot() {
  static auto* s = new Slot();  // never destroyed: worker threads may read it during exit
  return *s;
}
}  // namespace

void set_documents_app_handle(const fw::App& app) {
  Slot& s = slot();
  std::call_once(s.once, [&] {
    s.app = app;
    // Stored after the copy and paired with the reader's acquire load: whoever sees true also sees
    // the complete handle.
    s.filled.store(true, std::memory_order_release);
  });
}

std::optional<fw::App> documents_app_handle() {
  Slot& s = slot();
  if (!s.filled.load(std::memory_order_acquire)) return std::nullopt;
  return s.app;
}

}  // namespace qm::documents
