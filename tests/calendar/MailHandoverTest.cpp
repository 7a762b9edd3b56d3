// Received mail handed to the calendar: which call each mail makes in each folder over each
// protocol, and what the calendar then holds.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "calendar/CCalendarMgr.h"
#include "calendar/CalendarMailHandover.h"
#include "calendar/CalendarTestSupport.h"
#include "mailcore/MailCore.h"
#include "protocol/CalendarHandover.h"

// Its own namespace: the test files of this folder are compiled in batches, and several name their
// cases and helpers alike.
namespace mail_handover_test {

namespace {

// kUid is the UID the expected calls name, and kOrganizer is the account every mail is received
// into.
constexpr const char* kUid = "planning-1@example.com";
constexpr const char* kOrganizer = "organizer@example.com";

// Records the calls; the calendar text is read by the real calendar.
class RecordingCalendar : public calendar_handover::CalendarMail {
 public:
  // The real handover gets a function returning the manager. Parsing therefore goes through the
  // test's calendar store, while saves and applied headers are only recorded.
  explicit RecordingCalendar(CCalendarMgr* manager) : real_([manager] { return manager; }) {}
  std::vector<calendar_handover::MailEvent> parseEvents(const std::string& text) override {
    return real_.parseEvents(text);
  }
  void saveMailEvent(const std::string& /*account*/, const std::string& eventJson) override {
    calls.push_back("save " + nlohmann::json::parse(eventJson).at("Uid").get<std::string>());
  }
  void applyMailIcalHeaders(const std::string& /*account*/, const std::string& /*from*/,
                            const std::map<std::string, std::string>& headers) override {
    // headers.at throws when a key is missing, so every recorded apply needs UID, METHOD,
    // AttendeeStatus and SEQ all present, even when empty.
    calls.push_back("apply " + headers.at("UID") + "|" + headers.at("METHOD") + "|" + headers.at("AttendeeStatus") +
                    "|" + headers.at("SEQ"));
  }
  std::vector<std::string> calls;

 private:
  CalendarMailHandover real_;
};

// A stored mail: the parse of its fixture and its record with the From text.
void receive(const std::string& fixture, const std::string& protocol, int folderFlag, const std::string& account) {
  // The pool releases the autoreleased parser and data when receive returns.
  mailcore::AutoreleasePool pool;
  const std::string text = caltest::fixture("mail/" + fixture);
  mailcore::MessageParser* parser =
      mailcore::MessageParser::messageParserWithData(mailcore::Data::dataWithStdString(text));
  MailRecord mail;
  // The From text runs from just after "From: " (6 characters) to the next CRLF.
  const std::size_t from = text.find("From: ") + 6;
  mail.from = text.substr(from, text.find("\r\n", from) - from);
  text_calendar_proc(protocol, parser, parser->header(), mail, account, folderFlag);
}

class HandoverTable : public ::testing::Test {
 protected:
  void SetUp() override {
    manager_ = folders_.manager();
    recording_ = std::make_shared<RecordingCalendar>(manager_.get());
    // Registered for each test and set back to nullptr in TearDown, so no other test is handed the
    // recording calendar.
    calendar_handover::registerCalendarMail(recording_);
  }
  void TearDown() override { calendar_handover::registerCalendarMail(nullptr); }

