// The calendar's JSON functions through the dispatcher, over the process's calendar manager in a
// private user folder.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "calendar/CCalendarMgr.h"
#include "calendar/IcalSupport.h"
#include "database/DBManager.h"
#include "platform/Registry.h"
#include "rpc/JsonFuncRegistration.h"
#include "rpc/json_interface_impl.h"
#include "runtime/FileUtil.h"
#include "runtime/UserPath.h"
#include "security/SecurityTool.h"
#include "store/AccountManager.h"
#include "store/CFolder.h"
#include "store/CFolderManager.h"
#include "store/CMail.h"
#include "support/TestSupport.h"

namespace {

using nlohmann::json;

// 2030-03-04, a Monday, 09:00 in Shanghai.
constexpr std::int64_t kMonday = 1898816400;
// Seven days in seconds. The recurrence test steps through the series with it: the n-th occurrence
// starts at kMonday + n * kWeek, where n = 0 is the first.
constexpr std::int64_t kWeek = 7 * 86400;

// One dispatcher table, one calendar manager and one user folder serve every test in the suite.
// Events and calendars one test stores are still there for the next test.
class CalendarJsonFuncs : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A function-local static is destroyed only at process exit. That is after TearDownTestSuite
    // has stopped the threads that may still use the folder.
    static testsupport::TempDir user;  // the manager outlives every test
    // The user folder is assigned before the database, the calendar support or the dispatcher is
    // first touched, so their files land in the temporary folder.
    assign_user_path(user.path());
    // The mail store and the security engine write a few files relative to the working directory.
    ASSERT_EQ(::chdir(user.path().c_str()), 0);
    ::setenv("LOCAL_TIME_ZONE_ID", "Asia/Shanghai", 1);
    calendar::ensureIcalReady(testsupport::stageDir());
    // main.db as the service's start-up leaves it, for the mail the attachment functions read.
    DBManager::getInstance()->VersionCheck();
    // The table is built and filled once. Every call() below goes through it, as a client's
    // request would.
    table_ = std::make_unique<json_interface_impl>();
    RegisterJsonFuncs(table_.get());
  }

  // The timer stops first. The walk over the accounts is skipped when no test touched the mail
  // store, so teardown does not bring the account manager up itself.
  static void TearDownTestSuite() {
    // The timer's threads and the folders' start-up threads end before the process's statics go
    // (the service itself ends with _exit).
    CCalendarMgr::getInstance()->timer()->Stop();
    if (!mailStoreUsed_) return;
    AccountManager* accounts = AccountManager::getInstance();
    for (AccountRecord* account : accounts->getAccounts()) {
      // An account may have no folder manager; such accounts are skipped.
      if (CFolderManager* folders = accounts->folderManagerOf(account->id)) {
        for (const auto& folder : folders->folders()) folder->waitStartupWork();
      }
    }
  }

  // The gRPC status, the result's code and its raw JSON text. value() throws on text that is not
  // JSON, such as the empty text of a failed call. That is why tests check code or text before
  // reading a value.
  struct Answer {
    grpc::StatusCode status;
    int code;
    std::string text;
    json value() const { return json::parse(text); }
  };

  // Dispatches with no server context, exactly as the service's entry point would for a request
  // naming the function and carrying its parameter text.
  static Answer call(const std::string& name, const std::string& param) {
    GRPC::json_input_parameter request;
    request.set_func_name(name);
    request.set_json_param(param);
    GRPC::json_result response;
    const grpc::Status status = table_->CallJsonFunc(nullptr, &request, &response);
    return {status.error_code(), response.code(), response.json()};
  }
  // Serializes the parameter with dump() and goes through the text overload.
  static Answer call(const std::string& name, const json& param) { return call(name, param.dump()); }

  // A one-hour event in calendar 1 starting at kMonday. Its rule has no COUNT or UNTIL, so only
  // the listing window limits how many occurrences are counted. It becomes JSON through
  // EventRecord's conversion.
  static json weeklyEvent(const std::string& uid) {
    EventRecord event;
    event.Uid = uid;
    event.Summary = "weekly";
    event.CalendarId = 1;
    event.DTStart = kMonday;
    event.DTEnd = kMonday + 3600;
    event.RRule = "FREQ=WEEKLY";
    return event;
  }

  // Counts the entries GetEventList returns for calendar 1 between from and to. As the recurrence
  // test shows, each occurrence of a recurring event is its own entry.
  static std::size_t listed(std::int64_t from, std::int64_t to) {
    const Answer answer = call("GetEventList", json{{"CalendarID", 1}, {"start", from}, {"end", to}});
    EXPECT_EQ(answer.code, 0);
    return answer.value().size();
  }

  // Set once in SetUpTestSuite and shared by all tests.
  static std::unique_ptr<json_interface_impl> table_;
  static bool mailStoreUsed_;  // the process's mail store was made (its threads are waited for)
};

