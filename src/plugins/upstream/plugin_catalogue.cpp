/*
 * Builds the sentence that asks the user to sign in again.
 */
#include "plugins/upstream/plugin_catalogue.h"

namespace qm::plugins {

std::string sign_in_again_sentence(const std::string& name) {
  return "Sign in to " + name + " again in Settings \u25B8 Plugins.";
}

}  // namespace qm::plugins
