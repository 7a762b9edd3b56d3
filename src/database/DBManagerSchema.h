#pragma once
// The SQL text of main.db's version-7 schema and of the rows a new database starts with.
// Names that SQL reserves ("key", "from", "to", "index") are always quoted.

namespace dbschema {

inline constexpr const char* kCreateImapTask =
    "CREATE TABLE if not exists t_imap_task (id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, "
    "task_type INTEGER, priority INTEGER, retyrNum INTEGER, account_id INTEGER, folder_id INTEGER, "
    "email_id INTEGER, uid INTEGER, ext text);";

// Tables and indexes up to t_sys; a new database then adds t_imap_task and version.
inline constexpr const char* kCreateTables =
    "CREATE TABLE if not exists t_account (id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, "
    "email varchar(100) COLLATE NOCASE, display_name varchar(200) COLLATE NOCASE, income_server INTEGER, "
    "income_host varchar(50) COLLATE NOCASE, income_port INTEGER, income_ssl INTEGER, income_auth INTEGER, "
    "outcome_host varchar(50) COLLATE NOCASE, outcome_port INTEGER, outcome_ssl INTEGER, outcome_auth INTEGER, "
    "account varchar(100) COLLATE NOCASE, password varchar(200), isshow INTEGER, remaintofetch INTEGER, "
    "lastuidl varchar(120));"
    "CREATE TABLE if not exists t_account_conf (id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, "
    "account_id INTEGER, \"key\" varchar(100) COLLATE NOCASE, val TEXT);"
    "CREATE INDEX if not exists conf_index1 ON t_account_conf (account_id ASC);"
    "CREATE TABLE if not exists t_folder (id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, account_id INTEGER, "
    "folder_name varchar(100) COLLATE NOCASE, pretty_name varchar(100) COLLATE NOCASE, flag INTEGER, "
    "seperator varchar(20), path varchar(500) COLLATE NOCASE, isoffline INTEGER, isshow INTEGER, "
    "totalcount INTEGER, unreadcount INTEGER, sort INTEGER, pwd varchar(100), store_path varchar(500));"
    "CREATE INDEX if not exists folder_index1 ON t_folder (account_id ASC);"
    "CREATE TABLE if not exists t_email (id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, account_id INTEGER, "
    "folder_id INTEGER, subject TEXT COLLATE NOCASE, \"from\" varchar(100) COLLATE NOCASE, "
    "\"to\" TEXT COLLATE NOCASE, cc TEXT COLLATE NOCASE, bcc TEXT COLLATE NOCASE, date datetime, size INTEGER, "
    "message_id varchar(200), priority INTEGER, flag INTEGER, body TEXT COLLATE NOCASE, "
    "comment TEXT COLLATE NOCASE, hasattach INTEGER, isread INTEGER, encrypted INTEGER, signed INTEGER, "
    "receipt_wanted INTEGER, receipt_done INTEGER, create_date datetime, send_time datetime, type INTEGER, "
    "uid varchar(120), done INTEGER, source_file varchar(255) COLLATE NOCASE, tag varchar(100), "
    "istop INTEGER DEFAULT 0, tag_id INTEGER, body_text TEXT COLLATE NOCASE, cuid varchar(64), risk INTEGER);"
    "CREATE INDEX if not exists email_index1 ON t_email (account_id ASC);"
    "CREATE INDEX if not exists email_index2 ON t_email (folder_id ASC);"
    "CREATE TABLE if not exists t_email_attachment (id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, "
    "account_id INTEGER, folder_id INTEGER, email_id INTEGER, name varchar(500) COLLATE NOCASE, size INTEGER, "
    "suffix varchar(20) COLLATE NOCASE, content_id varchar(100), is_inline INTEGER, base64str TEXT, "
    "\"index\" INTEGER);"
    "CREATE INDEX if not exists attach_index1 ON t_email_attachment (account_id ASC);"
    "CREATE INDEX if not exists attach_index2 ON t_email_attachment (folder_id ASC);"
    "CREATE TABLE if not exists t_contact_group (id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, "
    "group_name varchar(200) COLLATE NOCASE, parent_id INTEGER, sort INTEGER, pwd varchar(100));"
    "CREATE TABLE if not exists t_contact (id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, group_id INTEGER, "
    "display_name varchar(200) COLLATE NOCASE, email varchar(100) COLLATE NOCASE, tel varchar(50) COLLATE NOCASE, "
    "remark TEXT COLLATE NOCASE, company varchar(100) COLLATE NOCASE, depart varchar(100) COLLATE NOCASE, "
    "title varchar(100) COLLATE NOCASE, website varchar(255) COLLATE NOCASE, qq varchar(20) COLLATE NOCASE, "
    "wechat varchar(50) COLLATE NOCASE);"
    "CREATE INDEX if not exists contact_index1 ON t_contact (group_id ASC);"
    "CREATE TABLE if not exists t_tag (id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, "
    "name varchar(100) COLLATE NOCASE, color varchar(20), shortcut varchar(50));"
    "CREATE TABLE if not exists t_sys (\"key\" TEXT, val TEXT);";

// A folder's listing reads only these columns; without the index it would walk every mail's body
// (its overflow pages, each one decrypted). Needs the columns of every upgrade step. Saving a
// contact looks its e-mail up first: without an index an import of n cards scans the table n times.
inline constexpr const char* kCreateListingIndex =
    "CREATE INDEX if not exists email_index3 ON t_email (folder_id, date DESC, uid, done, isread, cuid);"
    "CREATE INDEX if not exists contact_email_index ON t_contact (email);";

inline constexpr const char* kCreateVersion = "CREATE TABLE if not exists version (value INTEGER);";

// The rows of a new database: the built-in special account, the group of all contacts, three
// tags and the version.
inline constexpr const char* kFirstRows =
    "INSERT INTO t_account (email, display_name, income_server, isshow) "
    "VALUES ('BUILTIN_SPECIAL_ACCOUNT_0', '快捷文件夹', 0, 1);"
    "INSERT INTO t_contact_group (group_name, parent_id, sort, pwd) VALUES ('所有联系人', 0, 0, NULL);"
    "INSERT INTO t_tag (name, color, shortcut) VALUES ('重要', 'rgba(255, 69, 0, 1)', '');"
    "INSERT INTO t_tag (name, color, shortcut) VALUES ('工作', 'rgba(255, 215, 0, 1)', '');"
    "INSERT INTO t_tag (name, color, shortcut) VALUES ('延后', 'rgba(199, 21, 133, 1)', '');"
    "INSERT INTO version (value) VALUES (7);";

}  // namespace dbschema
