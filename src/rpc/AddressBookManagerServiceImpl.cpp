/*
 * Serves the AddressBookManager gRPC calls over ContactManager, DBManager, SecurityTool and the
 * vCard import and export functions. Each handler converts its request, makes its store calls, and
 * reports the outcome through answer or succeed, which set code and msg and return status OK.
 * Failures therefore show up in code and msg, mostly under their own 2040xx code, rather than as a
 * gRPC error. After a successful save, the saving handlers read the stored record back by id and
 * return that rather than the request. ExportContact alone checks, before each contact, whether
 * the call has ended.
 */
#include "rpc/AddressBookManagerServiceImpl.h"

#include <set>
#include <string>
#include <vector>

#include "calendar/ContactManager.h"
#include "calendar/ContactVCard.h"
#include "database/DBManager.h"
#include "rpc/CallEnded.h"
#include "rpc/RecordConverters.h"
#include "rpc/ReturnOkStatus.h"
#include "rpc/RpcExceptionGuard.h"
#include "runtime/FileUtil.h"
#include "runtime/Logger.h"
#include "runtime/StrUtil.h"
#include "security/SecurityTool.h"

namespace {

using GRPC::AddressBookResponseResult;


// Returns status OK, so a handler can report and end in the single statement `return answer(...)`.
grpc::Status answer(AddressBookResponseResult* response, int code, const char* message) {
  response->set_code(code);
  response->set_msg(message);
  return grpc::Status::OK;
}

grpc::Status succeed(AddressBookResponseResult* response) { return answer(response, 0, kSuccess); }

// The file of one exported contact inside the chosen folder. A name already written in this call
// gets " (2)", " (3)", ... so that two contacts of one name do not overwrite each other's file.
std::string exportPath(const std::string& folder, const std::string& displayName, std::set<std::string>& written) {
  // Example: if vCardFileNameOf gives "Ann" for three contacts in one call, their files are
  // "Ann.vcf", "Ann (2).vcf" and "Ann (3).vcf". The set holds names after vCardFileNameOf, so two
  // different display names that map to one file name are also numbered.
  const std::string base = vCardFileNameOf(displayName);
  std::string name = base;
  for (int number = 2; written.count(name) != 0; ++number) name = base + " (" + std::to_string(number) + ")";
  written.insert(name);
  return FileUtil::joinPath(folder, name + ".vcf");
}

}  // namespace

grpc::Status AddressBookManagerServiceImpl::SaveContact(grpc::ServerContext* context, const GRPC::ContactInfo* request,
                                                        AddressBookResponseResult* response) {
  return RpcExceptionGuard(context, [&] {
    ContactRecord contact;
    ContactInfoToContact(*request, contact);
    // A result of 1 is a duplicate address and -1 a failure; any other result counts as saved. The
    // contact is then reread by the id left in `contact`, so the reply carries what the store
    // holds.
    const int result = ContactManager::getInstance()->saveContact(contact);
    if (result == 1) return answer(response, 204000, "email地址已经存在");
    if (result == -1) return answer(response, 204001, "保存联系人失败");
    ContactRecord stored;
    ContactManager::getInstance()->getContactById(contact.id, stored);
    ContactToContactInfo(stored, *response->mutable_contact());
    return succeed(response);
  });
}

grpc::Status AddressBookManagerServiceImpl::SaveContactList(grpc::ServerContext* context, const GRPC::ContactList* request,
                                                            AddressBookResponseResult* response) {
  return RpcExceptionGuard(context, [&] {
    std::vector<ContactRecord> contacts;
    ContactListToContacts(*request, contacts);
    // The whole list goes to saveContactList in one call; any nonzero result answers 204001 and
    // returns no contacts.
    if (ContactManager::getInstance()->saveContactList(contacts) != 0) {
      return answer(response, 204001, "保存联系人失败");
    }
    return succeed(response);
  });
}

grpc::Status AddressBookManagerServiceImpl::GetContact(grpc::ServerContext* context, const GRPC::ContactInfo* request,
                                                       AddressBookResponseResult* response) {
  return RpcExceptionGuard(context, [&] {
    ContactRecord contact;
    // Any nonzero result answers 204002; the response then holds no contact.
    if (ContactManager::getInstance()->getContactById(request->id(), contact) != 0) {
      return answer(response, 204002, "获取联系人失败");
    }
    ContactToContactInfo(contact, *response->mutable_contact());
    return succeed(response);
  });
}

