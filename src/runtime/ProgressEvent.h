#pragma once
// One progress report of a long mail operation (receiving, sending, probing). It is built on the
// producer's stack and handed synchronously to the operation's AbstractCallback, which copies what
// it keeps.

#include <cstdint>
#include <string>

struct MailRecord;

// Event codes; the meaning of current, total and text depends on the code.
enum ProgressType : int {
  kProgressFailed3 = -3,       // the operation failed or was cancelled (text, current)
  kProgressFailed2 = -2,
  kProgressFailed1 = -1,
  kProgressStart = 0,          // receiving: new item counts (current, total); sending: a status text
  kProgressText = 1,           // a status text
  kProgressTransfer = 2,       // transfer progress (current of total)
  kProgressItem = 3,           // receiving: one new stored mail (mail); sending: the result
  kProgressStored = 4,         // an item stored, its identifiers in text
  kProgressRefresh = 5,        // receiving: refresh folder `current`; sending: begun, session id in text
  kProgressStepFailed = 9999,  // a send step failed: code in current, server response in text
};

struct ProgressEvent {
  // Name and text start empty and mail null; producers assign them afterwards. The fourth argument
  // is accepted for the callers that pass one and ignored.
  ProgressEvent(int type, int current, int total, const void* unused = nullptr);

  // current / total as a whole per cent, truncated, the way the stream callbacks show transfer
  // progress. Both are read as unsigned 32-bit counts; a total of 0 gives 0 rather than dividing by
  // zero, and the result never exceeds 100.
  int percent() const;

  int type;
  std::string name;
  std::string text;  // system code page
  int current;
  int total;
  MailRecord* mail = nullptr;  // not owned
};
