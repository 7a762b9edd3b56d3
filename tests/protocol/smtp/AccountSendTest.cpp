// Sending through the account manager with the real SMTP sender, the sink and the real engine:
// events, the Sent copy and the draft, failures, cancellation, drafts sent as stored, receipts.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ReceiveTestSupport.h"
#include "TnefWriter.h"
#include "mailcore/MCAbstractPart.h"
#include "mailcore/MCArray.h"
#include "mailcore/MCMessageParser.h"
#include "mailcore/MCString.h"
#include "protocol/IMAPTaskManager.h"
#include "protocol/OutcomeProtocol.h"
#include "protocol/ProtocolFactories.h"
#include "protocol/smtp/SmtpProtocol.h"
#include "protocol/smtp/SmtpSessionRegistry.h"
#include "protocol/smtp/SmtpTestSupport.h"
#include "protocol/smtp/SmtpTransport.h"
#include "security/EngineBuffer.h"
#include "security/SecurityTool.h"
#include "store/AccountManager.h"
#include "store/SendCalendar.h"
#include "store/CFolderManager.h"
#include "store/MailBuilder.h"
#include "support/peers/Conversation.h"
#include "support/peers/LineServer.h"
#include "support/peers/SmtpSinkPeer.h"

using smtptest::Event;
using smtptest::RecordingCallback;
using testpeers::SmtpSinkPeer;

namespace {

// The address of the enrolled account; the tests expect it in MAIL FROM, as the signer of
// protected mail and as the owner of saved calendar events.
constexpr const char* kAlice = "alice@example.test";

// Records each queued server task instead of running it, so tests can count the uploads and
// deletions a send or a save queued.
class TaskRecorder : public IMAPTaskManager {
 public:
  explicit TaskRecorder(std::vector<ImapTaskRecord>* tasks) : tasks_(tasks) {}
  // The task is copied by value because the unique_ptr is dropped when addTask returns.
  void addTask(std::unique_ptr<ImapTaskRecord> task) override { tasks_->push_back(*task); }
  // Nothing runs, so there is nothing to stop.
  void stopWork() override {}

 private:
  // Points at the fixture's vector and does not own it.
  std::vector<ImapTaskRecord>* tasks_;
};

class AccountSendTest : public receivetest::ReceiveTest {
 protected:
  // Registers the real SMTP transport and makes every account's task manager a TaskRecorder, so
  // tasks from all accounts land in the one tasks_ list.
  void SetUp() override {
    ReceiveTest::SetUp();
    smtp_transport::registerTransport();
    protocol_factories::registerTaskManager([this](AccountManager*, int) -> std::unique_ptr<IMAPTaskManager> {
      return std::make_unique<TaskRecorder>(&tasks_);
    });
  }
  // The factories are reset so a later test does not build recorders that write into this
  // fixture's tasks_.
  void TearDown() override {
    protocol_factories::registerTaskManager({});
    outcome_protocols::registerMakers({});
    ReceiveTest::TearDown();
  }

  // An account of the kind (1 POP3, 2 IMAP) with Drafts and Sent, sending to the port.
  AccountManager& startAccount(int incomeServer, int port, const std::string& password = "secret1") {
    // The three folders are added before startLoggedIn.
    accountId_ = enrolAccount(kAlice, incomeServer);
    inbox_ = addFolder(accountId_, "INBOX", kFolderInbox);
    drafts_ = addFolder(accountId_, "Drafts", kFolderDrafts);
    sent_ = addFolder(accountId_, "Sent", kFolderSent);
    AccountManager& manager = startLoggedIn(kAlice);
    AccountRecord* account = manager.getAccountById(accountId_);
    // Only host, port, login and password are taken from the sink settings; every other field of
    // the stored account stays as enrolled.
    const AccountRecord settings = smtptest::sinkAccount(port, 0, password);
    account->outcome_host = settings.outcome_host;
    account->outcome_port = settings.outcome_port;
    account->account = settings.account;
    account->password = settings.password;
    // Kept for mailsOf, which reads folders through the manager.
    manager_ = &manager;
    return manager;
  }

  // Waits for the folder's initial load before listing, so mails stored before the manager started
  // are counted; the order is that of listMail.
  std::vector<CFolder::MailPtr> mailsOf(int folderId) {
    const CFolderManager::FolderPtr folder = manager_->folderManagerOf(accountId_)->folder(folderId);
    folder->waitFolderInit();
    std::vector<CFolder::MailPtr> mails;
    for (const auto& [id, mail] : folder->listMail()) mails.push_back(mail);
    return mails;
  }

