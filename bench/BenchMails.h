#pragma once
// One received mail row of a large benchmark folder: varied dates, senders and read marks, stored
// with its file and body text as a real receive leaves it.

#include <cstdio>
#include <string>

#include "database/DBRecords.h"

namespace benchsupport {

inline MailRecord makeMail(int account, int folder, int n) {
  char date[32];
  std::snprintf(date, sizeof date, "2024-%02d-%02d %02d:%02d:%02d", 1 + n % 12, 1 + n % 28, n % 24, n % 60,
                (n / 60) % 60);
  MailRecord mail;
  mail.account_id = account;
  mail.folder_id = folder;
  mail.subject = "Quarterly report, part " + std::to_string(n) + " of the series";
  mail.from = "\"Sender Name\" <sender" + std::to_string(n % 500) + "@example.com>";
  mail.to = "recipient@example.org";
  mail.date = date;
  mail.size = 4000 + n % 5000;
  mail.message_id = "<" + std::to_string(n) + ".1734000000@mail.example.com>";
  mail.uid = std::to_string(n + 1);
  // Received mail carries no client id of ours.
  mail.done = 4;
  mail.isread = n % 3 == 0 ? 0 : 1;
  mail.flag = mail.isread;
  mail.create_date = date;
  mail.source_file = "data/sender@example.com2/INBOX/" + std::to_string(1734000000000000000LL + n) + ".eml";
  mail.body = "<p>short body " + std::to_string(n) + "</p>";
  mail.body_text = "short body " + std::to_string(n);
  return mail;
}

}  // namespace benchsupport
