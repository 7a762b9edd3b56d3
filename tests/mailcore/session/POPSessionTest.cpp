// POPSession against a private Dovecot: connection kinds, logins, CAPA, STAT, UIDL, RETR with progress,
// DELE and QUIT, raw commands.

#include <gtest/gtest.h>

#include "mailcore/MCArray.h"
#include "mailcore/MCData.h"
#include "mailcore/MCIndexSet.h"
#include "mailcore/MCString.h"
#include "mailcore/session/MCPOPSession.h"
#include "mailcore/session/SessionTestSupport.h"
#include "support/peers/DovecotPeer.h"

using namespace mailcore;
using sessiontest::str;
using testpeers::DovecotPeer;
using testpeers::kAlice;
using testpeers::kHashed;

namespace {

// Mirrors the IMAP fixture: a fresh Dovecot for each test, trust in its CA, and sessions for
// alice, with the TLS kind going to the POP3S port.
class POPSessionTest : public ::testing::Test {
 protected:
  void SetUp() override { sessiontest::trustOnly(peer.pki().caFile()); }

  POPSession* session(ConnectionType type = ConnectionTypeClear, const testpeers::PeerUser& user = kAlice) {
    return sessiontest::newSession<POPSession>(type == ConnectionTypeTLS ? peer.pop3sPort() : peer.pop3Port(), type,
                                               user);
  }