  // To, Cc and Bcc each name one recipient, so a test can check that all three reach the envelope
  // while no Bcc header is sent.
  static MailRecord newMail() {
    MailRecord mail;
    mail.subject = "Quarterly plans";
    mail.to = "Bob <bob@example.test>";
    mail.cc = "carol@example.test";
    mail.bcc = "dave@example.test";
    mail.body = "<p>hello</p>";
    mail.priority = 3;
    return mail;
  }

  // Filled by every TaskRecorder the factory hands out.
  std::vector<ImapTaskRecord> tasks_;
  int accountId_ = 0;
  int inbox_ = 0;
  int drafts_ = 0;
  int sent_ = 0;
  AccountManager* manager_ = nullptr;
};

TEST_F(AccountSendTest, SentMailReachesTheSinkOnceAndLandsInSent) {
  SmtpSinkPeer sink;
  AccountManager& manager = startAccount(2, sink.port());
  MailRecord mail = newMail();
  RecordingCallback callback;
  // No file entries and no stored attachment references.
  EXPECT_EQ(manager.sendMail(accountId_, mail, {}, {}, &callback), 0);

  const std::vector<Event> events = callback.events();
  ASSERT_GE(events.size(), 6u);
  EXPECT_EQ(events[0].type, kProgressRefresh);
  // The first event's text is the numeric send id, the same text the cancel test passes to
  // cancelSendMail.
  EXPECT_GT(std::stoi(events[0].text), 0);
  EXPECT_EQ(events[1].text, "正在建立邮件...");
  EXPECT_EQ(events.back().type, kProgressStored);
  // sendMail fills mail.uid, mail.cuid and mail.id in place, and the last event repeats them as
  // "uid|cuid" and as current.
  EXPECT_EQ(events.back().text, mail.uid + "|" + mail.cuid);
  EXPECT_EQ(events.back().current, mail.id);
  EXPECT_EQ(mail.uid, mail.cuid);
  EXPECT_EQ(mail.uid[0], 'S');
  // The send's session is out of the registry once sendMail returns.
  EXPECT_EQ(SmtpSessionRegistry::getInstance()->size(), 0u);

  const auto messages = sink.messages();
  ASSERT_EQ(messages.size(), 1u);
  // The envelope lists the recipients in To, Cc, Bcc order.
  EXPECT_NE(messages[0].find("X-RcptTo: bob@example.test, carol@example.test, dave@example.test"), std::string::npos)
      << messages[0];
  // The blind copy reaches the envelope only, never the headers.
  EXPECT_EQ(messages[0].find("\nBcc:"), std::string::npos);
  EXPECT_NE(messages[0].find("X-P-CUID: " + mail.cuid), std::string::npos);

  const auto sent = mailsOf(sent_);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]->id(), mail.id);
  EXPECT_TRUE(mailsOf(drafts_).empty());
  // The manager records the cuid of the last sent mail for the account.
  EXPECT_EQ(manager.getLastSentXcuid(*manager.getAccountById(accountId_)), mail.cuid);
  ASSERT_EQ(tasks_.size(), 1u);
  // Exactly one task of type 2 was queued, for the Sent copy under the sent mail's id.
  EXPECT_EQ(tasks_[0].task_type, 2);
  EXPECT_EQ(tasks_[0].folder_id, sent_);
  EXPECT_EQ(tasks_[0].email_id, mail.id);
}

// {file name, bytes} of every attachment of a message, in order.
std::vector<std::pair<std::string, std::string>> attachmentsOf(const std::string& raw) {
  // Releases the parser's autoreleased objects when the function returns.
  mailcore::AutoreleasePool pool;
  mailcore::MessageParser* parser = mailcore::MessageParser::messageParserWithData(mailcore::Data::dataWithStdString(raw));
  std::vector<std::pair<std::string, std::string>> parts;
  mailcore::Array* list = parser->attachments();
  // A null list is treated as no attachments.
  for (unsigned i = 0; list != nullptr && i < list->count(); ++i) {
    auto* part = list->at<mailcore::Attachment>(i);
    // A missing file name or missing data becomes an empty string, so such a part still counts.
    parts.emplace_back(part->filename() != nullptr ? part->filename()->utf8() : std::string(),
                       part->data() != nullptr ? part->data()->str() : std::string());
  }
  return parts;
}

