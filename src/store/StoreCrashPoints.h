#pragma once
// Named moments of a mail store, for the tests that kill a storing process exactly there. Without a
// handler (the service never sets one) a crash point does nothing.

#include <functional>

namespace store_crash_points {

void setHandler(std::function<void(const char* name)> handler);
void reach(const char* name);

// The moments.
constexpr const char* kFileWritten = "file-written";            // file whole, row not yet committed
constexpr const char* kRowCommitted = "row-committed";          // row committed, mail not yet indexed
constexpr const char* kAsyncFileWritten = "async-file-written";  // file whole, row still in state 3

}  // namespace store_crash_points
