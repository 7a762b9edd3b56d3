#pragma once
// The file "StorePath" of the installation, which names the user data folder, and the limits a user
// data folder's path must keep. Its text is bytes of the system code page, UTF-8 here: what it says
// is judged as the start will use it, byte for byte, before anything is made on it.

#include <cstddef>
#include <string>

// What the start takes from "StorePath".
struct StorePathReading {
  bool present = false;  // the file exists (or something else of that name does)
  // The user data folder it names; empty when the file is empty or refused (but for white space
  // before an absolute path: then the path after it, for the refusal to name).
  std::string path;
  std::string refusal;   // why the start is refused for it (the file or its text); empty when not
  // Where an older reading of the same text put the user data folder, when it differs from `path`:
  // that reading kept a leading byte-order mark, and white space before an absolute path, so that
  // the folder lay in the installation under a name beginning with them. Relative to the working
  // directory.
  std::string olderReading;
};

// Reads "StorePath" in the working directory: only a regular file is read (it is opened without
// waiting, so that a FIFO cannot hold the start); anything else, or a file that cannot be opened
// or read, refuses the start. Its text is taken up to its first zero byte and judged by
// judgeStorePathText; no more is read than a path with a byte-order mark and a line end can take,
// and a file with no zero byte within that bound is refused (never cut), however large it is.
StorePathReading readStorePath();

// Judges a text of "StorePath" (`shown` names the file in refusals): trailing line ends are dropped
// (an editor's newline) and so is a leading UTF-8 byte-order mark (as editors write it). A text
// that is then not UTF-8, or holds a control character (C0, DEL, C1: a second line, for one), or
// starts with white space before an absolute path is refused. An empty text names no folder.
StorePathReading judgeStorePathText(const std::string& text, const std::string& shown);

// The longest path, in bytes, that the start itself makes below the user data folder (the "/"
// after the folder included): its logs, dumps, databases and their journals, the pending-change
// journals and the temporary names the files are written under first.
std::size_t longestPathMadeBelow();

// Why the user data folder at the absolute path `absolute` cannot be used as it stands: a path that
// is not UTF-8 (every conversion of it must give the same bytes back), a component longer than
// NAME_MAX, or a path that with `below` more bytes would not fit PATH_MAX. Empty when none applies.
std::string userPathFault(const std::string& absolute, std::size_t below);
