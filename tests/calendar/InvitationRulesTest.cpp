// The invitation rules: status codes of a received calendar, published calendars, replies,
// cancellations, the headers of received mail, sent invitations and their sequence numbers.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "calendar/CalendarTestSupport.h"
#include "calendar/IcalConvert.h"

namespace {

using caltest::CalendarFolders;
using caltest::fixture;
using nlohmann::json;

// UID of the event stored in most tests; stored(..., kUid) also finds the events stored from
// groupware_request.ics, so that fixture carries the same UID.
constexpr const char* kUid = "040000008200E00074C5B7101A82E00800000000A0B1C2D3E4F5";
constexpr const char* kBob = "bob@example.com";
constexpr const char* kAlice = "alice@example.com";

// Builds a one-event iTIP text with CRLF line ends: organizer kAlice, attendee kBob still to
// answer, the given SEQUENCE and METHOD. An empty uid leaves out the UID line.
std::string request(const std::string& uid, int sequence, const std::string& method = "REQUEST") {
  std::string text = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Test//EN\r\nMETHOD:" + method +
                     "\r\nBEGIN:VEVENT\r\n";
  if (!uid.empty()) text += "UID:" + uid + "\r\n";
  return text + "SEQUENCE:" + std::to_string(sequence) +
         "\r\nDTSTAMP:20240701T000000Z\r\nDTSTART:20240710T080000Z\r\nDTEND:20240710T093000Z\r\n"
         "SUMMARY:Review\r\nORGANIZER;CN=Alice:mailto:alice@example.com\r\n"
         "ATTENDEE;CN=Bob;PARTSTAT=NEEDS-ACTION;RSVP=TRUE:mailto:bob@example.com\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
}

class InvitationRules : public ::testing::Test {
 protected:
  void SetUp() override { manager_ = folders_.manager(); }

  // Stores the invitation in the account's own calendar, as the mail hand-over does.
  EventRecord storeFor(const std::string& account, const std::string& text) {
    std::vector<EventRecord> events;
    manager_->ParseIcalString(text, events);
    EXPECT_FALSE(events.empty());
    // SaveMailEvent takes the first parsed event converted to JSON; events.at throws if the text
    // gave none, after the EXPECT above has already failed.
    json event = events.at(0);
    EXPECT_EQ(manager_->SaveMailEvent(account, event), 0);
    // Read back by UID, so the result shows what the store kept rather than what was passed; a
    // default EventRecord (Id 0) means nothing was stored.
    return stored(account, events[0].Uid);
  }

  EventRecord stored(const std::string& account, const std::string& uid) {
    std::vector<EventRecord> events;
    manager_->store().GetEventByUID(uid, account, events);
    return events.empty() ? EventRecord{} : events[0];
  }

  // Returns GetEventStatus's code and fills out with the events, which the tests read as out[0].
  int status(const std::string& account, const std::string& sender, const std::string& mailId,
             const std::string& text, json& out) {
    return manager_->GetEventStatus(account, sender, "email", mailId, text, out);
  }

