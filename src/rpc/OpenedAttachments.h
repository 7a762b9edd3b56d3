#pragma once
// Temporary attachment files that the front end has opened: each is deleted once no process of the
// user holds it open any more, by one thread that looks again after each pause (15 s) while files
// remain. Only files inside the private temporary folder are taken.

#include <chrono>
#include <string>

namespace opened_attachments {

// Queues the file; false (nothing queued) when it does not lie inside `tempFolder`.
bool queue(const std::string& path, const std::string& tempFolder);
// Whether `path` names something inside `folder`, compared by canonical path components (so
// "<folder>/../x" is outside).
bool isInside(const std::string& path, const std::string& folder);
// Whether a process of this user has the file open (one of its /proc/<pid>/fd entries names it).
bool heldOpen(const std::string& path);
// The pause between two deletion passes (tests shorten it).
void setPause(std::chrono::milliseconds pause);
// Whether the deletion thread runs (tests wait for it to end).
bool running();
// The number of deletion passes made since the process started (tests wait for one more).
unsigned long passes();

}  // namespace opened_attachments
