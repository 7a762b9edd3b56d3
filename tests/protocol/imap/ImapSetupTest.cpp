// Session set-up and the login test of the IMAP protocol against Dovecot: connection kinds, the
// choice of a SASL mechanism, refused log-ins, certificates and the user texts of failures.
#include "ImapTestSupport.h"

namespace {

using imaptest::ImapTest;
using imaptest::Recorder;

// Adds nothing to ImapTest: each test has a server user of its own, so INBOX holds only what the
// test delivers.
class ImapSetupTest : public ImapTest {};

// income_ssl 1 goes to the imaps port, 0 and 2 to the plain port; each session must count exactly
// the two mails delivered above.
TEST_F(ImapSetupTest, EveryConnectionKindLogsInAndCountsTheInbox) {
  deliver("", "one");
  deliver("", "two");
  std::map<int, int> accounts;
  for (int ssl : {0, 1, 2}) accounts[ssl] = addImapAccount(ssl);
  for (int ssl : {0, 1, 2}) {
    SCOPED_TRACE(ssl);
    auto protocol = protocolFor(accounts[ssl]);
    ASSERT_TRUE(protocol);
    EXPECT_EQ(protocol->initSession(), 0);
    int count = -1;
    EXPECT_EQ(protocol->GetInboxCount(&count), 0);
    EXPECT_EQ(count, 2);
  }
}

TEST_F(ImapSetupTest, ChooseFromTheOfferEndsOnPlainForAHashedPasswordAndWritesItBack) {
  // income_auth 3 maps to 1024 in toMailcoreAuthType, as the next test checks, so the login
  // chooses a mechanism from the server's offer.
  const int id = addImapAccount(0, 3, testpeers::kHashed.password, testpeers::DovecotPeer::host(),
                                testpeers::kHashed.name);
  auto protocol = protocolFor(id);
  AccountRecord record = *manager().getAccountById(id);
  // LoginTest writes the mechanism it ended on into the record it is given, and that record is
  // where the resulting 2 is checked.
  EXPECT_EQ(protocol->LoginTest(record, true), 0);
  EXPECT_EQ(record.income_auth, 2);
}

TEST_F(ImapSetupTest, AuthSettingsOutsideTheKnownTypesMeanChooseFromTheOffer) {
  // 3, 1000 and 2048 map to 1024 while 0, 1, 2, 16 and 512 pass through unchanged; connection type
  // 3 maps to TLS and 7 to 0.
  for (int value : {3, 1000, 2048}) EXPECT_EQ(toMailcoreAuthType(value), 1024) << value;
  for (int value : {0, 1, 2, 16, 512}) EXPECT_EQ(toMailcoreAuthType(value), value) << value;
  EXPECT_EQ(toMailcoreConnectionType(3), mailcore::ConnectionTypeTLS);
  EXPECT_EQ(toMailcoreConnectionType(7), 0);
}

TEST_F(ImapSetupTest, AWrongPasswordIsRefusedByTheLoginTestAndReportedWithTheServerText) {
  const int id = addImapAccount(0, 0, "not-the-password");
  auto tester = protocolFor(id);
  AccountRecord record = *manager().getAccountById(id);
  // The test always logs in, whether DIS-CRAM-SM9 may be offered or not.
  for (bool offer : {true, false}) EXPECT_EQ(tester->LoginTest(record, offer), 5);
  // The refusal leaves the server's own answer readable after LoginTest.
  EXPECT_FALSE(tester->getLastResponse().empty());

  auto protocol = protocolFor(id);
  Recorder events;
  protocol->setCallback(&events);
  EXPECT_EQ(protocol->initSession(), 5);
  ASSERT_EQ(events.types.size(), 1u);
  EXPECT_EQ(events.types[0], -2);
  const std::string response = protocol->getLastResponse();
  EXPECT_FALSE(response.empty());
  // The single event, of type -2, carries the fixed prefix followed by exactly the server text
  // just read.
  EXPECT_EQ(events.texts[0], "认证失败!" + response);
  // A reused session's failure is returned without a second event.
  EXPECT_EQ(protocol->initSession(), 5);
  EXPECT_EQ(events.types.size(), 1u);
}

// Certificate checks trust only a CA that did not sign the peer's certificate; SetUp sets the
// peer's CA again before the next test.
TEST_F(ImapSetupTest, AnUntrustedServerCertificateIsErrorFourAndNeverReady) {
  ::setenv("SSL_CERT_FILE", peer().pki().otherCaFile().c_str(), 1);
  const int id = addImapAccount(1);
  auto protocol = protocolFor(id);
  Recorder events;
  protocol->setCallback(&events);
  EXPECT_EQ(protocol->initSession(), 4);
  ASSERT_EQ(events.texts.size(), 1u);
  EXPECT_EQ(events.texts[0], "服务器证书非法!");
  AccountRecord record = *manager().getAccountById(id);
  EXPECT_EQ(protocolFor(id)->LoginTest(record, true), 4);
}

TEST_F(ImapSetupTest, MissingSmCertificateSettingsGive51) {
  // income_ssl 3 with no SM certificate settings on the account: initSession and LoginTest stop
  // with the same code.
  const int id = addImapAccount(3);
  auto protocol = protocolFor(id);
  EXPECT_EQ(protocol->initSession(), ImapProtocol::kSmCertUnusable);
  AccountRecord record = *manager().getAccountById(id);
  EXPECT_EQ(protocolFor(id)->LoginTest(record, true), ImapProtocol::kSmCertUnusable);
  // The recorder is attached only now, so its one text comes from the direct sendErrorMessage call
  // below.
  Recorder events;
  protocol->setCallback(&events);
  const unsigned code = ImapProtocol::kSmCertUnusable;
  protocol->sendErrorMessage(&code);
  ASSERT_EQ(events.texts.size(), 1u);
  EXPECT_EQ(events.texts[0], "国密证书参数无效!");
}

TEST_F(ImapSetupTest, UserTextsOfOtherCodes) {
  auto protocol = protocolFor(addImapAccount());
  Recorder events;
  protocol->setCallback(&events);
  // Codes 1 and 49 have fixed texts, 49 with event type -3; 19 gets a generic text naming the
  // number and carries it in currents.
  for (unsigned code : {1u, 19u, 49u}) protocol->sendErrorMessage(&code);
  ASSERT_EQ(events.types.size(), 3u);
  EXPECT_EQ(events.texts[0], "连接服务器失败，请检查帐号设置!");
  EXPECT_EQ(events.texts[1], " error code = 19");
  EXPECT_EQ(events.currents[1], 19);
  EXPECT_EQ(events.types[2], -3);
  EXPECT_EQ(events.texts[2], "需要先加载私钥!");
}

TEST_F(ImapSetupTest, ADeletedAccountGetsNoEvents) {
  const int id = addImapAccount(0, 0, "wrong");
  auto protocol = protocolFor(id);
  // The account is marked deleted after its protocol was made; the login still fails with 5 but no
  // event reaches the recorder.
  manager().getAccountById(id)->isshow = AccountManager::kDeletedShow;
  Recorder events;
  protocol->setCallback(&events);
  EXPECT_EQ(protocol->initSession(), 5);
  EXPECT_TRUE(events.types.empty());
}

TEST_F(ImapSetupTest, OverlongSettingsAreRefusedNotCut) {
  // A 100-character password: both calls return kSettingTooLong instead of logging in with a
  // shortened value.
  const int id = addImapAccount(0, 0, std::string(100, 'p'));
  auto protocol = protocolFor(id);
  EXPECT_EQ(protocol->initSession(), ImapProtocol::kSettingTooLong);
  AccountRecord record = *manager().getAccountById(id);
  EXPECT_EQ(protocol->LoginTest(record, true), ImapProtocol::kSettingTooLong);
}

// Without the identity's key the enhanced authentication sends nothing and refuses the log-in (49),
// which the front end hears of.
TEST_F(ImapSetupTest, EnhancedAuthenticationOnlyForTheImapBitAndItNeedsTheKey) {
  const int id = addImapAccount();
  AccountRecord* account = manager().getAccountById(id);
  for (const std::string bits : {"1", "2", "4"}) {
    SCOPED_TRACE(bits);
    // confs is replaced each round and a fresh protocol is built from the record; only "4" turns
    // the enhanced authentication on.
    account->confs = {{0, id, "SM_ENHANCED", bits}};
    auto protocol = protocolFor(id);
    Recorder events;
    protocol->setCallback(&events);
    const bool enhanced = bits == "4";
    EXPECT_EQ(protocol->initSession(), enhanced ? 49 : 0);
    ASSERT_EQ(events.types.size(), enhanced ? 1u : 0u);
    if (enhanced) {
      EXPECT_EQ(events.types[0], -3);
      EXPECT_EQ(events.texts[0], "需要先加载私钥!");
    }
  }
}

TEST_F(ImapSetupTest, ProbeWithoutAtSignConnectsNowhere) {
  // With no @ in the login name, both probes return 1.
  const int id = addImapAccount(0, 0, "", testpeers::DovecotPeer::host(), "no-at-sign");
  AccountRecord record;
  EXPECT_EQ(protocolFor(id)->DetectiveHost(record), 1);
  EXPECT_EQ(protocolFor(id)->DetectiveHost2(record), 1);
}

}  // namespace