bool CalendarJsonFuncs::mailStoreUsed_ = false;

std::unique_ptr<json_interface_impl> CalendarJsonFuncs::table_;

// The cases cover text that is not JSON, a field of the wrong type, a missing field, an event
// lacking most of its fields, an alert id list mixing a number with a string, a string handle, and
// a name that differs only in case. Each must still end with gRPC OK, code -1 and no text, so a
// client learns of the failure from the code alone.
TEST_F(CalendarJsonFuncs, BadRequestsAnswerOkMinusOneAndEmpty) {
  struct Case {
    const char* name;
    const char* param;
  } cases[] = {
      {"GetEventList", "not json"},
      {"GetEventList", R"({"end":"x","start":0,"CalendarID":0})"},
      {"GetEventList", R"({"start":0,"CalendarID":0})"},
      {"CreateVEvent", R"({"ID":0})"},
      {"CreateVEvent", R"({"Summary":"lunch","CalendarId":1,"DTStart":1900000000,"DTEnd":1900003600})"},
      {"DeleteRRuleVEvent", R"({"EventId":"1","ExDate":0})"},
      {"DeleteAlerts", R"({"AlertIDs":[1,"2"]})"},
      {"RegisterDeviceChangeNotify", R"({"handle":"x"})"},
      {"getEventList", R"({"end":0,"start":0,"CalendarID":0})"},
  };
  for (const Case& c : cases) {
    const Answer answer = call(c.name, std::string(c.param));
    EXPECT_EQ(answer.status, grpc::StatusCode::OK) << c.name << " " << c.param;
    EXPECT_EQ(answer.code, -1) << c.name << " " << c.param;
    EXPECT_TRUE(answer.text.empty()) << c.name << " " << c.param;
  }
}

TEST_F(CalendarJsonFuncs, CalendarsAreListedCreatedChangedAndDeleted) {
  // The account in the request does not filter the list: calendars of every account come back.
  const Answer list = call("GetCalendarList", json{{"Account", "anyone@example.com"}});
  EXPECT_EQ(list.code, 0);
  EXPECT_GE(list.value().size(), 2u) << "every calendar whatever the account";

  CalendarRecord calendar;
  calendar.Name = "team";
  calendar.Account = "me@example.com";
  calendar.Status = 1;
  // The answer is the stored record with its new ID. The test sends that same record back to
  // modify and delete it.
  const Answer created = call("CreateCalendar", json(calendar));
  ASSERT_EQ(created.code, 0);
  json stored = created.value();
  EXPECT_GT(stored["ID"].get<int>(), 0);

  stored["Name"] = "team two";
  const Answer changed = call("ModifyCalendar", stored);
  EXPECT_EQ(changed.code, 0);
  EXPECT_TRUE(changed.text.empty());
  // An ID of 0 names no stored calendar. That answers -2, distinct from the -1 of a malformed
  // request.
  json withoutId = stored;
  withoutId["ID"] = 0;
  EXPECT_EQ(call("ModifyCalendar", withoutId).code, -2);
  const Answer deleted = call("DeleteCalendar", stored);
  EXPECT_EQ(deleted.code, 0);
  EXPECT_TRUE(deleted.text.empty());
}

