// The mail-operation rpcs' tables: which store operation an attribute change makes, which outcome
// texts a deletion, move or copy answers, and the code of a saved attachment.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rpc/MailOpRequests.h"

namespace {

using mail_requests::Answer;
using Attr = GRPC::SetEmailAttrParams;

GRPC::EmailInfo mailWithTag(int id, int tagId, const std::string& tagName) {
  GRPC::EmailInfo mail;
  mail.set_id(id);
  mail.mutable_tag()->set_id(tagId);
  mail.mutable_tag()->set_label_name(tagName);
  return mail;
}

MailOp outcome(int result, const std::string& text) {
  MailOp op;
  op.tagId = result;
  op.text = text;
  return op;
}

TEST(MailOpRequestsTest, AttributeChangesMakeTheirOperation) {
  struct Case {
    int attr;
    int operation;
    bool seen;
    bool flagged;
    std::string text;
    int tagId;
  };
  const std::vector<Case> cases = {
      {Attr::READ, 4, true, false, "", 0},     {Attr::UNREAD, 4, false, false, "", 0},
      {Attr::FLAG, 8, false, true, "", 0},     {Attr::UNFLAG, 8, false, false, "", 0},
      {Attr::TRASH, 7, false, false, "", 0},   {Attr::UNTRASH, 7, false, false, "", 0},
      {Attr::TAG, 5, false, false, "工作", 9}, {Attr::UNTAG, 5, false, false, "", -1},
  };
  const GRPC::EmailInfo mail = mailWithTag(42, 9, "工作");
  for (const Case& c : cases) {
    const std::optional<MailOp> op = mail_requests::attrOperation(c.attr, mail, 7);
    ASSERT_TRUE(op) << c.attr;
    EXPECT_EQ(op->operation, c.operation) << c.attr;
    EXPECT_EQ((std::vector<int>{op->mailId, op->folderId, op->tagId}), (std::vector<int>{42, 7, c.tagId})) << c.attr;
    EXPECT_EQ(op->seen, c.seen) << c.attr;
    EXPECT_EQ(op->flagged, c.flagged) << c.attr;
    EXPECT_EQ(op->text, c.text) << c.attr;
  }
  EXPECT_FALSE(mail_requests::attrOperation(8, mail, 7));
  EXPECT_FALSE(mail_requests::attrOperation(-1, mail, 7));

  GRPC::EmailInfo untagged;
  untagged.set_id(3);
  const std::optional<MailOp> tag = mail_requests::attrOperation(Attr::TAG, untagged, 7);
  ASSERT_TRUE(tag);
  EXPECT_EQ(tag->text, "");
  EXPECT_EQ(tag->tagId, 0);
}

TEST(MailOpRequestsTest, ListOperationsKeepOrderAndDestination) {
  GRPC::RemoveEmailParams request;
  request.set_dest_folder_id(12);
  for (int id : {5, 3, 9}) {
    GRPC::EmailInfo* mail = request.add_email();
    mail->set_id(id);
    mail->set_folder_id(id * 10);
  }
  const std::vector<MailOp> list = mail_requests::listOperations(request, mail_requests::kCopy);
  ASSERT_EQ(list.size(), 3u);
  for (std::size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(list[i].operation, 2);
    EXPECT_EQ(list[i].mailId, request.email(static_cast<int>(i)).id());
    EXPECT_EQ(list[i].folderId, request.email(static_cast<int>(i)).folder_id());
    EXPECT_EQ(list[i].dstFolderId, 12);
    EXPECT_EQ(list[i].tagId, 0);
  }
}

TEST(MailOpRequestsTest, DeleteFailuresJoinEveryFailedText) {
  EXPECT_EQ(mail_requests::deleteFailures({outcome(0, ""), outcome(0, "")}), "");
  EXPECT_EQ(mail_requests::deleteFailures({outcome(0, ""), outcome(-1, "源邮件不存在!")}), "源邮件不存在!\n");
  EXPECT_EQ(mail_requests::deleteFailures({outcome(-2, "a,删除邮件失败!"), outcome(0, ""), outcome(-1, "b")}),
            "a,删除邮件失败!\nb\n");
}

TEST(MailOpRequestsTest, MoveFailuresWalkTheOutcomes) {
  struct Case {
    std::vector<MailOp> done;
    bool remove;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{outcome(0, ""), outcome(0, "")}, true, ""},
      {{outcome(-3, "a"), outcome(0, ""), outcome(-4, "b")}, true, "a\nb\n"},
      {{outcome(-3, "a"), outcome(-1, "whole"), outcome(-3, "c")}, true, "whole"},
      {{outcome(-2, "same folder")}, false, "same folder"},
      {{outcome(-3, "a"), outcome(-17, "server")}, true, "server"},
      {{outcome(-3, "a"), outcome(-17, "server")}, false, "a\n"},
      {{outcome(-5, "other"), outcome(7, "other")}, true, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(mail_requests::moveFailures(c.done, c.remove), c.message);
}

TEST(MailOpRequestsTest, SavedAttachmentAnswers) {
  struct Case {
    int result;
    bool sourceReadKnown;
    int code;
    std::string msg;
  };
  const std::vector<Case> cases = {
      {0, true, 0, "success"},
      {-2, true, 202013, "保存附件失败，磁盘空间已满"},
      {-3, true, 202013, "保存附件失败，原始邮件文件读取失败"},
      {-3, false, 202008, "保存附件失败"},
      {-1000, false, 202014, "保存附件失败，文件可能正在使用"},
      {-1, true, 202008, "保存附件失败"},
      {-4, false, 202008, "保存附件失败"},
  };
  for (const Case& c : cases) {
    const Answer answer = mail_requests::saveAttachAnswer(c.result, c.sourceReadKnown);
    EXPECT_EQ(answer.code, c.code) << c.result;
    EXPECT_EQ(answer.msg, c.msg) << c.result;
  }
}

TEST(MailOpRequestsTest, TemporaryAttachmentNamesAndFolders) {
  for (const char* name : {"a.pdf", "报告 2024.docx", ".hidden", "a..b"}) {
    EXPECT_TRUE(mail_requests::isPlainFileName(name)) << name;
  }
  for (const char* name : {"", ".", "..", "a/b", "..\\x", "c:x", "/etc/passwd"}) {
    EXPECT_FALSE(mail_requests::isPlainFileName(name)) << name;
  }
  GRPC::AttachInfo attachment;
  attachment.set_local_path("a.pdf");
  attachment.set_account_id(1);
  attachment.set_folder_id(23);
  attachment.set_email_id(4);
  const std::string folder = mail_requests::tmpAttachFolder("/data/tmp/", attachment);
  EXPECT_EQ(folder, "/data/tmp/" + std::string("a9fb3c76460bf56eafc0773920b46f64"));
  attachment.set_account_id(12);
  attachment.set_folder_id(3);
  EXPECT_NE(mail_requests::tmpAttachFolder("/data/tmp/", attachment), folder);
  attachment.set_email_id(5);
  EXPECT_NE(mail_requests::tmpAttachFolder("/data/tmp/", attachment), folder);
}

}  // namespace
