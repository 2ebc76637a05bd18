#include "plugins/file_access/document_requests.h"

#include <mutex>

namespace qm::plugins {
namespace {

class NotStarted final : public DocumentRequests {
 public:
  Result<DocumentTemplate> create_file_from_template(const std::string&) override { return fail(kText); }
  Result<wjson> request_document_open(const std::string&, const std::string&, const std::string&,
                                      const std::string&) override {
    return fail(kText);
  }
  Result<wjson> request_document_operation(const std::string&, const std::string&, const std::string&,
                                           const std::string&, const wjson&, bool) override {
    return fail(kText);
  }

 private:
  static constexpr const char* kText = "Quillmere is still starting.";
};

std::mutex requests_mutex;  // a leaf
std::shared_ptr<DocumentRequests>& requests_slot() {
  static auto* s = new std::shared_ptr<DocumentRequests>(std::make_shared<NotStarted>());
  return *s;
}

}  // namespace

std::shared_ptr<DocumentRequests> document_requests() {
  std::lock_guard lock(requests_mutex);
  return requests_slot();
}

void install_document_requests(std::shared_ptr<DocumentRequests> requests) {
  std::lock_guard lock(requests_mutex);
  requests_slot() = std::move(requests);
}

}  // namespace qm::plugins
