#pragma once
// Field-by-field copies between the RPC messages and the records of main.db. Plain copies: no
// checks, no look-ups; a field a converter does not name keeps the target's default.

#include <utility>
#include <vector>

#include "addressbook_manager.pb.h"
#include "common.pb.h"
#include "email_manager.pb.h"
#include "database/DBRecords.h"
#include "spamfilter/COperRules.h"

// ---- mails ----
// A header summary: no body, comment, attachments, tag or decryption details.
void MailToEmailInfo(const MailRecord& mail, GRPC::EmailInfo& info);

// ---- contacts and contact groups ----
void ContactInfoToContact(const GRPC::ContactInfo& info, ContactRecord& contact);
void ContactToContactInfo(const ContactRecord& contact, GRPC::ContactInfo& info);
// The group's own fields, then one contact_info entry per contact of the group.
void GroupToContactGroupInfo(const ContactGroupRecord& group, GRPC::ContactGroupInfo& info);
// The group's own fields only: contacts carried by the message are not taken.
void ContactGroupInfoToGroup(const GRPC::ContactGroupInfo& info, ContactGroupRecord& group);
void ContactListToContacts(const GRPC::ContactList& list, std::vector<ContactRecord>& contacts);
void ContactsToResponse(const std::vector<ContactRecord>& contacts, GRPC::AddressBookResponseResult& response);

// ---- filter rules ----
// Any non-zero `enabled` is an enabled rule.
void FilterRuleToRule(const GRPC::CFilterRule& message, FilterRule& rule);
// `enabled` as 1 or 0.
void RuleToFilterRule(const FilterRule& rule, GRPC::CFilterRule& message);
void CapacitiesToResponse(CapacityList capacities, GRPC::EmailResponseResult& response);

// ---- folders ----
// id, account_id, folder_name, pretty_name, flag, seperator, path, isoffline, isshow, totalcount,
// unreadcount, sort and pwd.
void FolderToFolderInfo(const FolderRecord& folder, GRPC::FolderInfo& info);
// ---- accounts and mails ----
// The login name is `account`, or `email` when that is empty; the four setting copies are set in the
// record only (no setting row is written).
void AccountInfoToAccount(const GRPC::AccountInfo& info, AccountRecord& account);
// The display name falls back to the address; with `folders` one folder_info entry per folder.
void AccountToAccountInfo(const AccountRecord& account, GRPC::AccountInfo& info,
                          const std::vector<FolderRecord>* folders = nullptr);
// Attachments with a local path go to `files`; the others are (mail id, index) pairs in `stored`.
void EmailInfoToMail(const GRPC::EmailInfo& info, MailRecord& mail, std::vector<std::string>& files,
                     std::vector<std::pair<int, int>>& stored);