// Attachments of a received mail forwarded by reference: ordinary parts, and documents of a TNEF
// container (numbered after the mail's list) as parts of their own.
TEST_F(AccountSendTest, StoredAttachmentsAreForwardedWithTheirBytes) {
  SmtpSinkPeer sink;
  AccountManager& manager = startAccount(1, sink.port());
  const tneftest::Document one = tneftest::fileDocument("ONE.TXT", "first document");
  // The explicit length 10 keeps the leading NUL byte, which a plain C-string constructor would
  // cut off; the third argument is the name the expectation uses.
  const tneftest::Document two =
      tneftest::fileDocument("TWO.BIN", std::string("\x00\x01\x02 binary", 10), "second document.bin");
  tneftest::Writer writer;
  writer.add(one).add(two);
  const CFolderManager::FolderPtr inbox = manager.folderManagerOf(accountId_)->folder(inbox_);
  const CFolder::MailPtr received = store(*inbox, receivetest::messageWith({{"a.txt", "text/plain", "before"},
                                                                            {"winmail.dat", "application/ms-tnef", writer.bytes()},
                                                                            {"b.txt", "text/plain", "after"}}),
                                          "1");
  ASSERT_TRUE(received);
  // References name the stored mail by this id.
  const int id = static_cast<int>(received->id());

  MailRecord mail = newMail();
  RecordingCallback callback;
  // The stored mail lists a.txt as 0, winmail.dat as 1 and b.txt as 2; the container's two
  // documents follow as 3 and 4. So {2,3,4,0} yields b.txt, ONE.TXT, the second document and
  // a.txt, in that order.
  ASSERT_EQ(manager.sendMail(accountId_, mail, {}, {{id, 2}, {id, 3}, {id, 4}, {id, 0}}, &callback), 0);
  const auto messages = sink.messages();
  ASSERT_EQ(messages.size(), 1u);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"b.txt", "after"}, {"ONE.TXT", "first document"}, {"second document.bin", two.data}, {"a.txt", "before"}};
  EXPECT_EQ(attachmentsOf(messages[0]), expected);
  ASSERT_EQ(mailsOf(sent_).size(), 1u);
  // The Sent copy carries the same parts as the message on the wire.
  EXPECT_EQ(attachmentsOf(fileMessage(*mailsOf(sent_)[0])), expected);

  // A reference to nothing (beyond the list and its container, or to no stored mail) ends the build.
  for (const mail_builder::StoredAttachmentRef& ref : {mail_builder::StoredAttachmentRef{id, 5}, {9999, 0}, {id, -1}}) {
    MailRecord failing = newMail();
    RecordingCallback failure;
    // Both sending and saving stop with the same code on a dangling reference.
    EXPECT_EQ(manager.sendMail(accountId_, failing, {}, {ref}, &failure), mail_builder::kStoredAttachmentMissing);
    ASSERT_FALSE(failure.events().empty());
    EXPECT_EQ(failure.events().back().type, kProgressFailed1);
    EXPECT_EQ(failure.events().back().text, "引用原始邮件附件失败");
    MailRecord draft = newMail();
    EXPECT_EQ(manager.saveEmail(accountId_, draft, {}, {ref}), mail_builder::kStoredAttachmentMissing);
  }
  // The failed builds sent nothing and filed no Sent copy or draft.
  EXPECT_EQ(sink.messages().size(), 1u);
  EXPECT_EQ(mailsOf(sent_).size(), 1u);
  EXPECT_TRUE(mailsOf(drafts_).empty());
}

// Gives back a fixed calendar body and sequence and records each event the send saves.
class RecordingCalendar : public SendCalendar {
 public:
  int MakeMailIcal(const std::string&, const std::string&, std::string& ical) override {
    ical = "BEGIN:VCALENDAR\r\nMETHOD:REQUEST\r\nEND:VCALENDAR\r\n";
    return 0;
  }
  // The 4 returned here is expected in the X-P-ICAL-SEQ header.
  int GetNextSequence(const std::string&, const std::string&) override { return 4; }
  int SaveMailEvent(const std::string& account, const std::string& json) override {
    saved.emplace_back(account, json);
    return 0;
  }
  std::vector<std::pair<std::string, std::string>> saved;
};

