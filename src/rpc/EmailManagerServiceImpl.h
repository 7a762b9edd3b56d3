/*
 * Declares the EmailManager gRPC service as a subclass of the generated EmailManager::Service,
 * with one override per rpc it answers. The handlers are grouped by the source file that defines
 * them: mail reading and changing, filter rules, and sending. Unary rpcs fill one response object
 * and return a status. IncomeEmailOfAccount and the four sending rpcs that take a ServerWriter
 * send their results as stream messages instead.
 */
#pragma once
// The EmailManager service. Its rpcs answer UNIMPLEMENTED until they are built;
// each one that is built overrides the generated handler and runs its body inside RpcExceptionGuard.

#include <mutex>

#include "email_manager.grpc.pb.h"

// The gRPC server dispatches each incoming call to the matching override, and it owns the request
// and response objects for the duration of that call.
class EmailManagerServiceImpl : public GRPC::EmailManager::Service {
 public:
  // ---- reading and receiving mail (EmailManagerMail.cpp) ----
  // ---- changing mails and saving attachments (EmailManagerOps.cpp) ----
  grpc::Status DeleteEmail(grpc::ServerContext* context, const GRPC::RemoveEmailParams* request,
                           GRPC::EmailResponseResult* response) override;
  // DeleteEmail, RemoveEmail and CopyEmail all take the same RemoveEmailParams request type.
  grpc::Status RemoveEmail(grpc::ServerContext* context, const GRPC::RemoveEmailParams* request,
                           GRPC::EmailResponseResult* response) override;
  grpc::Status CopyEmail(grpc::ServerContext* context, const GRPC::RemoveEmailParams* request,
                         GRPC::EmailResponseResult* response) override;
  grpc::Status SetEmailAttr(grpc::ServerContext* context, const GRPC::SetEmailAttrParams* request,
                            GRPC::EmailResponseResult* response) override;
  grpc::Status GetEmailSourceCode(grpc::ServerContext* context, const GRPC::EmailInfo* request,
                                  GRPC::EmailResponseResult* response) override;
  // The two attachment rpcs here take different requests: a list of attachments for SaveAsAttach,
  // and a single AttachInfo for TmpAttach.
  grpc::Status SaveAsAttach(grpc::ServerContext* context, const GRPC::AttachList* request,
                            GRPC::EmailResponseResult* response) override;
  grpc::Status TmpAttach(grpc::ServerContext* context, const GRPC::AttachInfo* request,
                         GRPC::EmailResponseResult* response) override;

  grpc::Status GetEmail(grpc::ServerContext* context, const GRPC::GetEmailParams* request,
                        GRPC::EmailResponseResult* response) override;
  grpc::Status SearchEmail(grpc::ServerContext* context, const GRPC::EmailInfo* request,
                           GRPC::EmailResponseResult* response) override;
  grpc::Status SaveAsEmailSourceCode(grpc::ServerContext* context, const GRPC::EmailInfo* request,
                                     GRPC::EmailResponseResult* response) override;
  grpc::Status SaveComment(grpc::ServerContext* context, const GRPC::EmailInfo* request,
                           GRPC::EmailResponseResult* response) override;
  // This is the only rpc in the reading group that streams: it writes IncomeResponseResult
  // messages to the writer instead of filling one response.
  grpc::Status IncomeEmailOfAccount(grpc::ServerContext* context, const GRPC::FolderInfo* request,
                                    grpc::ServerWriter<GRPC::IncomeResponseResult>* writer) override;
  grpc::Status GetAttachmentList(grpc::ServerContext* context, const GRPC::NullParam* request,
                                 GRPC::EmailResponseResult* response) override;
  grpc::Status DeleteAttach(grpc::ServerContext* context, const GRPC::AttachList* request,
                            GRPC::EmailResponseResult* response) override;
  grpc::Status ForwardAttach(grpc::ServerContext* context, const GRPC::AttachList* request,
                             GRPC::EmailResponseResult* response) override;
  grpc::Status OpenEmailWithAttach(grpc::ServerContext* context, const GRPC::AttachInfo* request,
                                   GRPC::EmailResponseResult* response) override;
  grpc::Status GetContactEmail(grpc::ServerContext* context, const GRPC::ContactEmailParams* request,
                               GRPC::EmailResponseResult* response) override;
  grpc::Status SaveEmailTableHeader(grpc::ServerContext* context, const GRPC::EmailTableHeader* request,
                                    GRPC::EmailResponseResult* response) override;
  // It answers with a MailSecurityStatus message rather than the EmailResponseResult used by the
  // rest of this group.
  grpc::Status GetMailSecurityStatus(grpc::ServerContext* context, const GRPC::EmailInfo* request,
                                     GRPC::MailSecurityStatus* response) override;

