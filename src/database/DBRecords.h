#pragma once
// Plain value types that carry rows of main.db between DBManager and the rest of the service.
// Fields mirror the table columns, in column order and under the column names; a few members
// live only in memory. Every integer is 32-bit signed, every text an owned UTF-8 string.

#include <memory>
#include <string>
#include <utility>
#include <vector>

class CFolderManager;
class IMAPTaskManager;
class IncomeProtocol;

// One setting of an account (a row of t_account_conf).
struct AccountConfRecord {
  int id = 0;  // 0 until stored
  int account_id = 0;
  std::string key;
  std::string val;
};

// One mail account (a row of t_account) plus its run-time members.
struct AccountRecord {
  int id = 0;  // 0 until stored
  std::string email;
  std::string display_name;
  int income_server = 0;  // 0 none, 1 POP3, 2 IMAP
  std::string income_host;
  int income_port = 0;
  int income_ssl = 0;
  int income_auth = 0;
  std::string outcome_host;
  int outcome_port = 0;
  int outcome_ssl = 0;
  int outcome_auth = 0;
  std::string account;   // login name
  std::string password;  // clear text in memory; DBManager stores it encrypted
  int isshow = 1;        // 1 visible, 0 the hidden local account, 222 marked deleted
  int remaintofetch = 0;
  std::string lastuidl;

  CFolderManager* folderManager = nullptr;  // not owned
  std::vector<AccountConfRecord> confs;
  IMAPTaskManager* imapTaskManager = nullptr;  // not owned; IMAP accounts only

  // Copies of four settings, kept by the account manager.
  std::string smEnhanced;
  std::string smCertPath;
  std::string smCertKey;
  std::string smKeyPwd;

  // The value of the first setting with exactly this key (case-sensitive), else the default.
  std::string getConf(const std::string& key, const std::string& defaultValue = "") const;

  // Sets the value in the list and stores it at once through DBManager::saveAccountConf.
  // A failed store is logged there; the list keeps the new value.
  void setConf(const std::string& key, const std::string& value);

  // "fetchset": "1" gives 1, "2" gives 2, anything else (also a missing setting) 4.
  int getFetchSet() const;

  // "maxFetchNum" as a number when its text is numeric, else 0.
  int getMaxFetchNum() const;

  // A new receiving protocol for the record's receive kind (1 POP3, 2 IMAP) from the maker the
  // transport registered; null for other kinds or when none is registered. Defined with the
  // protocol interface (src/protocol), which the callers link.
  std::unique_ptr<IncomeProtocol> createIncomeProtocol() const;
};

// One folder of an account (a row of t_folder).
struct FolderRecord {
  int id = 0;
  int account_id = 0;
  std::string folder_name;
  std::string pretty_name;
  int flag = 0;
  std::string seperator = "/";
  std::string path = "/";
  int isoffline = 0;
  int isshow = 1;
  int totalcount = 0;
  int unreadcount = 0;
  int sort = 0;
  std::string pwd;  // lock code as stored; empty when unlocked
  std::string store_path;
};

// One mail (a row of t_email) plus in-memory members. The column risk has no field: it is reached
// only through DBManager::getEmailRiskValue and DBManager::setEmailRiskValue.
struct MailRecord {
  int id = 0;
  int account_id = 0;
  int folder_id = 0;
  std::string subject;
  std::string from;
  std::string to;
  std::string cc;
  std::string bcc;
  std::string date;
  int size = 0;
  std::string message_id;
  int priority = 0;
  int flag = 0;
  std::string body;
  std::string comment;
  int hasattach = 0;
  int isread = 0;
  int istop = 0;
  int encrypted = 0;
  int issigned = 0;  // column "signed" (a C++ keyword)
  int receipt_wanted = 0;
  int receipt_done = 0;
  std::string create_date;
  std::string send_time;
  int type = 0;
  std::string uid;
  int done = 0;
  std::string source_file;
  std::string tag;
  std::string signers;           // for the front end, not stored
  std::string decrypt_accounts;  // for the front end, not stored
  int tag_id = 0;
  std::string body_text;
  std::string cuid;

  // In-memory decryption state, never stored.
  std::string keptBody;
  bool decrypted = false;
  std::string signerText;
  std::string decryptAccountText;
};

// The index columns of one mail, as a folder keeps them.
struct MailIndexRow {
  int id = 0;
  std::string uid;
  int done = 0;
  int isread = 0;
  std::string cuid;
  std::string source_file;
};

// One attachment (a row of t_email_attachment).
struct AttachRecord {
  int id = 0;
  int account_id = 0;
  int folder_id = 0;
  int email_id = 0;
  std::string name;
  int size = 0;
  std::string suffix;  // the part's MIME type
  std::string content_id;
  int is_inline = 0;
  std::string base64str;
  int index = 0;
};

// One contact (a row of t_contact).
struct ContactRecord {
  int id = 0;
  int group_id = 0;
  std::string display_name;
  std::string email;
  std::string tel;
  std::string remark;
  std::string company;
  std::string depart;
  std::string title;
  std::string website;
  std::string qq;
  std::string wechat;
};

// One contact group (a row of t_contact_group) and, when listed, its contacts.
struct ContactGroupRecord {
  int id = 0;
  int parent_id = 0;
  std::string group_name;
  int sort = 0;
  std::string pwd;
  std::vector<ContactRecord> contacts;
};

// One tag (a row of t_tag).
struct TagRecord {
  int id = 0;
  std::string name;
  std::string color;
  std::string shortcut;

  TagRecord() = default;
  TagRecord(int tagId, std::string tagName, std::string tagColor)
      : id(tagId), name(std::move(tagName)), color(std::move(tagColor)) {}
};

// One queued IMAP background task (a row of t_imap_task without ext).
struct ImapTaskRecord {
  int id = 0;
  int priority = 20;
  int retryNum = 0;  // column retyrNum
  int task_type = 0;
  int account_id = 0;
  int folder_id = 0;
  int email_id = 0;
  int uid = 0;
  std::string ext;  // column ext: the folder name of a folder deletion or creation
  // In memory only: the task may have done its work on the server before (loaded from main.db, or
  // run again after a failure), so an append looks for its message first.
  bool mayHaveRun = false;
};