TEST_F(AccountSendTest, StoredDraftSentWithAnInvitationIsReplacedByItsSentCopy) {
  SmtpSinkPeer sink;
  AccountManager& manager = startAccount(2, sink.port());
  auto calendar = std::make_shared<RecordingCalendar>();
  send_calendar::registerCalendar(calendar);
  MailRecord mail = newMail();
  // Saving first stores a draft and gives the mail an id and a cuid.
  ASSERT_EQ(manager.saveEmail(accountId_, mail, {}, {}), 0);
  const int draftId = mail.id;
  const std::string cuid = mail.cuid;
  ASSERT_FALSE(cuid.empty());
  // Drops the save's upload task so only the send's tasks remain.
  tasks_.clear();
  RecordingCallback callback;
  // An entry prefixed "IcalJson|" carries the event as JSON in the file entry list.
  const std::string event = R"({"Uid":"ev-9","Method":"METHOD:REQUEST","Sequence":1,"Atts":[]})";
  EXPECT_EQ(manager.sendMail(accountId_, mail, {"IcalJson|" + event}, {}, &callback), 0);
  // Unregistered so later tests send without this calendar.
  send_calendar::registerCalendar(nullptr);
  // The Sent copy replaces the draft under a new id but keeps the draft's cuid.
  EXPECT_NE(mail.id, draftId);
  EXPECT_EQ(mail.cuid, cuid);
  EXPECT_TRUE(mailsOf(drafts_).empty());
  ASSERT_EQ(mailsOf(sent_).size(), 1u);
  const std::string message = sink.messages().at(0);
  EXPECT_EQ(message.find("X-P-CUID"), std::string::npos);  // a stored draft keeps the id it was saved with
  EXPECT_NE(message.find("X-P-ICAL-METHOD: REQUEST"), std::string::npos);
  EXPECT_NE(message.find("X-P-ICAL-SEQ: 4"), std::string::npos);
  EXPECT_NE(message.find("text/calendar"), std::string::npos);
  // The send saved one event, under the account's address.
  ASSERT_EQ(calendar->saved.size(), 1u);
  EXPECT_EQ(calendar->saved[0].first, kAlice);
}

// A draft's upload answered without a uid leaves its server copy for the next receive of Drafts to
// meet; when the send has removed the draft here first, that receive must not store the copy as a
// new header-only mail, and the copy's deletion must be queued (once) by its uid.
TEST_F(AccountSendTest, ServerCopyOfADraftSentMeanwhileIsNotStoredAgain) {
  struct Case {
    const char* serverUid;
    bool uidKnownAtSend;  // the receive gave the draft its server uid before the send removed it
  };
  SmtpSinkPeer sink;
  AccountManager& manager = startAccount(2, sink.port());
  const CFolderManager::FolderPtr drafts = manager.folderManagerOf(accountId_)->folder(drafts_);
  // Counts tasks of type 6 on Drafts for the given server uid.
  const auto deletionsOf = [&](int uid) {
    return std::count_if(tasks_.begin(), tasks_.end(), [&](const ImapTaskRecord& task) {
      return task.task_type == 6 && task.folder_id == drafts_ && task.uid == uid;
    });
  };
  // Case "1" sends before any uid is known; case "2" first ties the draft's cuid to its server
  // uid.
  for (const Case& c : {Case{"1", false}, Case{"2", true}}) {
    SCOPED_TRACE(c.serverUid);
    MailRecord mail = newMail();
    ASSERT_EQ(manager.saveEmail(accountId_, mail, {}, {}), 0);
    ASSERT_FALSE(mail.cuid.empty());
    if (c.uidKnownAtSend) {
      // The 1 means exactly one stored draft carried the cuid.
      ASSERT_EQ(drafts->updateCuidMailHandle(mail.cuid, c.serverUid), 1);
    }
    RecordingCallback callback;
    ASSERT_EQ(manager.sendMail(accountId_, mail, {}, {}, &callback), 0);
    ASSERT_TRUE(mailsOf(drafts_).empty());

    // A header-only copy as the server would hand it back, carrying the sent draft's cuid.
    const std::string raw = std::string("From: ") + kAlice + "\r\nTo: bob@example.test\r\nSubject: Quarterly plans\r\n" +
                            "X-P-CUID: " + mail.cuid + "\r\n\r\n";
    mailcore::AutoreleasePool pool;
    mailcore::MessageParser* parsed =
        mailcore::MessageParser::messageParserWithData(mailcore::Data::dataWithStdString(raw));
    // Twice: a later receive may still meet the copy before its deletion has run.
    for (int receive = 0; receive < 2; ++receive) {
      // saveHeaders returns one entry per header given; a null entry means that header was not
      // stored.
      const auto stored = drafts->saveHeaders({{parsed->header(), c.serverUid}});
      ASSERT_EQ(stored.size(), 1u);
      EXPECT_FALSE(stored[0]);
      EXPECT_TRUE(mailsOf(drafts_).empty());
      // Exactly one deletion of the copy, on the first receive and still only one after the
      // second.
      EXPECT_EQ(deletionsOf(std::stoi(c.serverUid)), 1);
    }
  }
}

