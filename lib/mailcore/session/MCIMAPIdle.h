#pragma once
// The IMAP IDLE exchange over raw lines. While the session waits, what the server says is read and judged
// here: an update that changes nothing a client keeps (a keep-alive, a count of recent messages) is taken
// in without ending the wait. It costs no round trip, and a caller that waits again at once does not spin
// on a talkative server or wake for nothing. Internal to the sessions.

#include <libetpan/libetpan.h>

#include <ctime>
#include <string>

namespace mailcore {

class SessionCore;

namespace imapidle {

struct Wait {
  std::string tag;          // the IDLE command's tag
  int interruptFd = -1;     // readable: end the wait (the caller drains it)
  time_t limitSeconds = 0;  // end the wait after this long
};

// Sends IDLE, waits until the server reports a change, the interrupt becomes readable or the limit passes,
// then ends the command with DONE. Returns an ErrorCode: ErrorNone; ErrorIdle when the server refused or
// failed the command (core.lastResponse holds its line); ErrorParse for a line that is no IMAP response
// and ErrorConnection when the stream failed, after both of which the stream's place is unknown.
int waitForChange(SessionCore& core, mailstream* stream, const Wait& wait);

}  // namespace imapidle
}  // namespace mailcore
