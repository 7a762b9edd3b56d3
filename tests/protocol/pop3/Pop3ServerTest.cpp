// Set-up failures, the login test, the probes and the deletion on the server, against a private
// Dovecot and scripted POP3 servers.

#include <string>
#include <utility>
#include <vector>

#include "Pop3TestSupport.h"
#include "support/peers/LineServer.h"

namespace pop3test {
namespace {

// ---- set-up ----

TEST_F(Pop3Test, SetUpFailuresEndTheReceiveWithTheirCodeAndText) {
  // Each row gives the account's connection settings and expects one return code, one event of the
  // given type, and a text that starts with textStart.
  const struct {
    const char* name;
    int incomeSsl;
    std::string password;
    std::map<std::string, std::string> settings;
    bool otherCa;
    int code;
    int type;
    std::string textStart;
  } cases[] = {
      {"wrong password", 0, "not-the-password", {}, false, 5, -2, "认证失败![AUTH]"},
      {"untrusted certificate", 1, "", {}, true, 4, -2, "服务器证书非法!"},
      {"SM certificate settings missing", 3, "", {}, false, 51, -2, "国密证书参数无效!"},
      // A server without the enhanced authentication refuses its first command, and the account does
      // not log in without it.
      {"enhanced authentication refused", 0, "", {{"SM_ENHANCED", "1"}}, false, 5, -2, "认证失败!-ERR Unknown command"},
      {"password too long", 0, std::string(100, 'p'), {}, false, 52, -2, " error code = 52"},
  };
  // Each case adds a new account with an address of its own on the same mailbox. The message
  // delivered for it guarantees there is something to download, so an empty store shows that the
  // failure stopped the receive.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::setenv("SSL_CERT_FILE", c.otherCa ? peer().pki().otherCaFile().c_str() : peer().pki().caFile().c_str(), 1);
    deliver(c.name);
    const int id = addPop3Account(c.incomeSsl, 0, c.password, c.settings);
    auto protocol = protocolFor(id);
    Recorder events;
    protocol->setCallback(&events);
    EXPECT_EQ(protocol->FetchMsgList(0), c.code);
    // A failed set-up reports nothing but its one event.
    ASSERT_EQ(events.types.size(), 1u);
    EXPECT_EQ(events.types[0], c.type);
    // rfind with position 0 can only match at the start, so this is a starts-with test.
    EXPECT_EQ(events.texts[0].rfind(c.textStart, 0), 0u) << events.texts[0];
    EXPECT_TRUE(storedUids(id).empty());
  }
  ::setenv("SSL_CERT_FILE", peer().pki().caFile().c_str(), 1);
}

// The value 1 in the set-up table makes the log-in fail, but this value still lets a POP3 account
// log in plainly.
TEST_F(Pop3Test, SmEnhancedBitsOfOtherProtocolsLeavePop3Alone) {
  deliver("plain log-in");
  const int id = addPop3Account(0, 0, "", {{"SM_ENHANCED", "6"}});
  EXPECT_EQ(protocolFor(id)->FetchMsgList(0), 0);
}

// A wrong password gives 5 here, as in FetchMsgList. The sentinel 77 shows the count stays
// unwritten, and a null size is accepted.
TEST_F(Pop3Test, InboxCountReportsAFailedSetUp) {
  const int id = addPop3Account(0, 0, "wrong");
  unsigned count = 77;
  EXPECT_EQ(protocolFor(id)->GetInboxCount(&count, nullptr), 5);
  EXPECT_EQ(count, 77u);
}

// ---- login test ----

TEST_F(Pop3Test, LoginTestWritesTheTypeThatWorked) {
  // For each row, the account is stored with incomeAuth and incomeSsl, the test expects result,
  // and it expects written in the record's income_auth afterwards.
  const struct {
    int incomeAuth;
    int incomeSsl;
    int result;
    int written;
  } cases[] = {
      {1024, 0, 0, 1024}, {0, 2, 0, 0}, {2, 1, 0, 2}, {16, 0, 0, 16}, {0, 0, 5, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.incomeAuth) + "/" + std::to_string(c.result));
    const int id = addPop3Account(c.incomeSsl, c.incomeAuth, c.result == 0 ? "" : "wrong");
    AccountRecord record = *manager().getAccountById(id);
    // Starting from -1 makes a write visible. The failing row expects -1, so nothing is written
    // when the log-in fails.
    record.income_auth = -1;
    auto protocol = protocolFor(id);
    EXPECT_EQ(protocol->LoginTest(record, false), c.result);
    EXPECT_EQ(record.income_auth, c.written);
    if (c.result != 0) {
      EXPECT_NE(protocol->getLastResponse().find("Authentication failed"), std::string::npos);
    }
  }
}

