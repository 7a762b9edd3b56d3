/*
 * Converts between protobuf messages and records field by field. Record-to-message functions
 * append to the repeated fields, and message-to-record functions assign members and push onto
 * vectors. None clears its target first, so converting twice into the same target appends the
 * repeated entries twice. Two fallbacks apply: the login name falls back to the email on the way
 * in, and the display name falls back to the email on the way out.
 */
#include "rpc/RecordConverters.h"

// ---- mails ----

void MailToEmailInfo(const MailRecord& mail, GRPC::EmailInfo& info) {
  // Every field set here is also read back by EmailInfoToMail under the same name. The one
  // exception is the record's date, which travels as send_date.
  info.set_id(mail.id);
  info.set_account_id(mail.account_id);
  info.set_folder_id(mail.folder_id);
  info.set_subject(mail.subject);
  info.set_from(mail.from);
  info.set_to(mail.to);
  info.set_cc(mail.cc);
  info.set_bcc(mail.bcc);
  info.set_send_date(mail.date);
  info.set_size(mail.size);
  info.set_message_id(mail.message_id);
  info.set_priority(mail.priority);
  info.set_flag(mail.flag);
  info.set_hasattach(mail.hasattach);
  info.set_isread(mail.isread);
  info.set_encrypted(mail.encrypted);
  info.set_issigned(mail.issigned);
  info.set_receipt_wanted(mail.receipt_wanted);
  info.set_create_date(mail.create_date);
  info.set_send_time(mail.send_time);
  info.set_type(mail.type);
  info.set_uid(mail.uid);
  info.set_done(mail.done);
  info.set_cuid(mail.cuid);
}

// ---- contacts and contact groups ----

void ContactInfoToContact(const GRPC::ContactInfo& info, ContactRecord& contact) {
  // Copies the same twelve fields that ContactToContactInfo writes, so those fields survive a
  // round trip between record and message.
  contact.id = info.id();
  contact.group_id = info.group_id();
  contact.display_name = info.display_name();
  contact.email = info.email();
  contact.tel = info.tel();
  contact.remark = info.remark();
  contact.company = info.company();
  contact.depart = info.depart();
  contact.title = info.title();
  contact.website = info.website();
  contact.qq = info.qq();
  contact.wechat = info.wechat();
}

void ContactToContactInfo(const ContactRecord& contact, GRPC::ContactInfo& info) {
  info.set_id(contact.id);
  info.set_group_id(contact.group_id);
  info.set_display_name(contact.display_name);
  info.set_email(contact.email);
  info.set_tel(contact.tel);
  info.set_remark(contact.remark);
  info.set_company(contact.company);
  info.set_depart(contact.depart);
  info.set_title(contact.title);
  info.set_website(contact.website);
  info.set_qq(contact.qq);
  info.set_wechat(contact.wechat);
}

void GroupToContactGroupInfo(const ContactGroupRecord& group, GRPC::ContactGroupInfo& info) {
  info.set_id(group.id);
  info.set_group_name(group.group_name);
  info.set_parent_id(group.parent_id);
  info.set_sort(group.sort);
  info.set_pwd(group.pwd);
  // Each contact is appended as a full ContactInfo. Entries already in info's contact_info are
  // kept.
  for (const ContactRecord& contact : group.contacts) ContactToContactInfo(contact, *info.add_contact_info());
}

void ContactGroupInfoToGroup(const GRPC::ContactGroupInfo& info, ContactGroupRecord& group) {
  // group.contacts is left as it was, not cleared, whatever the message carries.
  group.id = info.id();
  group.group_name = info.group_name();
  group.parent_id = info.parent_id();
  group.sort = info.sort();
  group.pwd = info.pwd();
}

void ContactListToContacts(const GRPC::ContactList& list, std::vector<ContactRecord>& contacts) {
  // One record is appended per message entry, in order, after whatever contacts already holds. An
  // empty list leaves the vector unchanged.
  for (const GRPC::ContactInfo& info : list.contact()) {
    contacts.emplace_back();
    ContactInfoToContact(info, contacts.back());
  }
}

