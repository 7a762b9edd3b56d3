#include "store/MoveJournal.h"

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

constexpr char kEntrySuffix[] = ".move";
constexpr char kHeaderWord[] = "move";

constexpr char kKindLetters[] = "LSB";  // in the order of PendingMove::Kind

}  // namespace

bool PendingMove::hasKind(Kind kind) const {
  for (const Item& item : items) {
    if (item.kind == kind) return true;
  }
  return false;
}

std::string PendingMove::encode() const {
  std::ostringstream out;
  out << kHeaderWord << ' ' << sourceFolderId << ' ' << destinationFolderId << '\n';
  for (const Item& item : items) {
    out << kKindLetters[static_cast<int>(item.kind)] << ' ' << item.mailId << ' ' << item.earlierId << ' '
        << item.done << ' ' << item.uid << '\n';
  }
  return out.str();
}

bool PendingMove::decode(const std::string& text, PendingMove& move) {
  std::istringstream in(text);
  std::string line;
  if (!std::getline(in, line)) return false;
  std::istringstream header(line);
  std::string word;
  if (!(header >> word >> move.sourceFolderId >> move.destinationFolderId) || word != kHeaderWord) return false;
  move.items.clear();
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string letter;
    Item item;
    if (!(fields >> letter >> item.mailId >> item.earlierId >> item.done) || letter.size() != 1) return false;
    const char* kind = std::strchr(kKindLetters, letter[0]);
    if (kind == nullptr || *kind == '\0') return false;
    fields >> std::ws;
    std::getline(fields, item.uid);
    if (item.uid.empty()) return false;
    item.kind = static_cast<Kind>(kind - kKindLetters);
    move.items.push_back(std::move(item));
  }
  return !move.items.empty();
}

MoveJournal::MoveJournal(std::string directory) : m_directory(std::move(directory)) {}

bool MoveJournal::begin(PendingMove& move) {
  if (!FileUtil::makeDirs(m_directory)) return false;  // logged there
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  char name[64];
  std::snprintf(name, sizeof name, "%020lld-%u%s",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()),
                ++m_counter, kEntrySuffix);
  move.path = FileUtil::joinPath(m_directory, name);
  if (!FileUtil::writeFileAtomic(move.path, move.encode())) {
    LOG_ERROR("writeFileAtomic %s failed: %s", move.path.c_str(), std::strerror(errno));
    move.path.clear();
    return false;
  }
  return true;
}

void MoveJournal::end(const PendingMove& move) {
  if (move.path.empty()) return;
  if (std::remove(move.path.c_str()) != 0 && errno != ENOENT) {
    LOG_WARN("remove %s failed: %s", move.path.c_str(), std::strerror(errno));
  }
}

std::vector<PendingMove> MoveJournal::pending() const {
  std::vector<PendingMove> moves;
  std::error_code error;
  std::vector<std::string> paths;
  for (std::filesystem::directory_iterator it(m_directory, error), end; !error && it != end; it.increment(error)) {
    const std::string path = it->path().string();
    if (path.find(std::string(kEntrySuffix) + ".tmp") != std::string::npos) {
      // An entry a kill stopped half-written: its move never began.
      std::remove(path.c_str());
      continue;
    }
    if (path.size() > std::strlen(kEntrySuffix) &&
        path.compare(path.size() - std::strlen(kEntrySuffix), std::string::npos, kEntrySuffix) == 0) {
      paths.push_back(path);
    }
  }
  // In the order they were begun.
  std::sort(paths.begin(), paths.end());
  for (const std::string& path : paths) {
    std::string text;
    PendingMove move;
    if (!FileUtil::readWholeFile(path, text) || !PendingMove::decode(text, move)) {
      LOG_ERROR("unreadable move entry %s: removed", path.c_str());
      std::remove(path.c_str());
      continue;
    }
    move.path = path;
    moves.push_back(std::move(move));
  }
  return moves;
}

void MoveJournal::clear() {
  std::error_code error;
  std::filesystem::remove_all(m_directory, error);
  if (error) LOG_WARN("remove_all %s failed: %s", m_directory.c_str(), error.message().c_str());
}
