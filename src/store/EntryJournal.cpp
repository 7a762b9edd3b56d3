#include "store/EntryJournal.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "platform/FailureLog.h"
#include "platform/FolderBelow.h"
#include "runtime/FileUtil.h"
#include "runtime/Logger.h"
#include "runtime/UserPath.h"

namespace {

bool endsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), std::string::npos, end) == 0;
}

// The journal's folder, reached from the user data folder without following a link: a link or
// another user's folder in its place (or in place of a folder above it) would have the service
// list, read and delete what another user keeps there. Such a folder is named in the log with what
// was not done (`notDone`) and left alone; a missing one is an empty journal.
platform::FolderBelow openJournalFolder(const std::string& directory, const char* notDone,
                                        platform::MissingBelow missing = platform::MissingBelow::Left) {
  platform::FolderBelow folder(get_user_path(), directory, missing);
  platform::logFailureBelow(folder.error(), folder.why(), notDone);
  return folder;
}

std::string lastName(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

JournalFiles::JournalFiles(std::string directory, std::string suffix, std::string what)
    : m_directory(std::move(directory)), m_suffix(std::move(suffix)), m_what(std::move(what)) {}

std::string JournalFiles::write(const std::string& text) {
  const platform::FolderBelow folder = openJournalFolder(m_directory, "written", platform::MissingBelow::Made);
  if (folder.error() != 0) return std::string();  // logged there
  // Names sort in the order the entries were written.
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  char name[64];
  std::snprintf(name, sizeof name, "%020lld-%u",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()),
                ++m_counter);
  // Written through the folder reached again without a link (failures logged there).
  const std::string path = FileUtil::joinPath(m_directory, name + m_suffix);
  if (!FileUtil::writeFileAtomic(path, text)) {
    LOG_ERROR("%s entry %s not written", m_what.c_str(), path.c_str());
    return std::string();
  }
  return path;
}

void JournalFiles::strikeOut(const std::string& path) const {
  removeEntry(path);
}

void JournalFiles::removeEntry(const std::string& path) const {
  std::string why;
  platform::logFailureBelow(platform::removeBelow(get_user_path(), path, &why), why, "removed");
}

std::vector<std::pair<std::string, std::string>> JournalFiles::read() const {
  const platform::FolderBelow folder = openJournalFolder(m_directory, "read");
  std::vector<std::string> names;
  std::string why;
  if (folder.error() != 0) return {};
  if (folder.list(&names, &why) != 0) {
    platform::logFailure(why);
    return {};
  }
  std::vector<std::string> paths;
  for (const std::string& name : names) {
    if (name.find(m_suffix + ".tmp") != std::string::npos) {
      // An entry a kill stopped half-written: its change never began.
      platform::logFailureBelow(folder.remove(name, &why), why, "removed");
      continue;
    }
    if (endsWith(name, m_suffix)) paths.push_back(FileUtil::joinPath(m_directory, name));
  }
  std::sort(paths.begin(), paths.end());
  std::vector<std::pair<std::string, std::string>> entries;
  for (const std::string& path : paths) {
    std::string text;
    // An entry is followed only when it is the user's own: anyone else's could direct the store.
    if (!FileUtil::readOwnFile(path, text)) {
      LOG_ERROR("unreadable %s entry %s: removed", m_what.c_str(), path.c_str());
      platform::logFailureBelow(folder.remove(lastName(path), &why), why, "removed");
      continue;
    }
    entries.emplace_back(path, std::move(text));
  }
  return entries;
}

void JournalFiles::discard(const std::string& path) const {
  LOG_ERROR("unreadable %s entry %s: removed", m_what.c_str(), path.c_str());
  removeEntry(path);
}

void JournalFiles::clear() const {
  std::string why;
  platform::logFailureBelow(platform::removeTreeBelow(get_user_path(), m_directory, &why), why, "removed");
}