void ContactsToResponse(const std::vector<ContactRecord>& contacts, GRPC::AddressBookResponseResult& response) {
  for (const ContactRecord& contact : contacts) ContactToContactInfo(contact, *response.add_contact_info());
}

// ---- filter rules ----

void FilterRuleToRule(const GRPC::CFilterRule& message, FilterRule& rule) {
  rule.id = message.id();
  rule.index = message.index();
  rule.name = message.name();
  // For example, enabled 2 becomes true. RuleToFilterRule writes true back as 1, so the 2 does not
  // survive a round trip.
  rule.enabled = message.enabled() != 0;
  rule.bool_op = message.bool_op();
  rule.timing = message.timing();
  // Conditions and then actions are appended to the rule's existing lists, in message order.
  for (const GRPC::CFilterCond& cond : message.cond_info()) {
    FilterCond condition;
    condition.cond_type = cond.cond_type();
    condition.match_type = cond.match_type();
    condition.match_flag = cond.match_flag();
    condition.name = cond.name();
    condition.value = cond.value();
    rule.conditions.push_back(std::move(condition));
  }
  for (const GRPC::CFilterAction& act : message.action_info()) {
    FilterAction action;
    action.action_type = act.action_type();
    action.action_value = act.action_value();
    rule.actions.push_back(std::move(action));
  }
}

void RuleToFilterRule(const FilterRule& rule, GRPC::CFilterRule& message) {
  message.set_id(rule.id);
  message.set_index(rule.index);
  message.set_name(rule.name);
  message.set_enabled(rule.enabled ? 1 : 0);
  message.set_bool_op(rule.bool_op);
  message.set_timing(rule.timing);
  for (const FilterCond& condition : rule.conditions) {
    GRPC::CFilterCond* cond = message.add_cond_info();
    cond->set_cond_type(condition.cond_type);
    cond->set_match_flag(condition.match_flag);
    cond->set_match_type(condition.match_type);
    cond->set_name(condition.name);
    cond->set_value(condition.value);
  }
  for (const FilterAction& action : rule.actions) {
    GRPC::CFilterAction* act = message.add_action_info();
    act->set_action_type(action.action_type);
    act->set_action_value(action.action_value);
  }
}

// The list arrives as a by-value copy, so moving each description out of it leaves a list the
// caller passed by name intact.
void CapacitiesToResponse(CapacityList capacities, GRPC::EmailResponseResult& response) {
  for (auto& [id, description] : capacities) {
    GRPC::Capacity* capacity = response.add_capacity_info();
    capacity->set_id(id);
    capacity->set_desc(std::move(description));
  }
}

// ---- accounts and mails ----

void AccountInfoToAccount(const GRPC::AccountInfo& info, AccountRecord& account) {
  account.id = info.id();
  account.email = info.email();
  account.password = info.password();
  account.display_name = info.display_name();
  account.isshow = info.isshow();
  account.remaintofetch = info.remaintofetch();
  account.lastuidl = info.lastuidl();
  account.income_server = info.income_server();
  account.income_host = info.income_host();
  account.income_port = info.income_port();
  account.income_ssl = info.income_ssl();
  account.income_auth = info.income_auth();
  account.outcome_host = info.outcome_host();
  account.outcome_port = info.outcome_port();
  account.outcome_ssl = info.outcome_ssl();
  account.outcome_auth = info.outcome_auth();
  // For example, an empty account with email a@b gives the login a@b. A non-empty account is kept
  // even when it differs from the email.
  account.account = info.account().empty() ? info.email() : info.account();
  // The message's certpath, privkeypath, keypwd and enhanced fill the sm* members.
  // AccountToAccountInfo maps them back by the same pairing.
  account.smCertPath = info.certpath();
  account.smCertKey = info.privkeypath();
  account.smKeyPwd = info.keypwd();
  account.smEnhanced = info.enhanced();
}

