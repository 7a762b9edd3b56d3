#pragma once
// A POP3 session over libetpan: clear, STLS or TLS with a verified certificate; USER/PASS or SASL;
// messages are read by our own RETR loop so that progress and the per-line hook work.
// One thread uses a session at a time.

#include <memory>
#include <set>
#include <string>

#include "mailcore/session/MCSession.h"
#include "mailcore/session/MCSessionObjects.h"
#include "mailcore/session/MCSessionTypes.h"

struct mailpop3;

namespace mailcore {

class Array;
class Data;
class IndexSet;
class String;

class POPSession : public Session {
 public:
  POPSession();

  void connect(ErrorCode* error);
  // Connects and logs in when needed.
  void checkAccount(ErrorCode* error);
  void loginIfNeeded(ErrorCode* error) { checkAccount(error); }
  // QUIT (the server then deletes the messages marked for deletion) and close.
  void disconnect();
  // Ends the running exchange from any thread: a blocked read or write fails at once (ErrorConnection)
  // and the connection is dropped; the next call connects again.
  void cancelTransfer();
  // Non-zero while connected and logged in.
  int getSessionStatus() const;
  // The server's last answer line (during a message read: the line just read).
  String* getLastResponse() const;

  // The CAPA answer as POPCapability values; connects, never logs in.
  IndexSet* capa(ErrorCode* error);
  // STAT: number of messages and their total size.
  void stat(unsigned int* count, unsigned int* size, ErrorCode* error);
  // Array of POPMessageInfo (number, size, UIDL) of the messages not marked for deletion.
  Array* fetchMessages(ErrorCode* error);
  // The whole message. The callback's bodyProgress runs once per line, with the line as last response.
  Data* fetchMessage(unsigned int index, POPProgressCallback* progressCallback, ErrorCode* error);
  // DELE; the server deletes at QUIT (disconnect).
  void deleteMessage(unsigned int index, ErrorCode* error);
  void deleteMessages(IndexSet* indexes, ErrorCode* error);

  // Sends one raw command line (a trailing CR LF is stripped) after connecting if needed, without
  // logging in; returns the first answer line. Written as private traffic.
  String* customCommand(String* command, ErrorCode* error);
  // The same, in the form the enhanced authentication uses: *reply is replaced by the answer ("" on failure).
  void customCommand(ErrorCode* error, String* command, String** reply);

 protected:
  ~POPSession() override;

 private:
  int connectIfNeeded();
  int login();
  int authenticateCramSM9();
  int mapError(int etpanError, int fallback);
  void readCapabilities();
  void rememberResponse();
  bool hasCapability(POPCapability capability) const { return mCapabilities.count(capability) != 0; }

  mailpop3* mPop = nullptr;
  bool mLoggedIn = false;
  std::set<int> mCapabilities;
};

}  // namespace mailcore