grpc::Status AddressBookManagerServiceImpl::GetContactList(grpc::ServerContext* context, const GRPC::NullParam*,
                                                           AddressBookResponseResult* response) {
  return RpcExceptionGuard(context, [&] {
    std::vector<ContactRecord> contacts;
    if (ContactManager::getInstance()->getContactList(contacts) != 0) {
      return answer(response, 204012, "获取联系人列表失败");
    }
    // The contacts are filled in before succeed sets code 0 and kSuccess.
    ContactsToResponse(contacts, *response);
    return succeed(response);
  });
}

grpc::Status AddressBookManagerServiceImpl::DeleteContact(grpc::ServerContext* context, const GRPC::ContactInfo* request,
                                                          AddressBookResponseResult* response) {
  return RpcExceptionGuard(context, [&] {
    // DBManager calls here signal failure with a negative result, whereas the ContactManager calls
    // test for nonzero; a positive result from deleteContact counts as success.
    if (DBManager::getInstance()->deleteContact(request->id()) < 0) return answer(response, 204003, "删除联系人失败");
    return succeed(response);
  });
}

grpc::Status AddressBookManagerServiceImpl::RemoveContact(grpc::ServerContext* context, const GRPC::ContactList* request,
                                                          AddressBookResponseResult* response) {
  return RpcExceptionGuard(context, [&] {
    // The target group is the first contact's: an empty list names none, and "many" would empty
    // some group for nothing.
    if (request->contact().empty()) return answer(response, 204004, "移动联系人失败");
    // Every listed contact's id is sent, but only the first contact's group_id serves as the
    // group, and remove_type is passed on unchanged.
    std::vector<int> ids;
    ids.reserve(request->contact_size());
    for (const GRPC::ContactInfo& contact : request->contact()) ids.push_back(contact.id());
    if (DBManager::getInstance()->removeContact(request->contact(0).group_id(), ids, request->remove_type()) < 0) {
      return answer(response, 204004, "移动联系人失败");
    }
    return succeed(response);
  });
}

grpc::Status AddressBookManagerServiceImpl::SearchContact(grpc::ServerContext* context,
                                                          const GRPC::SearchContactParams* request,
                                                          AddressBookResponseResult* response) {
  return RpcExceptionGuard(context, [&] {
    std::vector<ContactRecord> contacts;
    // The key goes to searchContact as received; a search that finds nothing still succeeds, with
    // an empty list.
    if (DBManager::getInstance()->searchContact(request->key(), contacts) < 0) {
      return answer(response, 204005, "搜索联系人失败");
    }
    for (const ContactRecord& contact : contacts) ContactToContactInfo(contact, *response->add_contact_info());
    return succeed(response);
  });
}

grpc::Status AddressBookManagerServiceImpl::GetContactOfGroup(grpc::ServerContext* context, const GRPC::ContactGroupInfo*,
                                                              AddressBookResponseResult*) {
  // Answers OK without reading the group or filling the response.
  return RpcExceptionGuard(context, [&] { return ReturnOkStatus(); });
}

grpc::Status AddressBookManagerServiceImpl::ImportContact(grpc::ServerContext* context,
                                                          const GRPC::ImportContactParams* request,
                                                          AddressBookResponseResult* response) {
  return RpcExceptionGuard(context, [&] {
    // Each file on its own: a bad file is reported and the others are still read.
    response->set_code(0);
    response->set_msg("");
    for (const std::string& path : request->file_path()) {
      try {
        importContactsFromVCard(request->contact_group_id(), path);
      } catch (const VCardImportError& error) {
        LOG_ERROR("ImportContact: %s: %s", path.c_str(), error.what());
        response->set_code(1);
        response->set_msg(error.what());
      }
    }
    return grpc::Status::OK;
  });
}

grpc::Status AddressBookManagerServiceImpl::ExportContact(grpc::ServerContext* context,
                                                          const GRPC::ExportContactParams* request,
                                                          AddressBookResponseResult* response) {
  return RpcExceptionGuard(context, [&] {
    std::set<std::string> written;
    // Counts the contacts already handled, for the log line written when the call ends.
    int done = 0;
    for (const GRPC::ContactInfo& contact : request->contact_info()) {
      // A cancelled call stops between files and returns endedStatus; files written before that
      // point are left in place.
      if (rpc_call::ended(*context)) {
        LOG_WARN("ExportContact stopped after %d of %d contacts: the call was cancelled or its deadline passed", done,
                 request->contact_info_size());
        return rpc_call::endedStatus();
      }
      ++done;
      const std::string path = exportPath(request->file_path(), contact.display_name(), written);
      // The path is converted from UTF-8 to a wide string for exportContactsToVCard. A failure
      // does not stop the loop, so msg names the last failed path.
      if (exportContactsToVCard(contact.id(), StrUtil::utf8ToWide(path)) != 0) {
        response->set_code(1);
        response->set_msg("导出联系人失败:" + path);
      }
    }
    return grpc::Status::OK;
  });
}

