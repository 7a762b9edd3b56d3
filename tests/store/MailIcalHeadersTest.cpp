// Calendar headers of invitations, replies and cancellations sent by mail, from event JSON.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "store/MailIcalHeaders.h"
#include "store/SendCalendar.h"

using namespace mail_ical;

namespace {

// Stub calendar: GetNextSequence always answers the number given here and records each account it
// was asked for; the other two calls do nothing and return 0.
class SequenceCalendar : public SendCalendar {
 public:
  explicit SequenceCalendar(int next) : next_(next) {}
  int MakeMailIcal(const std::string&, const std::string&, std::string&) override { return 0; }
  int GetNextSequence(const std::string& account, const std::string&) override {
    // Kept so the test can check which methods make the header code ask for a new sequence, and
    // for which account.
    asked.push_back(account);
    return next_;
  }
  int SaveMailEvent(const std::string&, const std::string&) override { return 0; }
  std::vector<std::string> asked;

 private:
  int next_;
};

// "%s" is replaced by eventWith. The sender alice is the second attendee (TENTATIVE), bob the
// first, and the event's own Sequence is 2.
const char* kEvent = R"({"Uid":"ev-1","Method":"METHOD:%s","Sequence":2,"Summary":"Review",
  "Atts":[{"Email":"mailto:bob@example.test","Partstat":"ACCEPTED"},
          {"Email":"mailto:alice@example.test","Partstat":"TENTATIVE"}]})";

std::string eventWith(const std::string& method) {
  std::string text = kEvent;
  // Only the first "%s" is replaced; the method text follows the "METHOD:" prefix.
  text.replace(text.find("%s"), 2, method);
  return text;
}

class MailIcalHeadersTest : public ::testing::Test {
 protected:
  // Clears the registered calendar so a later test never sees this one's stub.
  void TearDown() override { send_calendar::registerCalendar(nullptr); }
};

TEST_F(MailIcalHeadersTest, HeadersByMethod) {
  auto calendar = std::make_shared<SequenceCalendar>(5);
  send_calendar::registerCalendar(calendar);
  struct Case {
    std::string method;
    int result;
    std::string seq;
    bool partstatCleared;
  };
  // REQUEST and lower-case cancel take the calendar's sequence 5 and clear the other attendees'
  // Partstat. REPLY keeps the event's own sequence 2 and the Partstat. PUBLISH writes no headers.
  for (const Case& c : {Case{"REQUEST", kHeadersWritten, "5", true}, Case{"cancel", kHeadersWritten, "5", true},
                        Case{"REPLY", kHeadersWritten, "2", false}, Case{"PUBLISH", kNoHeaders, "", false}}) {
    mail_builder::HeaderMap headers;
    nlohmann::json event;
    EXPECT_EQ(addIcalHeaders("alice@example.test", eventWith(c.method), headers, event), c.result) << c.method;
    if (c.result != kHeadersWritten) {
      EXPECT_TRUE(headers.empty());
      continue;
    }
    std::string upper = c.method;
    // The header and the rewritten Method are expected upper-cased, e.g. "cancel" becomes
    // "CANCEL".
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(headers["X-P-ICAL-UID"], "ev-1");
    EXPECT_EQ(headers["X-P-ICAL-METHOD"], upper);
    // The status is the sender's own Partstat, taken from alice's entry, not from the first
    // attendee's.
    EXPECT_EQ(headers["X-P-ICAL-ATTENDEE-STATUS"], "TENTATIVE");
    EXPECT_EQ(headers["X-P-ICAL-SEQ"], c.seq);
    EXPECT_EQ(event["Method"], "METHOD:" + upper);
    // Atts[0] is bob, so this checks the clearing of an attendee other than the sender.
    EXPECT_EQ(event["Atts"][0]["Partstat"] == "", c.partstatCleared) << c.method;
    EXPECT_EQ(std::to_string(event["Sequence"].get<int>()), c.seq);
  }
  // Two asks: one each for REQUEST and cancel. REPLY and PUBLISH never ask for a sequence.
  EXPECT_EQ(calendar->asked, (std::vector<std::string>{"alice@example.test", "alice@example.test"}));
}

TEST_F(MailIcalHeadersTest, ListsBadJsonAndMissingParts) {
  struct Case {
    std::string json;
    int result;
  };
  // A JSON array gives kNoHeaders. Text that is not JSON, a missing Sequence or a string Sequence
  // gives kInvalidJson. An empty Uid or a missing Method gives kNoHeaders. Non-object Atts entries
  // still let a REPLY through.
  for (const Case& c : {Case{"[" + eventWith("REQUEST") + "]", kNoHeaders}, Case{"{not json", kInvalidJson},
                        Case{R"({"Uid":"x","Method":"REQUEST"})", kInvalidJson},
                        Case{R"({"Uid":"x","Method":"REQUEST","Sequence":"2"})", kInvalidJson},
                        Case{R"({"Uid":"","Method":"REQUEST","Sequence":1})", kNoHeaders},
                        Case{R"({"Uid":"x","Sequence":1})", kNoHeaders},
                        Case{R"({"Uid":"x","Method":"REPLY","Sequence":1,"Atts":[3,"y"]})", kHeadersWritten},
                        Case{"BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n", kInvalidJson}}) {
    mail_builder::HeaderMap headers;
    nlohmann::json event;
    EXPECT_EQ(addIcalHeaders("alice@example.test", c.json, headers, event), c.result) << c.json;
  }
}

TEST_F(MailIcalHeadersTest, TheFirstInvitationEntryIsRewritten) {
  // Only the REQUEST entry is rewritten: the plain path and the PUBLISH entry, which yields no
  // headers, are passed over, and the REPLY after it stays as it was.
  std::vector<std::string> entries = {"/tmp/a.txt", "IcalJson|" + eventWith("PUBLISH"), "IcalJson|" + eventWith("REQUEST"),
                                      "IcalJson|" + eventWith("REPLY")};
  const std::vector<std::string> before = entries;
  mail_builder::HeaderMap headers;
  std::string eventJson;
  EXPECT_EQ(prepareIcalAttachment("alice@example.test", entries, headers, eventJson), kHeadersWritten);
  EXPECT_EQ(entries[0], before[0]);
  EXPECT_EQ(entries[1], before[1]);
  // The rewritten entry keeps its "IcalJson|" prefix followed by the updated event JSON handed
  // back.
  EXPECT_EQ(entries[2], "IcalJson|" + eventJson);
  EXPECT_EQ(entries[3], before[3]);
  EXPECT_EQ(headers["X-P-ICAL-METHOD"], "REQUEST");
  // Index 1 is alice, the sender here, yet her Partstat is cleared too, unlike the status header
  // of the first test.
  EXPECT_EQ(nlohmann::json::parse(eventJson)["Atts"][1]["Partstat"], "");

  std::vector<std::string> bad = {"IcalJson|{broken"};
  // A broken entry gives kInvalidJson, and a list without any IcalJson entry gives kNoHeaders.
  EXPECT_EQ(prepareIcalAttachment("alice@example.test", bad, headers, eventJson), kInvalidJson);
  std::vector<std::string> none = {"/tmp/a.txt"};
  EXPECT_EQ(prepareIcalAttachment("alice@example.test", none, headers, eventJson), kNoHeaders);
}

}  // namespace