  CalendarFolders folders_;
  std::unique_ptr<CCalendarMgr> manager_;
};

// The codes as the cases give them: 5 for a mail id already imported from that sender, 6 when the
// sender is the account itself, 4 for a text without UID, 3 for an unknown UID, 2 for a sequence
// below the stored or announced one, 1 for the stored sequence, 0 for a newer one.
TEST_F(InvitationRules, StatusCodes) {
  const std::string published = fixture("webcal_export.ics");
  json out;
  EXPECT_EQ(status(kBob, "Web <pub@web.example>", "7", published, out), 0);
  EXPECT_EQ(out[0]["EventSeqStatus"], 0);
  ASSERT_EQ(manager_->ImportPublishCal("Web <pub@web.example>", "email", "7", published), 0);
  // The sender is matched by address: the display-name form used on import and the bare address
  // here count as the same sender.
  EXPECT_EQ(status(kBob, "pub@web.example", "7", published, out), 5);
  EXPECT_EQ(status(kBob, "pub@web.example", "8", published, out), 0);
  EXPECT_EQ(status(kBob, "Bob <BOB@example.com>", "9", published, out), 6);
  EXPECT_EQ(status(kBob, "", "7", published, out), 0);

  EXPECT_EQ(status(kBob, kAlice, "1", request("", 0), out), 4);
  EXPECT_EQ(out[0]["EventSeqStatus"], 4);
  EXPECT_EQ(status(kBob, kAlice, "1", request("new-uid", 0), out), 3);
  EXPECT_EQ(out[0]["EventSeqStatus"], 3);

  // A header announced sequence 4 before the invitation arrived.
  manager_->ApplyMailIcalHeaders(kBob, kAlice, {{"UID", "announced"}, {"METHOD", "REQUEST"}, {"SEQ", "4"}});
  // 3 is below the announced 4, so the code is 2 although no event with this UID is stored.
  EXPECT_EQ(status(kBob, kAlice, "1", request("announced", 3), out), 2);

  storeFor(kBob, request(kUid, 1));
  EXPECT_EQ(status(kBob, kAlice, "1", request(kUid, 1), out), 1);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_NE(out[0]["ID"], 0) << "the stored event is shown";
  EXPECT_EQ(out[0]["EventSeqStatus"], 1);
  EXPECT_EQ(status(kBob, kAlice, "1", request(kUid, 0), out), 2);
  EXPECT_EQ(out[0]["EventSeqStatus"], 2);
  // A newer sequence gives 0 and no EventSeqStatus key at all, where the other codes set one.
  EXPECT_EQ(status(kBob, kAlice, "1", request(kUid, 2), out), 0);
  EXPECT_FALSE(out[0].contains("EventSeqStatus"));
  EXPECT_EQ(status(kBob, kAlice, "1", request(kUid, 1, "CANCEL"), out), 1) << "a cancel of the current version";
}

TEST_F(InvitationRules, AnnouncedVersionIsStoredWhenItComesFromTheOrganizer) {
  const EventRecord first = storeFor(kBob, request(kUid, 1));
  ASSERT_NE(first.Id, 0);
  manager_->ApplyMailIcalHeaders(kBob, kAlice, {{"UID", kUid}, {"METHOD", "REQUEST"}, {"SEQ", "3"}});
  json out;
  // A look-alike sender's text of the announced version changes nothing.
  std::string moved = request(kUid, 3);
  // Both strings are 14 characters long ("SUMMARY:" is 8 and the value is 6), so the replace keeps
  // the text's length and its CRLFs.
  moved.replace(moved.find("SUMMARY:Review"), 14, "SUMMARY:Moved!");
  // Still code 1, yet the stored summary below is unchanged.
  EXPECT_EQ(status(kBob, "mallory-alice@example.com", "2", moved, out), 1);
  EXPECT_EQ(stored(kBob, kUid).Summary, "Review");
  EXPECT_EQ(status(kBob, "Alice <ALICE@example.com>", "2", moved, out), 1);
  EXPECT_EQ(out[0]["EventSeqStatus"], 1);
  const EventRecord now = stored(kBob, kUid);
  EXPECT_EQ(now.Summary, "Moved!");
  EXPECT_EQ(now.Id, first.Id);
  EXPECT_EQ(now.Sequence, 3);
}

TEST_F(InvitationRules, PublishedCalendarIsImportedOncePerMail) {
  const std::string published = fixture("webcal_export.ics");
  EXPECT_EQ(manager_->ImportPublishCal("pub@web.example", "email", "7", published), 0);
  EXPECT_EQ(manager_->ImportPublishCal("pub@web.example", "email", "7", published), 1);
  const std::vector<CalendarRecord> owned = manager_->GetCalendarsByOwner("pub@web.example");
  ASSERT_EQ(owned.size(), 1u);
  EXPECT_EQ(owned[0].Data_url, "email://7");
  std::vector<EventRecord> events;
  manager_->store().GetEventByUID("winter-ny@web.example", "pub@web.example", events);
  EXPECT_EQ(events.size(), 1u);
  EXPECT_EQ(manager_->ImportPublishCal("pub@web.example", "email", "12", published), 0);
  EXPECT_EQ(manager_->GetCalendarsByOwner("pub@web.example")[0].Data_url, "email://7|12");
  events.clear();
  manager_->store().GetEventByUID("winter-ny@web.example", "pub@web.example", events);
  EXPECT_EQ(events.size(), 1u) << "the same events are updated, not doubled";

  // An empty text leaves the mail unmarked, so that it can still be imported.
  EXPECT_EQ(manager_->ImportPublishCal("pub@web.example", "email", "13", ""), 2);
  EXPECT_EQ(manager_->GetCalendarsByOwner("pub@web.example")[0].Data_url, "email://7|12");
  EXPECT_EQ(manager_->ImportPublishCal("", "email", "14", published), -1);
}

TEST_F(InvitationRules, ReplyChangesOnlyTheAttendeeWhoSentIt) {
  // Alice organised the meeting: her sent invitation is in her calendar.
  storeFor(kAlice, fixture("groupware_request.ics").substr(0, std::string::npos));
  // The map a reply mail yields: the answer in AttendeeStatus and, in SEQ, the sequence answered.
  // Here that is 0, the version of the stored invitation.
  const std::map<std::string, std::string> reply = {
      {"UID", kUid}, {"METHOD", "REPLY"}, {"AttendeeStatus", "PARTSTAT=ACCEPTED"}, {"SEQ", "0"}};
  struct ReplyCase {
    const char* from;
    int result;
    const char* bobPartstat;
  };
  for (const ReplyCase& c : {ReplyCase{"mallory-bob@example.com", 0, "PARTSTAT=NEEDS-ACTION"},
                             ReplyCase{"\"bob@example.com\" <mallory@evil.example>", 0, "PARTSTAT=NEEDS-ACTION"},
                             ReplyCase{"Bob Li <Bob@Example.com>", 1, "PARTSTAT=ACCEPTED"},
                             ReplyCase{"Bob Li <bob@example.com>", 0, "PARTSTAT=ACCEPTED"}}) {
    EXPECT_EQ(manager_->ApplyMailIcalHeaders(kAlice, c.from, reply), c.result) << c.from;
    const EventRecord event = stored(kAlice, kUid);
    // The fixture has two attendees: kBob's at [0] and the other at [1].
    ASSERT_EQ(event.Atts.size(), 2u);
    EXPECT_EQ(event.Atts[0].Partstat, c.bobPartstat) << c.from;
    EXPECT_EQ(event.Atts[1].Partstat, "PARTSTAT=NEEDS-ACTION") << "Carol's answer is untouched";
  }
  // A reply of another version, or without a usable sequence, is not applied.
  auto otherVersion = reply;
  otherVersion["AttendeeStatus"] = "PARTSTAT=DECLINED";
  // SEQ 1 answers a version other than the stored one, and "zero" is not a number; both calls give
  // 0.
  otherVersion["SEQ"] = "1";
  EXPECT_EQ(manager_->ApplyMailIcalHeaders(kAlice, "carol@example.com", otherVersion), 0);
  otherVersion["SEQ"] = "zero";
  EXPECT_EQ(manager_->ApplyMailIcalHeaders(kAlice, "carol@example.com", otherVersion), 0);
}

// Both calls return 0, so the test reads the stored event instead. A CANCEL from an address other
// than the organizer's leaves the REQUEST (Method still with its CRLF, as parsed) and the alarm.
// From the organizer in display-name form, Method becomes "METHOD:CANCEL" without CRLF, HasAlarm
// becomes 0 and every answer is emptied.
TEST_F(InvitationRules, CancellationOnlyFromTheOrganizer) {
  storeFor(kBob, fixture("groupware_request.ics"));
  const std::map<std::string, std::string> cancel = {{"UID", kUid}, {"METHOD", "CANCEL"}, {"SEQ", "0"}};
  EXPECT_EQ(manager_->ApplyMailIcalHeaders(kBob, "Mallory <mallory@example.com>", cancel), 0);
  EventRecord event = stored(kBob, kUid);
  EXPECT_EQ(event.Method, "METHOD:REQUEST\r\n");
  EXPECT_EQ(event.HasAlarm, 1);
  EXPECT_EQ(manager_->ApplyMailIcalHeaders(kBob, "Alice Wang <alice@example.com>", cancel), 0);
  event = stored(kBob, kUid);
  EXPECT_EQ(event.Method, "METHOD:CANCEL");
  EXPECT_EQ(event.HasAlarm, 0);
  for (const AttendeeRecord& attendee : event.Atts) EXPECT_EQ(attendee.Partstat, "");
}

TEST_F(InvitationRules, HeadersRecordSequencesOfUnknownEvents) {
  struct SeqCase {
    const char* seq;
    int recorded;
  };
  // Each case uses a fresh UID, "unknown-0" to "unknown-4", so no earlier record carries into the
  // next. As the cases show, only an all-digit SEQ is recorded: "5x" and "" record 0, and "007"
  // records 7.
  int n = 0;
  for (const SeqCase& c : {SeqCase{"5", 5}, SeqCase{"abc", 0}, SeqCase{"5x", 0}, SeqCase{"", 0}, SeqCase{"007", 7}}) {
    const std::string uid = "unknown-" + std::to_string(n++);
    EXPECT_EQ(manager_->ApplyMailIcalHeaders(kBob, kAlice, {{"UID", uid}, {"METHOD", "REQUEST"}, {"SEQ", c.seq}}), 0);
    EXPECT_EQ(manager_->GetEventSeq(kBob, uid), c.recorded) << c.seq;
  }
  // A PUBLISH header records no sequence, even with SEQ 9.
  EXPECT_EQ(manager_->ApplyMailIcalHeaders(kBob, kAlice, {{"UID", "pub"}, {"METHOD", "PUBLISH"}, {"SEQ", "9"}}), 0);
  EXPECT_EQ(manager_->GetEventSeq(kBob, "pub"), 0);
}

// The same newer header comes from two senders. From one that is not the organizer nothing
// changes: the sequence stays 0 and the answer is kept. From kAlice, the organizer, sequence 2 is
// recorded and the attendee's answer is cleared to empty.
TEST_F(InvitationRules, NewerRequestHeaderFromTheOrganizerClearsAnswers) {
  storeFor(kBob, fixture("groupware_request.ics"));
  const std::map<std::string, std::string> newer = {{"UID", kUid}, {"METHOD", "REQUEST"}, {"SEQ", "2"}};
  manager_->ApplyMailIcalHeaders(kBob, "mallory@example.com", newer);
  EXPECT_EQ(manager_->GetEventSeq(kBob, kUid), 0);
  EXPECT_EQ(stored(kBob, kUid).Atts[0].Partstat, "PARTSTAT=NEEDS-ACTION");
  manager_->ApplyMailIcalHeaders(kBob, kAlice, newer);
  EXPECT_EQ(manager_->GetEventSeq(kBob, kUid), 2);
  EXPECT_EQ(stored(kBob, kUid).Atts[0].Partstat, "");
}

// An invitation sent again for a row stored with its rule as written, from an event that carries the
// rule as libical writes it (as a received text now gives it), keeps the stored sequence when the rule
// is the same; a rule that is refused is compared as written, as it is stored.
TEST_F(InvitationRules, AnUnchangedRuleKeepsItsSequenceInEitherSpelling) {
  // respelled checks the cases themselves: libical's parse writes `sent` otherwise exactly when it
  // says so, as the lowercase cases do. expected is what GetNextSequence returns with the row
  // stored at sequence 0: 0 when the rules match and 1 when they differ.
  const struct {
    const char* stored;  // the row's rule, as the text wrote it
    const char* sent;    // the rule of the text the sent event is built from
    bool respelled;      // whether libical writes `sent` otherwise
    int expected;
  } kCases[] = {
      {"freq=weekly;byday=mo", "freq=weekly;byday=mo", true, 0},
      {"FREQ=WEEKLY;BYDAY=MO,FR;COUNT=4", "FREQ=WEEKLY;BYDAY=MO,FR;COUNT=4", true, 0},
      {"rscale=hebrew;freq=yearly;bymonth=5L;bymonthday=14;skip=forward",
       "rscale=hebrew;freq=yearly;bymonth=5L;bymonthday=14;skip=forward", true, 0},
      {"FREQ=WEEKLY;BYDAY=0MO", "FREQ=WEEKLY;BYDAY=0MO", false, 0},  // refused: kept as written
      {"freq=weekly;byday=mo", "FREQ=WEEKLY;BYDAY=TU", false, 1},
      {"FREQ=WEEKLY;BYDAY=MO,FR;COUNT=4", "FREQ=WEEKLY;BYDAY=MO,FR;COUNT=5", true, 1},
      // libical reads 0MO as every Monday, but the stored rule lists nothing
      {"FREQ=WEEKLY;BYDAY=0MO", "FREQ=WEEKLY;BYDAY=MO", false, 1},
      {"FREQ=WEEKLY;BYDAY=MO", "", false, 1},
  };
  // Adds the rule as an RRULE line just before END:VEVENT; an empty rule, as in the last case,
  // adds none.
  const auto withRule = [](const std::string& uid, const std::string& rule) {
    std::string text = request(uid, 0);
    if (!rule.empty()) text.insert(text.find("END:VEVENT"), "RRULE:" + rule + "\r\n");
    return text;
  };
  int n = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.stored) + " / " + c.sent);
    const std::string uid = "sent-rule-" + std::to_string(n++);
    std::vector<EventRecord> parsed;
    manager_->ParseIcalString(withRule(uid, c.stored), parsed);
    // Both parses append to parsed, so [0] comes from the stored text and [1] from the sent one.
    manager_->ParseIcalString(withRule(uid, c.sent), parsed);
    ASSERT_EQ(parsed.size(), 2u);
    json row = parsed[0];
    // Overwritten with the rule as written, since parsed[0] carries libical's spelling; the
    // assertion below checks that the row kept it.
    row["RRule"] = c.stored;
    row["Method"] = "METHOD:REQUEST";
    ASSERT_EQ(manager_->SaveMailEvent(kAlice, row), 0);
    ASSERT_EQ(stored(kAlice, uid).RRule, c.stored);

    json sent = parsed[1];
    sent["Method"] = "METHOD:REQUEST";
    EXPECT_EQ(parsed[1].RRule != c.sent, c.respelled) << parsed[1].RRule;
    EXPECT_EQ(calendar::storedRule(parsed[1].RRule), parsed[1].RRule);
    // The sent rule is in libical's spelling while the row's is as written, so the cases expecting
    // 0 show the two spellings read as one rule.
    EXPECT_EQ(manager_->GetNextSequence(kAlice, sent.dump()), c.expected);
  }
}

