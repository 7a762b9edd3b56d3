#pragma once
// Keeps every line the service and the launcher write (a log record, a line on standard error) one
// line, whatever text it carries: a file name, a server's answer or a header may hold a line end of
// someone else's choosing, which would otherwise start a line that looks like the program's own.
//
// A control character is written spelled out: line feed as \n, carriage return as \r, every other
// C0 character and DEL as \xNN (escape: \x1b, NUL: \x00). The tab stays, as do all other bytes, so
// UTF-8 text and names read as they are. A backslash stays as it is too: a name may then look like
// it holds an escape, but can never end the line; and text spelled out once is left as it is when
// spelled out again.

#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

// The stack buffer tellStandardError fills before each write(2): a line longer than it spelled out
// goes in pieces, each spelled-out byte whole within one.
constexpr std::size_t kStandardErrorBuffer = 1024;

// Appends `text` to `line` with its control characters spelled out.
void appendOneLine(std::string& line, std::string_view text);

// `text` with its control characters spelled out.
std::string oneLine(std::string_view text);

// Writes `text`, spelled out, and a line end to standard error, in as few write(2) calls as its
// length allows. Uses nothing but write(2) and the stack, so that a signal handler may call it.
void tellStandardError(std::string_view text);

}  // namespace platform
