#pragma once
// The PrivateKeyManager service: the front end's access to identity keys, USB keys and the security
// engine's settings through the security bridge. Results carry the engine's convention (1 success)
// in `code`; every handler body runs inside RpcExceptionGuard. ModifyUSBKeyPwd and RegisterMail are
// not implemented (the generated UNIMPLEMENTED answer).

#include "private_key_manager.grpc.pb.h"

class SecurityManagerServiceImpl : public GRPC::PrivateKeyManager::Service {
 public:
  using Context = grpc::ServerContext;
  using Info = GRPC::PrivateKeyInfo;
  using Result = GRPC::PrivtKeyResponseResult;

  grpc::Status GetPrivateKey(Context*, const Info*, Result* response) override;
  grpc::Status RegisterPrivateKey(Context*, const Info* request, Result* response) override;
  grpc::Status DownloadPrivateKey(Context*, const Info* request, Result* response) override;
  grpc::Status ModifyPrivateKeyPwd(Context*, const Info* request, Result* response) override;
  grpc::Status DeletePrivateKey(Context*, const Info* request, Result* response) override;
  grpc::Status BindingPhone(Context*, const GRPC::BindingPhoneParams*, Result* response) override;
  grpc::Status GetVerifyCode(Context*, const Info* request, Result* response) override;
  grpc::Status SaveEncryptGlobalAttr(Context*, const GRPC::EncryptGlobalAttrInfo* request, Result* response) override;
  grpc::Status GetEncryptGlobalAttr(Context*, const GRPC::EncryptGlobalAttrInfo*, Result* response) override;
  grpc::Status getKeyStorage(Context*, const GRPC::NullParam*, Result* response) override;
  grpc::Status getDeviceInfo(Context*, const Info* request, Result* response) override;
  grpc::Status destoryHandler(Context*, const GRPC::NullParam*, Result* response) override;
  grpc::Status loginUSB(Context*, const Info* request, Result* response) override;
  grpc::Status ChangeUSBKeyPassword(Context*, const Info* request, Result* response) override;
  grpc::Status isUserExist(Context*, const Info* request, Result* response) override;
  grpc::Status isReg(Context*, const Info* request, Result* response) override;
  grpc::Status forgetPwd(Context*, const Info* request, Result* response) override;
  grpc::Status inviteMail(Context*, const Info* request, Result* response) override;
};