// Whether DIS-CRAM-SM9 may be offered or not, the test logs in: a wrong password never passes.
TEST_F(Pop3Test, LoginTestLogsInWhetherOrNotDisCramSm9IsOffered) {
  for (const bool offer : {true, false}) {
    SCOPED_TRACE(offer ? "offered" : "not offered");
    const int good = addPop3Account();
    AccountRecord record = *manager().getAccountById(good);
    // The login count is read from the server log, which can lag behind the client, hence the wait
    // for one more entry.
    const int logins = serverLogins();
    EXPECT_EQ(protocolFor(good)->LoginTest(record, offer), 0);
    EXPECT_TRUE(storetest::eventually([&] { return serverLogins() == logins + 1; }));

    const int bad = addPop3Account(0, 0, "not-the-password");
    AccountRecord wrong = *manager().getAccountById(bad);
    auto tester = protocolFor(bad);
    EXPECT_EQ(tester->LoginTest(wrong, offer), 5);
    EXPECT_NE(tester->getLastResponse().find("Authentication failed"), std::string::npos);
  }
}

// Each row puts the mechanism the order prefers before the rest. LOGIN beats GSSAPI and NTLM,
// GSSAPI beats CRAM-MD5, CRAM-MD5 beats DIGEST-MD5, DIGEST-MD5 beats PLAIN, PLAIN beats
// KERBEROS_V4, and KERBEROS_V4 beats NTLM. With no SASL mechanism offered, type 0 is chosen, and
// chooseAuthType still returns 1.
TEST(Pop3ChooseAuthType, TakesTheFirstOfferedTypeInItsOrder) {
  using mailcore::POPCapability;
  const struct {
    std::vector<int> offered;
    int type;
  } cases[] = {
      {{mailcore::POPCapabilitySASLNTLM, mailcore::POPCapabilitySASLGSSAPI, mailcore::POPCapabilitySASLLogin}, 16},
      {{mailcore::POPCapabilitySASLCRAMMD5, mailcore::POPCapabilitySASLGSSAPI}, 4},
      {{mailcore::POPCapabilitySASLDIGESTMD5, mailcore::POPCapabilitySASLCRAMMD5}, 1},
      {{mailcore::POPCapabilitySASLPlain, mailcore::POPCapabilitySASLDIGESTMD5}, 8},
      {{mailcore::POPCapabilitySASLKerberosV4, mailcore::POPCapabilitySASLPlain}, 2},
      {{mailcore::POPCapabilitySASLNTLM, mailcore::POPCapabilitySASLKerberosV4}, 128},
      {{mailcore::POPCapabilitySASLNTLM}, 64},
      {{mailcore::POPCapabilityUser}, 0},
      {{}, 0},
  };
  for (const auto& c : cases) {
    AccountRecord account;
    account.email = "x@example.test";
    account.income_auth = 1024;
    Pop3Protocol protocol(account);
    EXPECT_EQ(protocol.chooseAuthType(c.offered), 1);
    EXPECT_EQ(protocol.authType(), c.type);
  }
}

// A scripted server that offers every SASL mechanism and refuses every log-in: the login test tries
// what the client's SASL library can speak, in its order, each once, then the USER log-in.
TEST_F(Pop3Test, LoginTestWithChooseTriesTheOfferedMechanismsInOrderEachOnce) {
  // The server greets, lists every SASL mechanism in answer to CAPA, refuses every other command,
  // and ends on QUIT, so each log-in attempt fails and the next one is tried.
  testpeers::LineServer server([](testpeers::LineConnection& c) {
    c.send("+OK ready\r\n");
    std::string line;
    while (c.readLine(line)) {
      if (line == "CAPA") {
        c.send("+OK\r\nUSER\r\nUIDL\r\nSASL LOGIN GSSAPI CRAM-MD5 DIGEST-MD5 PLAIN KERBEROS_V4 NTLM\r\n.\r\n");
      } else if (line.rfind("QUIT", 0) == 0) {
        c.send("+OK bye\r\n");
        return;
      } else {
        c.send("-ERR refused\r\n");
      }
    }
  });
  const int id = addPop3Account(0, 1024);
  AccountRecord record = *manager().getAccountById(id);
  record.income_port = server.port();
  Pop3Protocol protocol(record);
  EXPECT_EQ(protocol.LoginTest(record, false), 5);
  std::vector<std::string> auths;
  int users = 0;
  for (const std::string& line : server.received()) {
    // The mechanism is the word after "AUTH ". For "AUTH PLAIN abc" that is "PLAIN", and when no
    // space follows, the npos-based length makes substr run to the end of the line.
    if (line.rfind("AUTH ", 0) == 0) auths.push_back(line.substr(5, line.find(' ', 5) - 5));
    if (line.rfind("USER ", 0) == 0) ++users;
  }
  // The order of the types; a mechanism the SASL library cannot speak never reaches the wire.
  const std::vector<std::string> order = {"LOGIN", "GSSAPI", "CRAM-MD5", "DIGEST-MD5", "PLAIN", "KERBEROS_V4", "NTLM"};
  // A subsequence check: next moves past each match, so a mechanism sent twice, or one earlier in
  // the order than its predecessor, runs next up to order.size() and fails.
  std::size_t next = 0;
  for (const std::string& mechanism : auths) {
    while (next < order.size() && order[next] != mechanism) ++next;
    EXPECT_LT(next, order.size()) << "out of order or twice: " << mechanism;
    ++next;
  }
  EXPECT_GE(auths.size(), 4u);  // LOGIN, CRAM-MD5, DIGEST-MD5 and PLAIN at least
  // The default log-in first, and the log-in without a mechanism once more at the end.
  EXPECT_EQ(users, 2);
}

