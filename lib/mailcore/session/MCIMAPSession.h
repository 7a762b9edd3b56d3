#pragma once
// An IMAP session over libetpan: connects (clear, STARTTLS or TLS with a verified certificate) and logs
// in when an operation needs it, selects folders as needed and reports errors as ErrorCode values.
// One thread uses a session at a time; interruptIdle() may come from another thread.

#include <atomic>
#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "mailcore/session/MCSession.h"
#include "mailcore/session/MCSessionObjects.h"
#include "mailcore/session/MCSessionTypes.h"

struct mailimap;
struct mailimap_fetch_type;

namespace mailcore {

class Array;
class Data;
class HashMap;
class IndexSet;
class String;

class IMAPSession : public Session {
 public:
  IMAPSession();

  void setClientIdentity(IMAPIdentity* identity);
  IMAPIdentity* clientIdentity() const { return mClientIdentity; }

  void connect(ErrorCode* error);
  void loginIfNeeded(ErrorCode* error);
  void disconnect();
  bool isConnected() const;
  bool isLoggedIn() const { return mLoggedIn; }
  // The text of the server's last tagged answer (or the greeting).
  String* getLastResponse() const;

  // Fails with ErrorConnection on a session that is not connected; never connects by itself.
  void noop(ErrorCode* error);
  // The server's capabilities (IMAPCapability values) as it states them now; connects, never logs in.
  IndexSet* capability(ErrorCode* error);
  // Sends ID with the given fields; returns the server's (null when it sent none).
  IMAPIdentity* identity(IMAPIdentity* clientIdentity, ErrorCode* error);
  // Array of IMAPFolder.
  Array* fetchAllFolders(ErrorCode* error);
  IMAPFolderStatus* folderStatus(String* folder, ErrorCode* error);
  // Folder names are the server's (modified UTF-7: see String::mUTF7EncodedString).
  void createFolder(String* folder, ErrorCode* error);
  void renameFolder(String* folder, String* otherName, ErrorCode* error);
  void deleteFolder(String* folder, ErrorCode* error);
  void appendMessage(String* folder, Data* messageData, MessageFlag flags, IMAPProgressCallback* progressCallback,
                     uint32_t* createdUID, ErrorCode* error);
  // *mapping (autoreleased, may be null): source uid -> destination uid (Value -> Value, in the
  // server's order) when the server tells them.
  void copyMessages(String* folder, IndexSet* uidSet, String* destFolder, HashMap** mapping, ErrorCode* error);
  // MOVE when offered, else copy, flag \Deleted and expunge those uids (UID EXPUNGE where offered).
  void moveMessages(String* folder, IndexSet* uidSet, String* destFolder, HashMap** mapping, ErrorCode* error);
  void expunge(String* folder, ErrorCode* error);
  // UID SEARCH HEADER name value in the folder: the uids of the messages whose header field holds
  // the value (an empty set when none does); null on failure.
  IndexSet* uidSearchHeader(String* folder, String* headerName, String* value, ErrorCode* error);
  // Expunges only the given uids (UID EXPUNGE) where the server offers UIDPLUS, so that messages another
  // client flagged \Deleted stay; without UIDPLUS a plain EXPUNGE is all there is.
  void expungeUIDs(String* folder, IndexSet* uids, ErrorCode* error);
  // The UIDVALIDITY of the folder selected last (0 when none is selected or the server sent none).
  uint32_t selectedFolderUIDValidity() const;
  // Array of IMAPMessage. The progress callback's itemsProgress gets each message as it arrives.
  Array* fetchMessagesByUID(String* folder, IMAPMessagesRequestKind requestKind, IndexSet* uids,
                            IMAPProgressCallback* progressCallback, ErrorCode* error);
  // As above; with headers asked for, the header fields fetched include extraHeaders (Array of String).
  Array* fetchMessagesByUIDWithExtraHeaders(String* folder, IMAPMessagesRequestKind requestKind, IndexSet* uids,
                                            IMAPProgressCallback* progressCallback, Array* extraHeaders,
                                            ErrorCode* error);
  // The whole message; null with ErrorNone when the folder has no such uid.
  Data* fetchMessageByUID(String* folder, uint32_t uid, IMAPProgressCallback* progressCallback, ErrorCode* error);
  // The whole messages of a set of uids in one UID FETCH: uid (Value) -> raw message (Data). A uid the
  // server does not have is missing from the map.
  HashMap* fetchMessagesByUIDs(String* folder, IndexSet* uids, ErrorCode* error);
  void storeFlagsByUID(String* folder, IndexSet* uids, IMAPStoreFlagsRequestKind kind, MessageFlag flags,
                       ErrorCode* error);

  // Waits in IDLE on folder until the server reports a change (new or removed messages, changed flags),
  // interruptIdle() is called or 29 minutes pass; keep-alives and recent counts do not end the wait.
  // Returns at once when a message newer than lastKnownUID exists, or the server announces new mail while
  // answering the check for one (0: do not check).
  void idle(String* folder, uint32_t lastKnownUID, ErrorCode* error);
  void interruptIdle();

  // Sends one raw command line (tagged here; a trailing CR LF is stripped) after connecting if needed,
  // without logging in, and returns the first reply line that is not untagged ("* ..."). The line is
  // written as private traffic.
  String* customCommand(String* command, ErrorCode* error);

 protected:
  ~IMAPSession() override;

 private:
  struct FetchContext;
  int connectIfNeeded();
  int login();
  int selectIfNeeded(String* folder);
  int loginAndSelect(String* folder);
  int authenticateCramSM9();
  int mapError(int etpanError, int fallback);
  int readCapabilities(bool askServer);
  void addCapability(const char* name);
  bool hasCapability(IMAPCapability capability) const { return mCapabilities.count(capability) != 0; }
  void rememberResponse();
  int nextTag();
  int expungeUIDs(IndexSet* uids);
  int fetchSlice(IndexSet* uids, ::mailimap_fetch_type* fetchType, FetchContext& context);
  static void bodyProgressHandler(size_t current, size_t maximum, void* context);

  mailimap* mImap = nullptr;
  bool mLoggedIn = false;
  std::string mSelectedFolder;
  std::set<int> mCapabilities;
  IMAPIdentity* mClientIdentity = nullptr;
  IMAPProgressCallback* mBodyProgress = nullptr;
  int mIdleInterrupt = -1;
  int mRawTag = 0;
};

}  // namespace mailcore
