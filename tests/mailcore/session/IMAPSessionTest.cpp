// IMAPSession against a private Dovecot: connection kinds, certificates, logins, every folder and message
// operation, IDLE and raw commands.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "mailcore/MCArray.h"
#include "mailcore/MCData.h"
#include "mailcore/MCHashMap.h"
#include "mailcore/MCMessageHeader.h"
#include "mailcore/MCIndexSet.h"
#include "mailcore/MCString.h"
#include "mailcore/session/MCIMAPSession.h"
#include "mailcore/session/SessionTestSupport.h"
#include "support/peers/DovecotPeer.h"

using namespace mailcore;
using sessiontest::str;
using testpeers::DovecotPeer;
using testpeers::kAlice;
using testpeers::kHashed;

namespace {

// Starts a fresh Dovecot peer for each test and trusts only its CA. The pool member collects the
// autoreleased sessions that each test creates.
class IMAPSessionTest : public ::testing::Test {
 protected:
  // Tests that switch trust to the other CA rely on this reset at the start of every test.
  void SetUp() override { sessiontest::trustOnly(peer.pki().caFile()); }

  // A new session for alice over the clear port (autoreleased into the test's pool).
  IMAPSession* session(ConnectionType type = ConnectionTypeClear, const testpeers::PeerUser& user = kAlice) {
    // Only ConnectionTypeTLS goes to the IMAPS port; StartTLS shares the clear port and upgrades
    // there.
    return sessiontest::newSession<IMAPSession>(type == ConnectionTypeTLS ? peer.imapsPort() : peer.imapPort(), type,
                                                user);
  }

  // RangeMake takes a start and a length past it, so start 1 with length UINT64_MAX spans every
  // uid.
  static IndexSet* all() { return IndexSet::indexSetWithRange(RangeMake(1, UINT64_MAX)); }
  // The new uid as the mail store reads it: the number in the mapping's first value.
  static unsigned int firstValue(HashMap* mapping) { return mapping->allValues()->at<Value>(0)->unsignedIntValue(); }

