/*
 * Declares the server-side overrides of the generated AddressBookManager service, one for each
 * call, with request and response types from addressbook_manager.grpc.pb.h. Every call fills an
 * AddressBookResponseResult, whatever its request type. Contacts arrive as ContactInfo or
 * ContactList, groups as ContactGroupInfo, and the import, export and search calls have parameter
 * messages of their own.
 */
#pragma once
// The AddressBookManager service: contacts, contact groups, their vCard exchange and the group lock.
// Every handler answers status OK with the outcome in `code` and `msg`; its body runs inside
// RpcExceptionGuard.

#include "addressbook_manager.grpc.pb.h"

// Has no data members; each override works only from its request and the managers it calls.
class AddressBookManagerServiceImpl : public GRPC::AddressBookManager::Service {
 public:
  grpc::Status SaveContact(grpc::ServerContext* context, const GRPC::ContactInfo* request,
                           GRPC::AddressBookResponseResult* response) override;
  grpc::Status SaveContactList(grpc::ServerContext* context, const GRPC::ContactList* request,
                               GRPC::AddressBookResponseResult* response) override;
  grpc::Status GetContact(grpc::ServerContext* context, const GRPC::ContactInfo* request,
                          GRPC::AddressBookResponseResult* response) override;
  grpc::Status GetContactList(grpc::ServerContext* context, const GRPC::NullParam* request,
                              GRPC::AddressBookResponseResult* response) override;
  grpc::Status DeleteContact(grpc::ServerContext* context, const GRPC::ContactInfo* request,
                             GRPC::AddressBookResponseResult* response) override;
  // Takes a ContactList because the moved ids come from all its contacts and the target group from
  // the first one.
  grpc::Status RemoveContact(grpc::ServerContext* context, const GRPC::ContactList* request,
                             GRPC::AddressBookResponseResult* response) override;
  grpc::Status SearchContact(grpc::ServerContext* context, const GRPC::SearchContactParams* request,
                             GRPC::AddressBookResponseResult* response) override;
  // Answers OK with an empty response and does not read the group.
  grpc::Status GetContactOfGroup(grpc::ServerContext* context, const GRPC::ContactGroupInfo* request,
                                 GRPC::AddressBookResponseResult* response) override;
  grpc::Status ImportContact(grpc::ServerContext* context, const GRPC::ImportContactParams* request,
                             GRPC::AddressBookResponseResult* response) override;
  // Writes one .vcf file per contact into the folder named by the request, and may stop early when
  // the call ends.
  grpc::Status ExportContact(grpc::ServerContext* context, const GRPC::ExportContactParams* request,
                             GRPC::AddressBookResponseResult* response) override;
  grpc::Status SaveContactGroup(grpc::ServerContext* context, const GRPC::ContactGroupInfo* request,
                                GRPC::AddressBookResponseResult* response) override;
  grpc::Status GetContactGroup(grpc::ServerContext* context, const GRPC::ContactGroupInfo* request,
                               GRPC::AddressBookResponseResult* response) override;
  grpc::Status DeleteContactGroup(grpc::ServerContext* context, const GRPC::ContactGroupInfo* request,
                                  GRPC::AddressBookResponseResult* response) override;
  grpc::Status GetContactGroupList(grpc::ServerContext* context, const GRPC::NullParam* request,
                                   GRPC::AddressBookResponseResult* response) override;
  // The group's lock password is set here and checked by ValidABGroupLock; both report a refusal
  // only through code.
  grpc::Status SetABGroupLock(grpc::ServerContext* context, const GRPC::ContactGroupInfo* request,
                              GRPC::AddressBookResponseResult* response) override;
  grpc::Status ValidABGroupLock(grpc::ServerContext* context, const GRPC::ContactGroupInfo* request,
                                GRPC::AddressBookResponseResult* response) override;
};