void FolderToFolderInfo(const FolderRecord& folder, GRPC::FolderInfo& info) {
  info.set_id(folder.id);
  info.set_account_id(folder.account_id);
  info.set_folder_name(folder.folder_name);
  info.set_pretty_name(folder.pretty_name);
  info.set_flag(folder.flag);
  info.set_seperator(folder.seperator);
  info.set_path(folder.path);
  info.set_isoffline(folder.isoffline);
  info.set_isshow(folder.isshow);
  info.set_totalcount(folder.totalcount);
  info.set_unreadcount(folder.unreadcount);
  info.set_sort(folder.sort);
  info.set_pwd(folder.pwd);
}

void AccountToAccountInfo(const AccountRecord& account, GRPC::AccountInfo& info,
                          const std::vector<FolderRecord>* folders) {
  info.set_id(account.id);
  info.set_email(account.email);
  info.set_password(account.password);
  // The fallback touches only the message. An account with an empty display_name and email a@b is
  // sent as a@b, while its record keeps the empty name.
  info.set_display_name(account.display_name.empty() ? account.email : account.display_name);
  info.set_isshow(account.isshow);
  info.set_remaintofetch(account.remaintofetch);
  info.set_lastuidl(account.lastuidl);
  info.set_income_server(account.income_server);
  info.set_income_host(account.income_host);
  info.set_income_port(account.income_port);
  info.set_income_ssl(account.income_ssl);
  info.set_income_auth(account.income_auth);
  info.set_outcome_host(account.outcome_host);
  info.set_outcome_port(account.outcome_port);
  info.set_outcome_ssl(account.outcome_ssl);
  info.set_outcome_auth(account.outcome_auth);
  // Written as stored, without the email fallback that AccountInfoToAccount applies on the way in.
  info.set_account(account.account);
  info.set_certpath(account.smCertPath);
  info.set_privkeypath(account.smCertKey);
  info.set_keypwd(account.smKeyPwd);
  info.set_enhanced(account.smEnhanced);
  // With a null pointer, or an empty vector, no folder_info entries are added.
  if (folders == nullptr) return;
  for (const FolderRecord& folder : *folders) FolderToFolderInfo(folder, *info.add_folder_info());
}

void EmailInfoToMail(const GRPC::EmailInfo& info, MailRecord& mail, std::vector<std::string>& files,
                     std::vector<std::pair<int, int>>& stored) {
  mail.id = info.id();
  mail.account_id = info.account_id();
  mail.folder_id = info.folder_id();
  mail.subject = info.subject();
  mail.from = info.from();
  mail.to = info.to();
  mail.cc = info.cc();
  mail.bcc = info.bcc();
  mail.date = info.send_date();
  mail.size = info.size();
  mail.message_id = info.message_id();
  mail.priority = info.priority();
  mail.flag = info.flag();
  // body, comment and source_file are read only in this direction; MailToEmailInfo does not set
  // them.
  mail.body = info.body();
  mail.comment = info.comment();
  mail.hasattach = info.hasattach();
  mail.isread = info.isread();
  mail.encrypted = info.encrypted();
  mail.issigned = info.issigned();
  mail.receipt_wanted = info.receipt_wanted();
  mail.create_date = info.create_date();
  mail.send_time = info.send_time();
  mail.type = info.type();
  mail.uid = info.uid();
  mail.done = info.done();
  mail.source_file = info.source_file();
  mail.cuid = info.cuid();
  // Each attachment lands in exactly one list. A non-empty local_path is taken on its own and the
  // attachment's other fields are ignored. Otherwise the pair (email_id, index) is kept, for
  // example (12, 0). Both lists are appended to, not cleared.
  for (const GRPC::AttachInfo& attachment : info.attach_info()) {
    if (!attachment.local_path().empty()) {
      files.push_back(attachment.local_path());
    } else {
      stored.emplace_back(attachment.email_id(), attachment.index());
    }
  }
}