// Each failure of the exchange: the failed step's event with its code, then the kept draft's event;
// every failed mail stays a draft, uploaded to Drafts, and the sink holds nothing.
TEST_F(AccountSendTest, FailedSendsKeepTheMailAsADraft) {
  SmtpSinkPeer sink;
  AccountManager& manager = startAccount(2, sink.port());
  AccountRecord* account = manager.getAccountById(accountId_);
  // The listener closes when the block ends, leaving a port where nothing accepts connections.
  int refusedPort = 0;
  {
    testpeers::SilentListener listener;
    refusedPort = listener.port();
  }
  struct Case {
    const char* name;
    std::function<void()> arrange;
    int result;
  };
  // Each arrange breaks one setting of the account for that case only.
  const std::vector<Case> cases = {
      {"wrong password", [&] { account->password = "wrong"; }, mailcore::ErrorAuthentication},
      {"refused port", [&] { account->outcome_port = refusedPort; }, mailcore::ErrorConnection},
      {"no SM certificate settings",
       [&] {
         // An outcome_ssl of 3 with a certificate path to a file that does not exist yields
         // kSmCertMissing.
         account->outcome_ssl = 3;
         account->setConf("SM_CERT_PATH", work() / "none.pem");
       },
       SmtpProtocol::kSmCertMissing},
  };
  std::vector<int> keptIds;
  for (const Case& c : cases) {
    // The account is restored after each send, so every case starts from working settings.
    const AccountRecord saved = *account;
    c.arrange();
    MailRecord mail = newMail();
    RecordingCallback callback;
    EXPECT_EQ(manager.sendMail(accountId_, mail, {}, {}, &callback), c.result) << c.name;
    *account = saved;
    const std::vector<Event> events = callback.events();
    ASSERT_GE(events.size(), 2u) << c.name;
    // The step failure comes second to last and carries the send's result code.
    const Event& failed = events[events.size() - 2];
    EXPECT_EQ(failed.type, kProgressStepFailed) << c.name;
    EXPECT_EQ(failed.current, c.result) << c.name;
    // The last event reports the kept draft.
    EXPECT_EQ(events.back().type, kProgressStored) << c.name;
    EXPECT_EQ(events.back().text, mail.uid + "|" + mail.cuid) << c.name;
    EXPECT_EQ(events.back().current, mail.id) << c.name;
    keptIds.push_back(mail.id);
  }
  std::vector<int> drafts;
  for (const CFolder::MailPtr& draft : mailsOf(drafts_)) drafts.push_back(static_cast<int>(draft->id()));
  // keptIds is compared unsorted, so the test expects each kept draft to get a larger id than the
  // one before.
  std::sort(drafts.begin(), drafts.end());
  EXPECT_EQ(drafts, keptIds);
  EXPECT_TRUE(mailsOf(sent_).empty());
  // One task per case, each on Drafts, for the kept draft's upload.
  ASSERT_EQ(tasks_.size(), cases.size());
  for (const ImapTaskRecord& task : tasks_) EXPECT_EQ(task.folder_id, drafts_);
  EXPECT_TRUE(sink.messages().empty());
}