// A weekly event over five weeks lists five occurrences, four once one is deleted, and still five
// once another is split off into an event of its own.
TEST_F(CalendarJsonFuncs, RecurringEventListedDeletedAndSplit) {
  // Later tests (the text event on 2030-03-11 in calendar 1, and the export series) add events
  // inside this test's five weeks. The counts here hold only because gtest runs tests in
  // declaration order by default.
  const Answer created = call("CreateVEvent", weeklyEvent("five-weeks@test"));
  ASSERT_EQ(created.code, 0);
  const json series = created.value();
  const int seriesId = series["ID"];
  ASSERT_GT(seriesId, 0);
  // The one-hour margins around the window take in kMonday + n * kWeek for n = 0..4: five
  // occurrences.
  const std::int64_t from = kMonday - 3600;
  const std::int64_t to = kMonday + 4 * kWeek + 3600;
  ASSERT_EQ(listed(from, to), 5u);

  // Removes the occurrence with n = 1. The answer carries the series ID but a blank event, and the
  // listing drops to four.
  const Answer removed = call("DeleteRRuleVEvent", json{{"EventId", seriesId}, {"ExDate", kMonday + kWeek}});
  ASSERT_EQ(removed.code, 0);
  EXPECT_EQ(removed.value()["ID"], seriesId);
  EXPECT_EQ(removed.value()["Summary"], "") << "the blank event, not the stored one";
  EXPECT_EQ(listed(from, to), 4u);

  // The copy keeps the series' ID but loses its rule. It moves occurrence n = 2 two hours later,
  // from 09:00 to 11:00 local time.
  json single = series;
  single["RRule"] = "";
  single["Summary"] = "moved";
  single["DTStart"] = kMonday + 2 * kWeek + 7200;
  single["DTEnd"] = kMonday + 2 * kWeek + 10800;
  const Answer split = call("ModifyRRuleVEvent", json{{"ExDate", kMonday + 2 * kWeek}, {"NewEvent", single}});
  ASSERT_EQ(split.code, 0);
  EXPECT_NE(split.value()["ID"], seriesId);
  // The series now yields n = 0, 3 and 4. Together with the moved event, that makes four.
  EXPECT_EQ(listed(from, to), 4u) << "three of the series and the moved one";

  // The series is gone: the new event is not kept either.
  json orphan = single;
  orphan["ID"] = 987654;
  // Code 1, not -1: the request is well formed, but ID 987654 names no stored series.
  const Answer failed = call("ModifyRRuleVEvent", json{{"ExDate", kMonday + 3 * kWeek}, {"NewEvent", orphan}});
  EXPECT_EQ(failed.code, 1);
  EXPECT_TRUE(failed.text.empty());
  EXPECT_EQ(listed(from, to), 4u);

  // Occurrences after 2038 are reached.
  EXPECT_EQ(call("DeleteRRuleVEvent", json{{"EventId", seriesId}, {"ExDate", std::int64_t{4102444800}}}).code, 0);
}

// Two conversions of the same text. Creating echoes the request as its answer. Converting gives
// one entry per VEVENT, and text with no calendar in it gives an empty array rather than a
// failure.
TEST_F(CalendarJsonFuncs, EventsFromTextAndTheirConversion) {
  const std::string text =
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Test//EN\r\nBEGIN:VEVENT\r\nUID:text@test\r\n"
      "DTSTART:20300311T010000Z\r\nDTEND:20300311T020000Z\r\nSUMMARY:from text\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  const json request{{"icalString", text}, {"CalendarID", 1}};
  const Answer created = call("CreateVEventByICalString", request);
  EXPECT_EQ(created.code, 0);
  EXPECT_EQ(created.value(), request);

  const Answer converted = call("ConvertIcalStringToJson", json{{"IcalString", text}});
  EXPECT_EQ(converted.code, 0);
  ASSERT_EQ(converted.value().size(), 1u);
  EXPECT_EQ(converted.value()[0]["Summary"], "from text");
  EXPECT_EQ(call("ConvertIcalStringToJson", json{{"IcalString", "no calendar"}}).text, "[]");
}

