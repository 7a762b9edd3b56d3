#pragma once
// One event that the service tells the front end on its own initiative ("MsgDone", "MsgError",
// "registibc", "NotifyAlert", "TIMECHANGE", "DAYCHANGE"; "EmailInfo" carries a mail record).

#include <string>

struct MailRecord;

struct FrontMessage {
  // Takes a fresh unique id and copies type and msg; the mail record is not owned.
  FrontMessage(MailRecord* mail, const std::string& type, const std::string& msg);

  std::string id;
  std::string type;
  std::string msg;
  MailRecord* mail = nullptr;
};
