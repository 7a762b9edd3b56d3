/*
 * Builds each mail of the download benchmark as a string that depends only on its number.
 * downloadMail seeds a DownloadRng from the number and draws the sender, subject, body text, size
 * and attachment bytes from it in a fixed order, so adding or moving one draw changes every later
 * value of that mail. The language and whether there is an attachment come from n itself, not from
 * the generator. Chinese subjects and attachments go through base64Of, text bodies through textOf,
 * and the HTML alternative is built from the same text by htmlOf.
 */
#pragma once
// The mails of the first-download benchmark, made the same on every machine from their number:
// 7 in 10 are text mails of 2-6 KB (plain, or text and HTML alternatives), 3 in 10 carry a 20-200 KiB
// attachment in base64; half of the subjects are Chinese (RFC 2047 encoded-words), half English.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace benchsupport {

// splitmix64: a fixed sequence from a seed, whatever the standard library.
class DownloadRng {
 public:
  explicit DownloadRng(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    // Each call advances the state by the same odd constant, and the two multiply-xorshift rounds
    // mix it, so a seed always yields the same sequence.
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  // Both bounds are included and low must not exceed high: between(3, 7) is 3 + next() % 5, giving
  // 3 to 7.
  std::size_t between(std::size_t low, std::size_t high) { return low + next() % (high - low + 1); }
  template <typename T, std::size_t N>
  const T& pick(const T (&items)[N]) {
    return items[next() % N];
  }

 private:
  std::uint64_t state_;
};

// Base64 of `bytes`; with a line length, broken into CR LF lines of that many characters.
inline std::string base64Of(const std::string& bytes, std::size_t lineLength = 0) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve(bytes.size() * 4 / 3 + bytes.size() / 38 + 8);
  std::size_t column = 0;
  auto put = [&](char c) {
    out += c;
    // column counts the characters on the current line, so a CR LF follows exactly every
    // lineLength characters.
    if (lineLength != 0 && ++column == lineLength) {
      out += "\r\n";
      column = 0;
    }
  };
  std::size_t i = 0;
  // Only whole 3-byte groups are taken here: 7 bytes are encoded as groups at 0 and 3, and the
  // byte at 6 is left for the tail below.
  for (; i + 2 < bytes.size(); i += 3) {
    const std::uint32_t v = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8 |
                            static_cast<unsigned char>(bytes[i + 2]);
    put(kAlphabet[v >> 18 & 63]);
    put(kAlphabet[v >> 12 & 63]);
    put(kAlphabet[v >> 6 & 63]);
    put(kAlphabet[v & 63]);
  }
  // One leftover byte gives two characters and "==", while two leftover bytes give three
  // characters and "=".
  if (i < bytes.size()) {
    std::uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    put(kAlphabet[v >> 18 & 63]);
    put(kAlphabet[v >> 12 & 63]);
    put(i + 1 < bytes.size() ? kAlphabet[v >> 6 & 63] : '=');
    put('=');
  }
  // A CR LF closes only a partial last line, because put already ended a full one. The attachment
  // body therefore always ends on a line break, so the closing boundary starts its own line.
  if (lineLength != 0 && column != 0) out += "\r\n";
  return out;
}

namespace download_mail_detail {

const char* const kEnglishWords[] = {
    "quarterly", "report", "meeting", "budget", "schedule", "review", "project", "update", "invoice", "contract",
    "team", "customer", "release", "draft", "minutes", "proposal", "travel", "training", "deadline", "office",
    "the", "of", "and", "for", "with", "next", "week", "please", "find", "attached", "regards", "thanks"};
const char* const kChinesePhrases[] = {"季度报告", "会议纪要", "项目进度", "预算审核", "合同草案", "发票", "客户反馈",
                                       "版本发布", "培训安排", "出差申请", "年度总结", "请查收附件", "下周", "谢谢",
                                       "关于", "的通知", "团队", "办公室"};
const char* const kNames[] = {"Alice Chen", "Bob Li", "Carol Wang", "David Zhang", "Eve Liu", "Frank Zhao",
                              "Grace Huang", "Henry Wu"};
const char* const kDays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

struct AttachmentKind {
  const char* type;
  const char* extension;
};
const AttachmentKind kAttachments[] = {
    {"application/pdf", "pdf"}, {"image/jpeg", "jpg"}, {"application/zip", "zip"}, {"image/png", "png"}};

// A Chinese subject is one encoded-word per phrase on folded lines (an encoded-word stays within
// 75 characters); the blanks between encoded-words are not part of the text.
inline std::string subjectOf(DownloadRng& rng, int n, bool chinese) {
  std::string subject;
  const std::size_t words = rng.between(3, 7);
  for (std::size_t i = 0; i < words; ++i) {
    // A CR LF followed by a space folds the header, so each Chinese encoded-word sits on a
    // continuation line.
    if (i != 0) subject += chinese ? "\r\n " : " ";
    subject += chinese ? "=?UTF-8?B?" + base64Of(rng.pick(kChinesePhrases)) + "?=" : rng.pick(kEnglishWords);
  }
  // The number suffix is its own encoded-word for Chinese subjects, so the raw text never mixes
  // with encoded text.
  return subject + (chinese ? "\r\n =?UTF-8?B?" + base64Of(" #" + std::to_string(n)) + "?=" : " #" + std::to_string(n));
}

// Sentences until at least `size` bytes, in CR LF lines.
inline std::string textOf(DownloadRng& rng, std::size_t size, bool chinese) {
  std::string text;
  std::string line;
  // The partial line is counted too, and the loop stops once text and line together reach size.
  // The result is therefore at least size bytes plus the final CR LF.
  while (text.size() + line.size() < size) {
    const std::size_t words = rng.between(5, 12);
    for (std::size_t i = 0; i < words; ++i) {
      if (!chinese && !line.empty()) line += ' ';
      line += chinese ? rng.pick(kChinesePhrases) : rng.pick(kEnglishWords);
    }
    line += chinese ? "。" : ".";
    // Lengths are in bytes, so a Chinese line of UTF-8 passes 60 after far fewer characters than
    // an English one.
    if (line.size() > 60) {
      text += line + "\r\n";
      line.clear();
    } else if (!chinese) {
      line += ' ';
    }
  }
  return text + line + "\r\n";
}

inline std::string htmlOf(const std::string& text) {
  std::string html = "<html><head><meta charset=\"utf-8\"></head><body>\r\n<p>";
  for (char c : text) {
    // Each LF closes one paragraph and opens the next, and each CR is dropped.
    if (c == '\n') {
      html += "</p>\r\n<p>";
    } else if (c != '\r') {
      html += c;
    }
  }
  return html + "</p>\r\n</body></html>\r\n";
}

inline std::string textPart(const std::string& type, const std::string& body) {
  return "Content-Type: " + type + "; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n" + body;
}

}  // namespace download_mail_detail

