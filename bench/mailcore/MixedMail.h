#pragma once
// The mixed received mail of the benchmarks: messages built like typical received mail (Chinese
// subjects and names, HTML with inline images and attachments) with one in five taken from the
// hand-written corpus. The caller keeps an autorelease pool.
#include <dirent.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "mailcore/MailCore.h"

namespace mixedmail {

using namespace mailcore;

inline std::vector<std::string> corpusMessages(const std::string& folder) {
  std::vector<std::string> messages;
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return messages;
  while (dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.size() < 4 || name.compare(name.size() - 4, 4, ".eml") != 0) continue;
    std::ifstream in(folder + "/" + name, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    messages.push_back(content.str());
  }
  closedir(dir);
  std::sort(messages.begin(), messages.end());
  return messages;
}

// Typical received mail: Chinese subjects and names, HTML with a text alternative, some with inline
// images and attachments of a few to some tens of kilobytes.
inline std::string builtMessage(int index) {
  AutoreleasePool pool;
  MessageBuilder* builder = autoreleased(new MessageBuilder());
  builder->setBoundaryPrefix(MCSTR("__NEW_PLIMO__"));
  MessageHeader* header = builder->header();
  header->setFrom(Address::addressWithDisplayName(String::stringWithUTF8Format("发件人%d", index % 97),
                                                  String::stringWithUTF8Format("user%d@example.cn", index % 97)));
  header->setTo(Address::addressesWithNonEncodedRFC822String(
      String::stringWithUTF8Format("张三 <zs%d@example.cn>, 李四 <ls@example.cn>, bob@example.org", index)));
  header->setSubject(String::stringWithUTF8Format("关于第%d季度项目进展的汇报 Re: weekly status %d", index % 4 + 1, index));
  header->setExtraHeader(MCSTR("X-Mailer"), MCSTR("bench"));
  std::string html = "<html><body>";
  for (int i = 0; i < 20 + index % 40; ++i) html += "<p>本周工作总结，第" + std::to_string(i) + "项：进展顺利 &amp; on track.</p>";
  const int kind = index % 4;
  if (kind == 2) html += "<img src=\"cid:logo" + std::to_string(index) + "\">";
  html += "</body></html>";
  builder->setHTMLBody(String::stringWithStdString(html));
  if (kind >= 1) {
    std::string bytes(2000 + (index * 7919) % 40000, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 31 + static_cast<size_t>(index)) & 0xFF);
    if (kind == 2) {
      Attachment* image = Attachment::attachmentWithData(MCSTR("logo.png"), Data::dataWithStdString(bytes));
      image->setContentID(String::stringWithUTF8Format("logo%d", index));
      builder->addRelatedAttachment(image);
    } else {
      builder->addAttachment(Attachment::attachmentWithData(
          String::stringWithUTF8Format("报告%d.pdf", index), Data::dataWithStdString(bytes)));
    }
  }
  return builder->data()->str();
}

inline std::vector<std::string> mixedMessages(size_t count, const std::string& corpusFolder) {
  const std::vector<std::string> corpus = corpusMessages(corpusFolder);
  std::vector<std::string> distinct;
  for (int i = 0; i < 200; ++i) distinct.push_back(builtMessage(i));
  std::vector<std::string> messages;
  messages.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    // One in five from the hand-written corpus (plain, GBK, Big5, RFC 2231, broken ...).
    if (!corpus.empty() && i % 5 == 0) {
      messages.push_back(corpus[(i / 5) % corpus.size()]);
    } else {
      messages.push_back(distinct[i % distinct.size()]);
    }
  }
  return messages;
}

}  // namespace mixedmail