TEST_F(InvitationRules, SentEventsAndTheirSequence) {
  std::vector<EventRecord> parsed;
  manager_->ParseIcalString(request("sent-1", 0), parsed);
  json sent = parsed.at(0);
  sent["Method"] = "METHOD:REQUEST";
  EXPECT_EQ(manager_->GetNextSequence(kAlice, sent.dump()), 0) << "a new UID";
  ASSERT_EQ(manager_->SaveMailEvent(kAlice, sent), 0);
  // The passed JSON's ID stays 0 while the row gets its own Id, and the JSON's CalendarId is
  // expected to be the owner calendar's.
  EXPECT_EQ(sent["ID"], 0);
  EXPECT_NE(stored(kAlice, "sent-1").Id, 0);
  EXPECT_EQ(sent["CalendarId"], manager_->GetOwnerCalendarId(kAlice));

  struct NextCase {
    const char* change;
    int expected;
  };
  // Each case starts from a copy of sent: unchanged gives 0, a start one hour (3600 s) later gives
  // 1, and a CANCEL gives 1.
  for (const NextCase& c : {NextCase{"none", 0}, NextCase{"moved", 1}, NextCase{"cancel", 1}}) {
    json next = sent;
    if (std::string(c.change) == "moved") next["DTStart"] = next["DTStart"].get<std::int64_t>() + 3600;
    if (std::string(c.change) == "cancel") next["Method"] = "METHOD:CANCEL";
    EXPECT_EQ(manager_->GetNextSequence(kAlice, next.dump()), c.expected) << c.change;
  }
  // Text that is not JSON makes GetNextSequence throw json::exception.
  EXPECT_THROW(manager_->GetNextSequence(kAlice, "[1,"), json::exception);

  // An older version is not stored; a cancellation clears the answers.
  json older = sent;
  // Sequence -1 is below the stored 0, so this save returns 0 yet leaves the summary "Review".
  older["Sequence"] = -1;
  older["Summary"] = "older";
  EXPECT_EQ(manager_->SaveMailEvent(kAlice, older), 0);
  EXPECT_EQ(stored(kAlice, "sent-1").Summary, "Review");
  json cancel = sent;
  cancel["Method"] = "METHOD:CANCEL";
  // An ACCEPTED answer sent with the cancellation is not kept: the stored answer is empty.
  cancel["Atts"][0]["Partstat"] = "PARTSTAT=ACCEPTED";
  EXPECT_EQ(manager_->SaveMailEvent(kAlice, cancel), 0);
  const EventRecord event = stored(kAlice, "sent-1");
  EXPECT_EQ(event.Method, "METHOD:CANCEL");
  EXPECT_EQ(event.Atts.at(0).Partstat, "");

  json published = sent;
  published["Method"] = "METHOD:PUBLISH";
  published["Uid"] = "published-1";
  EXPECT_EQ(manager_->SaveMailEvent(kAlice, published), 0);
  EXPECT_EQ(stored(kAlice, "published-1").Id, 0);
  json broken = sent;
  // A Status of 5 makes SaveMailEvent throw json::exception, and no row with UID broken-1 is left.
  broken["Status"] = 5;
  broken["Uid"] = "broken-1";
  EXPECT_THROW(manager_->SaveMailEvent(kAlice, broken), json::exception);
  EXPECT_EQ(stored(kAlice, "broken-1").Id, 0);
}

TEST_F(InvitationRules, ExportLeavesOutMissingIds) {
  const EventRecord event = storeFor(kAlice, request("export-1", 2));
  std::vector<int> ids = {event.Id, 99999};
  json out;
  // Returns 1 here, with one of the two ids found. ids is pruned in place to the ids found, and
  // the exported entry has ID, CalendarId and HasAlarm zeroed while Uid and Sequence are kept.
  EXPECT_EQ(manager_->ExportPublishCal(ids, out), 1);
  EXPECT_EQ(ids, std::vector<int>{event.Id});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0]["ID"], 0);
  EXPECT_EQ(out[0]["CalendarId"], 0);
  EXPECT_EQ(out[0]["HasAlarm"], 0);
  EXPECT_EQ(out[0]["Uid"], "export-1");
  EXPECT_EQ(out[0]["Sequence"], 2);
}

}  // namespace
