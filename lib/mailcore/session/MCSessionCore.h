#pragma once
// What the three sessions share: their settings, the stream they talk over (guarded so that another
// thread may cancel it), the connection logger, and raw line I/O for the commands libetpan does not
// carry. Internal to the sessions.

#include <libetpan/libetpan.h>

#include <atomic>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>

#include "mailcore/session/MCNetStream.h"
#include "mailcore/session/MCSessionTypes.h"

namespace mailcore {

class String;

class SessionCore {
 public:
  explicit SessionCore(void* owner, unsigned int defaultPort);
  ~SessionCore();
  SessionCore(const SessionCore&) = delete;
  SessionCore& operator=(const SessionCore&) = delete;

  // Settings (strings are UTF-8).
  std::string host;
  unsigned int port;
  std::string user;
  std::string password;
  ConnectionType connectionType = ConnectionTypeClear;
  AuthType authType = AuthTypeSASLNone;
  bool checkCertificate = true;
  time_t timeout = 30;
  std::string certificatePath;
  std::string keyPath;
  std::string keyPassword;
  AuthCramSM9Callback cramSM9 = nullptr;
  AuthCramSM9Gate cramSM9Gate = nullptr;  // none: the callback alone decides
  // The largest message (IMAP literal, POP3 body) a call accepts, and how long one call may take in all.
  std::size_t maximumMessageSize = kDefaultMaximumMessageSize;
  time_t callDeadline = kDefaultCallDeadline;
  // How the session drops its connection when a call overran its bounds (the session's disconnect).
  std::function<void()> dropConnection;
  // IMAP: lines that end with "{n}" announce literals.
  bool literals = false;

  static constexpr std::size_t kDefaultMaximumMessageSize = net::kDefaultMaximumMessage;
  static constexpr time_t kDefaultCallDeadline = 600;

  // Opened at the start of every public call of a session: the outermost one sets the call's bounds and
  // deadline. When the call overran them, its end drops the connection, and the call fails with
  // ErrorConnection whatever the protocol library made of it.
  class Call {
   public:
    Call(SessionCore& core, ErrorCode* error);
    ~Call();
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;
    // The call's result, or null when it overran (nothing half read is handed out).
    template <class T>
    T* keep(T* result) const {
      return mCore.mBounds.overran ? nullptr : result;
    }

   private:
    SessionCore& mCore;
    ErrorCode* mError;
    bool mOutermost;
  };
  // A new deadline for the rest of the call (after a wait that has a limit of its own, as IDLE's).
  void restartDeadline();
  // Whether the last call that ended failed because the peer stayed silent or the call ran out of time.
  bool lastCallTimedOut() const { return mLastCallTimedOut; }

  void setLogger(ConnectionLogger* logger);
  ConnectionLogger* logger() const { return mLogger; }

  // Opens the stream (TLS from the start for ConnectionTypeTLS); the protocol library takes it over.
  int openStream(mailstream** result);
  int startTLS(mailstream* stream);
  // The stream the protocol library holds now (null when none); cancel() reaches it from any thread.
  void attach(mailstream* stream);
  void detach();
  void cancel();
  // A cancel is also remembered, for the send that was still connecting when it came (no stream then).
  void clearCancel() { mCancelRequested = false; }
  bool cancelRequested() const { return mCancelRequested; }

  // Raw lines over the stream the protocol library holds. Writes are reported as private when asked.
  bool writeLine(mailstream* stream, const std::string& line, bool secret);
  bool readLine(mailstream* stream, std::string& line);
  void reportParseError(const char* what);

  // Whether this log-in may choose DIS-CRAM-SM9 (when the server offers it): a callback is set and the
  // gate, if any, allows it now.
  bool choosesCramSM9() const { return cramSM9 != nullptr && (cramSM9Gate == nullptr || cramSM9Gate()); }

  // The DIS-CRAM-SM9 exchange of POP3 and SMTP: "AUTH DIS-CRAM-SM9", a challenge line that begins
  // with `challengePrefix`, the answer (written as private), and a last line that begins with
  // `successPrefix`. An ErrorCode.
  int authenticateCramSM9(mailstream* stream, const std::string& challengePrefix,
                          const std::string& successPrefix);

  std::string lastResponse;

 private:
  static void traffic(void* context, net::Traffic kind, const char* bytes, std::size_t length);
  static void streamFreed(void* context, mailstream_low* low);
  net::Endpoint endpoint();

  void* mOwner;
  ConnectionLogger* mLogger = nullptr;
  std::mutex mStreamMutex;
  mailstream* mStream = nullptr;
  std::atomic<bool> mCancelRequested{false};
  MMAPString* mLineBuffer;
  net::CallBounds mBounds;
  int mCallDepth = 0;
  bool mLastCallTimedOut = false;
};

// Marks everything written while it lives as private (passwords, SASL answers, raw auth commands).
class PrivateWrites {
 public:
  explicit PrivateWrites(mailstream* stream) : mStream(stream) {
    if (mStream != nullptr) net::beginPrivate(mStream);
  }
  ~PrivateWrites() {
    if (mStream != nullptr) net::endPrivate(mStream);
  }
  PrivateWrites(const PrivateWrites&) = delete;
  PrivateWrites& operator=(const PrivateWrites&) = delete;

 private:
  mailstream* mStream;
};

// The caller's raw command without its trailing CR LF; false when a line break remains inside it (one
// call sends exactly one command line).
bool frameCustomCommand(const std::string& command, std::string& line);

// The DIS-CRAM-SM9 answer for a challenge line "+ <base64>", or false when the callback refused.
bool answerCramSM9(AuthCramSM9Callback callback, const std::string& user, const std::string& challenge,
                   std::string& answer);

// A library string as UTF-8 ("" for none).
std::string textOf(const String* value);

// The SASL mechanism of an auth type, null for none (plain login, or choose from the offer).
const char* saslMechanismName(AuthType type);

// The first element of a libetpan list that may be missing (libetpan leaves empty lists null).
inline clistiter* firstOf(clist* list) { return list != nullptr ? clist_begin(list) : nullptr; }

// The ErrorCode results as ErrorCode pointers are filled.
inline void setError(ErrorCode* error, int code) {
  if (error != nullptr) *error = static_cast<ErrorCode>(code);
}

}  // namespace mailcore
