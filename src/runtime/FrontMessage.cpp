#include "runtime/FrontMessage.h"

#include <cstdio>
#include <random>

namespace {

// A GUID-shaped text whose first character is "S", as the other unique ids of the service.
std::string newMessageId() {
  static thread_local std::mt19937_64 random{std::random_device{}()};
  const unsigned long long high = random();
  const unsigned long long low = random();
  char text[40];
  std::snprintf(text, sizeof text, "%08llX-%04llX-%04llx-%04llX-%012llX", high >> 32,
                (high >> 16) & 0xFFFF, high & 0xFFFF, low >> 48, low & 0xFFFFFFFFFFFFULL);
  text[0] = 'S';
  return text;
}

}  // namespace

FrontMessage::FrontMessage(MailRecord* mail, const std::string& type, const std::string& msg)
    : id(newMessageId()), type(type), msg(msg), mail(mail) {}
