// The one file that includes ytnef: its headers lack extern "C" and define BYTE, WORD and DWORD as
// macros, so nothing else may see them.
#include "store/CTnefParser.h"

#include <cstring>

#include "mailcore/MCData.h"
#include "mailcore/MCMIMEText.h"
#include "mailcore/MCObject.h"
#include "mailcore/MCString.h"
#include "runtime/Logger.h"

extern "C" {
#include <ytnef.h>
}

namespace {

constexpr unsigned kLongFileNameUnicode = 0x3707001F;
constexpr unsigned kLongFileName = 0x3707001E;
constexpr unsigned kDisplayName = 0x3001001E;
constexpr unsigned kAttachDataObject = 0x3701000D;
constexpr unsigned kAttachDataBinary = 0x37010102;
constexpr int kRenderFile = 1;

variableLength* findProperty(MAPIProps* props, unsigned id) {
  variableLength* found = MAPIFindProperty(props, id);
  return found == MAPI_UNDEFINED || found == nullptr || found->data == nullptr ? nullptr : found;
}

std::string bytesOf(const variableLength& block) {
  if (block.data == nullptr || block.size <= 0) return std::string();
  return std::string(reinterpret_cast<const char*>(block.data), static_cast<std::size_t>(block.size));
}

// An 8-bit name up to its first zero byte: UTF-8 when it is, else read as GB18030.
std::string narrowName(const variableLength& block) {
  std::string raw = bytesOf(block);
  raw.erase(std::min(raw.find('\0'), raw.size()));
  if (raw.empty()) return raw;
  mailcore::AutoreleasePool pool;
  mailcore::String* text = mailcore::String::stringWithData(mailcore::Data::dataWithStdString(raw), nullptr);
  return text != nullptr ? text->utf8() : raw;
}

// The name a document is listed and saved under: of the names the container carries, in their order
// of preference, the first that keeps a name once cut to its last path component, the rule that
// names of message parts follow ("../../x" and "C:\\x" name "x"); a container names no path.
std::string documentName(Attachment* a) {
  std::vector<variableLength*> candidates;
  // ytnef hands Unicode properties over already converted to UTF-8.
  if (variableLength* name = findProperty(&a->MAPI, kLongFileNameUnicode)) candidates.push_back(name);
  if (variableLength* name = findProperty(&a->MAPI, kLongFileName)) {
    candidates.push_back(name);
  } else if (variableLength* display = findProperty(&a->MAPI, kDisplayName)) {
    candidates.push_back(display);
  }
  candidates.push_back(&a->Title);
  for (variableLength* candidate : candidates) {
    std::string name = mailcore::mime::lastPathComponent(narrowName(*candidate));
    if (!name.empty()) return name;
  }
  return std::string();
}

}  // namespace

struct CTnefParser::State {
  TNEFStruct tnef;
};

CTnefParser::CTnefParser() : m_state(std::make_unique<State>()) { TNEFInitialize(&m_state->tnef); }

CTnefParser::~CTnefParser() { TNEFFree(&m_state->tnef); }

int CTnefParser::parse(const char* data, int length) {
  m_files.clear();
  if (data == nullptr || length <= 0) {
    m_result = -1;
    return m_result;
  }
  // ytnef reads through the pointer only; the copy keeps our bytes const.
  std::string copy(data, static_cast<std::size_t>(length));
  m_result = TNEFParseMemory(reinterpret_cast<BYTE*>(&copy[0]), length, &m_state->tnef);
  if (m_result < 0) LOG_WARN("TNEFParseMemory failed: %d", m_result);
  return collectAttachments();
}

int CTnefParser::collectAttachments() {
  if (m_result < 0) return m_result;
  for (Attachment* a = m_state->tnef.starting_attach.next; a != nullptr; a = a->next) {
    if (a->RenderData.atyp != kRenderFile || a->FileData.size <= 0) continue;
    File file;
    file.name = documentName(a);
    if (variableLength* object = findProperty(&a->MAPI, kAttachDataObject)) {
      file.data = bytesOf(*object);
    } else if (variableLength* binary = findProperty(&a->MAPI, kAttachDataBinary)) {
      file.data = bytesOf(*binary);
    } else {
      file.data = bytesOf(a->FileData);
    }
    m_files.push_back(std::move(file));
  }
  return 0;
}

int CTnefParser::getAttachments(std::vector<AttachRecord>& list) {
  return getAttachments(list, list.empty() ? 1 : list.back().index + 1);
}

int CTnefParser::getAttachments(std::vector<AttachRecord>& list, int firstIndex) {
  if (m_result < 0) return m_result;
  int next = firstIndex;
  for (File& file : m_files) {
    file.index = next++;
    AttachRecord record;
    record.index = file.index;
    record.name = file.name;
    record.size = static_cast<int>(file.data.size());
    list.push_back(std::move(record));
  }
  return 0;
}

bool CTnefParser::getAttachmentData(int n, std::string& out) const {
  if (m_result < 0 || n < 1 || static_cast<std::size_t>(n) > m_files.size()) return false;
  out = m_files[static_cast<std::size_t>(n) - 1].data;
  return true;
}

std::vector<std::string> CTnefParser::names() const {
  std::vector<std::string> names;
  for (const File& file : m_files) names.push_back(file.name);
  return names;
}