// Mail number n (from 1) of the download benchmark, addressed to `to`.
inline std::string downloadMail(int n, const std::string& to) {
  using namespace download_mail_detail;
  DownloadRng rng(0x5EED0000ULL + static_cast<std::uint64_t>(n));
  const bool chinese = n % 2 == 0;
  // Units digits 2, 5 and 8 give 3 of every 10 mails an attachment.
  const bool withAttachment = n % 10 == 2 || n % 10 == 5 || n % 10 == 8;
  const std::string name = rng.pick(kNames);
  char date[64];
  // The date comes from n alone and uses no draws. For n = 30 it is "Wed, 3 Jul 2024 06:30:00
  // +0800".
  std::snprintf(date, sizeof date, "%s, %d %s 2024 %02d:%02d:%02d +0800", kDays[n % 7], 1 + n % 28, kMonths[n % 12],
                n % 24, n % 60, (n / 60) % 60);
  const std::string boundary = "=_bench_boundary_" + std::to_string(n);
  std::string mail = "From: \"" + name + "\" <sender" + std::to_string(n % 300) + "@example.test>\r\nTo: " + to +
                     "\r\nSubject: " + subjectOf(rng, n, chinese) + "\r\nDate: " + date + "\r\nMessage-ID: <" +
                     std::to_string(n) + ".download@bench.example.test>\r\nMIME-Version: 1.0\r\n";
  if (withAttachment) {
    const AttachmentKind& kind = rng.pick(kAttachments);
    // Between 20480 and 204800 bytes.
    std::string bytes(rng.between(20 * 1024, 200 * 1024), '\0');
    // Each draw fills 8 bytes, lowest byte first, and the last group is cut to the bytes that are
    // left.
    for (std::size_t i = 0; i < bytes.size(); i += 8) {
      const std::uint64_t v = rng.next();
      for (std::size_t k = 0; k < 8 && i + k < bytes.size(); ++k) bytes[i + k] = static_cast<char>(v >> (8 * k));
    }
    mail += "Content-Type: multipart/mixed; boundary=\"" + boundary + "\"\r\n\r\n--" + boundary + "\r\n" +
            textPart("text/plain", textOf(rng, rng.between(500, 1500), chinese)) + "\r\n--" + boundary +
            "\r\nContent-Type: " + kind.type + "; name=\"attachment-" + std::to_string(n) + "." + kind.extension +
            "\"\r\nContent-Disposition: attachment; filename=\"attachment-" + std::to_string(n) + "." +
            kind.extension + "\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" + base64Of(bytes, 76) + "--" +
            boundary + "--\r\n";
    return mail;
  }
  const std::size_t size = rng.between(2000, 6000);
  const std::size_t header = mail.size();
  if (n % 3 == 0) {
    // For every third plain mail, the header length and 100 bytes for the part header come off the
    // target. With size 3000 and a 700-byte header, textOf gets 2200. If the target is too small
    // for that, it gets 100.
    return mail + textPart("text/plain", textOf(rng, size > header + 100 ? size - header - 100 : 100, chinese));
  }
  // Text and HTML alternatives share what is left of the size; HTML markup adds about a tenth.
  const std::size_t left = size > header + 400 ? size - header - 400 : 200;
  // Nine twentieths of what is left goes to the text, and the HTML copy takes slightly more. With
  // left = 2000, the text is about 900 bytes.
  const std::string text = textOf(rng, left * 9 / 20, chinese);
  return mail + "Content-Type: multipart/alternative; boundary=\"" + boundary + "\"\r\n\r\n--" + boundary + "\r\n" +
         textPart("text/plain", text) + "\r\n--" + boundary + "\r\n" + textPart("text/html", htmlOf(text)) + "\r\n--" +
         boundary + "--\r\n";
}

}  // namespace benchsupport
