#pragma once
// Writes TNEF containers ("winmail.dat") from the published format, for the tests: a signature, a
// key, then attributes {level, id, length, data, checksum}; each attachment opens with its
// rendering data and carries its title, its data and a block of MAPI properties.

#include <cstdint>
#include <string>
#include <vector>

namespace tneftest {

struct Document {
  std::string title;        // the short (8-bit) name; "" leaves the title out
  std::string data;
  std::string longName;     // PR_ATTACH_LONG_FILENAME as 8-bit text; "" leaves it out
  std::u16string longNameW; // the same as Unicode; empty leaves it out
  std::string displayName;  // PR_DISPLAY_NAME; "" leaves it out
  int renderType = 1;       // 1 a file; 2 an embedded message or OLE object
};

// A file document with its short name, bytes and, when given, its long name.
inline Document fileDocument(const std::string& title, const std::string& data, const std::string& longName = "") {
  Document doc;
  doc.title = title;
  doc.data = data;
  doc.longName = longName;
  return doc;
}

class Writer {
 public:
  Writer() {
    put32(0x223E9F78);
    put16(0x0001);
    attribute(1, kAttTnefVersion, std::string("\x00\x00\x01\x00", 4));
  }

  Writer& add(const Document& doc) {
    std::string rend;
    append16(rend, static_cast<std::uint16_t>(doc.renderType));
    append32(rend, 0xFFFFFFFF);
    append16(rend, 0);
    append16(rend, 0);
    append32(rend, 0);
    attribute(2, kAttAttachRenddata, rend);
    if (!doc.title.empty()) attribute(2, kAttAttachTitle, doc.title + std::string(1, '\0'));
    attribute(2, kAttAttachData, doc.data);
    std::vector<std::pair<std::uint32_t, std::string>> props;
    if (!doc.longNameW.empty()) {
      std::string bytes;
      for (char16_t c : doc.longNameW) append16(bytes, static_cast<std::uint16_t>(c));
      append16(bytes, 0);
      props.emplace_back(0x3707001F, bytes);
    }
    if (!doc.longName.empty()) props.emplace_back(0x3707001E, doc.longName + std::string(1, '\0'));
    if (!doc.displayName.empty()) props.emplace_back(0x3001001E, doc.displayName + std::string(1, '\0'));
    std::string block;
    append32(block, static_cast<std::uint32_t>(props.size() + 1));
    // PR_ATTACH_METHOD: by value (1), or an embedded message (5) for the other render type.
    append32(block, 0x37050003);
    append32(block, doc.renderType == 1 ? 1 : 5);
    for (const auto& [tag, value] : props) {
      append32(block, tag);
      append32(block, 1);
      append32(block, static_cast<std::uint32_t>(value.size()));
      block += value;
      while (block.size() % 4 != 0) block.push_back('\0');
    }
    attribute(2, kAttAttachment, block);
    return *this;
  }

  const std::string& bytes() const { return out_; }

 private:
  static constexpr std::uint32_t kAttTnefVersion = (0x0008u << 16) | 0x9006;
  static constexpr std::uint32_t kAttAttachRenddata = (0x0006u << 16) | 0x9002;
  static constexpr std::uint32_t kAttAttachTitle = (0x0001u << 16) | 0x8010;
  static constexpr std::uint32_t kAttAttachData = (0x0006u << 16) | 0x800F;
  static constexpr std::uint32_t kAttAttachment = (0x0006u << 16) | 0x9005;

  static void append16(std::string& s, std::uint16_t v) {
    s.push_back(static_cast<char>(v & 0xFF));
    s.push_back(static_cast<char>(v >> 8));
  }
  static void append32(std::string& s, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  }
  void put16(std::uint16_t v) { append16(out_, v); }
  void put32(std::uint32_t v) { append32(out_, v); }
  void attribute(std::uint8_t level, std::uint32_t id, const std::string& data) {
    out_.push_back(static_cast<char>(level));
    put32(id);
    put32(static_cast<std::uint32_t>(data.size()));
    out_ += data;
    std::uint16_t sum = 0;
    for (unsigned char c : data) sum = static_cast<std::uint16_t>(sum + c);
    put16(sum);
  }

  std::string out_;
};

}  // namespace tneftest