  // ---- filter rules (EmailManagerRules.cpp) ----
  grpc::Status GetRules(grpc::ServerContext* context, const GRPC::NullParam* request,
                        GRPC::EmailResponseResult* response) override;
  // AddRule, DelRule and SaveRule all take a CFilterRule, but DelRule reads only its id.
  grpc::Status AddRule(grpc::ServerContext* context, const GRPC::CFilterRule* request,
                       GRPC::EmailResponseResult* response) override;
  grpc::Status DelRule(grpc::ServerContext* context, const GRPC::CFilterRule* request,
                       GRPC::EmailResponseResult* response) override;
  grpc::Status SaveRule(grpc::ServerContext* context, const GRPC::CFilterRule* request,
                        GRPC::EmailResponseResult* response) override;
  // Takes (id, sort) pairs, which are passed to the rule store in request order.
  grpc::Status SortRule(grpc::ServerContext* context, const GRPC::SortPairParam* request,
                        GRPC::EmailResponseResult* response) override;
  // The six capacity rpcs take no input; each fills its reply from one of the COperRules capacity
  // tables.
  grpc::Status CondtionCapacity(grpc::ServerContext* context, const GRPC::NullParam* request,
                                GRPC::EmailResponseResult* response) override;
  grpc::Status ActionCapacity(grpc::ServerContext* context, const GRPC::NullParam* request,
                              GRPC::EmailResponseResult* response) override;
  grpc::Status TimingCapacity(grpc::ServerContext* context, const GRPC::NullParam* request,
                              GRPC::EmailResponseResult* response) override;
  grpc::Status MatchCapacity(grpc::ServerContext* context, const GRPC::NullParam* request,
                             GRPC::EmailResponseResult* response) override;
  grpc::Status MatchFlagCapacity(grpc::ServerContext* context, const GRPC::NullParam* request,
                                 GRPC::EmailResponseResult* response) override;
  grpc::Status BoolOperCapacity(grpc::ServerContext* context, const GRPC::NullParam* request,
                                GRPC::EmailResponseResult* response) override;

 // ---- sending (EmailManagerSend.cpp) ----
  grpc::Status SaveEmail(grpc::ServerContext* context, const GRPC::EmailInfo* request,
                         GRPC::EmailResponseResult* response) override;
  // OutcomeEmail and OutcomeEmailInDraftOrOutbox share one body, so the same EmailInfo gets the
  // same handling from both, and results arrive only as stream messages.
  grpc::Status OutcomeEmail(grpc::ServerContext* context, const GRPC::EmailInfo* request,
                            grpc::ServerWriter<GRPC::OutcomeResponseResult>* writer) override;
  grpc::Status OutcomeEmailInDraftOrOutbox(grpc::ServerContext* context, const GRPC::EmailInfo* request,
                                           grpc::ServerWriter<GRPC::OutcomeResponseResult>* writer) override;
  grpc::Status OutcomeEmailList(grpc::ServerContext* context, const GRPC::EmailList* request,
                                grpc::ServerWriter<GRPC::OutcomeResponseResult>* writer) override;
  // It streams like the send rpcs but goes through quickSend, which is given no account id.
  grpc::Status QuickSend(grpc::ServerContext* context, const GRPC::EmailInfo* request,
                         grpc::ServerWriter<GRPC::OutcomeResponseResult>* writer) override;
  // This rpc is unary despite its OutcomeResponseResult type: one reply carries the receipt's
  // success or failure.
  grpc::Status ReturnReceipt(grpc::ServerContext* context, const GRPC::EmailInfo* request,
                             GRPC::OutcomeResponseResult* response) override;

 protected:
  std::mutex mutex_;
};
