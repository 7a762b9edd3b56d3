#pragma once
// What the IMAP side's files share when they talk to the mail library and the store.

#include <string>

#include "mailcore/MCString.h"

namespace imaptext {

// The lowest download state of a stored mail that holds its body.
constexpr int kHasBody = 2;

// The library's string of a std::string (autoreleased, as the library's own factories give).
inline mailcore::String* str(const std::string& text) { return mailcore::String::stringWithStdString(text); }

}  // namespace imaptext
