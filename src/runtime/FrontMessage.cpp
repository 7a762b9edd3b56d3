/*
 * Builds a front-end event and gives each one a fresh unique id.
 */
#include "runtime/FrontMessage.h"

#include "runtime/StrUtil.h"

FrontMessage::FrontMessage(MailRecord* mail, const std::string& type, const std::string& msg)
    : id(StrUtil::newUniqueId()), type(type), msg(msg), mail(mail) {}
