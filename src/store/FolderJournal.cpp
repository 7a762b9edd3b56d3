#include "store/FolderJournal.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "runtime/FileUtil.h"
#include "runtime/Logger.h"

namespace {

constexpr char kEntrySuffix[] = ".folder";
constexpr char kHeaderWord[] = "folder";
constexpr char kKindLetters[] = "RD";  // in the order of PendingFolderChange::Kind

bool endsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), std::string::npos, end) == 0;
}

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
  const std::size_t body = text.size() - lineEnd - 1;
  if (oldSize <= 0 || newSize < 0 || static_cast<unsigned long long>(oldSize + newSize) != body) return false;
  change.kind = static_cast<Kind>(kindLetter - kKindLetters);
  if ((change.kind == Kind::kRename) != (newSize > 0)) return false;
  if (change.accountId <= 0 || change.folderId <= 0) return false;
  change.keepFiles = keep == 1;
  change.oldName = text.substr(lineEnd + 1, static_cast<std::size_t>(oldSize));
  change.newName = text.substr(lineEnd + 1 + static_cast<std::size_t>(oldSize));
  return true;
}

FolderJournal::FolderJournal(std::string directory) : m_directory(std::move(directory)) {}

bool FolderJournal::begin(PendingFolderChange& change) {
  if (!FileUtil::makeDirs(m_directory)) return false;  // logged there
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  char name[64];
  std::snprintf(name, sizeof name, "%020lld-%u%s",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()),
                ++m_counter, kEntrySuffix);
  change.path = FileUtil::joinPath(m_directory, name);
  if (!FileUtil::writeFileAtomic(change.path, change.encode())) {
    LOG_ERROR("writeFileAtomic %s failed: %s", change.path.c_str(), std::strerror(errno));
    change.path.clear();
    return false;
  }
  return true;
}

void FolderJournal::end(const PendingFolderChange& change) {
  if (change.path.empty()) return;
  if (std::remove(change.path.c_str()) != 0 && errno != ENOENT) {
    LOG_WARN("remove %s failed: %s", change.path.c_str(), std::strerror(errno));
  }
}

std::vector<PendingFolderChange> FolderJournal::pending() const {
  std::vector<PendingFolderChange> changes;
  std::error_code error;
  std::vector<std::string> paths;
  for (std::filesystem::directory_iterator it(m_directory, error), end; !error && it != end; it.increment(error)) {
    const std::string path = it->path().string();
    if (path.find(std::string(kEntrySuffix) + ".tmp") != std::string::npos) {
      // An entry a kill stopped half-written: its change never began.
      std::remove(path.c_str());
      continue;
    }
    if (endsWith(path, kEntrySuffix)) paths.push_back(path);
  }
  std::sort(paths.begin(), paths.end());
  for (const std::string& path : paths) {
    std::string text;
    PendingFolderChange change;
    if (!FileUtil::readWholeFile(path, text) || !PendingFolderChange::decode(text, change)) {
      LOG_ERROR("unreadable folder change entry %s: removed", path.c_str());
      std::remove(path.c_str());
      continue;
    }
    change.path = path;
    changes.push_back(std::move(change));
  }
  return changes;
}

void FolderJournal::clear() {
  std::error_code error;
  std::filesystem::remove_all(m_directory, error);
  if (error) LOG_WARN("remove_all %s failed: %s", m_directory.c_str(), error.message().c_str());
}