  caltest::CalendarFolders folders_;
  std::unique_ptr<CCalendarMgr> manager_;
  std::shared_ptr<RecordingCalendar> recording_;
};

TEST_F(HandoverTable, EachMailInEachFolderOverEachProtocol) {
  struct Mail {
    const char* fixture;
    // The METHOD value is expected as each mail gives it: with CRLF when it comes from a carried
    // event, plain REPLY for the mail without one.
    const char* applied;  // what the calendar is told
    bool carriesEvent;
  } mails[] = {
      {"request_alternative.eml", "apply planning-1@example.com|METHOD:REQUEST\r\n||0", true},
      {"reply_web.eml", "apply planning-1@example.com|METHOD:REPLY\r\n|PARTSTAT=ACCEPTED|0", true},
      {"cancel_mixed_case_type.eml", "apply planning-1@example.com|METHOD:CANCEL\r\n||1", true},
      {"reply_headers.eml", "apply planning-1@example.com|REPLY|PARTSTAT=DECLINED|0", false},
  };
  // SaveWhenCarried means the event is saved when the mail carries one; otherwise its headers are
  // applied.
  enum Call { None, Apply, SaveWhenCarried };
  struct Folder {
    const char* name;
    int flag;
    Call imap;
    Call pop3;
  } folders[] = {
      {"inbox", 16, Apply, Apply},        {"sent", 32, SaveWhenCarried, Apply}, {"starred", 64, Apply, Apply},
      {"junk", 1024, Apply, Apply},       {"trash", 256, None, None},           {"drafts", 512, None, None},
      {"archive", 4096, None, None},      {"ordinary", 0, None, None},          {"ordinary", 3, None, None},
  };
  for (const Mail& mail : mails) {
    for (const Folder& folder : folders) {
      for (const char* protocol : {"imap", "pop3"}) {
        recording_->calls.clear();
        receive(mail.fixture, protocol, folder.flag, kOrganizer);
        const Call call = std::string(protocol) == "imap" ? folder.imap : folder.pop3;
        std::vector<std::string> expected;
        if (call == Apply || (call == SaveWhenCarried && !mail.carriesEvent)) expected = {mail.applied};
        if (call == SaveWhenCarried && mail.carriesEvent) expected = {std::string("save ") + kUid};
        EXPECT_EQ(recording_->calls, expected) << mail.fixture << " in " << folder.name << " over " << protocol;
      }
    }
  }
}

TEST_F(HandoverTable, WithoutARegisteredCalendarNothingHappens) {
  // With nothing registered, text_calendar_proc has no calendar to call, so the recording stays
  // empty.
  calendar_handover::registerCalendarMail(nullptr);
  receive("request_alternative.eml", "imap", 16, kOrganizer);
  EXPECT_TRUE(recording_->calls.empty());
}

// The organizer's own invitation found in the Sent folder becomes the event; the answers and the
// cancellation received later change it; a mail in the trash does not.
TEST(Handover, InvitationLifeInTheCalendar) {
  caltest::CalendarFolders folders;
  const auto manager = folders.manager();
  // The handover holds a raw pointer to manager, so the registration must not outlive it; the last
  // line clears it.
  calendar_handover::registerCalendarMail(
      std::make_shared<CalendarMailHandover>([raw = manager.get()] { return raw; }));
  const auto stored = [&] {
    std::vector<EventRecord> events;
    manager->store().GetEventByUID(kUid, kOrganizer, events);
    return events;
  };
  const auto bobsAnswer = [&] {
    const std::vector<EventRecord> events = stored();
    for (const AttendeeRecord& attendee : events.at(0).Atts) {
      if (attendee.Email == "mailto:bob@example.com") return attendee.Partstat;
    }
    return std::string("not an attendee");
  };

  // Flag 32 over IMAP saves the organizer's own invitation as the event.
  receive("request_alternative.eml", "imap", 32, kOrganizer);
  ASSERT_EQ(stored().size(), 1u);
  EXPECT_EQ(stored()[0].Method, "METHOD:REQUEST\r\n");
  EXPECT_EQ(bobsAnswer(), "PARTSTAT=NEEDS-ACTION");

  receive("reply_web.eml", "imap", 16, kOrganizer);
  EXPECT_EQ(bobsAnswer(), "PARTSTAT=ACCEPTED");
  // A later reply that carries only headers, received over POP3, overrides the earlier answer.
  receive("reply_headers.eml", "pop3", 16, kOrganizer);
  EXPECT_EQ(bobsAnswer(), "PARTSTAT=DECLINED");
  receive("reply_web.eml", "imap", 256, kOrganizer);
  EXPECT_EQ(bobsAnswer(), "PARTSTAT=DECLINED") << "mail in the trash is not handed over";

  receive("cancel_mixed_case_type.eml", "imap", 16, kOrganizer);
  EXPECT_EQ(stored()[0].Method, "METHOD:CANCEL");
  calendar_handover::registerCalendarMail(nullptr);
}

}  // namespace

}  // namespace mail_handover_test