grpc::Status AddressBookManagerServiceImpl::SaveContactGroup(grpc::ServerContext* context,
                                                             const GRPC::ContactGroupInfo* request,
                                                             AddressBookResponseResult* response) {
  return RpcExceptionGuard(context, [&] {
    ContactGroupRecord group;
    ContactGroupInfoToGroup(*request, group);
    // Result 1 means a group of that name exists and -1 a failure. As in SaveContact, the stored
    // group is read back by the id left in `group`.
    const int result = ContactManager::getInstance()->saveContactGroup(group);
    if (result == 1) return answer(response, 204013, "该联系人分组已经存在,请使用一个新的分组名");
    if (result == -1) return answer(response, 204006, "保存联系人分组失败");
    ContactGroupRecord stored;
    ContactManager::getInstance()->getContactGroupById(group.id, stored);
    GroupToContactGroupInfo(stored, *response->mutable_contact_group());
    return succeed(response);
  });
}

grpc::Status AddressBookManagerServiceImpl::GetContactGroup(grpc::ServerContext* context, const GRPC::ContactGroupInfo* request,
                                                            AddressBookResponseResult* response) {
  return RpcExceptionGuard(context, [&] {
    ContactGroupRecord group;
    if (ContactManager::getInstance()->getContactGroupById(request->id(), group) != 0) {
      return answer(response, 204007, "查询联系人分组失败");
    }
    GroupToContactGroupInfo(group, *response->mutable_contact_group());
    return succeed(response);
  });
}

grpc::Status AddressBookManagerServiceImpl::DeleteContactGroup(grpc::ServerContext* context,
                                                               const GRPC::ContactGroupInfo* request,
                                                               AddressBookResponseResult* response) {
  return RpcExceptionGuard(context, [&] {
    // The all-contacts group is refused before the database is touched.
    if (request->id() == ContactManager::kAllContactsGroup) {
      return answer(response, 204014, "所有联系人组无法删除");
    }
    if (DBManager::getInstance()->deleteContactGroup(request->id()) < 0) {
      return answer(response, 204008, "删除联系人分组失败");
    }
    return succeed(response);
  });
}

grpc::Status AddressBookManagerServiceImpl::GetContactGroupList(grpc::ServerContext* context, const GRPC::NullParam*,
                                                                AddressBookResponseResult* response) {
  return RpcExceptionGuard(context, [&] {
    std::vector<ContactGroupRecord> groups;
    ContactManager& contacts = *ContactManager::getInstance();
    if (contacts.getContactGroupList(groups) != 0) return answer(response, 204009, "查询联系人分组失败");
    // The first group is the group of all contacts: it lists the whole address book.
    if (!groups.empty()) {
      // That group's contacts are cleared and refilled from getContactList, replacing whatever
      // getContactGroupList put there.
      groups.front().contacts.clear();
      contacts.getContactList(groups.front().contacts);
    }
    for (const ContactGroupRecord& group : groups) GroupToContactGroupInfo(group, *response->add_contact_group_info());
    return succeed(response);
  });
}

grpc::Status AddressBookManagerServiceImpl::SetABGroupLock(grpc::ServerContext* context, const GRPC::ContactGroupInfo* request,
                                                           AddressBookResponseResult* response) {
  return RpcExceptionGuard(context, [&] {
    // The id and password go to SecurityTool as received; any nonzero result answers 204010.
    if (SecurityTool::setABookGroupLockPwd(request->id(), request->pwd()) != 0) {
      return answer(response, 204010, "设置通讯录分组密码失败");
    }
    return succeed(response);
  });
}

grpc::Status AddressBookManagerServiceImpl::ValidABGroupLock(grpc::ServerContext* context,
                                                             const GRPC::ContactGroupInfo* request,
                                                             AddressBookResponseResult* response) {
  return RpcExceptionGuard(context, [&] {
    // Any nonzero result answers 204011 with status OK, so the caller must read code to learn that
    // the password was not accepted.
    if (SecurityTool::validABookGroupLockPwd(request->id(), request->pwd()) != 0) {
      return answer(response, 204011, "验证通讯录分组密码失败");
    }
    return succeed(response);
  });
}
