#pragma once
// What the sessions hand back: folders, folder status, identities, fetched messages and POP3 listing
// entries. All are reference-counted library objects.

#include <cstdint>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "mailcore/MCConstants.h"
#include "mailcore/MCObject.h"

namespace mailcore {

class Data;
class MessageHeader;
class String;

class IMAPFolder : public Object {
 public:
  IMAPFolder() = default;
  // The server's name of the folder (modified UTF-7, as LIST gives it).
  String* path() const { return mPath; }
  void setPath(String* path) { replaceObject(mPath, path); }
  char delimiter() const { return mDelimiter; }
  void setDelimiter(char delimiter) { mDelimiter = delimiter; }
  IMAPFolderFlag flags() const { return mFlags; }
  void setFlags(IMAPFolderFlag flags) { mFlags = flags; }
  String* description() const override;

 protected:
  ~IMAPFolder() override;

 private:
  String* mPath = nullptr;
  char mDelimiter = 0;
  IMAPFolderFlag mFlags = IMAPFolderFlagNone;
};

class IMAPFolderStatus : public Object {
 public:
  uint32_t messageCount() const { return mMessageCount; }
  uint32_t recentCount() const { return mRecentCount; }
  uint32_t unseenCount() const { return mUnseenCount; }
  uint32_t uidNext() const { return mUidNext; }
  uint32_t uidValidity() const { return mUidValidity; }
  void setMessageCount(uint32_t value) { mMessageCount = value; }
  void setRecentCount(uint32_t value) { mRecentCount = value; }
  void setUnseenCount(uint32_t value) { mUnseenCount = value; }
  void setUidNext(uint32_t value) { mUidNext = value; }
  void setUidValidity(uint32_t value) { mUidValidity = value; }

 private:
  uint32_t mMessageCount = 0;
  uint32_t mRecentCount = 0;
  uint32_t mUnseenCount = 0;
  uint32_t mUidNext = 0;
  uint32_t mUidValidity = 0;
};

// The ID command's fields: vendor, name, version and any others.
class IMAPIdentity : public Object {
 public:
  static IMAPIdentity* identityWithVendor(const char* vendor, const char* name, const char* version);
  String* vendor() const { return infoForKey("vendor"); }
  String* name() const { return infoForKey("name"); }
  String* version() const { return infoForKey("version"); }
  void setVendor(String* value) { setInfoForKey("vendor", value); }
  void setName(String* value) { setInfoForKey("name", value); }
  void setVersion(String* value) { setInfoForKey("version", value); }
  // Keys compare without regard to case; a null value removes the key.
  String* infoForKey(const char* key) const;
  void setInfoForKey(const char* key, String* value);
  const std::vector<std::pair<std::string, std::string>>& allInfo() const { return mInfo; }

 private:
  std::vector<std::pair<std::string, std::string>> mInfo;
};

// One message of a UID FETCH.
class IMAPMessage : public Object {
 public:
  uint32_t uid() const { return mUid; }
  void setUid(uint32_t uid) { mUid = uid; }
  uint32_t sequenceNumber() const { return mSequenceNumber; }
  void setSequenceNumber(uint32_t number) { mSequenceNumber = number; }
  MessageFlag flags() const { return mFlags; }
  void setFlags(MessageFlag flags) { mFlags = flags; }
  uint32_t size() const { return mSize; }
  void setSize(uint32_t size) { mSize = size; }
  time_t internalDate() const { return mInternalDate; }
  void setInternalDate(time_t date) { mInternalDate = date; }
  // The header fields as the server sent them (null when no header was asked for).
  Data* headerData() const { return mHeaderData; }
  void setHeaderData(Data* data);
  // The header parsed from headerData on first use (an empty header when none was fetched).
  MessageHeader* header();
  String* description() const override;

 protected:
  ~IMAPMessage() override;

 private:
  uint32_t mUid = 0;
  uint32_t mSequenceNumber = 0;
  MessageFlag mFlags = MessageFlagNone;
  uint32_t mSize = 0;
  time_t mInternalDate = 0;
  Data* mHeaderData = nullptr;
  MessageHeader* mHeader = nullptr;
};

// One message of a POP3 listing.
class POPMessageInfo : public Object {
 public:
  unsigned int index() const { return mIndex; }
  void setIndex(unsigned int index) { mIndex = index; }
  unsigned int size() const { return mSize; }
  void setSize(unsigned int size) { mSize = size; }
  String* uid() const { return mUid; }
  void setUid(String* uid) { replaceObject(mUid, uid); }

 protected:
  ~POPMessageInfo() override;

 private:
  unsigned int mIndex = 0;
  unsigned int mSize = 0;
  String* mUid = nullptr;
};

}  // namespace mailcore
