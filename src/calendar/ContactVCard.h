#pragma once
// The address book's vCard exchange: one stored contact into one file, every card of a file into a
// contact group.

#include <cstddef>
#include <stdexcept>
#include <string>

struct ContactRecord;
class vCard;

// A file the import refuses; what() is the UTF-8 text the front end shows.
class VCardImportError : public std::runtime_error {
 public:
  explicit VCardImportError(const std::string& message) : std::runtime_error(message) {}
};

// The largest file the import reads: a phone's whole address book with photos stays well below it.
constexpr std::size_t kMaxVCardImportBytes = 128u * 1024u * 1024u;

// Writes the stored contact as one card into the file (replaced whole). 0 when written; -1 when the
// contact cannot be read or the file cannot be written.
int exportContactsToVCard(int contactId, const std::wstring& path);

// Reads every card of the file into the group, all in one store. 0; throws VCardImportError for a
// file that is not a vCard file, holds no complete card, or cannot be stored.
int importContactsFromVCard(int groupId, const std::string& path);

// The card the export writes for a contact.
vCard contactToVCard(const ContactRecord& contact);
// The contact a card describes (group and id left 0).
ContactRecord vCardToContact(const vCard& card);

// A display name as one plain file-name component: "\", "/" and ":" become "_", zero bytes go, and
// a long name is cut (on a character boundary) so that the name with its extension fits a folder.
std::string vCardFileNameOf(const std::string& displayName);
