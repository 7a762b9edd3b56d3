#include "store/FolderJournal.h"

#include <cstring>
#include <sstream>
#include <utility>

namespace {

constexpr char kEntrySuffix[] = ".folder";
constexpr char kHeaderWord[] = "folder";
constexpr char kKindLetters[] = "RD";  // in the order of PendingFolderChange::Kind

}  // namespace

// The names follow the header line by their lengths: a server's folder name may hold spaces and
// line breaks.
std::string PendingFolderChange::encode() const {
  std::ostringstream out;
  out << kHeaderWord << ' ' << kKindLetters[static_cast<int>(kind)] << ' ' << accountId << ' ' << folderId << ' '
      << (keepFiles ? 1 : 0) << ' ' << oldName.size() << ' ' << newName.size() << '\n'
      << oldName << newName;
  return out.str();
}

bool PendingFolderChange::decode(const std::string& text, PendingFolderChange& change) {
  const std::size_t lineEnd = text.find('\n');
  if (lineEnd == std::string::npos) return false;
  std::istringstream header(text.substr(0, lineEnd));
  std::string word;
  std::string letter;
  int keep = 0;
  long long oldSize = -1;
  long long newSize = -1;
  if (!(header >> word >> letter >> change.accountId >> change.folderId >> keep >> oldSize >> newSize)) return false;
  header >> std::ws;
  if (!header.eof() || word != kHeaderWord || letter.size() != 1 || (keep != 0 && keep != 1)) return false;
  const char* kindLetter = std::strchr(kKindLetters, letter[0]);
  if (kindLetter == nullptr || *kindLetter == '\0') return false;
  // Compared one at a time: told lengths of a damaged entry may be anything, and their sum overflow.
  const long long body = static_cast<long long>(text.size() - lineEnd - 1);
  if (oldSize <= 0 || newSize < 0 || oldSize > body || newSize != body - oldSize) return false;
  change.kind = static_cast<Kind>(kindLetter - kKindLetters);
  if ((change.kind == Kind::kRename) != (newSize > 0)) return false;
  if (change.accountId <= 0 || change.folderId <= 0) return false;
  change.keepFiles = keep == 1;
  change.oldName = text.substr(lineEnd + 1, static_cast<std::size_t>(oldSize));
  change.newName = text.substr(lineEnd + 1 + static_cast<std::size_t>(oldSize));
  return true;
}

FolderJournal::FolderJournal(std::string directory)
    : EntryJournal(std::move(directory), kEntrySuffix, "folder change") {}
