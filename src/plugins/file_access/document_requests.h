#pragma once
// What the file tools ask of the documents area: a provider's blank template
// for new files, and the page's open and operation requests.
#include <memory>
#include <string>

#include "core/result.h"
#include "plugins/gateway/mcp_types.h"

namespace qm::plugins {

struct DocumentTemplate {
  std::string bytes;
  std::string provider_id;
};

class DocumentRequests {
 public:
  virtual ~DocumentRequests() = default;
  // The extension as the agent wrote it; a failure is the provider layer's sentence.
  virtual Result<DocumentTemplate> create_file_from_template(const std::string& extension) = 0;
  // {"path", "sha256", "size", "openedIn", "operations"}, or the failure sentence.
  virtual Result<fw::sorted_json> request_document_open(const std::string& project_id, const std::string& session_id,
                                                        const std::string& path, const std::string& bytes) = 0;
  virtual Result<fw::sorted_json> request_document_operation(const std::string& project_id,
                                                             const std::string& session_id, const std::string& path,
                                                             const std::string& operation,
                                                             const fw::sorted_json& arguments, bool save) = 0;
};

// The documents area's answers.
DocumentRequests& document_requests();

}  // namespace qm::plugins
