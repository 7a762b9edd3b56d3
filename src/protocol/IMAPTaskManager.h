#pragma once
// The background task queue of one IMAP account, as the mail store sees it. The transport
// implements it and registers its factory (ProtocolFactories.h); an account keeps its queue for
// the life of the process.

#include <memory>

#include "database/DBRecords.h"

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

 protected:
  IMAPTaskManager() = default;
  IMAPTaskManager(const IMAPTaskManager&) = delete;
  IMAPTaskManager& operator=(const IMAPTaskManager&) = delete;
};
