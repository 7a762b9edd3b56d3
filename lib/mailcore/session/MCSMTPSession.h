#pragma once
// An SMTP session over libetpan: clear, STARTTLS or TLS with a verified certificate, AUTH, and sending
// with byte progress. cancelMessageSending() may be called from any thread while a send runs: it ends
// the transmission at once, even a write blocked on a peer that stopped reading.

#include <memory>
#include <string>
#include <vector>

#include "mailcore/session/MCSession.h"
#include "mailcore/session/MCSessionTypes.h"

struct mailsmtp;

namespace mailcore {

class Array;
class Data;
class String;

class SMTPSession : public Session {
 public:
  SMTPSession();

  // Connects and greets (EHLO, HELO when EHLO is refused; STARTTLS and EHLO again when asked).
  void connect(ErrorCode* error);
  // Logs in when a user name is set and the server offers AUTH.
  void loginIfNeeded(ErrorCode* error);
  void checkAccount(ErrorCode* error) { loginIfNeeded(error); }
  void disconnect();

  // Sends a complete message to the addresses of its From (or Sender) and To, Cc and Bcc fields.
  void sendMessage(Data* messageData, SMTPProgressCallback* callback, ErrorCode* error);
  // Sends to an explicit envelope (recipients: Array of String mailboxes).
  void sendMessage(String* from, Array* recipients, Data* messageData, SMTPProgressCallback* callback,
                   ErrorCode* error);
  // Ends a running send with an error; safe from any thread.
  void cancelMessageSending();

  // The server's last reply text and code.
  String* lastSMTPResponse() const;
  int lastSMTPResponseCode() const { return mLastCode; }

  // Sends one raw command line (a trailing CR LF is stripped) after connecting and greeting if needed,
  // without logging in; returns the reply's last line. Written as private traffic.
  String* customCommand(String* command, ErrorCode* error);
  // The same, in the form the enhanced authentication uses: *reply is replaced by the answer ("" on failure).
  void customCommand(ErrorCode* error, String* command, String** reply);

 protected:
  ~SMTPSession() override;

 private:
  int connectIfNeeded();
  int greet();
  int login();
  int authenticateCramSM9();
  int send(const std::string& from, const std::vector<std::string>& recipients, Data* messageData,
           SMTPProgressCallback* callback);
  int mapError(int etpanError, int fallback);
  void rememberResponse();
  bool offers(const char* keyword) const;
  static void progressHandler(size_t current, size_t maximum, void* context);

  mailsmtp* mSmtp = nullptr;
  bool mLoggedIn = false;
  std::string mEhloText;
  int mLastCode = 0;
  SMTPProgressCallback* mProgress = nullptr;
  size_t mProgressCurrent = 0;
  size_t mProgressTotal = 0;
};

}  // namespace mailcore
