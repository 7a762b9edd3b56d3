#pragma once
// The sessions' transport: a libetpan stream driver over a TCP socket with OpenSSL TLS that verifies the
// server's certificate chain and host name, time-outs on every wait, traffic logging that honours the
// stream's privacy mark, and a cancel signal that ends a blocked read or write from another thread.
// Internal to the sessions.

#include <libetpan/libetpan.h>

#include <chrono>
#include <cstddef>
#include <ctime>
#include <string>

namespace mailcore {
namespace net {

// What the transport reports to the connection logger (numbered as ConnectionLogType).
enum class Traffic { Received = 0, Sent = 1, SentPrivate = 2, ErrorReceived = 4, ErrorSent = 5 };
using TrafficSink = void (*)(void* context, Traffic kind, const char* bytes, std::size_t length);

constexpr std::size_t kDefaultMaximumMessage = 64u << 20;

// What one call may take from a peer, and until when. The session owns it and sets it at the start of
// each call; its streams read it as they go. A peer that breaks a bound (or a call that outlives its
// deadline) ends the stream: every later read and write fails at once, and overran tells the session.
struct CallBounds {
  // One line outside literals and message bodies.
  std::size_t maxLine = 1u << 20;
  // The answer to one command (what arrives between two writes) outside literals and bodies. Each line
  // counts as at least kLineCharge bytes: the protocol library keeps a record per line, which costs
  // more than a short line's text.
  std::size_t maxAnswer = 16u << 20;
  // One IMAP literal, or one message body read as lines. An answer holds at most maxMessage +
  // maxAnswer bytes in all.
  std::size_t maxMessage = kDefaultMaximumMessage;
  // IMAP: a line that ends with "{n}" announces n bytes of literal.
  bool literals = false;
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  bool overran = false;
  // The peer stayed silent past the time-out, or the call ran out of time: what a caller tells apart
  // from a connection the peer closed.
  bool timedOut = false;

  static constexpr std::size_t kLineCharge = 64;
};

struct Endpoint {
  std::string host;
  unsigned int port = 0;
  time_t timeoutSeconds = 30;
  bool checkCertificate = true;
  // Client certificate (PEM chain), its key and the key's password; empty when none.
  std::string clientCertificate;
  std::string clientKey;
  std::string clientKeyPassword;
  // The bounds of the calls the stream serves (null: none); must outlive the stream.
  CallBounds* bounds = nullptr;
};

// Opens a stream to the endpoint, with TLS from the start when tls is set. Returns an ErrorCode: 0,
// ErrorConnection (nothing answered in time, refused, TLS failed) or ErrorCertificate (the chain or the
// name did not verify, or the client certificate could not be loaded).
int open(const Endpoint& endpoint, bool tls, mailstream** result);

// Starts TLS on an open clear stream (after the protocol's STARTTLS). Same results as open.
int startTLS(mailstream* stream, const Endpoint& endpoint);

// Between these, every write is reported as private (libetpan's own mark is reset inside its SASL code).
void beginPrivate(mailstream* stream);
void endPrivate(mailstream* stream);

bool isTLS(mailstream* stream);

// True when an idle stream's peer has closed it (or sent what nobody asked for, which on an idle POP3 or
// SMTP connection means the same). Does not wait.
bool peerGone(mailstream* stream);

// Safe from any thread while the stream exists: every blocked or later read and write fails at once.
void cancel(mailstream* stream);
bool isCancelled(mailstream* stream);

void setTrafficSink(mailstream* stream, TrafficSink sink, void* context);

// Called as the stream is freed, by whoever frees it (libetpan closes streams inside some calls).
using FreeHook = void (*)(void* context, mailstream_low* low);
void setFreeHook(mailstream* stream, FreeHook hook, void* context);

// Between these, what arrives is a message body read as lines: its lines may be as long as the body,
// which counts against maxMessage instead of maxAnswer.
void beginBody(mailstream* stream);
void endBody(mailstream* stream);

// The n of an IMAP line that ends with "{n}" or "{n+}" (CR LF removed), or -1 when it announces no
// literal. The stream's bounds judge literals by this, so whoever skips one reads it the same way.
long long announcedLiteral(const std::string& lineEnd);

// Waits until the stream has something to read (true), or until timeoutSeconds pass, the stream is
// cancelled or interruptFd becomes readable (false).
bool waitReadable(mailstream* stream, time_t timeoutSeconds, int interruptFd);

// "address;port" of both ends, as SASL wants them.
std::string localAddress(mailstream* stream);
std::string remoteAddress(mailstream* stream);

// Writes all bytes and flushes; false when the stream failed.
bool writeAll(mailstream* stream, const char* bytes, std::size_t length);

}  // namespace net
}  // namespace mailcore
