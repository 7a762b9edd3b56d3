#pragma once
// Temporary attachment files that the front end has opened: each is deleted once it can be, by one
// thread that retries after a pause while files remain. Only files inside the private temporary
// folder are taken.

#include <chrono>
#include <string>

namespace opened_attachments {

// Queues the file; false (nothing queued) when it does not lie inside `tempFolder`.
bool queue(const std::string& path, const std::string& tempFolder);
// Whether `path` names something inside `folder`, compared by canonical path components (so
// "<folder>/../x" is outside).
bool isInside(const std::string& path, const std::string& folder);
// The pause between two deletion passes (tests shorten it).
void setPause(std::chrono::milliseconds pause);
// Whether the deletion thread runs (tests wait for it to end).
bool running();

}  // namespace opened_attachments
