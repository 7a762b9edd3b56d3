#pragma once
// Texts of a received header as the mail record keeps them; the header mapping and the matching of
// lost mail must agree on them byte for byte.

#include <string>

namespace mailcore {
class MessageHeader;
}  // namespace mailcore

namespace mail_header_text {

// The From address as RFC 822 text with encoded words decoded; "" without a From.
std::string senderText(mailcore::MessageHeader* header);
// The header's date as a local date text; "" when it has none.
std::string dateText(mailcore::MessageHeader* header);

}  // namespace mail_header_text
