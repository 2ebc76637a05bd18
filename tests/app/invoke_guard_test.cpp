/*
 * Checks which origins count as a plugin view and which as a document, both measured against the
 * gateway's own address. The first test compares bare origin strings; the second goes through a
 * request's headers, where a missing gateway or an unusable header must answer no.
 */
#include <gtest/gtest.h>

#include "app/invoke_guard.h"
#include "documents/document_origins.h"

namespace qm::app {

TEST(InvokeGuard, PluginViewAndDocumentOrigins) {
  const std::string gw = "http://127.0.0.1:43123";
  const std::string hex32 = "0123456789abcdef0123456789abcdef";
  struct Case {
    std::string origin;
    bool plugin_view;
    bool document;
  };
  // The host needs exactly 32 lowercase hex digits after its prefix: 31, 33 or uppercase ones
  // match nothing. Trailing slashes are ignored, even two, but scheme and port must equal the
  // gateway's, so port 43124 and https fail. No row is both kinds.
  const Case cases[] = {
      {gw, true, false},
      {gw + "/", true, false},
      {"http://p-" + hex32 + ".localhost:43123", true, false},
      {"http://p-" + hex32 + ".localhost:43123//", true, false},
      {"http://p-0123456789ABCDEF0123456789abcdef.localhost:43123", false, false},
      {"http://p-" + hex32.substr(1) + ".localhost:43123", false, false},
      {"http://p-" + hex32 + "0.localhost:43123", false, false},
      {"http://p-" + hex32 + ".localhost:43124", false, false},
      {"http://d-" + hex32 + ".localhost:43123", false, true},
      {"http://v-" + hex32 + ".localhost:43123/", false, true},
      {"http://x-" + hex32 + ".localhost:43123", false, false},
      {"https://d-" + hex32 + ".localhost:43123", false, false},
      {"http://127.0.0.1:43124", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_plugin_view_origin(gw, c.origin), c.plugin_view) << c.origin;
    EXPECT_EQ(documents::is_document_origin(gw, c.origin), c.document) << c.origin;
  }
}

TEST(InvokeGuard, RequestsNeedAGatewayAndAPrintableOrigin) {
  const std::string gw = "http://127.0.0.1:5000";
  fw::Invoke inv;
  inv.headers = {{"origin", "http://127.0.0.1:5000"}};  // header names compare without case
  EXPECT_TRUE(is_plugin_view_request(inv, gw));
  EXPECT_FALSE(is_plugin_view_request(inv, std::nullopt));
  // Apart from the control character at its end this is the gateway's own origin, which was
  // accepted above.
  inv.headers = {{"Origin", "http://127.0.0.1:5000\x01"}};
  EXPECT_FALSE(is_plugin_view_request(inv, gw));
  inv.headers = {};
  EXPECT_FALSE(is_plugin_view_request(inv, gw));
}

}  // namespace qm::app