  DovecotPeer peer;
  AutoreleasePool pool;  // drained first: sessions log out before the server stops
};

TEST_F(IMAPSessionTest, LogsInOverEveryConnectionKind) {
  // A new session is made for each type. The failure message includes the server's last response,
  // to show why a login was refused.
  for (ConnectionType type : {ConnectionTypeClear, ConnectionTypeStartTLS, ConnectionTypeTLS}) {
    IMAPSession* s = session(type);
    ErrorCode error = ErrorConnection;
    s->loginIfNeeded(&error);
    EXPECT_EQ(ErrorNone, error) << "connection type " << type << ": " << s->getLastResponse()->UTF8Characters();
    EXPECT_TRUE(s->isLoggedIn());
  }
}

TEST_F(IMAPSessionTest, UntrustedOrMisnamedCertificateGivesCertificateError) {
  // With only the other CA trusted, both TLS kinds must fail the chain check with
  // ErrorCertificate, not with a connection or login error.
  sessiontest::trustOnly(peer.pki().otherCaFile());
  for (ConnectionType type : {ConnectionTypeStartTLS, ConnectionTypeTLS}) {
    ErrorCode error = ErrorNone;
    session(type)->loginIfNeeded(&error);
    EXPECT_EQ(ErrorCertificate, error) << "connection type " << type;
  }
  // Trust is restored first, so the next failure can only come from the host name not matching the
  // certificate.
  sessiontest::trustOnly(peer.pki().caFile());
  IMAPSession* misnamed = session(ConnectionTypeStartTLS);
  misnamed->setHostname(str(DovecotPeer::moveLessHost()));  // the certificate names 127.0.0.1 only
  ErrorCode error = ErrorNone;
  misnamed->loginIfNeeded(&error);
  EXPECT_EQ(ErrorCertificate, error);
}

TEST_F(IMAPSessionTest, CertificateCheckOffAcceptsAnyServer) {
  sessiontest::trustOnly(peer.pki().otherCaFile());
  IMAPSession* s = session(ConnectionTypeTLS);
  // Turning the check off lets login succeed even though the chain is signed by an untrusted CA.
  s->setCheckCertificateEnabled(false);
  ErrorCode error = ErrorConnection;
  s->loginIfNeeded(&error);
  EXPECT_EQ(ErrorNone, error);
}

TEST_F(IMAPSessionTest, ClientCertificateSettingsAreUsedAndChecked) {
  const testpeers::TestPki& pki = peer.pki();
  struct Case {
    std::string certificate;
    std::string key;
    std::string password;
    ErrorCode expected;
  };
  // Only the matching certificate, key and password succeed. A wrong password, a missing key file
  // and a key that belongs to another certificate all end as ErrorCertificate.
  const Case cases[] = {
      {pki.clientCertFile(), pki.clientKeyFile(), testpeers::TestPki::clientKeyPassword(), ErrorNone},
      {pki.clientCertFile(), pki.clientKeyFile(), "wrong key password", ErrorCertificate},
      {pki.clientCertFile(), peer.folder() + "/missing.key", testpeers::TestPki::clientKeyPassword(), ErrorCertificate},
      {pki.clientCertFile(), pki.serverKeyFile(), "", ErrorCertificate},  // key of another certificate
  };
  for (const Case& c : cases) {
    IMAPSession* s = session(ConnectionTypeTLS);
    // Set on a fresh session for each case, so no setting carries over from one case to the next.
    s->setSmSslParam(str(c.certificate), str(c.key), str(c.password));
    ErrorCode error = ErrorConnection;
    s->loginIfNeeded(&error);
    EXPECT_EQ(c.expected, error) << c.key << " / " << c.password;
  }
}

TEST_F(IMAPSessionTest, WrongPasswordGivesAuthenticationErrorWithResponse) {
  IMAPSession* s = session();
  s->setPassword(str("wrong"));
  // Preset to ErrorNone, so the expectation proves that the call itself reported the failure.
  ErrorCode error = ErrorNone;
  s->loginIfNeeded(&error);
  EXPECT_EQ(ErrorAuthentication, error);
  EXPECT_FALSE(s->getLastResponse()->isEmpty());
  EXPECT_FALSE(s->isLoggedIn());
}

TEST_F(IMAPSessionTest, SaslMechanismsAgainstPlainAndHashedPasswords) {
  struct Case {
    testpeers::PeerUser user;
    AuthType type;
    ErrorCode expected;
  };
  // For kAlice every listed mechanism succeeds, CRAM-MD5 and DIGEST-MD5 included. For kHashed,
  // PLAIN and AuthTypeSASLNone succeed while CRAM-MD5 fails with ErrorAuthentication, which the
  // next test relies on.
  const Case cases[] = {
      {kAlice, AuthTypeSASLPlain, ErrorNone},        {kAlice, AuthTypeSASLLogin, ErrorNone},
      {kAlice, AuthTypeSASLCRAMMD5, ErrorNone},      {kAlice, AuthTypeSASLDIGESTMD5, ErrorNone},
      {kAlice, AuthTypeChoose, ErrorNone},           {kHashed, AuthTypeSASLPlain, ErrorNone},
      {kHashed, AuthTypeSASLCRAMMD5, ErrorAuthentication}, {kHashed, AuthTypeSASLNone, ErrorNone},
  };
  for (const Case& c : cases) {
    IMAPSession* s = session(ConnectionTypeClear, c.user);
    s->setAuthType(c.type);
    ErrorCode error = ErrorConnection;
    s->loginIfNeeded(&error);
    EXPECT_EQ(c.expected, error) << c.user.name << " type " << c.type;
  }
}

TEST_F(IMAPSessionTest, LoginCanBeRetriedWithAnotherTypeOnTheSameConnection) {
  // The failed CRAM-MD5 attempt must leave this same session able to log in once only the auth
  // type changes.
  IMAPSession* s = session(ConnectionTypeClear, kHashed);
  s->setAuthType(AuthTypeSASLCRAMMD5);
  ErrorCode error = ErrorNone;
  s->loginIfNeeded(&error);
  ASSERT_EQ(ErrorAuthentication, error);
  s->setAuthType(AuthTypeSASLPlain);
  s->loginIfNeeded(&error);
  EXPECT_EQ(ErrorNone, error);
}

TEST_F(IMAPSessionTest, NoopFailsUntilConnected) {
  IMAPSession* s = session();
  ErrorCode error = ErrorNone;
  // noop does not open a connection by itself: it fails before login, works after login, and fails
  // again once disconnected.
  s->noop(&error);
  EXPECT_EQ(ErrorConnection, error);
  s->loginIfNeeded(&error);
  ASSERT_EQ(ErrorNone, error);
  s->noop(&error);
  EXPECT_EQ(ErrorNone, error);
  s->disconnect();
  s->noop(&error);
  EXPECT_EQ(ErrorConnection, error);
}

TEST_F(IMAPSessionTest, CapabilityBeforeLoginListsMechanisms) {
  IMAPSession* s = session();
  ErrorCode error = ErrorConnection;
  // capability connects without logging in. The auth mechanisms and STARTTLS are offered on the
  // clear port before authentication.
  IndexSet* capabilities = s->capability(&error);
  ASSERT_EQ(ErrorNone, error);
  ASSERT_NE(nullptr, capabilities);
  EXPECT_TRUE(capabilities->containsIndex(IMAPCapabilityAuthPlain));
  EXPECT_TRUE(capabilities->containsIndex(IMAPCapabilityAuthCRAMMD5));
  EXPECT_TRUE(capabilities->containsIndex(IMAPCapabilityStartTLS));
  EXPECT_FALSE(s->isLoggedIn());
}

TEST_F(IMAPSessionTest, IdentityIsSentAndLoggedByTheServer) {
  IMAPSession* s = session();
  s->setClientIdentity(IMAPIdentity::identityWithVendor("Tuvo tech", "Plimo", "2.0"));
  ErrorCode error = ErrorConnection;
  // The identity call sends the client's vendor, name and version, and returns the server's own
  // identity.
  IMAPIdentity* server = s->identity(s->clientIdentity(), &error);
  ASSERT_EQ(ErrorNone, error);
  ASSERT_NE(nullptr, server);
  EXPECT_STREQ("Dovecot", server->name()->UTF8Characters());
  s->loginIfNeeded(&error);
  ASSERT_EQ(ErrorNone, error);
  s->disconnect();
  // The peer's log is read after logout and must hold the ID line that the server wrote for this
  // client.
  const std::string log = peer.log();
  EXPECT_NE(std::string::npos, log.find("ID sent: vendor=Tuvo tech, name=Plimo, version=2.0")) << log;
}

TEST_F(IMAPSessionTest, ListsFoldersWithSpecialUses) {
  ErrorCode error = ErrorConnection;
  Array* folders = session()->fetchAllFolders(&error);
  ASSERT_EQ(ErrorNone, error);
  ASSERT_NE(nullptr, folders);
  // Each of the four special folders adds 1 when its flag is right and 100 when it is wrong, so
  // only a total of 4 means all four were found with correct flags. A missing folder leaves the
  // total below 4, and a single wrong flag gives 103.
  int seen = 0;
  for (unsigned int i = 0; i < folders->count(); ++i) {
    IMAPFolder* folder = folders->at<IMAPFolder>(i);
    EXPECT_EQ('/', folder->delimiter());
    const std::string path = folder->path()->utf8();
    if (path == "INBOX") seen += (folder->flags() & IMAPFolderFlagInbox) ? 1 : 100;
    if (path == "Sent") seen += (folder->flags() & IMAPFolderFlagSentMail) ? 1 : 100;
    if (path == "Drafts") seen += (folder->flags() & IMAPFolderFlagDrafts) ? 1 : 100;
    if (path == "Trash") seen += (folder->flags() & IMAPFolderFlagTrash) ? 1 : 100;
  }
  EXPECT_EQ(4, seen);
}

TEST_F(IMAPSessionTest, FolderStatusAndMissingFolder) {
  // The three filled messages are unseen and take uids 1 to 3, so the next uid is 4.
  peer.fillMaildir(kAlice.name, "", 3, 200);
  IMAPSession* s = session();
  ErrorCode error = ErrorConnection;
  IMAPFolderStatus* status = s->folderStatus(MCSTR("INBOX"), &error);
  ASSERT_EQ(ErrorNone, error);
  EXPECT_EQ(3u, status->messageCount());
  EXPECT_EQ(3u, status->unseenCount());
  EXPECT_EQ(4u, status->uidNext());
  // A missing folder gives null with ErrorNonExistantFolder, both for a status request and for a
  // fetch.
  EXPECT_EQ(nullptr, s->folderStatus(MCSTR("NoSuchFolder"), &error));
  EXPECT_EQ(ErrorNonExistantFolder, error);
  EXPECT_EQ(nullptr, s->fetchMessagesByUID(MCSTR("NoSuchFolder"), IMAPMessagesRequestKindFlags, all(), nullptr, &error));
  EXPECT_EQ(ErrorNonExistantFolder, error);
}

TEST_F(IMAPSessionTest, FetchesUidsAndFlags) {
  for (int i = 0; i < 4; ++i) {
    // Even i gets Seen and odd i gets Flagged and Seen, so uids 2 and 4 end up flagged.
    peer.addMaildirMessage(kAlice.name, "", testpeers::makeTestMessage("m" + std::to_string(i), "a@x.test", "b@x.test"),
                           i % 2 == 0 ? "S" : "FS");
  }
  ErrorCode error = ErrorConnection;
  Array* messages = session()->fetchMessagesByUID(MCSTR("INBOX"), IMAPMessagesRequestKindFlags, all(), nullptr, &error);
  ASSERT_EQ(ErrorNone, error);
  ASSERT_EQ(4u, messages->count());
  int flagged = 0;
  for (unsigned int i = 0; i < messages->count(); ++i) {
    IMAPMessage* m = messages->at<IMAPMessage>(i);
    EXPECT_EQ(i + 1, m->uid());
    EXPECT_TRUE(m->flags() & MessageFlagSeen);
    flagged += (m->flags() & MessageFlagFlagged) ? 1 : 0;
    // Only flags were requested, so no header text comes back.
    EXPECT_EQ(nullptr, m->headerData());
  }
  EXPECT_EQ(2, flagged);
}

// Records every body and item progress call. lastCurrent and lastMaximum hold the values from
// whichever callback came last.
class CountingProgress : public IMAPProgressCallback {
 public:
  void bodyProgress(IMAPSession*, unsigned int current, unsigned int maximum) override {
    ++bodyCalls;
    lastCurrent = current;
    lastMaximum = maximum;
  }
  void itemsProgress(IMAPSession*, unsigned int current, unsigned int maximum, IMAPMessage* message) override {
    ++items;
    lastCurrent = current;
    lastMaximum = maximum;
    if (message != nullptr && message->headerData() != nullptr &&
        message->headerData()->str().find("X-P-CUID: cuid-") != std::string::npos) {
      ++withExtraHeader;
    }
  }
  int bodyCalls = 0;
  int items = 0;
  int withExtraHeader = 0;
  unsigned int lastCurrent = 0;
  unsigned int lastMaximum = 0;
};

TEST_F(IMAPSessionTest, FetchesHeadersWithExtraFieldsMessageByMessage) {
  peer.fillMaildir(kAlice.name, "", 6, 500);
  IMAPSession* s = session();
  Array* extra = Array::array();
  extra->addObject(MCSTR("X-IBC-SecMail"));
  extra->addObject(MCSTR("X-P-CUID"));
  // The numeric kind and Headers|Flags must give the same answer for the same extra headers.
  for (auto kind : {static_cast<IMAPMessagesRequestKind>(19),
                    static_cast<IMAPMessagesRequestKind>(IMAPMessagesRequestKindHeaders | IMAPMessagesRequestKindFlags)}) {
    CountingProgress progress;
    ErrorCode error = ErrorConnection;
    Array* messages = s->fetchMessagesByUIDWithExtraHeaders(
        MCSTR("INBOX"), kind, IndexSet::indexSetWithRange(RangeMake(2, 3)), &progress, extra, &error);
    ASSERT_EQ(ErrorNone, error);
    ASSERT_EQ(4u, messages->count());  // uids 2..5
    EXPECT_EQ(4, progress.items);
    EXPECT_EQ(4, progress.withExtraHeader);
    // The last item call reports 4 of 4, counted over the requested uids.
    EXPECT_EQ(4u, progress.lastCurrent);
    EXPECT_EQ(4u, progress.lastMaximum);
    IMAPMessage* first = messages->at<IMAPMessage>(0);
    EXPECT_EQ(2u, first->uid());
    EXPECT_GT(first->size(), 500u);
    EXPECT_NE(std::string::npos, first->headerData()->str().find("Subject: Message "));
    ASSERT_NE(nullptr, first->header()->subject());
    EXPECT_TRUE(first->header()->subject()->hasPrefix(MCSTR("Message ")));
    // X-P-CUID was asked for as an extra header, so the parsed header exposes its value.
    ASSERT_NE(nullptr, first->header()->extraHeaderValueForName(MCSTR("X-P-CUID")));
  }
}

TEST_F(IMAPSessionTest, FetchesWholeMessageWithProgress) {
  const std::string raw = testpeers::makeTestMessage("big", "a@x.test", "b@x.test", 300000);
  IMAPSession* s = session();
  uint32_t uid = 0;
  ErrorCode error = ErrorConnection;
  // The INBOX starts empty, so the first appended message gets uid 1.
  s->appendMessage(MCSTR("INBOX"), Data::dataWithStdString(raw), MessageFlagSeen, nullptr, &uid, &error);
  ASSERT_EQ(ErrorNone, error);
  ASSERT_EQ(1u, uid);
  CountingProgress progress;
  Data* data = s->fetchMessageByUID(MCSTR("INBOX"), uid, &progress, &error);
  ASSERT_EQ(ErrorNone, error);
  ASSERT_NE(nullptr, data);
  EXPECT_EQ(raw, data->str());
  // A 300,000-byte message must arrive through at least one body progress call.
  EXPECT_GT(progress.bodyCalls, 0);
  // A uid absent from the folder gives null yet leaves ErrorNone, so not finding it is not an
  // error.
  EXPECT_EQ(nullptr, s->fetchMessageByUID(MCSTR("INBOX"), 99, nullptr, &error));
  EXPECT_EQ(ErrorNone, error);
}

TEST_F(IMAPSessionTest, FetchesAGroupOfWholeMessagesThatOutliveTheAnswer) {
  IMAPSession* s = session();
  std::vector<std::string> raws;
  // Sizes range from empty to 300,000 bytes. Each append must return the next uid, so the messages
  // hold uids 1 to 4.
  for (const std::size_t size : {0u, 1000u, 70000u, 300000u}) {
    raws.push_back(testpeers::makeTestMessage("group", "a@x.test", "b@x.test", size));
    uint32_t uid = 0;
    ErrorCode error = ErrorConnection;
    s->appendMessage(MCSTR("INBOX"), Data::dataWithStdString(raws.back()), MessageFlagSeen, nullptr, &uid, &error);
    ASSERT_EQ(ErrorNone, error);
    ASSERT_EQ(raws.size(), uid);
  }
  // Start 1 with length 3 covers uids 1 to 4.
  IndexSet* wanted = IndexSet::indexSetWithRange(RangeMake(1, raws.size() - 1));
  wanted->addIndex(99);  // not on the server: left out of the answer
  ErrorCode error = ErrorConnection;
  HashMap* bodies = nullptr;
  {
    // The map is retained before this pool drains. The checks below then read its Data after the
    // pool that held the answer is gone.
    AutoreleasePool pool;
    bodies = s->fetchMessagesByUIDs(MCSTR("INBOX"), wanted, &error);
    ASSERT_NE(nullptr, bodies);
    bodies->retain();
  }
  ASSERT_EQ(ErrorNone, error);
  EXPECT_EQ(raws.size(), bodies->count());
  for (std::size_t k = 0; k < raws.size(); ++k) {
    // Keys are uid values, and each body must equal what was appended, byte for byte.
    auto* data = static_cast<Data*>(bodies->objectForKey(Value::valueWithUnsignedIntValue(k + 1)));
    ASSERT_NE(nullptr, data) << k + 1;
    EXPECT_EQ(data->view(), raws[k]) << k + 1;
  }
  // The same answer again: what the first one holds is left alone.
  HashMap* again = s->fetchMessagesByUIDs(MCSTR("INBOX"), wanted, &error);
  ASSERT_NE(nullptr, again);
  EXPECT_EQ(static_cast<Data*>(again->objectForKey(Value::valueWithUnsignedIntValue(2)))->view(), raws[1]);
  EXPECT_EQ(static_cast<Data*>(bodies->objectForKey(Value::valueWithUnsignedIntValue(2)))->view(), raws[1]);
  // Balances the retain taken inside the inner pool.
  bodies->release();
}

TEST_F(IMAPSessionTest, StoresFlagsByUid) {
  peer.fillMaildir(kAlice.name, "", 3, 100);
  IMAPSession* s = session();
  ErrorCode error = ErrorConnection;
  // Returns -1 when the fetch does not give exactly one message, which fails any flag comparison.
  auto flagsOf = [&](uint32_t uid) {
    Array* messages = s->fetchMessagesByUID(MCSTR("INBOX"), IMAPMessagesRequestKindFlags,
                                            IndexSet::indexSetWithIndex(uid), nullptr, &error);
    return messages != nullptr && messages->count() == 1 ? messages->at<IMAPMessage>(0)->flags() : -1;
  };
  // Start 2 with length 1 covers uids 2 and 3; uid 1 is left without flags.
  IndexSet* twoAndThree = IndexSet::indexSetWithRange(RangeMake(2, 1));
  s->storeFlagsByUID(MCSTR("INBOX"), twoAndThree, IMAPStoreFlagsRequestKindAdd,
                     static_cast<MessageFlag>(MessageFlagSeen | MessageFlagFlagged), &error);
  ASSERT_EQ(ErrorNone, error);
  EXPECT_EQ(MessageFlagNone, flagsOf(1));
  EXPECT_EQ(MessageFlagSeen | MessageFlagFlagged, flagsOf(3));
  s->storeFlagsByUID(MCSTR("INBOX"), IndexSet::indexSetWithIndex(3), IMAPStoreFlagsRequestKindRemove,
                     MessageFlagFlagged, &error);
  ASSERT_EQ(ErrorNone, error);
  EXPECT_EQ(MessageFlagSeen, flagsOf(3));
  // Set replaces all of uid 2's flags with exactly Draft and Seen.
  s->storeFlagsByUID(MCSTR("INBOX"), IndexSet::indexSetWithIndex(2), IMAPStoreFlagsRequestKindSet,
                     static_cast<MessageFlag>(MessageFlagDraft | MessageFlagSeen), &error);
  EXPECT_EQ(MessageFlagDraft | MessageFlagSeen, flagsOf(2));
}

TEST_F(IMAPSessionTest, CopyAndMoveReportUidMappings) {
  peer.fillMaildir(kAlice.name, "", 3, 100);
  IMAPSession* s = session();
  ErrorCode error = ErrorConnection;
  HashMap* mapping = nullptr;
  // Start 1 with length 1 copies uids 1 and 2. Trash starts empty, so they become uids 1 and 2
  // there, which gives a two-entry mapping.
  s->copyMessages(MCSTR("INBOX"), IndexSet::indexSetWithRange(RangeMake(1, 1)), MCSTR("Trash"), &mapping, &error);
  ASSERT_EQ(ErrorNone, error);
  ASSERT_NE(nullptr, mapping);
  ASSERT_EQ(2u, mapping->count());
  EXPECT_EQ(1u, mapping->allKeys()->at<Value>(0)->unsignedIntValue());
  EXPECT_EQ(1u, firstValue(mapping));
  EXPECT_EQ(2u, static_cast<Value*>(mapping->objectForKey(Value::valueWithUnsignedIntValue(2)))->unsignedIntValue());

  // Moving uid 3 makes it Trash's third message, with uid 3, and leaves two messages in INBOX.
  s->moveMessages(MCSTR("INBOX"), IndexSet::indexSetWithIndex(3), MCSTR("Trash"), &mapping, &error);
  ASSERT_EQ(ErrorNone, error);
  ASSERT_NE(nullptr, mapping);
  EXPECT_EQ(3u, firstValue(mapping));
  EXPECT_EQ(2u, s->folderStatus(MCSTR("INBOX"), &error)->messageCount());
  EXPECT_EQ(3u, s->folderStatus(MCSTR("Trash"), &error)->messageCount());

  s->copyMessages(MCSTR("INBOX"), IndexSet::indexSetWithIndex(1), MCSTR("NoSuchFolder"), &mapping, &error);
  EXPECT_EQ(ErrorNonExistantFolder, error);
}

TEST_F(IMAPSessionTest, MoveWithoutMoveCapabilityCopiesAndExpungesOnlyThoseUids) {
  peer.fillMaildir(kAlice.name, "", 3, 100);
  IMAPSession* s = session();
  // The test relies on the peer offering no MOVE under the moveLessHost name. The capabilities are
  // read on that connection before the move.
  s->setHostname(str(DovecotPeer::moveLessHost()));
  ErrorCode error = ErrorConnection;
  IndexSet* caps = s->capability(&error);
  ASSERT_NE(nullptr, caps);
  // Message 1 is marked deleted by someone else: the fallback must not expunge it.
  s->storeFlagsByUID(MCSTR("INBOX"), IndexSet::indexSetWithIndex(1), IMAPStoreFlagsRequestKindAdd, MessageFlagDeleted,
                     &error);
  ASSERT_EQ(ErrorNone, error);
  HashMap* mapping = nullptr;
  s->moveMessages(MCSTR("INBOX"), IndexSet::indexSetWithIndex(2), MCSTR("Drafts"), &mapping, &error);
  ASSERT_EQ(ErrorNone, error);
  ASSERT_NE(nullptr, mapping);
  // Drafts starts empty, so the moved message becomes uid 1 there.
  EXPECT_EQ(1u, firstValue(mapping));
  Array* left = s->fetchMessagesByUID(MCSTR("INBOX"), IMAPMessagesRequestKindFlags, all(), nullptr, &error);
  // uid 1 is still present despite its Deleted flag, so only uid 2 has left INBOX.
  ASSERT_EQ(2u, left->count());
  EXPECT_EQ(1u, left->at<IMAPMessage>(0)->uid());
  EXPECT_EQ(3u, left->at<IMAPMessage>(1)->uid());
  EXPECT_EQ(1u, s->folderStatus(MCSTR("Drafts"), &error)->messageCount());
}

TEST_F(IMAPSessionTest, ExpungeRemovesDeletedMessages) {
  peer.fillMaildir(kAlice.name, "", 3, 100);
  IMAPSession* s = session();
  ErrorCode error = ErrorConnection;
  // Start 1 with length 1 marks uids 1 and 2 as deleted, so one of the three messages remains.
  s->storeFlagsByUID(MCSTR("INBOX"), IndexSet::indexSetWithRange(RangeMake(1, 1)), IMAPStoreFlagsRequestKindAdd,
                     MessageFlagDeleted, &error);
  s->expunge(MCSTR("INBOX"), &error);
  ASSERT_EQ(ErrorNone, error);
  EXPECT_EQ(1u, s->folderStatus(MCSTR("INBOX"), &error)->messageCount());
}

TEST_F(IMAPSessionTest, CreatesRenamesAndDeletesFoldersWithModifiedUtf7Names) {
  IMAPSession* s = session();
  // Folder names go to the server in modified UTF-7, and the folder listing is compared against
  // the encoded form.
  String* name = str("测试 & Co")->mUTF7EncodedString();
  String* renamed = str("归档")->mUTF7EncodedString();
  ErrorCode error = ErrorConnection;
  s->createFolder(name, &error);
  ASSERT_EQ(ErrorNone, error);
  auto listed = [&](String* wanted) {
    Array* folders = s->fetchAllFolders(&error);
    for (unsigned int i = 0; folders != nullptr && i < folders->count(); ++i) {
      if (folders->at<IMAPFolder>(i)->path()->isEqual(wanted)) return true;
    }
    return false;
  };
  EXPECT_TRUE(listed(name));
  // Decoding the encoded name gives back the original text, ampersand included.
  EXPECT_STREQ("测试 & Co", name->mUTF7DecodedString()->UTF8Characters());
  s->renameFolder(name, renamed, &error);
  ASSERT_EQ(ErrorNone, error);
  EXPECT_FALSE(listed(name));
  EXPECT_TRUE(listed(renamed));
  s->deleteFolder(renamed, &error);
  ASSERT_EQ(ErrorNone, error);
  EXPECT_FALSE(listed(renamed));
  // The second delete finds no folder to remove.
  s->deleteFolder(renamed, &error);
  EXPECT_EQ(ErrorNonExistantFolder, error);
  s->createFolder(MCSTR("INBOX"), &error);
  // INBOX already exists, so creating it fails with ErrorCreate.
  EXPECT_EQ(ErrorCreate, error);
}

TEST_F(IMAPSessionTest, IdleEndsOnNewMailAndOnInterrupt) {
  IMAPSession* watcher = session();
  ErrorCode error = ErrorConnection;
  watcher->loginIfNeeded(&error);
  ASSERT_EQ(ErrorNone, error);
  // done is written by the idle thread and read here, which is why it is atomic. idleError is only
  // read after join.
  std::atomic<bool> done{false};
  ErrorCode idleError = ErrorConnection;
  // idle blocks, so it runs on its own thread with its own pool, and the new mail has to come
  // through a second session.
  std::thread idler([&] {
    AutoreleasePool threadPool;
    // The last known uid is 0 and the INBOX is empty, so the wait lasts until a message arrives.
    watcher->idle(MCSTR("INBOX"), 0, &idleError);
    done = true;
  });
  // Gives idle time to start waiting before the message arrives.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  session()->appendMessage(MCSTR("INBOX"), Data::dataWithStdString(testpeers::makeTestMessage("new", "a@x.test", "b@x.test")),
                           MessageFlagNone, nullptr, nullptr, &error);
  ASSERT_EQ(ErrorNone, error);
  idler.join();
  EXPECT_EQ(ErrorNone, idleError);

