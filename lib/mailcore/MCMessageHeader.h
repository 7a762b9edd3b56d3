#pragma once
// The header of a message: the standard fields and the other ("extra") fields by name.

#include <ctime>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "mailcore/MCObject.h"

namespace mailcore {

class Address;
class Array;
class Data;
class String;

class MessageHeader : public Object {
 public:
  MessageHeader() = default;

  // A header read from raw header text (or a whole message, whose body is ignored). Of a header block
  // longer than kMaxHeaderBytes only the fields that end within it are read (see MCGMime.h).
  static MessageHeader* headerWithData(const Data* data);

  String* messageID() const { return mMessageID; }
  void setMessageID(const String* messageID);
  Array* references() const { return mReferences; }  // of String, without angle brackets
  void setReferences(const Array* references);
  Array* inReplyTo() const { return mInReplyTo; }
  void setInReplyTo(const Array* inReplyTo);
  // Seconds since 1970; -1 when the message has no readable date.
  time_t date() const { return mDate; }
  void setDate(time_t date);
  // The zone the date was written in, seconds east of UTC.
  int dateZoneOffset() const { return mDateZoneOffset; }
  Address* from() const { return mFrom; }
  void setFrom(const Address* from);
  Address* sender() const { return mSender; }
  void setSender(const Address* sender);
  Array* replyTo() const { return mReplyTo; }  // of Address
  void setReplyTo(const Array* replyTo);
  Array* to() const { return mTo; }
  void setTo(const Array* to);
  Array* cc() const { return mCc; }
  void setCc(const Array* cc);
  Array* bcc() const { return mBcc; }
  void setBcc(const Array* bcc);
  // Decoded UTF-8 subject; null when there is none.
  String* subject() const { return mSubject; }
  void setSubject(const String* subject);

  // Other fields. Names compare case-insensitively; a name given twice keeps its first value.
  // setExtraHeader replaces a value; a name that cannot be a field name is ignored, and line breaks
  // in a value become blanks, so a value can never add a field of its own.
  void setExtraHeader(const String* name, const String* value);
  void removeExtraHeader(const String* name);
  String* extraHeaderValueForName(const String* name) const;
  Array* allExtraHeadersNames() const;

  // Takes one field as read from a message (raw value, possibly folded and encoded). Of a standard field
  // given twice the first one counts, as for the other fields. Raw 8-bit text that is not UTF-8 is read
  // in rawCharset (the charset the message's text declares) when the bytes are valid in it, else as
  // GB18030, before its structure is.
  void importField(const std::string& name, const std::string& rawField, const std::string& rawCharset = {});
  // The header as wire text (CR LF line ends, non-ASCII text encoded), Bcc included when asked.
  std::string wireText(bool includeBcc) const;

  String* description() const override;
  Object* copy() const override;

 protected:
  ~MessageHeader() override;

 private:
  int extraIndex(const std::string& name) const;
  void addExtra(const std::string& name, std::string value);
  void importDate(const std::string& value);

  String* mMessageID = nullptr;
  Array* mReferences = nullptr;
  Array* mInReplyTo = nullptr;
  time_t mDate = -1;
  int mDateZoneOffset = 0;
  Address* mFrom = nullptr;
  Address* mSender = nullptr;
  Array* mReplyTo = nullptr;
  Array* mTo = nullptr;
  Array* mCc = nullptr;
  Array* mBcc = nullptr;
  String* mSubject = nullptr;
  std::vector<std::pair<std::string, std::string>> mExtra;  // name as given, UTF-8 value
  // Position in mExtra by name in ASCII lower case: a header of many fields is read in linear time.
  std::unordered_map<std::string, size_t> mExtraIndex;
  unsigned int mImportedFields = 0;  // standard fields already imported, one bit each
};

}  // namespace mailcore
