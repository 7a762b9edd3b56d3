// How a failed call ended, as a caller tells the user: a server that stayed silent past the
// time-out, against one that closed the connection.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mailcore/MCString.h"
#include "mailcore/session/MCIMAPSession.h"
#include "mailcore/session/SessionTestSupport.h"
#include "support/peers/Conversation.h"
#include "support/peers/LineServer.h"

using namespace mailcore;
using testpeers::conversation;
using testpeers::joined;
using testpeers::LineConnection;
using testpeers::LineServer;

namespace {

TEST(CallEndTest, ASilentServerIsATimeOutAndAClosedConnectionIsNot) {
  struct Case {
    const char* name;
    bool silent;  // after the fetch command: silent until the test ends, else the connection closes
  };
  for (const Case& c : {Case{"closed", false}, Case{"silent", true}}) {
    SCOPED_TRACE(c.name);
    AutoreleasePool pool;
    const auto play =
        conversation(joined({sessiontest::kImapLogin, sessiontest::kImapSelect, {"C: * UID FETCH 1 *"}}));
    LineServer server([&](LineConnection& connection) {
      play(connection);
      if (c.silent) connection.stall();
    });
    IMAPSession* s = sessiontest::newSession<IMAPSession>(server.port(), ConnectionTypeClear, testpeers::kAlice, 1);
    ErrorCode error = ErrorNone;
    s->loginIfNeeded(&error);
    ASSERT_EQ(ErrorNone, error);
    EXPECT_FALSE(s->lastCallTimedOut());
    EXPECT_EQ(nullptr, s->fetchMessageByUID(sessiontest::str("INBOX"), 1, nullptr, &error));
    EXPECT_EQ(ErrorConnection, error);
    EXPECT_EQ(c.silent, s->lastCallTimedOut());
  }
}

}  // namespace
