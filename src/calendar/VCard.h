#pragma once
// A small vCard model: a card, its properties and their parameters, with a reader that accepts what
// phones and desktop programs write (versions 2.1, 3.0 and 4.0) and a writer of version 2.1 cards.
// Values are kept as the file's bytes; decoding them (quoted-printable, charsets) is the caller's.

#include <functional>
#include <string>
#include <utility>
#include <vector>

// One parameter of a property. TYPE values are split into one parameter each.
struct vCardParameter {
  enum Kind { kType = 0, kEncoding = 1, kCharset = 2, kOther = 3 };

  vCardParameter() = default;
  vCardParameter(int parameterKind, std::string parameterValue)
      : kind(parameterKind), value(std::move(parameterValue)) {}

  bool operator==(const vCardParameter& other) const { return kind == other.kind && value == other.value; }
  bool operator!=(const vCardParameter& other) const { return !(*this == other); }

  // "ENCODING=..." or "CHARSET=..." for those kinds, the value alone otherwise; upper-cased.
  std::string toString() const;
  // The parameters' texts joined with ";", upper-cased.
  static std::string listToString(const std::vector<vCardParameter>& params);
  // Reads "TYPE=a,b;ENCODING=x;CHARSET=y;OTHER" (names in any letter case, values unquoted).
  static std::vector<vCardParameter> parseList(const std::string& text);

  int kind = kOther;
  std::string value;
};

using vCardParameterList = std::vector<vCardParameter>;

// The text conventions of a card: 2.1 keeps backslashes as they are, 3.0 and 4.0 escape
// "\\", "\,", "\;" and line breaks ("\n").
enum class vCardVersion { k21, k30, k40 };

// One content line of a card: a name, its values (the value text cut at every ";") and parameters.
class vCardProperty {
 public:
  vCardProperty(std::string name, const std::string& valueText, vCardParameterList params);
  vCardProperty(std::string name, const std::string& valueText, const std::string& paramText);
  // Values already split (and unescaped) by the reader.
  vCardProperty(std::string name, std::vector<std::string> values, vCardParameterList params);

  const std::string& name() const { return name_; }
  const std::vector<std::string>& values() const { return values_; }
  // The values joined with ";".
  std::string value() const;
  vCardParameterList params() const { return params_; }
  const vCardParameterList& paramList() const { return params_; }
  // The property's line without its line end: NAME[;PARAMS]:VALUE.
  std::string toString() const;

 private:
  std::string name_;
  std::vector<std::string> values_;
  vCardParameterList params_;
};

// One card: the ordered list of its properties.
class vCard {
 public:
  vCard() = default;
  virtual ~vCard() = default;
  vCard(const vCard&) = default;
  vCard(vCard&&) = default;
  vCard& operator=(const vCard&) = default;
  vCard& operator=(vCard&&) = default;

  // Replaces, in its place, a property of the same name and equal parameters; appends otherwise.
  void addProperty(const vCardProperty& property);
  void addProperty(vCardProperty&& property);
  void addProperties(const std::vector<vCardProperty>& properties);
  const std::vector<vCardProperty>& properties() const { return properties_; }

 private:
  std::vector<vCardProperty> properties_;
};

// The card as a version 2.1 text with CR LF line ends.
std::string writeVCards(const vCard& card);
// Writes writeVCards of the card to the file (replaced whole); true when written.
bool saveVCardFile(const vCard& card, const std::wstring& path);
// The cards of the file's bytes up to its first zero byte; none when it cannot be read.
std::vector<vCard> loadVCardFile(const std::wstring& path);

// Every complete card of the text (BEGIN:VCARD ... END:VCARD), in order. With `names`, only the
// properties of those names (any letter case) are kept: a reader that needs a few of them does not
// build the photos.
std::vector<vCard> parseVCards(const std::string& text, const std::vector<std::string>& names = {});
// parseVCards handing each complete card to `visit` as soon as it is read, so that a large file
// never holds all of its cards at once.
void forEachVCard(const std::string& text, const std::vector<std::string>& names,
                  const std::function<void(vCard&&)>& visit);
// The properties of one logical (unfolded) line; none for VERSION and for malformed lines.
std::vector<vCardProperty> parseVCardLines(const std::string& line, vCardVersion version = vCardVersion::k21);

// Appends the quoted-printable decoding of `text` to `out`. Soft line breaks vanish, "=XX" becomes
// its byte (zero bytes are left out), an "=" that starts no escape stays as it is.
void decodeQuotedPrintable(const std::string& text, std::string& out);
// The text in quoted-printable form on one line: printable ASCII stays except "=", ";" and a final
// blank, which are escaped like every other byte.
std::string encodeQuotedPrintable(const std::string& text);

// True when the parameters ask for quoted-printable ("ENCODING=QUOTED-PRINTABLE" or the bare 2.1 form).
bool isQuotedPrintable(const vCardParameterList& params);