TEST_F(AccountSendTest, BuildFailuresStoreNothing) {
  SmtpSinkPeer sink;
  AccountManager& manager = startAccount(1, sink.port());
  struct Case {
    std::vector<std::string> entries;
    int result;
    std::string text;
  };
  // A missing file returns -101 and unparsable event JSON returns -1; each build stops after
  // exactly three events.
  for (const Case& c : {Case{{work() / "missing.pdf"}, -101, "添加附件文件失败,文件可能被占用"},
                        Case{{"IcalJson|{broken"}, -1, "构造邮件失败"}}) {
    MailRecord mail = newMail();
    RecordingCallback callback;
    EXPECT_EQ(manager.sendMail(accountId_, mail, c.entries, {}, &callback), c.result);
    const std::vector<Event> events = callback.events();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].type, kProgressRefresh);
    EXPECT_EQ(events[1].type, kProgressStart);
    EXPECT_EQ(events[2].type, kProgressFailed1);
    EXPECT_EQ(events[2].text, c.text);
  }
  // A failed build keeps no draft, files no Sent copy and leaves no session.
  EXPECT_TRUE(mailsOf(drafts_).empty());
  EXPECT_TRUE(mailsOf(sent_).empty());
  EXPECT_EQ(SmtpSessionRegistry::getInstance()->size(), 0u);
  EXPECT_TRUE(sink.messages().empty());
}

TEST_F(AccountSendTest, CancelDuringDataLeavesADraftAndNoSentCopy) {
  // The server plays the exchange up to the 354 reply and then stalls, so DATA never finishes.
  testpeers::LineServer slowSink(
      [play = testpeers::conversation({"S: 220 slow ESMTP", "C: EHLO *", "S: 250-slow", "S: 250 AUTH PLAIN",
                                       "C: AUTH PLAIN *", "S: 235 ok", "C: MAIL FROM:<alice@example.test>",
                                       "S: 250 ok", "C: RCPT TO:<bob@example.test>", "S: 250 ok",
                                       "C: RCPT TO:<carol@example.test>", "S: 250 ok",
                                       "C: RCPT TO:<dave@example.test>", "S: 250 ok", "C: DATA",
                                       "S: 354 go ahead"},
                                      testpeers::ClientLeaving::Allowed)](testpeers::LineConnection& c) {
        play(c);
        c.stall();
      },
      4096);
  AccountManager& manager = startAccount(1, slowSink.port());
  // A 6 MiB attachment keeps the transfer running while the server stalls.
  testsupport::writeFile(work() / "big.bin", std::string(6 * 1024 * 1024, 'x'));
  MailRecord mail = newMail();
  RecordingCallback callback;
  std::atomic<int> result{-100};
  std::thread sending([&] { result = manager.sendMail(accountId_, mail, {work() / "big.bin"}, {}, &callback); });
  // Cancel only once the body transfer has started.
  ASSERT_TRUE(storetest::eventually([&] { return callback.saw(kProgressTransfer); }));
  // The first event's text is the send id that cancelSendMail takes.
  const std::string id = callback.events()[0].text;
  EXPECT_EQ(manager.cancelSendMail(id), 0);
  sending.join();
  EXPECT_EQ(result, OutcomeProtocol::kCancelled);
  for (const Event& event : callback.events()) {
    // No transfer event reached 100 of 100, so the body never went out whole.
    EXPECT_FALSE(event.type == kProgressTransfer && event.current == 100 && event.total == 100);
  }
  EXPECT_EQ(mailsOf(drafts_).size(), 1u);
  EXPECT_TRUE(mailsOf(sent_).empty());
  // Ids that name no running send return 0 as well: empty, non-numeric, too large or negative.
  for (const char* text : {"", "abc", "12x", "99999999999", "-3"}) EXPECT_EQ(manager.cancelSendMail(text), 0);
}

