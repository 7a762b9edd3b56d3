#pragma once
// One mutex per folder id, shared by the rpcs that must not overlap on one folder (a receive and a
// listing, deletions, flag changes). Entries are made on first use and never freed, so a returned
// mutex stays valid for the life of the process; the caller locks it.

#include <mutex>

std::mutex& getFolderMutex(int folderId);
