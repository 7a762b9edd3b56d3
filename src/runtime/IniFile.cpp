#include "runtime/IniFile.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>

#include "runtime/FileUtil.h"
#include "runtime/Logger.h"

namespace {

constexpr const char* kLineEnd = "\r\n";

// The file as a Windows text-mode read sees it: each CR LF pair becomes one LF; a lone CR stays.
bool readText(const std::string& path, std::string& text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  text.clear();
  text.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') continue;
    text += raw[i];
  }
  return true;
}

IniEntry commentEntry(const std::string& line) {
  IniEntry entry;
  entry.rawLine = line;
  entry.isComment = 1;
  return entry;
}

// A key line under `sectionLine`: the section is the header without its first and last character.
IniEntry keyEntry(const std::string& sectionLine, const std::string& line) {
  IniEntry entry;
  entry.section = sectionLine.size() >= 2 ? sectionLine.substr(1, sectionLine.size() - 2) : "";
  const std::size_t equals = line.find('=');
  if (equals == std::string::npos) {
    entry.key = line;
    entry.value = line;
  } else {
    entry.key = line.substr(0, equals);
    entry.value = line.substr(equals + 1);
  }
  return entry;
}

}  // namespace

IniFile::IniFile(const std::string& path, int /*unused*/) : path_(path) { load(); }

IniFile::~IniFile() {
  if (!dirty_) return;
  try {
    std::printf("AUTO save Config file[%s]\n", path_.c_str());
    save();
  } catch (const std::exception& error) {
    LOG_ERROR("auto save of [%s] failed: %s", path_.c_str(), error.what());
  } catch (...) {
    LOG_ERROR("auto save of [%s] failed", path_.c_str());
  }
}

void IniFile::load() {
  entries_.clear();
  std::string text;
  if (!readText(path_, text)) {
    std::printf("load config, file [%s] not exist", path_.c_str());
    return;
  }
  std::string sectionLine;
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (text[pos] == '#') {
      // A comment ends at LF or CR; that character then starts the next line.
      std::size_t end = text.find_first_of("\r\n", pos);
      if (end == std::string::npos) end = text.size();
      entries_.push_back(commentEntry(text.substr(pos, end - pos)));
      pos = end;
      continue;
    }
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    if (line.empty()) continue;
    if (line[0] == '[') {
      sectionLine = line;
    } else if (!sectionLine.empty()) {
      entries_.push_back(keyEntry(sectionLine, line));
    }
    // A key line before any section line has no place in the file and is dropped.
  }
}

std::string IniFile::getValue(const std::string& section, const std::string& key) const {
  for (const IniEntry& entry : entries_) {
    if (!entry.isComment && entry.section == section && entry.key == key) return entry.value;
  }
  std::printf("DEBUG: [%s] of--[%s] not found\n", section.c_str(), key.c_str());
  return std::string();
}

void IniFile::setValue(const std::string& section, const std::string& key, const std::string& value) {
  dirty_ = true;
  IniEntry added;
  added.section = section;
  added.key = key;
  added.value = value;
  auto inSection = [&section](const IniEntry& entry) {
    return !entry.isComment && entry.section == section;
  };
  auto it = entries_.begin();
  while (it != entries_.end() && !inSection(*it)) ++it;
  if (it == entries_.end()) {
    entries_.push_back(added);
    return;
  }
  // Only the first uninterrupted run of the section is searched; a comment ends the run.
  for (; it != entries_.end() && inSection(*it); ++it) {
    if (it->key == key) {
      it->value = value;
      return;
    }
  }
  entries_.insert(it, added);
}

std::string IniFile::render() const {
  enum class Marker { AtStart, AfterComment, AfterSection };
  std::ostringstream out;
  std::string lastSection;
  bool headerWritten = false;  // a section named "" needs its header too
  Marker marker = Marker::AtStart;
  for (const IniEntry& entry : entries_) {
    if (entry.isComment) {
      if (marker != Marker::AtStart) out << kLineEnd;
      out << entry.rawLine << kLineEnd;
      marker = Marker::AfterComment;
      continue;
    }
    if (!headerWritten || entry.section != lastSection) {
      if (marker == Marker::AfterSection) out << kLineEnd;
      out << '[' << entry.section << ']' << kLineEnd;
      lastSection = entry.section;
      headerWritten = true;
      marker = Marker::AfterSection;
    }
    if (!entry.key.empty()) out << entry.key << '=' << entry.value << kLineEnd;
  }
  out << kLineEnd;
  return out.str();
}

int IniFile::save() {
  if (!FileUtil::writeFileAtomic(path_, render())) {
    LOG_ERROR("save config file [%s] failed", path_.c_str());
    return -1;
  }
  dirty_ = false;
  return 0;
}