// Alert functions answer code 0 and echo their request, even for an empty id list or an unknown id
// such as 424242. Export skips unknown IDs and gives each exported copy ID 0, not the stored
// event's ID; with only unknown IDs it gives "[]".
TEST_F(CalendarJsonFuncs, AlertsAndExport) {
  const json none{{"AlertIDs", json::array()}};
  const Answer deleted = call("DeleteAlerts", none);
  EXPECT_EQ(deleted.code, 0);
  EXPECT_EQ(deleted.value(), none);
  const json later{{"AlertIDs", {424242}}, {"NewTime", std::int64_t{4102444800}}};
  const Answer postponed = call("RemindLateAlert", later);
  EXPECT_EQ(postponed.code, 0);
  EXPECT_EQ(postponed.value(), later);

  const Answer created = call("CreateVEvent", weeklyEvent("export@test"));
  ASSERT_EQ(created.code, 0);
  const Answer exported = call("ExportPublishCal", json{{"EventIDs", {created.value()["ID"], 999999}}});
  EXPECT_EQ(exported.code, 0);
  ASSERT_EQ(exported.value().size(), 1u);
  EXPECT_EQ(exported.value()[0]["ID"], 0);
  EXPECT_EQ(call("ExportPublishCal", json{{"EventIDs", {999999}}}).text, "[]");
}

// The dispatcher's code is 0 whether or not the file could be read. The import's own outcome is
// nested in the text: code 0 with the number of VEVENTs stored (two here), or code -1 for a file
// that cannot be read.
TEST_F(CalendarJsonFuncs, ImportICalFileReportsInsideItsJson) {
  testsupport::TempDir folder;
  const std::string path = folder / "two.ics";
  testsupport::writeFile(path,
                         "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Test//EN\r\n"
                         "BEGIN:VEVENT\r\nUID:a@test\r\nDTSTART:20300301T010000Z\r\nDTEND:20300301T020000Z\r\nEND:VEVENT\r\n"
                         "BEGIN:VEVENT\r\nUID:b@test\r\nDTSTART:20300302T010000Z\r\nDTEND:20300302T020000Z\r\nEND:VEVENT\r\n"
                         "END:VCALENDAR\r\n");
  const Answer imported = call("ImportICalFile", json{{"path", path}, {"calId", 1}});
  EXPECT_EQ(imported.code, 0);
  EXPECT_EQ(imported.text, R"({"code":0,"json":{"count":2}})");
  const Answer unreadable = call("ImportICalFile", json{{"path", folder / "missing.ics"}, {"calId", 1}});
  EXPECT_EQ(unreadable.code, 0);
  EXPECT_EQ(unreadable.text, R"({"code":-1})");
}

TEST_F(CalendarJsonFuncs, IsAutoRunComparesTheCurrentUsersValue) {
  // An in-memory registry replaces the process's one. The same value is written under both roots,
  // so a match can only come from the root that is read.
  auto registry = std::make_shared<platform::MemoryRegistryStore>();
  const char* run = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
  registry->set(platform::RegistryRoot::CurrentUser, run, "plimo", "/opt/plimo/plimo");
  registry->set(platform::RegistryRoot::LocalMachine, run, "machine", "/opt/plimo/plimo");
  platform::setRegistry(registry);
  struct Case {
    const char* key;
    const char* expected;
    int code;
  } cases[] = {
      {"plimo", "/opt/plimo/plimo", 1},
      {"plimo", "/opt/other", 0},
      {"machine", "/opt/plimo/plimo", 0},  // only the current user's root is read
      {"missing", "", 1},
      {"missing", "x", 0},
  };
  for (const Case& c : cases) {
    // Code 1 means the current user's value equals expectValue. A missing value matches only an
    // empty expectValue.
    const Answer answer = call("IsAutoRun", json{{"path", run}, {"key", c.key}, {"expectValue", c.expected}});
    EXPECT_EQ(answer.code, c.code) << c.key << " " << c.expected;
    EXPECT_TRUE(answer.text.empty());
  }
  platform::setRegistry(nullptr);
}

