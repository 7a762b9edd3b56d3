/*
 * Holds the settings every session kind shares by forwarding each accessor to a SessionCore the
 * session owns for its whole life. Setters only store values: the core builds a connection
 * endpoint from them each time a stream is opened or upgraded to TLS, so a change takes effect at
 * the next connection. Library strings are kept as UTF-8 std::string, with a null String stored as
 * empty.
 */
#include "mailcore/session/MCSession.h"

#include "mailcore/MCString.h"
#include "mailcore/session/MCSessionCore.h"

namespace mailcore {

// The core gets this session as the owner it names in logger calls, and the subclass's default
// port, which setPort may later replace.
Session::Session(unsigned int defaultPort) : mCore(std::make_unique<SessionCore>(this, defaultPort)) {}

Session::~Session() = default;

void Session::setHostname(String* hostname) { mCore->host = textOf(hostname); }
String* Session::hostname() const { return String::stringWithStdString(mCore->host); }
void Session::setPort(unsigned int port) { mCore->port = port; }
unsigned int Session::port() const { return mCore->port; }
void Session::setUsername(String* username) { mCore->user = textOf(username); }
String* Session::username() const { return String::stringWithStdString(mCore->user); }
void Session::setPassword(String* password) { mCore->password = textOf(password); }
void Session::setConnectionType(ConnectionType type) { mCore->connectionType = type; }
ConnectionType Session::connectionType() const { return mCore->connectionType; }
void Session::setAuthType(AuthType type) { mCore->authType = type; }
AuthType Session::authType() const { return mCore->authType; }
void Session::setCheckCertificateEnabled(bool enabled) { mCore->checkCertificate = enabled; }
bool Session::isCheckCertificateEnabled() const { return mCore->checkCertificate; }
void Session::setTimeout(time_t seconds) { mCore->timeout = seconds; }
time_t Session::timeout() const { return mCore->timeout; }
void Session::setCallDeadline(time_t seconds) { mCore->callDeadline = seconds; }
time_t Session::callDeadline() const { return mCore->callDeadline; }
bool Session::lastCallTimedOut() const { return mCore->lastCallTimedOut(); }
void Session::setMaximumMessageSize(std::size_t bytes) { mCore->maximumMessageSize = bytes; }
std::size_t Session::maximumMessageSize() const { return mCore->maximumMessageSize; }
void Session::setConnectionLogger(ConnectionLogger* logger) { mCore->setLogger(logger); }
ConnectionLogger* Session::connectionLogger() const { return mCore->logger(); }
void Session::set_auth_cram_sm9_callback(AuthCramSM9Callback callback) { mCore->cramSM9 = callback; }
void Session::set_auth_cram_sm9_gate(AuthCramSM9Gate allowed) { mCore->cramSM9Gate = allowed; }

// Only the three paths and the password are stored here; they reach the TLS layer through the
// endpoint each open builds, and a null argument clears its setting.
void Session::setSmSslParam(String* certificatePath, String* keyPath, String* keyPassword) {
  mCore->certificatePath = textOf(certificatePath);
  mCore->keyPath = textOf(keyPath);
  mCore->keyPassword = textOf(keyPassword);
}

}  // namespace mailcore
