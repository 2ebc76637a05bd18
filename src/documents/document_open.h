#pragma once
// Agents' requests to the page: open a document snapshot (tickets) and run a
// provider operation on an open document. Each request is registered in a
// process-wide table, sent to the window "main" as an event, and the agent's
// gateway thread waits (steady clock) until a synchronous command of the page
// answers it or the wait ends. Late answers are dropped.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "framework/json_fwd.h"

namespace qm::documents {

inline constexpr size_t kMaxQueuedSnapshots = 32;
inline constexpr size_t kMaxQueuedSnapshotBytes = 268435456;
inline constexpr size_t kMaxWaitingOperations = 16;
inline constexpr size_t kMaxOpenErrorChars = 300;
inline constexpr size_t kMaxOperationErrorChars = 500;

// How the request reaches the page: nothing, or the event helper's failure text.
using DocumentEmitter = std::function<std::optional<std::string>(std::string_view event, const fw::json& payload)>;


// "\\?\C:\x" -> "C:\x", "\\?\UNC\srv\s" -> "\\srv\s"; anything else unchanged.
std::string strip_verbatim_prefix(std::string_view path);

// Blocks up to 20 s. {path, sha256, size, openedIn, operations} or a sentence.
Result<fw::json> request_document_open(std::string project, std::string terminal, std::string_view path,
                                       std::string bytes);
// Blocks up to 180 s. The page's result, or a sentence.
Result<fw::json> request_document_operation(std::string project, std::string terminal, std::string_view path,
                                            std::string operation, const fw::json& arguments, bool save);

// The page's answers (window checks included); null or the refusal.
Status document_ticket_ack(std::string_view window, const std::string& ticket, const std::optional<std::string>& opened_in,
                           const std::optional<fw::json>& operations, const std::optional<std::string>& error);
Result<std::shared_ptr<const std::string>> document_ticket_read(std::string_view window, const std::string& ticket);
Status document_request_complete(std::string_view window, const std::string& id, const std::optional<fw::json>& result,
                                 const std::optional<std::string>& error);

bool is_document_window(std::string_view label);

// Tests: the engines with their own emitter and time limits.
Result<fw::json> open_with(const DocumentEmitter& emit, std::string project, std::string terminal, std::string_view path,
                           std::string bytes, std::chrono::steady_clock::duration limit);
Result<fw::json> operate_with(const DocumentEmitter& emit, std::string project, std::string terminal,
                              std::string_view path, std::string operation, const fw::json& arguments, bool save,
                              std::chrono::steady_clock::duration limit);
// Tests: how many operations wait now.
size_t waiting_operations();

}  // namespace qm::documents