TEST_F(AccountSendTest, SavedDraftIsSentAsStoredAndMovesToSent) {
  SmtpSinkPeer sink;
  AccountManager& manager = startAccount(1, sink.port());
  MailRecord mail = newMail();
  ASSERT_EQ(manager.saveEmail(accountId_, mail, {}, {}), 0);
  ASSERT_EQ(mailsOf(drafts_).size(), 1u);
  // Without a cuid the draft is found by id and uid in the calls below.
  EXPECT_TRUE(mail.cuid.empty());  // POP3: no client id

  // quickSend is given only id, account, folder and uid; the rest comes from the stored draft.
  MailRecord quick;
  quick.id = mail.id;
  quick.account_id = accountId_;
  quick.folder_id = drafts_;
  quick.uid = mail.uid;
  RecordingCallback callback;
  EXPECT_EQ(manager.quickSend(quick, &callback), 0);
  EXPECT_EQ(sink.messages().size(), 1u);
  EXPECT_TRUE(mailsOf(drafts_).empty());
  const auto sent = mailsOf(sent_);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]->id(), quick.id);
  EXPECT_EQ(callback.events().back().type, kProgressStored);

  MailRecord unknown = quick;
  unknown.id = 9999;
  // The codes show the order of the checks: with all three ids unknown the account fails first
  // (-1), with only folder and mail unknown -2, with only the mail unknown -3.
  EXPECT_EQ(manager.quickSend(unknown, &callback), -3);
  unknown.folder_id = 9999;
  EXPECT_EQ(manager.quickSend(unknown, &callback), -2);
  unknown.account_id = 9999;
  EXPECT_EQ(manager.quickSend(unknown, &callback), -1);
}

TEST_F(AccountSendTest, WithoutDraftsASentMailIsStillFiled) {
  SmtpSinkPeer sink;
  // The account is built by hand so it has Sent but no Drafts.
  accountId_ = enrolAccount(kAlice, 1);
  sent_ = addFolder(accountId_, "Sent", kFolderSent);
  AccountManager& manager = startLoggedIn(kAlice);
  manager_ = &manager;
  AccountRecord* account = manager.getAccountById(accountId_);
  account->outcome_host = SmtpSinkPeer::host();
  account->outcome_port = sink.port();
  account->account = kAlice;
  account->password = "secret1";
  MailRecord mail = newMail();
  RecordingCallback callback;
  EXPECT_EQ(manager.sendMail(accountId_, mail, {}, {}, &callback), 0);
  ASSERT_EQ(mailsOf(sent_).size(), 1u);
  EXPECT_EQ(callback.events().back().type, kProgressStored);
  account->password = "wrong";
  MailRecord failing = newMail();
  EXPECT_EQ(manager.sendMail(accountId_, failing, {}, {}, &callback), -1);  // nowhere to keep it
  EXPECT_EQ(sink.messages().size(), 1u);
}

TEST_F(AccountSendTest, FailedQuickSendLeavesTheDraftWhereItWas) {
  SmtpSinkPeer sink;
  AccountManager& manager = startAccount(1, sink.port(), "wrong");
  MailRecord mail = newMail();
  ASSERT_EQ(manager.saveEmail(accountId_, mail, {}, {}), 0);
  MailRecord quick;
  quick.id = mail.id;
  quick.account_id = accountId_;
  quick.folder_id = drafts_;
  quick.uid = mail.uid;
  RecordingCallback callback;
  // With a wrong password quickSend returns 5 and reports no stored event.
  EXPECT_EQ(manager.quickSend(quick, &callback), 5);
  EXPECT_FALSE(callback.saw(kProgressStored));
  ASSERT_EQ(mailsOf(drafts_).size(), 1u);
  EXPECT_EQ(mailsOf(drafts_)[0]->id(), mail.id);
  EXPECT_TRUE(mailsOf(sent_).empty());
}

TEST_F(AccountSendTest, ReadReceiptIsSentOrOnlyMarked) {
  SmtpSinkPeer sink;
  AccountManager& manager = startAccount(1, sink.port());
  const CFolderManager::FolderPtr inbox = manager.folderManagerOf(accountId_)->folder(sent_);
  // The received mail asks for a receipt through Disposition-Notification-To and is stored in the
  // Sent folder.
  const CFolder::MailPtr received = store(
      *inbox, "From: Bob <bob@example.test>\r\nTo: alice@example.test\r\nSubject: hi\r\nMessage-ID: <m1@x>\r\n"
              "Disposition-Notification-To: bob@example.test\r\n\r\nbody\r\n", "r1");
  ASSERT_TRUE(received);
  // With false the mail is only marked as receipt_done and nothing is sent.
  EXPECT_EQ(manager.sendReadReceipt(accountId_, sent_, received->id(), false), 0);
  EXPECT_TRUE(sink.messages().empty());
  EXPECT_EQ(received->getEmailInfo(false)->receipt_done, 1);
  // With true a receipt goes to the address that asked for it.
  EXPECT_EQ(manager.sendReadReceipt(accountId_, sent_, received->id(), true), 0);
  ASSERT_EQ(sink.messages().size(), 1u);
  EXPECT_NE(sink.messages()[0].find("X-RcptTo: bob@example.test"), std::string::npos);
  // An unknown mail id returns -1.
  EXPECT_EQ(manager.sendReadReceipt(accountId_, sent_, 9999, true), -1);
}

