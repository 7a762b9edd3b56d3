#pragma once
// The settings every session has (server, login, connection kind, certificates, time-out, logger,
// DIS-CRAM-SM9 callback and its gate), shared by IMAPSession, POPSession and SMTPSession.

#include <cstddef>
#include <ctime>
#include <memory>

#include "mailcore/MCObject.h"
#include "mailcore/session/MCSessionTypes.h"

namespace mailcore {

class SessionCore;
class String;

class Session : public Object {
 public:
  void setHostname(String* hostname);
  String* hostname() const;
  void setPort(unsigned int port);
  unsigned int port() const;
  void setUsername(String* username);
  String* username() const;
  void setPassword(String* password);
  void setConnectionType(ConnectionType type);
  ConnectionType connectionType() const;
  void setAuthType(AuthType type);
  AuthType authType() const;
  void setCheckCertificateEnabled(bool enabled);
  bool isCheckCertificateEnabled() const;
  // How long the server may stay silent.
  void setTimeout(time_t seconds);
  time_t timeout() const;
  // How long one call may take in all, however steadily the server talks (600 s unless set; 0 or less
  // means the default). A call that takes longer fails with ErrorConnection and drops the connection.
  void setCallDeadline(time_t seconds);
  time_t callDeadline() const;
  // Whether the last call failed because the server stayed silent past the time-out or the call ran
  // past its deadline (a connection the server closed answers false).
  bool lastCallTimedOut() const;
  // The largest message a call accepts (an IMAP literal, a POP3 message; 64 MiB unless set, 0 means
  // the default). A larger one fails the call with ErrorConnection and drops the connection, as does a
  // line or a non-message answer beyond the transport's own bounds.
  void setMaximumMessageSize(std::size_t bytes);
  std::size_t maximumMessageSize() const;
  // The logger must outlive the session or be unset first.
  void setConnectionLogger(ConnectionLogger* logger);
  ConnectionLogger* connectionLogger() const;
  // TLS client certificate (PEM chain), its key and the key's password. OpenSSL 3.0 cannot use SM2 in TLS,
  // so an SM certificate is presented as an ordinary client certificate.
  void setSmSslParam(String* certificatePath, String* keyPath, String* keyPassword);
  void set_auth_cram_sm9_callback(AuthCramSM9Callback callback);
  // Asked at each log-in whether the callback may be used then (null: whenever it is set).
  void set_auth_cram_sm9_gate(AuthCramSM9Gate allowed);

 protected:
  explicit Session(unsigned int defaultPort);
  ~Session() override;

  std::unique_ptr<SessionCore> mCore;
};

}  // namespace mailcore
