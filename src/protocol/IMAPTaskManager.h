#pragma once
// The background task queue of one IMAP account, as the mail store sees it. The transport
// implements it and registers its factory (ProtocolFactories.h); an account keeps its queue for
// the life of the process.

#include <memory>
#include <unordered_set>

#include "database/DBRecords.h"

// Task types of the queue that the store queues itself (the type column of the stored rows).
namespace imap_task {
// Brings the server's seen and flagged marks of one mail to the mail's own, as they are when it runs.
inline constexpr int kStoreFlag = 1;
inline constexpr int kRemoveFlag = 9;
}  // namespace imap_task

class IMAPTaskManager {
 public:
  virtual ~IMAPTaskManager();

  // Queues the task without waiting; equal queued tasks are merged.
  virtual void addTask(std::unique_ptr<ImapTaskRecord> task) = 0;
  // Ends the worker and drops its pooled protocols; the next task starts it again.
  virtual void stopWork() = 0;
  // Drops the queued (not running) tasks of one folder, rows included: their uids no longer name the
  // same messages.
  virtual void dropFolderTasks(int folderId) { (void)folderId; }
  // The account is in the registry with its folders: stored tasks may run now.
  virtual void accountLoaded() {}
  // The mail ids of one folder whose marks wait in the queue for the server: a receive leaves their
  // marks as they are, the server's being older.
  virtual std::unordered_set<int> flagTaskMails(int folderId) {
    (void)folderId;
    return {};
  }
  // The server answered a receive: tasks that wait for a retry may run now.
  virtual void serverReachable() {}

 protected:
  IMAPTaskManager() = default;
  IMAPTaskManager(const IMAPTaskManager&) = delete;
  IMAPTaskManager& operator=(const IMAPTaskManager&) = delete;
};
