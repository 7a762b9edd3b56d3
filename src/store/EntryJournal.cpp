#include "store/EntryJournal.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "runtime/FileUtil.h"
#include "runtime/Logger.h"

namespace {

bool endsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), std::string::npos, end) == 0;
}

}  // namespace

JournalFiles::JournalFiles(std::string directory, std::string suffix, std::string what)
    : m_directory(std::move(directory)), m_suffix(std::move(suffix)), m_what(std::move(what)) {}

std::string JournalFiles::write(const std::string& text) {
  if (!FileUtil::makeDirs(m_directory)) return std::string();  // logged there
  // Names sort in the order the entries were written.
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  char name[64];
  std::snprintf(name, sizeof name, "%020lld-%u",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()),
                ++m_counter);
  const std::string path = FileUtil::joinPath(m_directory, name + m_suffix);
  if (!FileUtil::writeFileAtomic(path, text)) {
    LOG_ERROR("writeFileAtomic %s failed: %s", path.c_str(), std::strerror(errno));
    return std::string();
  }
  return path;
}

void JournalFiles::strikeOut(const std::string& path) const {
  if (std::remove(path.c_str()) != 0 && errno != ENOENT) {
    LOG_WARN("remove %s failed: %s", path.c_str(), std::strerror(errno));
  }
}

std::vector<std::pair<std::string, std::string>> JournalFiles::read() const {
  std::error_code error;
  std::vector<std::string> paths;
  for (std::filesystem::directory_iterator it(m_directory, error), end; !error && it != end; it.increment(error)) {
    const std::string path = it->path().string();
    if (path.find(m_suffix + ".tmp") != std::string::npos) {
      // An entry a kill stopped half-written: its change never began.
      std::remove(path.c_str());
      continue;
    }
    if (endsWith(path, m_suffix)) paths.push_back(path);
  }
  std::sort(paths.begin(), paths.end());
  std::vector<std::pair<std::string, std::string>> entries;
  for (const std::string& path : paths) {
    std::string text;
    // An entry is followed only when it is the user's own: anyone else's could direct the store.
    if (!FileUtil::readOwnFile(path, text)) {
      discard(path);
      continue;
    }
    entries.emplace_back(path, std::move(text));
  }
  return entries;
}

void JournalFiles::discard(const std::string& path) const {
  LOG_ERROR("unreadable %s entry %s: removed", m_what.c_str(), path.c_str());
  std::remove(path.c_str());
}

void JournalFiles::clear() const {
  std::error_code error;
  std::filesystem::remove_all(m_directory, error);
  if (error) LOG_WARN("remove_all %s failed: %s", m_directory.c_str(), error.message().c_str());
}
