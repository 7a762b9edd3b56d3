#pragma once
// The key server's line protocol: one request line "VERB arg ..." and one reply line, "+OK word ..."
// or "-ERR code text", each ended by CR LF; arguments and reply words are percent-encoded so that
// any byte (blanks included) travels inside one word. One request per connection.

#include <cstdint>
#include <string>
#include <vector>

namespace ferrix {

constexpr std::size_t kMaxLineLength = 1 << 20;

std::string percentEncode(const std::string& text);
bool percentDecode(const std::string& text, std::string& out);

// Splits at single blanks, keeping empty words, and decodes each; false for a bad escape.
bool splitWords(const std::string& line, std::vector<std::string>& words);
std::string joinWords(const std::vector<std::string>& words);

struct Endpoint {
  std::string host;
  std::uint16_t port = 0;
};

constexpr std::uint16_t kDefaultKeyServerPort = 8990;

// "host", "host:port" or "scheme://host[:port][/...]"; false for an empty host or a bad port.
bool parseEndpoint(const std::string& address, Endpoint& endpoint);

struct Reply {
  bool ok = false;
  int code = 0;  // the "-ERR" code
  std::vector<std::string> words;  // after "+OK", decoded
  std::string text;  // after the "-ERR" code
};

enum class WireStatus { Ok, ConnectFailed, TimedOut, BadReply };

// Sends one request and reads its reply, every step bounded by `timeoutMs`.
WireStatus exchange(const Endpoint& endpoint, const std::vector<std::string>& request, int timeoutMs, Reply& reply);

bool parseReply(const std::string& line, Reply& reply);

// Socket helpers shared with the server: whole writes and one line, each bounded by `timeoutMs`
// (negative: no bound). readLine drops the CR; end of stream is a failure, and a line longer than
// `maxLength` is TooLong (what was read of it is dropped).
enum class IoStatus { Ok, Failed, TimedOut, TooLong };
IoStatus sendAll(int fd, const std::string& data, int timeoutMs);
IoStatus readLine(int fd, std::string& line, int timeoutMs, std::size_t maxLength = kMaxLineLength);

}  // namespace ferrix
