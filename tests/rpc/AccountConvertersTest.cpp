// Accounts, mails and contact groups between the RPC messages and the records.
#include <gtest/gtest.h>

#include "rpc/RecordConverters.h"

// The login name falls back to the address only when the account field is empty. An empty address
// then gives an empty login name, and the address itself is copied as is in every case.
TEST(AccountConvertersTest, LoginNameFallsBackToTheAddress) {
  struct Case {
    std::string account, email, expected;
  };
  for (const Case& c : {Case{"", "a@example.com", "a@example.com"}, Case{"login", "a@example.com", "login"},
                        Case{"", "", ""}}) {
    GRPC::AccountInfo info;
    info.set_account(c.account);
    info.set_email(c.email);
    AccountRecord record;
    AccountInfoToAccount(info, record);
    EXPECT_EQ(record.account, c.expected);
    EXPECT_EQ(record.email, c.email);
  }
}

// A message goes into a record and back, checking which fields cross each way. The key fields land
// in the record's sm-prefixed fields. Nickname and maxnum are set on the message but come back
// empty, and no setting rows are made.
TEST(AccountConvertersTest, FieldsAndSettingCopiesBothWays) {
  GRPC::AccountInfo info;
  info.set_id(3);
  info.set_email("a@example.com");
  info.set_password("pw");
  info.set_income_server(2);
  info.set_income_host("imap.example.com");
  info.set_income_port(993);
  info.set_outcome_port(465);
  info.set_certpath("/c");
  info.set_privkeypath("/k");
  info.set_keypwd("kp");
  info.set_enhanced("1");
  info.set_nickname("not read");
  info.set_maxnum("9");
  AccountRecord record;
  AccountInfoToAccount(info, record);
  EXPECT_EQ(record.id, 3);
  EXPECT_EQ(record.income_port, 993);
  EXPECT_EQ(record.smCertPath, "/c");
  EXPECT_EQ(record.smCertKey, "/k");
  EXPECT_EQ(record.smKeyPwd, "kp");
  EXPECT_EQ(record.smEnhanced, "1");
  EXPECT_TRUE(record.confs.empty()) << "no setting row is written here";

  GRPC::AccountInfo back;
  AccountToAccountInfo(record, back);
  EXPECT_EQ(back.display_name(), "a@example.com") << "an empty display name shows the address";
  EXPECT_EQ(back.income_host(), "imap.example.com");
  EXPECT_EQ(back.keypwd(), "kp");
  EXPECT_EQ(back.nickname(), "");
  EXPECT_EQ(back.maxnum(), "");
  EXPECT_EQ(back.folder_info_size(), 0);

  // Two folders that differ only in id, given as the optional folder list. Each becomes one
  // folder_info entry in the same order, with id and count kept and size left at zero even though
  // a store path is set.
  FolderRecord inbox;
  inbox.id = 5;
  inbox.folder_name = "INBOX";
  inbox.totalcount = 300;
  inbox.store_path = "/secret/store";
  FolderRecord sent = inbox;
  sent.id = 6;
  const std::vector<FolderRecord> folders = {inbox, sent};
  record.display_name = "Alice";
  GRPC::AccountInfo withFolders;
  // The folder list is the optional third argument. Without it, as in the call above, no folder
  // entries are written and an empty display name is replaced by the address.
  AccountToAccountInfo(record, withFolders, &folders);
  EXPECT_EQ(withFolders.display_name(), "Alice");
  ASSERT_EQ(withFolders.folder_info_size(), 2);
  EXPECT_EQ(withFolders.folder_info(0).id(), 5);
  EXPECT_EQ(withFolders.folder_info(0).totalcount(), 300);
  EXPECT_EQ(withFolders.folder_info(1).id(), 6);
  EXPECT_EQ(withFolders.folder_info(0).size(), 0);
}

// Attachments with a local path go into files. The rest are named by (email id, index) pairs in
// stored, so these three entries split two and one. receipt_done is set on the message but stays
// zero in the mail.
TEST(MailConvertersTest, AttachmentsSplitByLocalPath) {
  GRPC::EmailInfo info;
  info.set_subject("s");
  info.set_send_date("2024-01-01 10:00:00");
  info.set_issigned(1);
  info.set_receipt_done(1);
  GRPC::AttachInfo* first = info.add_attach_info();
  first->set_local_path("/a.txt");
  GRPC::AttachInfo* second = info.add_attach_info();
  second->set_email_id(41);
  second->set_index(2);
  info.add_attach_info()->set_local_path("/c.txt");
  MailRecord mail;
  std::vector<std::string> files;
  std::vector<std::pair<int, int>> stored;
  EmailInfoToMail(info, mail, files, stored);
  EXPECT_EQ(files, (std::vector<std::string>{"/a.txt", "/c.txt"}));
  EXPECT_EQ(stored, (std::vector<std::pair<int, int>>{{41, 2}}));
  EXPECT_EQ(mail.date, "2024-01-01 10:00:00");
  EXPECT_EQ(mail.issigned, 1);
  EXPECT_EQ(mail.receipt_done, 0) << "not read";
}

// A mail becomes a summary message. Id, date, signature flag and cuid cross over, while body,
// comment, source file and receipt flag stay empty.
TEST(MailConvertersTest, SummaryLeavesOutBodyCommentAndAttachments) {
  MailRecord mail;
  mail.id = 9;
  mail.date = "2024-02-02 08:00:00";
  mail.body = "body";
  mail.comment = "comment";
  mail.source_file = "/f.eml";
  mail.issigned = 1;
  mail.receipt_done = 1;
  mail.cuid = "c-1";
  GRPC::EmailInfo info;
  MailToEmailInfo(mail, info);
  EXPECT_EQ(info.id(), 9);
  EXPECT_EQ(info.send_date(), "2024-02-02 08:00:00");
  EXPECT_EQ(info.issigned(), 1);
  EXPECT_EQ(info.cuid(), "c-1");
  EXPECT_EQ(info.body(), "");
  EXPECT_EQ(info.comment(), "");
  EXPECT_EQ(info.source_file(), "");
  EXPECT_EQ(info.receipt_done(), 0);
}

// A group's contacts go into the message, one entry per contact, duplicates included. Converting
// back keeps only the id and name.
TEST(ContactConvertersTest, GroupsCarryTheirContactsOnlyTowardsTheClient) {
  ContactRecord contact;
  contact.id = 4;
  contact.email = "b@example.com";
  contact.wechat = "bw";
  ContactGroupRecord group;
  group.id = 2;
  group.group_name = "Friends";
  group.contacts = {contact, contact};
  GRPC::ContactGroupInfo info;
  GroupToContactGroupInfo(group, info);
  EXPECT_EQ(info.group_name(), "Friends");
  ASSERT_EQ(info.contact_info_size(), 2);
  EXPECT_EQ(info.contact_info(1).wechat(), "bw");

  ContactGroupRecord back;
  ContactGroupInfoToGroup(info, back);
  EXPECT_EQ((std::make_pair(back.id, back.group_name)), (std::make_pair(2, std::string("Friends"))));
  EXPECT_TRUE(back.contacts.empty()) << "the message's contacts are not carried into the record";
}