  DovecotPeer peer;
  AutoreleasePool pool;
};

TEST_F(POPSessionTest, LogsInOverEveryConnectionKindAndReportsStatus) {
  for (ConnectionType type : {ConnectionTypeClear, ConnectionTypeStartTLS, ConnectionTypeTLS}) {
    POPSession* s = session(type);
    // Status is 0 before any connection, nonzero once checkAccount logs in, and 0 again after
    // disconnect.
    EXPECT_EQ(0, s->getSessionStatus());
    ErrorCode error = ErrorConnection;
    s->checkAccount(&error);
    EXPECT_EQ(ErrorNone, error) << "connection type " << type << ": " << s->getLastResponse()->UTF8Characters();
    EXPECT_NE(0, s->getSessionStatus());
    s->disconnect();
    EXPECT_EQ(0, s->getSessionStatus());
  }
}

TEST_F(POPSessionTest, CertificateAndPasswordFailures) {
  sessiontest::trustOnly(peer.pki().otherCaFile());
  ErrorCode error = ErrorNone;
  session(ConnectionTypeTLS)->checkAccount(&error);
  EXPECT_EQ(ErrorCertificate, error);
  sessiontest::trustOnly(peer.pki().caFile());
  POPSession* s = session(ConnectionTypeStartTLS);
  s->setPassword(str("wrong"));
  s->checkAccount(&error);
  EXPECT_EQ(ErrorAuthentication, error);
  // After the refusal, the last response keeps the server's [AUTH] response code, and the session
  // is left not logged in.
  EXPECT_TRUE(s->getLastResponse()->hasPrefix(MCSTR("[AUTH]"))) << s->getLastResponse()->UTF8Characters();
  EXPECT_EQ(0, s->getSessionStatus());
}

TEST_F(POPSessionTest, SaslMechanismsAndCapabilities) {
  ErrorCode error = ErrorConnection;
  IndexSet* capabilities = session()->capa(&error);
  ASSERT_EQ(ErrorNone, error);
  for (POPCapability expected : {POPCapabilityUser, POPCapabilityUIDL, POPCapabilitySTLS, POPCapabilitySASLPlain,
                                 POPCapabilitySASLCRAMMD5, POPCapabilitySASLLogin}) {
    EXPECT_TRUE(capabilities->containsIndex(expected)) << expected;
  }
  struct Case {
    testpeers::PeerUser user;
    AuthType type;
    ErrorCode expected;
  };
  // As with IMAP, kHashed fails only with CRAM-MD5, while LOGIN succeeds for it.
  const Case cases[] = {{kAlice, AuthTypeSASLPlain, ErrorNone},
                        {kAlice, AuthTypeSASLCRAMMD5, ErrorNone},
                        {kAlice, AuthTypeChoose, ErrorNone},
                        {kHashed, AuthTypeSASLLogin, ErrorNone},
                        {kHashed, AuthTypeSASLCRAMMD5, ErrorAuthentication}};
  for (const Case& c : cases) {
    POPSession* s = session(ConnectionTypeClear, c.user);
    s->setAuthType(c.type);
    s->checkAccount(&error);
    EXPECT_EQ(c.expected, error) << c.user.name << " type " << c.type;
  }
}

// Called while a message is retrieved. Each call reads the session's last response as the current
// line and keeps the text that follows "Subject: ".
class LineProgress : public POPProgressCallback {
 public:
  void bodyProgress(POPSession* session, unsigned int current, unsigned int maximum) override {
    ++calls;
    last = current;
    total = maximum;
    const std::string line = session->getLastResponse()->utf8();
    if (line.rfind("Subject: ", 0) == 0) subject = line.substr(9);
  }
  int calls = 0;
  unsigned int last = 0;
  unsigned int total = 0;
  std::string subject;
};

TEST_F(POPSessionTest, ListsStatsRetrievesAndDeletes) {
  // The added line starts with a dot, which the server dot-stuffs on the wire; the fetched copy
  // must match this string exactly.
  const std::string dotted = testpeers::makeTestMessage("first", "a@x.test", "b@x.test", 10) + ".leading dot\r\n";
  peer.addMaildirMessage(kAlice.name, "", dotted);
  // Two more filled messages make three in all.
  peer.fillMaildir(kAlice.name, "", 2, 2000);
  POPSession* s = session();
  ErrorCode error = ErrorConnection;
  unsigned int count = 0;
  unsigned int size = 0;
  s->stat(&count, &size, &error);
  ASSERT_EQ(ErrorNone, error);
  EXPECT_EQ(3u, count);
  EXPECT_GT(size, 4000u);
  Array* list = s->fetchMessages(&error);
  ASSERT_EQ(ErrorNone, error);
  ASSERT_EQ(3u, list->count());
  // Indexes count from 1, and each message has its own non-empty UIDL.
  EXPECT_EQ(1u, list->at<POPMessageInfo>(0)->index());
  EXPECT_FALSE(list->at<POPMessageInfo>(0)->uid()->isEmpty());
  EXPECT_FALSE(list->at<POPMessageInfo>(0)->uid()->isEqual(list->at<POPMessageInfo>(1)->uid()));

  for (unsigned int i = 0; i < list->count(); ++i) {
    LineProgress progress;
    POPMessageInfo* info = list->at<POPMessageInfo>(i);
    Data* data = s->fetchMessage(info->index(), &progress, &error);
    ASSERT_EQ(ErrorNone, error);
    ASSERT_NE(nullptr, data);
    // The retrieved length equals the listed size. The last progress call reports that length as
    // current, with the listed size as maximum.
    EXPECT_EQ(info->size(), data->length());
    EXPECT_EQ(data->length(), progress.last);
    EXPECT_EQ(info->size(), progress.total);
    // Progress arrives in several calls per message, each carrying the latest received line.
    EXPECT_GT(progress.calls, 5);
    if (data->str().find("Subject: first") != std::string::npos) {
      EXPECT_EQ(dotted, data->str());  // dot-stuffing undone, CR LF kept
      EXPECT_EQ("first", progress.subject);
    }
  }
  // An index past the last message fails with ErrorFetch, whereas an absent IMAP uid leaves
  // ErrorNone.
  EXPECT_EQ(nullptr, s->fetchMessage(9, nullptr, &error));
  EXPECT_EQ(ErrorFetch, error);

  s->deleteMessage(2, &error);
  ASSERT_EQ(ErrorNone, error);
  // The stat call afterwards reconnects on its own and sees the deletion.
  s->disconnect();  // QUIT: the server deletes now
  s->stat(&count, &size, &error);
  ASSERT_EQ(ErrorNone, error);
  EXPECT_EQ(2u, count);
}

TEST_F(POPSessionTest, CustomCommandBeforeLogin) {
  sessiontest::RecordingLogger logger;
  POPSession* s = session();
  s->setConnectionLogger(&logger);
  ErrorCode error = ErrorConnection;
  String* reply = nullptr;
  // Uses the out-parameter form. The reply holds only the status "+OK", and the session stays
  // logged out.
  s->customCommand(&error, MCSTR("CAPA\r\n"), &reply);
  ASSERT_EQ(ErrorNone, error);
  EXPECT_STREQ("+OK", reply->UTF8Characters());
  EXPECT_EQ(0, s->getSessionStatus());
  s->disconnect();
  // After disconnect, the returning form reconnects. A server "-ERR" counts as a reply, not an
  // error, so error stays ErrorNone.
  reply = s->customCommand(MCSTR("XUNKNOWN"), &error);
  ASSERT_EQ(ErrorNone, error);
  EXPECT_TRUE(reply->hasPrefix(MCSTR("-ERR")));
  // Raw command text is sent as private and never reaches the logger.
  EXPECT_EQ(std::string::npos, logger.all().find("XUNKNOWN"));
  EXPECT_TRUE(logger.privateEntriesAreEmpty());
  s->disconnect();
}

TEST_F(POPSessionTest, LoggerNeverSeesThePassword) {
  sessiontest::RecordingLogger logger;
  POPSession* s = session();
  s->setConnectionLogger(&logger);
  ErrorCode error = ErrorConnection;
  s->checkAccount(&error);
  ASSERT_EQ(ErrorNone, error);
  EXPECT_EQ(std::string::npos, logger.all().find(kAlice.password));
  // The presence of "+OK" shows that server replies are logged, while the password is not.
  EXPECT_NE(std::string::npos, logger.all().find("+OK"));
  s->disconnect();
}

}  // namespace