  done = false;
  std::thread second([&] {
    AutoreleasePool threadPool;
    // uid 1 is already known, so nothing but the interrupt can end this wait.
    watcher->idle(MCSTR("INBOX"), 1, &idleError);
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(done);
  // Ends the wait from another thread; an interrupted idle still reports ErrorNone.
  watcher->interruptIdle();
  second.join();
  EXPECT_EQ(ErrorNone, idleError);
  // A message newer than the last known uid ends the wait before it starts.
  session()->appendMessage(MCSTR("INBOX"), Data::dataWithStdString(testpeers::makeTestMessage("2nd", "a@x.test", "b@x.test")),
                           MessageFlagNone, nullptr, nullptr, &error);
  ASSERT_EQ(ErrorNone, error);
  watcher->idle(MCSTR("INBOX"), 1, &idleError);
  EXPECT_EQ(ErrorNone, idleError);
}

TEST_F(IMAPSessionTest, CustomCommandConnectsWithoutLoginAndReturnsTheTaggedLine) {
  sessiontest::RecordingLogger logger;
  IMAPSession* s = session();
  s->setConnectionLogger(&logger);
  ErrorCode error = ErrorConnection;
  // The command text is sent as given, including its CRLF, and the reply is the tagged status
  // line.
  String* reply = s->customCommand(MCSTR("CAPABILITY\r\n"), &error);
  ASSERT_EQ(ErrorNone, error);
  ASSERT_NE(nullptr, reply);
  // Tags count up with each command, so the first one is C1.
  EXPECT_TRUE(reply->hasPrefix(MCSTR("C1 OK"))) << reply->UTF8Characters();
  EXPECT_FALSE(s->isLoggedIn());
  EXPECT_EQ(std::string::npos, logger.all().find("CAPABILITY\r\n"));  // the command went out as private
  EXPECT_GT(logger.count(ConnectionLogTypeSentPrivate), 0);
  EXPECT_TRUE(logger.privateEntriesAreEmpty());
  // A CRLF inside the command is refused with ErrorInvalidArgument and null, and it uses up no
  // tag, since the next reply is C2.
  EXPECT_EQ(nullptr, s->customCommand(MCSTR("NOOP\r\nLOGOUT"), &error));
  EXPECT_EQ(ErrorInvalidArgument, error);
  // The command is still accepted without a trailing CRLF.
  reply = s->customCommand(MCSTR("NOOP"), &error);
  EXPECT_TRUE(reply->hasPrefix(MCSTR("C2 OK"))) << reply->UTF8Characters();
  s->disconnect();  // before the logger goes
}

TEST_F(IMAPSessionTest, LoggerNeverSeesThePassword) {
  // Checked for the plain LOGIN command and for two SASL mechanisms.
  for (AuthType type : {AuthTypeSASLNone, AuthTypeSASLPlain, AuthTypeSASLLogin}) {
    sessiontest::RecordingLogger logger;
    IMAPSession* s = session();
    s->setAuthType(type);
    s->setConnectionLogger(&logger);
    ErrorCode error = ErrorConnection;
    s->loginIfNeeded(&error);
    ASSERT_EQ(ErrorNone, error);
    s->folderStatus(MCSTR("INBOX"), &error);
    const std::string all = logger.all();
    EXPECT_EQ(std::string::npos, all.find(kAlice.password)) << "type " << type;
    EXPECT_EQ(std::string::npos, all.find("AGFsaWNl")) << "type " << type;  // Base64 of "\0alice"
    // STATUS appearing in the log shows that ordinary commands are still logged.
    EXPECT_NE(std::string::npos, all.find("STATUS"));
    // The login lines are counted as private sends, but their logged content is empty.
    EXPECT_GT(logger.count(ConnectionLogTypeSentPrivate), 0);
    EXPECT_TRUE(logger.privateEntriesAreEmpty());
    s->disconnect();
  }
}

}  // namespace
