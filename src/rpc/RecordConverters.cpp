#include "rpc/RecordConverters.h"

// ---- contacts and contact groups ----

void ContactInfoToContact(const GRPC::ContactInfo& info, ContactRecord& contact) {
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
  for (const ContactRecord& contact : group.contacts) ContactToContactInfo(contact, *info.add_contact_info());
}

void ContactGroupInfoToGroup(const GRPC::ContactGroupInfo& info, ContactGroupRecord& group) {
  group.id = info.id();
  group.group_name = info.group_name();
  group.parent_id = info.parent_id();
  group.sort = info.sort();
  group.pwd = info.pwd();
}

void ContactListToContacts(const GRPC::ContactList& list, std::vector<ContactRecord>& contacts) {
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
  rule.enabled = message.enabled() != 0;
  rule.bool_op = message.bool_op();
  rule.timing = message.timing();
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

void CapacitiesToResponse(CapacityList capacities, GRPC::EmailResponseResult& response) {
  for (auto& [id, description] : capacities) {
    GRPC::Capacity* capacity = response.add_capacity_info();
    capacity->set_id(id);
    capacity->set_desc(std::move(description));
  }
}

// ---- folders ----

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