TEST_F(CalendarJsonFuncs, DeviceNotifyAnswersZero) {
  // A numeric handle answers 0 with no text, while a string handle fails as a bad request.
  const Answer notify = call("RegisterDeviceChangeNotify", json{{"handle", 5}});
  EXPECT_EQ(notify.code, 0);
  EXPECT_TRUE(notify.text.empty());
}

// An attachment of an account, folder or mail that is not stored was neither read nor imported.
TEST_F(CalendarJsonFuncs, AttachmentOfAnUnknownAccountFolderOrMailAnswersMinusOne) {
  // Set before the store is first used, so TearDownTestSuite waits for the folders' start-up
  // threads.
  mailStoreUsed_ = true;
  const FolderRecord tmp = AccountManager::getInstance()->getSysTmpFolder();
  ASSERT_GT(tmp.id, 0);
  // Each case makes one of the three ids unknown and, from the second case on, keeps the others
  // pointing at the tmp folder. All three attachment functions must answer gRPC OK, -1 and no
  // text.
  struct Case {
    const char* what;
    int account;
    int folder;
    int mail;
  } cases[] = {
      {"account", 4242, 1, 1},
      {"folder", tmp.account_id, 987654, 1},
      {"mail", tmp.account_id, tmp.id, 987654},
  };
  for (const Case& c : cases) {
    for (const char* name : {"ConvertIcalAttachmentToJson", "GetEventStatus", "ImportPublishCal"}) {
      const Answer answer =
          call(name, json{{"AccountId", c.account}, {"FolderId", c.folder}, {"EmailId", c.mail}, {"Index", 0}});
      EXPECT_EQ(answer.status, grpc::StatusCode::OK) << name << " " << c.what;
      EXPECT_EQ(answer.code, -1) << name << " " << c.what;
      EXPECT_TRUE(answer.text.empty()) << name << " " << c.what;
    }
  }
}

// A mail stored in the hidden local account's folder "tmp", encrypted with its store key, whose
// first attachment is a calendar.
struct StoredMail {
  // All zeros when the mail could not be stored. Callers catch that with ASSERT_GT on id.
  int account = 0;
  int folder = 0;
  int id = 0;
};

// Stores the mail in the same three places the attachment functions read. First an encrypted
// message file in the tmp folder's store path. Then the database rows: the mail, whose new id is
// needed next, and a single attachment record, so Index 0 names the calendar and Index 1 is
// outside. Last, a CMail object in the in-memory folder.
StoredMail storeCalendarMail(const std::string& name, const std::string& from, const std::string& calendarText) {
  AccountManager* accounts = AccountManager::getInstance();
  const FolderRecord tmp = accounts->getSysTmpFolder();
  EXPECT_GT(tmp.id, 0);
  if (accounts->folderManagerOf(tmp.account_id) == nullptr) return {};
  // A two-part message under boundary "b": a plain-text part, then the calendar as an attachment.
  // A CRLF is added after the calendar text, so the text itself may end without one.
  const std::string message = "From: " + from +
                              "\r\nTo: me@example.com\r\nSubject: calendar\r\nMIME-Version: 1.0\r\n"
                              "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\n"
                              "Content-Type: text/plain\r\n\r\nsee the calendar\r\n--b\r\n"
                              "Content-Type: text/calendar; charset=utf-8\r\n"
                              "Content-Disposition: attachment; filename=\"invite.ics\"\r\n\r\n" +
                              calendarText + "\r\n--b--\r\n";
  const std::string file = FileUtil::joinPath(tmp.store_path, name);
  // Encrypted with the folder manager's store key into the file the mail record names as its
  // source. 1 is the success value expected here.
  EXPECT_EQ(SecurityTool::SM4CryptEncryptToFile(message.data(), message.size(),
                                                accounts->folderManagerOf(tmp.account_id)->getStoreKeyIdentity(),
                                                file),
            1);
  MailRecord mail;
  mail.account_id = tmp.account_id;
  mail.folder_id = tmp.id;
  mail.subject = "calendar";
  mail.from = from;
  mail.uid = name;
  mail.cuid = name;
  mail.done = 4;
  mail.source_file = file;
  StoredMail stored{tmp.account_id, tmp.id, DBManager::getInstance()->saveMailInfo(mail)};
  AttachRecord attachment;
  attachment.account_id = tmp.account_id;
  attachment.folder_id = tmp.id;
  attachment.email_id = stored.id;
  attachment.name = "invite.ics";
  attachment.suffix = "text/calendar";
  EXPECT_EQ(DBManager::getInstance()->saveAttachment({attachment}), 0);
  // The mail is also registered in the folder object under its id, with the file name as both uid
  // and cuid, so lookups through the folder find it as well as the database rows.
  const CFolderManager::FolderPtr folder = accounts->folderManagerOf(tmp.account_id)->folder(tmp.id);
  folder->addMailObject(static_cast<unsigned>(stored.id), std::make_shared<CMail>(stored.id, folder), false, name,
                        name);
  return stored;
}

