#pragma once
// An e-mail address: display name (UTF-8) and mailbox.

#include "mailcore/MCObject.h"

namespace mailcore {

class Array;
class String;

class Address : public Object {
 public:
  Address() = default;

  static Address* addressWithDisplayName(const String* displayName, const String* mailbox);
  static Address* addressWithMailbox(const String* mailbox);
  // The first address of header text (display names with encoded words decoded); null when none.
  static Address* addressWithRFC822String(const String* text);
  // The first address of text whose display names are plain UTF-8; null when none.
  static Address* addressWithNonEncodedRFC822String(const String* text);
  static Array* addressesWithRFC822String(const String* text);
  static Array* addressesWithNonEncodedRFC822String(const String* text);
  // "Name <box>, ..." with non-ASCII names as encoded words.
  static String* RFC822StringForAddresses(const Array* addresses);
  static String* nonEncodedRFC822StringForAddresses(const Array* addresses);

  String* displayName() const { return mDisplayName; }
  void setDisplayName(const String* displayName);
  String* mailbox() const { return mMailbox; }
  void setMailbox(const String* mailbox);

  String* RFC822String() const;
  String* nonEncodedRFC822String() const;

  String* description() const override;
  bool isEqual(const Object* other) const override;
  unsigned int hash() const override;
  Object* copy() const override;

 protected:
  ~Address() override;

 private:
  String* mDisplayName = nullptr;
  String* mMailbox = nullptr;
};

}  // namespace mailcore
