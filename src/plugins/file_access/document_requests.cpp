/*
 * Forwards the file tools' document requests to the documents area through the DocumentRequests
 * interface. The calls keep no state here; they convert between the two JSON types on the way in
 * and out and pass a failure on unchanged.
 */
#include "plugins/file_access/document_requests.h"

#include "documents/document_open.h"
#include "documents/provider_templates.h"
#include "framework/json.h"

namespace qm::plugins {
using fw::sorted_json;

namespace {

class DocumentsForFileTools final : public DocumentRequests {
 public:
  Result<DocumentTemplate> create_file_from_template(const std::string& extension) override {
    // TRY returns early with the provider layer's error, so the lines after it run only on
    // success.
    auto t = TRY(documents::create_file_from_template(extension));
    return DocumentTemplate{std::move(t.bytes), std::move(t.provider_id)};
  }
  Result<sorted_json> request_document_open(const std::string& project_id, const std::string& session_id,
                                            const std::string& path, const std::string& bytes) override {
    auto answer = TRY(documents::request_document_open(project_id, session_id, path, bytes));
    return sorted_json(answer);
  }
  Result<sorted_json> request_document_operation(const std::string& project_id, const std::string& session_id,
                                                 const std::string& path, const std::string& operation,
                                                 const sorted_json& arguments, bool save) override {
    // The arguments are converted to the JSON type the documents area takes, and the answer is
    // converted back to the sorted one.
    auto answer = TRY(documents::request_document_operation(project_id, session_id, path, operation,
                                                            fw::json(arguments), save));
    return sorted_json(answer);
  }
};

}  // namespace

// Created on first use and deliberately not deleted, so the reference stays valid even while other
// static objects are destroyed at exit.
DocumentRequests& document_requests() {
  static auto* documents = new DocumentsForFileTools();
  return *documents;
}

}  // namespace qm::plugins