// ---- probes ----

class ProbeLog {
 public:
  // Every try goes to `deadPort` except the one (host, port) that is sent to `livePort`.
  ProbeLog(unsigned deadPort, std::pair<std::string, unsigned> live = {}, unsigned livePort = 0) {
    // The redirect is process-wide. Pop3Test's TearDown clears it, and each requested host and
    // port is recorded before the endpoint is chosen.
    protocol_factories::setProbeRedirect(
        [this, deadPort, live, livePort](const std::string& host, int port) -> protocol_factories::ProbeEndpoint {
          std::lock_guard<std::mutex> lock(mutex_);
          tries_.emplace_back(host, static_cast<unsigned>(port));
          const bool isLive = host == live.first && static_cast<unsigned>(port) == live.second;
          // Every endpoint is on Dovecot's host. The dead port is a free loopback port with
          // nothing listening, so connections to it are refused at once.
          return {testpeers::DovecotPeer::host(), static_cast<int>(isLive ? livePort : deadPort)};
        });
  }
  std::vector<std::pair<std::string, unsigned>> tries() {
    std::lock_guard<std::mutex> lock(mutex_);
    return tries_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::string, unsigned>> tries_;
};

// The six candidates for an address at example.test: the pop3., pop. and bare domain, each tried
// on 995 before 110.
const std::vector<std::pair<std::string, unsigned>> kProbeOrder = {
    {"pop3.example.test", 995}, {"pop3.example.test", 110}, {"pop.example.test", 995},
    {"pop.example.test", 110},  {"example.test", 995},      {"example.test", 110}};

TEST_F(Pop3Test, DetectiveHostTriesSixHostsAndPortsInOrder) {
  const int id = addPop3Account();
  AccountRecord record = *manager().getAccountById(id);
  const unsigned dead = testsupport::freeLoopbackPort();
  {
    ProbeLog log(dead);
    AccountRecord found = record;
    // 2 after all six endpoints refused.
    EXPECT_EQ(protocolFor(id)->DetectiveHost(found), 2);
    EXPECT_EQ(log.tries(), kProbeOrder);
  }
  {
    // Dovecot's clear port offers STLS: the account is recorded with STARTTLS.
    ProbeLog log(dead, {"pop.example.test", 110}, peer().pop3Port());
    AccountRecord found = record;
    // The host is cleared so that the assertion below shows DetectiveHost wrote the one it found.
    found.income_host.clear();
    EXPECT_EQ(protocolFor(id)->DetectiveHost(found), 0);
    EXPECT_EQ(found.income_host, "pop.example.test");
    EXPECT_EQ(found.income_port, 110);
    EXPECT_EQ(found.income_ssl, 2);
    EXPECT_EQ(found.income_server, 1);
  }
  {
    // The first candidate answers, so the search stops after a single try.
    ProbeLog log(dead, {"pop3.example.test", 995}, peer().pop3sPort());
    AccountRecord found = record;
    EXPECT_EQ(protocolFor(id)->DetectiveHost(found), 0);
    EXPECT_EQ(found.income_port, 995);
    EXPECT_EQ(found.income_ssl, 1);
    EXPECT_EQ(log.tries().size(), 1u);
  }
}

TEST_F(Pop3Test, DetectiveHost2RepeatsQuickFailuresAndRecordsStartTls) {
  const int id = addPop3Account();
  AccountRecord record = *manager().getAccountById(id);
  const unsigned dead = testsupport::freeLoopbackPort();
  {
    // A refused loopback connection fails at once: ten attempts per host and port.
    ProbeLog log(dead);
    AccountRecord found = record;
    // DetectiveHost2 reports a failed search as 1, where DetectiveHost gives 2.
    EXPECT_EQ(protocolFor(id)->DetectiveHost2(found), 1);
    const auto tries = log.tries();
    ASSERT_EQ(tries.size(), 60u);
    // i / 10 maps tries 0 to 9 onto the first candidate, 10 to 19 onto the second, and so on.
    for (std::size_t i = 0; i < tries.size(); ++i) EXPECT_EQ(tries[i], kProbeOrder[i / 10]);
    EXPECT_TRUE(found.income_host == record.income_host);
  }
  {
    // The last candidate answers only after the fifty refused tries on the first five.
    ProbeLog log(dead, {"example.test", 110}, peer().pop3Port());
    AccountRecord found = record;
    EXPECT_EQ(protocolFor(id)->DetectiveHost2(found), 0);
    EXPECT_EQ(found.income_host, "example.test");
    EXPECT_EQ(found.income_port, 110);
    EXPECT_EQ(found.income_ssl, 2);
  }
}

// Without "@" there is no domain to build hosts from. Both searches return 1 without asking the
// redirect, which is cleared by hand because this plain test has no fixture TearDown.
TEST(Pop3Probe, AnAddressWithoutAtIsNotProbed) {
  AccountRecord account;
  account.email = "no-at-sign";
  Pop3Protocol protocol(account);
  int tries = 0;
  protocol_factories::setProbeRedirect([&tries](const std::string& host, int port) {
    ++tries;
    return protocol_factories::ProbeEndpoint{host, port};
  });
  AccountRecord found;
  EXPECT_EQ(protocol.DetectiveHost(found), 1);
  EXPECT_EQ(protocol.DetectiveHost2(found), 1);
  EXPECT_EQ(tries, 0);
  protocol_factories::setProbeRedirect(nullptr);
}

// ---- deletion on the server ----

class Pop3DeletionTest : public Pop3Test {
 protected:
  // Three messages received by a new account, whose id goes to `id`; the server's listing by number.
  std::map<unsigned, std::string> receiveThree(int& id) {
    // The listing is read after the first receive, so the numbers map the messages as the account
    // saw them.
    deliver("one");
    deliver("two");
    deliver("three");
    id = addPop3Account();
    EXPECT_EQ(protocolFor(id)->FetchMsgList(0), 0);
    return serverListing();
  }
};

TEST_F(Pop3DeletionTest, ByUidlRemovesTheRightMessageAfterAnotherClientDeleted) {
  int id = 0;
  const std::map<unsigned, std::string> before = receiveThree(id);
  ASSERT_EQ(before.size(), 3u);
  // Numbers shift: the message that was 3 is 2 now.
  otherClientDeletes(1);
  // The old number 3 is now 2, so deleting by UIDL has to look up the current number to remove the
  // right message.
  EXPECT_EQ(protocolFor(id)->deleteMessagesByUid({before.at(3)}), 0);
  EXPECT_EQ(serverUids(), (std::multiset<std::string>{before.at(2)}));
  // A UIDL the server no longer has is skipped; the others still go.
  EXPECT_EQ(protocolFor(id)->deleteMessagesByUid({before.at(1), before.at(2)}), 0);
  EXPECT_TRUE(serverUids().empty());
}

// Deleting the third mail from the store removes only its UIDL on the server, even after the
// numbers shifted, and leaves the other two mails in the store.
TEST_F(Pop3DeletionTest, OfAReceivedMailInTheStoreRemovesExactlyItsMessageOnTheServer) {
  int id = 0;
  const std::map<unsigned, std::string> before = receiveThree(id);
  ASSERT_EQ(before.size(), 3u);
  auto inbox = inboxOf(id);
  const CMail::Record third = inbox->getMail(before.at(3));
  ASSERT_TRUE(third);
  otherClientDeletes(1);
  std::vector<MailOp> list(1);
  list[0].mailId = third->id;
  list[0].folderId = inbox->id();
  EXPECT_EQ(inbox->deleteMailEx(list), 0);
  EXPECT_EQ(list[0].tagId, 0);
  EXPECT_EQ(serverUids(), (std::multiset<std::string>{before.at(2)}));
  EXPECT_EQ(storedUids(id), (std::multiset<std::string>{before.at(1), before.at(2)}));
}

// An empty UIDL list ends before any connection: the logger sees no traffic and the server counts
// no new log-in.
TEST_F(Pop3Test, DeletingNothingDoesNotConnect) {
  const int id = addPop3Account();
  auto protocol = protocolFor(id);
  LineCounter traffic;
  protocol->setConnectionLogger(&traffic);
  const int logins = serverLogins();
  EXPECT_EQ(protocol->deleteMessagesByUid({}), 0);
  EXPECT_EQ(traffic.events(), 0);
  EXPECT_EQ(serverLogins(), logins);
  // The protocol holds a pointer to traffic and would otherwise outlive it, since locals are
  // destroyed in reverse order.
  protocol.reset();
}

}  // namespace
}  // namespace pop3test
