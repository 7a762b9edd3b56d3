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
