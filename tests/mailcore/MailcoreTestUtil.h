#pragma once
// Helpers shared by the library's tests.

#include <string>

#include "mailcore/MailCore.h"
#include "support/TestSupport.h"

namespace mailcoretest {

inline std::string corpusPath(const std::string& name) { return std::string(MAILCORE_CORPUS_DIR) + "/" + name; }

// Parses a corpus file (autoreleased parser).
inline mailcore::MessageParser* parseCorpus(const std::string& name) {
  const std::string bytes = testsupport::readFile(corpusPath(name));
  return mailcore::MessageParser::messageParserWithData(mailcore::Data::dataWithStdString(bytes));
}

inline std::string text(const mailcore::String* value) { return value != nullptr ? value->utf8() : "<null>"; }

inline mailcore::String* str(const std::string& value) { return mailcore::String::stringWithStdString(value); }

}  // namespace mailcoretest
