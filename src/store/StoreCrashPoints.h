#pragma once
// Named moments of a mail store, for the tests that kill a storing process exactly there or act there.
// Without a handler (the service never sets one) a crash point does nothing.

#include <functional>

namespace store_crash_points {

void setHandler(std::function<void(const char* name)> handler);
void reach(const char* name);

// The moments.
constexpr const char* kFileWritten = "file-written";            // file whole, row not yet committed
constexpr const char* kRowCommitted = "row-committed";          // row committed, mail not yet indexed
constexpr const char* kGroupRowsWritten = "group-rows-written";  // a group's rows written, not yet committed
constexpr const char* kAsyncFileWritten = "async-file-written";  // file whole, row still in state 3
constexpr const char* kCopyStored = "copy-stored";                // a move's copy durable, source untouched
constexpr const char* kBeforeSourceRemoved = "before-source-removed";  // copy finished, source still there
constexpr const char* kAfterServerMove = "after-server-move";     // server moved, source row still there
constexpr const char* kBatchCopyStored = "batch-copy-stored";     // one mail of a batch copied locally
constexpr const char* kBatchAfterServerMove = "batch-after-server-move";  // server moved the batch
constexpr const char* kFolderChangeAwaitsList = "folder-change-awaits-list";  // a rename or deletion, before the list's turn
constexpr const char* kFolderChangedOnServer = "folder-changed-on-server";  // server renamed or deleted, store not yet

}  // namespace store_crash_points
