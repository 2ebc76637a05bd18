#pragma once
// The AI setup and service commands of the settings page: the first-run setup
// state, the scan of the three AI services, saving a service's runtime and
// connecting one service after a verified reply. Every change of the record
// is a read-modify-write under the integrations lock.
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "framework/json_fwd.h"
#include "integrations/integrations_record.h"

namespace qm::integrations {

// The word the reply check asks for ("QUILLMERE-OK"), made from the product's
// name, and the prompt that asks for it.
std::string reply_word();
std::string reply_check_prompt();

Result<bool> needs_ai_setup();
Status finish_ai_setup(bool use_api);

// The page's form of the record with the three services verified in parallel.
Result<fw::json> build_integrations_view(const IntegrationConfig& config);

Result<fw::json> detect_ai_services();
Result<fw::json> save_ai_runtime(std::string_view id, AiRuntime runtime);
Status connect_ai_service(std::string_view id, const std::optional<std::string>& acknowledgement);

// The part of `ai_summary_setup_required` that the record decides: a value
// when it decides, nothing when no service is chosen (the built-in agent's
// provider settings then decide).
Result<std::optional<bool>> ai_summary_setup_from_record();

}  // namespace qm::integrations