TEST_F(AccountSendTest, ProtectedMailReachesEveryRecipientAndReadsBack) {
  SmtpSinkPeer sink;
  AccountManager& manager = startAccount(1, sink.port());
  for (const std::string identity : {"bob@example.test", "carol@example.test", "dave@example.test"}) {
    // Each recipient gets an identity with the engine, so mail can be encrypted to all three.
    ASSERT_EQ(1, SecurityTool::registerMailId(identity, "pin-of-" + identity));
    ASSERT_EQ(1, SecurityTool::activeAndDownloadEx(server_->latestCode(identity)));
  }
  struct Case {
    int encrypted;
    int issigned;
  };
  // Encrypted only, signed only, and both.
  const std::vector<Case> cases = {{1, 0}, {0, 1}, {1, 1}};
  for (const Case& c : cases) {
    MailRecord mail = newMail();
    mail.body = "<p>the secret is 42</p>";
    mail.encrypted = c.encrypted;
    mail.issigned = c.issigned;
    RecordingCallback callback;
    ASSERT_EQ(manager.sendMail(accountId_, mail, {}, {}, &callback), 0) << c.encrypted << c.issigned;
  }
  // The Sent copy reads back in the clear for its sender.
  const auto sent = mailsOf(sent_);
  ASSERT_EQ(sent.size(), 3u);
  MailRecord read;
  std::vector<AttachRecord> attachments;
  // getEmail returns 1 when the mail is found and -1 for an unknown id.
  EXPECT_EQ(manager.getEmail(accountId_, sent_, sent[0]->id(), true, read, attachments), 1);
  EXPECT_NE(read.body.find("the secret is 42"), std::string::npos) << read.body;
  EXPECT_EQ(manager.getEmail(accountId_, sent_, 9999, true, read, attachments), -1);

  const auto messages = sink.messages();
  ASSERT_EQ(messages.size(), 3u);
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const Case& c = cases[i];
    const std::string& message = messages[i];
    // The blind copy went back in front of the To line, so its recipient comes first.
    EXPECT_NE(message.find("X-RcptTo: dave@example.test, bob@example.test, carol@example.test"), std::string::npos)
        << message.substr(0, 1500);
    EXPECT_EQ(message.find("\nBcc:"), std::string::npos);
    if (c.encrypted != 0) {
      // An encrypted message must not carry the plain text anywhere.
      EXPECT_EQ(message.find("the secret is 42"), std::string::npos) << i;
    }
    for (const char* reader : {"dave@example.test", "bob@example.test"}) {
      EngineBuffer out;
      // A blind-copy reader and a To reader each decrypt the same message.
      ASSERT_EQ(1, SecurityTool::decryMailMemNoCopy(message.data(), message.size(), out, reader)) << i << reader;
      EXPECT_NE(out.dataString().find("the secret is 42"), std::string::npos) << i << reader;
      if (c.issigned != 0) {
        EXPECT_NE(out.signers().find(kAlice), std::string::npos) << i << out.signers();
      }
    }
  }
}

TEST_F(AccountSendTest, FailedProtectionIsReportedWithTheEngineCode) {
  SmtpSinkPeer sink;
  AccountManager& manager = startAccount(1, sink.port());
  // Without the protected mail's envelope template the engine cannot write the mail.
  ASSERT_EQ(::unlink("config/default-envelope/body.html"), 0);
  MailRecord mail = newMail();
  mail.encrypted = 1;
  RecordingCallback callback;
  // sendMail returns -1 while the last event carries the engine's own code, which is neither 0 nor
  // 1.
  EXPECT_EQ(manager.sendMail(accountId_, mail, {}, {}, &callback), -1);
  const Event last = callback.events().back();
  EXPECT_EQ(last.type, kProgressItem);
  EXPECT_NE(last.current, 1);
  EXPECT_NE(last.current, 0);
  EXPECT_TRUE(sink.messages().empty());
  // A failed protection keeps no draft.
  EXPECT_TRUE(mailsOf(drafts_).empty());
}

}  // namespace
