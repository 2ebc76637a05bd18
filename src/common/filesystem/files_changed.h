#pragma once
// News that a file command created, removed, renamed or copied files, for the
// areas that keep something derived from the tree (the search index). They
// subscribe at start-up; file commands publish after a change succeeded.
// Subscribers must return at once (no walk on the caller's thread).
#include <functional>

namespace qm::files {

void subscribe_files_changed(std::function<void()> subscriber);
void publish_files_changed();

}  // namespace qm::files