// The four fields every attachment function takes.
json attachmentRequest(const StoredMail& mail, int index) {
  return json{{"AccountId", mail.account}, {"FolderId", mail.folder}, {"EmailId", mail.id}, {"Index", index}};
}

// Reads one stored invitation and one stored publication. Conversion and status both see the one
// VEVENT, and the status entry carries EventSeqStatus. Importing the publication echoes the
// request and stores the event under the sender's bare address: the From header's display name is
// dropped.
TEST_F(CalendarJsonFuncs, AttachmentFunctionsReadTheStoredMail) {
  mailStoreUsed_ = true;
  const std::string invitation =
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Test//EN\r\nMETHOD:REQUEST\r\nBEGIN:VEVENT\r\n"
      "UID:stored-invitation@test\r\nORGANIZER:mailto:olga@example.com\r\n"
      "ATTENDEE;PARTSTAT=NEEDS-ACTION:mailto:me@example.com\r\nDTSTART:20300311T010000Z\r\n"
      "DTEND:20300311T020000Z\r\nSUMMARY:stored invitation\r\nEND:VEVENT\r\nEND:VCALENDAR";
  const StoredMail mail = storeCalendarMail("invitation.eml", "Olga <olga@example.com>", invitation);
  ASSERT_GT(mail.id, 0);

  const Answer converted = call("ConvertIcalAttachmentToJson", attachmentRequest(mail, 0));
  EXPECT_EQ(converted.code, 0);
  ASSERT_EQ(converted.value().size(), 1u);
  EXPECT_EQ(converted.value()[0]["Uid"], "stored-invitation@test");

  const Answer status = call("GetEventStatus", attachmentRequest(mail, 0));
  EXPECT_EQ(status.code, 0);
  ASSERT_TRUE(status.value().is_array()) << status.text;
  EXPECT_EQ(status.value()[0]["Uid"], "stored-invitation@test");
  EXPECT_TRUE(status.value()[0].contains("EventSeqStatus"));

  // An index outside the mail's attachments is a bad request.
  const Answer outside = call("ConvertIcalAttachmentToJson", attachmentRequest(mail, 1));
  EXPECT_EQ(outside.code, -1);
  EXPECT_EQ(outside.text, "");

  const std::string published =
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Test//EN\r\nMETHOD:PUBLISH\r\nBEGIN:VEVENT\r\n"
      "UID:published@test\r\nDTSTART:20300312T010000Z\r\nDTEND:20300312T020000Z\r\n"
      "SUMMARY:published\r\nEND:VEVENT\r\nEND:VCALENDAR";
  const StoredMail publication = storeCalendarMail("publication.eml", "Paul <paul@example.com>", published);
  const json request = attachmentRequest(publication, 0);
  const Answer imported = call("ImportPublishCal", request);
  EXPECT_EQ(imported.code, 0);
  EXPECT_EQ(imported.value(), request);
  std::vector<EventRecord> events;
  CCalendarMgr::getInstance()->store().GetEventByUID("published@test", "paul@example.com", events);
  ASSERT_EQ(events.size(), 1u) << "imported into the sender's calendar";
  EXPECT_EQ(events[0].Summary, "published");
}

}  // namespace
