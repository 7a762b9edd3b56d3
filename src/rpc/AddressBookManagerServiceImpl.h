#pragma once
// The AddressBookManager service. Its rpcs answer UNIMPLEMENTED until they are built;
// each one that is built overrides the generated handler and runs its body inside RpcExceptionGuard.

#include "addressbook_manager.grpc.pb.h"

class AddressBookManagerServiceImpl : public GRPC::AddressBookManager::Service {};
