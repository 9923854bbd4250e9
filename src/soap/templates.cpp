// Message templates: tvlFormattedMessages, TSOAPMessageInterface (the template
// store on the interfaces file) and message construction.
#include "soap/templates.h"

#include <sys/utsname.h>

#include <algorithm>
#include <fstream>
#include <stdexcept>

#include "common/common.h"
#include "common/constants.h"
#include "security/security.h"
#include "xml/dformat.h"

namespace velora {
namespace {

// The namespace whose prefix IncludeFixedFields looks up for the fixed tags; "cce" is used when
// the manager has none.
constexpr std::string_view kCommonCoreNamespace =
    "http://ns.electronichealth.net.au/hi/xsd/common/CommonCoreElements/3.0";
// ConstructMessage fills this tag across the whole template, ignoring case, before any caller tag
// is swapped in.
constexpr std::string_view kMessageIdTag = "<#wsa:MessageID>";

// Every line gets CR LF, including the last; an empty list gives "".
std::string JoinLines(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + "\r\n";
  return text;
}

// Replaces every occurrence of needle (ignoring ASCII case) in text.
bool ReplaceAllNoCase(std::string& text, std::string_view needle, std::string_view value) {
  bool replaced = false;
  size_t at = FindNoCase(text, needle);
  while (at != std::string::npos) {
    text.replace(at, needle.size(), value);
    replaced = true;
    // The search resumes after the inserted value, so a value that contains the needle is not
    // replaced again and the loop ends. The result reports whether any replacement happened.
    at = FindNoCase(text, needle, at + value.size());
  }
  return replaced;
}

// A value as it may stand in one dFormat column: no line breaks, and no
// comment opener that the conversion would cut the text at.
std::string ColumnValue(std::string_view value) {
  std::string out(value);
  for (char& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  // For example, "a<!--b" becomes "a<! --b". The search resumes past the inserted space, so each
  // opener is changed once.
  for (size_t at = out.find("<!--"); at != std::string::npos; at = out.find("<!--", at + 2)) {
    out.insert(at + 2, " ");
  }
  return out;
}

// Applies the replacements (tag text, value) to the columns of every line
// holding a tag, and rejoins those lines with the column rules.
std::string ReplaceInColumns(std::string_view text,
                             const std::vector<std::pair<std::string, std::string>>& replacements) {
  std::string out;
  out.reserve(text.size());
  size_t start = 0;
  // Each line keeps its own ending (LF, CR LF, a lone CR at the end, or none), so lines without
  // tags come back byte for byte. Text ending in LF yields a final empty piece that adds nothing.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    const bool last = end == std::string_view::npos;
    std::string_view line = text.substr(start, last ? std::string_view::npos : end - start);
    std::string_view ending;
    if (!last) ending = "\n";
    // The CR is split off so the last column does not carry it through SplitDFormatLine, and it is
    // restored with the ending.
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
      ending = last ? "\r" : "\r\n";
    }
    if (line.find("<#") == std::string_view::npos) {
      out.append(line);
    } else {
      std::vector<std::string> columns = SplitDFormatLine(line);
      bool changed = false;
      for (auto& column : columns) {
        for (const auto& [tag, value] : replacements) {
          // Once a column holds no "<#", the remaining replacements are skipped for it.
          if (column.find("<#") == std::string::npos) break;
          changed = ReplaceAllNoCase(column, tag, value) || changed;
        }
      }
      // Only changed lines are rejoined, so tag lines that matched nothing keep their original
      // layout.
      out += changed ? JoinDFormatLine(columns) : std::string(line);
    }
    out.append(ending);
    if (last) break;
    start = end + 1;
  }
  return out;
}

std::string PlatformText() {
  struct utsname name {};
  // Falls back to "Linux" when uname fails; otherwise it gives the system name and release
  // separated by a space.
  if (::uname(&name) != 0) return "Linux";
  return std::string(name.sysname) + " " + name.release;
}

}  // namespace

// ---------------------------------------------------------------------------
// tvlFormattedMessages

std::vector<std::string>& tvlFormattedMessages::AddMessage(const std::string& AName,
                                                           std::string_view AMessageText) {
  std::vector<std::string> lines = SplitLines(AMessageText);
  // An existing name is overwritten in place, keeping its position. The returned reference stays
  // valid only until messages_ next grows or loses an entry.
  int index = MessageExists(AName);
  if (index >= 0) {
    messages_[static_cast<size_t>(index)].second = std::move(lines);
    return messages_[static_cast<size_t>(index)].second;
  }
  messages_.emplace_back(AName, std::move(lines));
  return messages_.back().second;
}

void tvlFormattedMessages::LoadMessage(const std::string& AName, const std::string& AFilename,
                                       bool Reload) {
  // With Reload the name is dropped first, so it is read again. Without it, an already loaded name
  // keeps its lines and the file is not even checked.
  if (Reload) DeleteMessage(AName);
  if (MessageExists(AName) >= 0) return;
  // A missing file throws before anything is added.
  if (!FileExists(AFilename)) throw std::runtime_error(VLMessageText(14));
  messages_.emplace_back(AName, ReadAnsiLines(AFilename));
}

void tvlFormattedMessages::SaveMessage(const std::string& AName, const std::string& AFilename) const {
  const auto* lines = MessageByName(AName);
  if (lines == nullptr) throw std::runtime_error("No message called " + AName + " exists.");
  WriteAnsiLinesAtomic(AFilename, *lines);
}

void tvlFormattedMessages::SaveXML(const std::string& AName, const std::string& AFilename) const {
  if (MessageExists(AName) < 0) throw std::runtime_error("No message called " + AName + " exists.");
  const std::string xml = XMLMessage(AName);
  // An empty conversion result throws, so no empty file is written.
  if (xml.empty()) throw std::runtime_error("Message " + AName + " is empty.");
  WriteFileAtomic(AFilename, xml);
}

// Linear search with an exact, case-sensitive comparison, giving -1 when absent. AddMessage and
// LoadMessage never add a second entry under a name already present.
int tvlFormattedMessages::MessageExists(std::string_view AName) const {
  for (size_t i = 0; i < messages_.size(); ++i) {
    if (messages_[i].first == AName) return static_cast<int>(i);
  }
  return -1;
}

const std::vector<std::string>* tvlFormattedMessages::MessageByName(std::string_view AName) const {
  return MessageByIndex(MessageExists(AName));
}

const std::vector<std::string>* tvlFormattedMessages::MessageByIndex(int AIndex) const {
  // A negative or out-of-range index gives nullptr, which is how an unknown name reaches callers
  // of MessageByName.
  if (AIndex < 0 || AIndex >= Count()) return nullptr;
  return &messages_[static_cast<size_t>(AIndex)].second;
}

std::string tvlFormattedMessages::MessageTextByName(std::string_view AName) const {
  return MessageTextByIndex(MessageExists(AName));
}

std::string tvlFormattedMessages::MessageTextByIndex(int AIndex) const {
  const auto* lines = MessageByIndex(AIndex);
  // An unknown name or index gives an empty string rather than throwing.
  return lines == nullptr ? std::string() : JoinLines(*lines);
}

void tvlFormattedMessages::DeleteMessage(std::string_view AName) { DeleteMessage(MessageExists(AName)); }

void tvlFormattedMessages::DeleteMessage(int AIndex) {
  // An out-of-range index is ignored, so deleting an unknown name does nothing.
  if (AIndex < 0 || AIndex >= Count()) return;
  messages_.erase(messages_.begin() + AIndex);
}

std::string tvlFormattedMessages::XMLMessage(std::string_view AName,
                                             const std::vector<std::string>& Atags) const {
  if (!Atags.empty()) return InsertTags(AName, Atags);
  return dformatToXML(MessageTextByName(AName));
}

std::string tvlFormattedMessages::InsertTags(std::string_view, const std::vector<std::string>&) const {
  return {};
}

std::string tvlFormattedMessages::GetValuePairs(std::string_view) const { return {}; }

// ---------------------------------------------------------------------------
// TSOAPMessageInterface: the interfaces file

TSOAPMessageInterface::TSOAPMessageInterface(std::string FileName) : fileName_(std::move(FileName)) {
  // A missing file leaves no lines. Reindex still runs so sections_ matches lines_.
  if (FileExists(fileName_)) lines_ = ReadAnsiLines(fileName_);
  Reindex();
}

// Header positions are indices into lines_, so this must run after every change to lines_. For
// example, "  [ Foo ]  " is recorded as section "Foo".
void TSOAPMessageInterface::Reindex() {
  sections_.clear();
  for (size_t i = 0; i < lines_.size(); ++i) {
    const std::string line = Trim(lines_[i]);
    if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
      sections_.push_back({Trim(std::string_view(line).substr(1, line.size() - 2)), i});
    }
  }
}

const TSOAPMessageInterface::IniSection* TSOAPMessageInterface::FindSection(std::string_view name) const {
  for (const auto& section : sections_) {
    // Ignores case and returns the first match, so a later section of the same name is never read
    // or written.
    if (SameText(section.name, name)) return &section;
  }
  return nullptr;
}

size_t TSOAPMessageInterface::SectionEnd(size_t sectionIndex) const {
  // A section runs up to the next header line, or to the end of the file for the last one.
  return sectionIndex + 1 < sections_.size() ? sections_[sectionIndex + 1].headerLine : lines_.size();
}

size_t TSOAPMessageInterface::FindKeyLine(const IniSection& section, std::string_view key) const {
  // The section's position comes from pointer arithmetic, so section must point into sections_, as
  // FindSection's result does.
  const size_t end = SectionEnd(static_cast<size_t>(&section - sections_.data()));
  for (size_t i = section.headerLine + 1; i < end; ++i) {
    const std::string& line = lines_[i];
    const std::string trimmed = Trim(line);
    // Blank lines and lines starting with ";" are skipped, as are lines without "=". Keys are
    // trimmed and compared ignoring case, and the first match wins.
    if (trimmed.empty() || trimmed[0] == ';') continue;
    const size_t eq = line.find('=');
    if (eq != std::string::npos && SameText(Trim(std::string_view(line).substr(0, eq)), key)) return i;
  }
  return std::string::npos;
}

std::vector<std::string> TSOAPMessageInterface::ReadSections() const {
  std::vector<std::string> names;
  for (const auto& section : sections_) {
    // Keeps only the section FindSection would find, so a name repeated in any case is listed
    // once, in file order, with its first spelling.
    if (FindSection(section.name) == &section) names.push_back(section.name);
  }
  return names;
}

bool TSOAPMessageInterface::SectionExists(std::string_view ASection) const {
  return FindSection(ASection) != nullptr;
}

std::string TSOAPMessageInterface::ReadString(std::string_view ASection, std::string_view AKey,
                                              std::string_view ADefault) const {
  const IniSection* section = FindSection(ASection);
  if (section == nullptr) return std::string(ADefault);
  const size_t line = FindKeyLine(*section, AKey);
  if (line == std::string::npos) return std::string(ADefault);
  const std::string& text = lines_[line];
  // The value is everything after the first "=", trimmed. "porttype = A = B" gives "A = B", and a
  // key with an empty value gives "", not the default.
  return Trim(std::string_view(text).substr(text.find('=') + 1));
}

long long TSOAPMessageInterface::ReadInteger(std::string_view ASection, std::string_view AKey,
                                             long long ADefault) const {
  const std::string value = ReadString(ASection, AKey, "");
  try {
    size_t used = 0;
    // An empty value makes stoll throw invalid_argument, and overflow throws out_of_range; both
    // give the default. So does any trailing text, as in "12x".
    long long number = std::stoll(value, &used);
    return used == value.size() ? number : ADefault;
  } catch (const std::exception&) {
    return ADefault;
  }
}

void TSOAPMessageInterface::WriteString(std::string_view ASection, std::string_view AKey,
                                        std::string_view AValue) {
  const std::string entry = std::string(AKey) + "=" + std::string(AValue);
  const IniSection* section = FindSection(ASection);
  if (section == nullptr) {
    // A new section goes at the end of the file, after one blank line unless the last line is
    // already blank.
    if (!lines_.empty() && !Trim(lines_.back()).empty()) lines_.emplace_back();
    lines_.push_back("[" + std::string(ASection) + "]");
    lines_.push_back(entry);
  } else if (size_t line = FindKeyLine(*section, AKey); line != std::string::npos) {
    // An existing key is rewritten in place as "key=value", without spaces.
    lines_[line] = entry;
  } else {
    // After the section's last non-blank line.
    size_t at = SectionEnd(static_cast<size_t>(section - sections_.data()));
    while (at > section->headerLine + 1 && Trim(lines_[at - 1]).empty()) --at;
    // Stepping back over trailing blank lines keeps the blank gap before the next header. For
    // example, with header at 0, "a=1" at 1, blank at 2 and the next header at 3, the entry goes
    // in at 2.
    lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(at), entry);
  }
  // The insertion shifts later headers, so the index is rebuilt; this also invalidates any
  // IniSection pointer held by a caller. Changes stay in memory until UpdateFile.
  Reindex();
}

void TSOAPMessageInterface::UpdateFile() const { WriteAnsiLinesAtomic(fileName_, lines_); }

std::string TSOAPMessageInterface::getInterfacesFolder() const {
  const size_t slash = fileName_.find_last_of('/');
  // Keeps the trailing slash; a bare file name gives the relative folder "vlInterfaces/".
  const std::string folder = slash == std::string::npos ? std::string() : fileName_.substr(0, slash + 1);
  return folder + "vlInterfaces/";
}

// ---------------------------------------------------------------------------
// TSOAPMessageInterface: templates

void TSOAPMessageInterface::checkMessages() {
  // Both files and the namespace manager are checked before any state changes. messageTypes_ is
  // replaced and operations_ rebuilt on every call.
  const std::string typesFile = getInterfacesFolder() + "MessageTypes.txt";
  if (!FileExists(fileName_)) throw std::runtime_error("The interfaces file " + fileName_ + " is missing");
  if (!FileExists(typesFile)) throw std::runtime_error("The message types file " + typesFile + " is missing");
  messageTypes_ = ReadAnsiLines(typesFile);
  if (Namespaces == nullptr) throw std::runtime_error("Namespace Manager not assigned.");

  operations_.clear();
  bool derived = false;
  // The loop runs over a copy of the section names, so WriteString's Reindex inside it does not
  // disturb the iteration.
  for (const std::string& section : ReadSections()) {
    const std::string operation = ReadString(section, "operation", "");
    if (operation.empty()) continue;
    operations_.push_back(operation + "=" + section);
    const std::string messageName = ReadString(section, "messagename", "");
    std::string portType = ReadString(section, "porttype", "");
    const std::string ns = ReadString(section, "namespace", "");
    if (portType.empty()) {
      // The comment's lead text names the port type (positions count from 1).
      const std::string comment = ReadString(section, "comment", "");
      // For example, a comment beginning "In" is taken from its 15th character on and cut by
      // leftofchars at "-". A position past the end gives "".
      auto from = [&comment](size_t position) {
        return position - 1 < comment.size() ? comment.substr(position - 1) : std::string();
      };
      // rfind with position 0 is a case-sensitive prefix test.
      if (comment.rfind("In", 0) == 0) {
        portType = leftofchars(from(15), "-");
      } else if (comment.rfind("Out", 0) == 0) {
        portType = leftofchars(from(16), "-");
      } else if (comment.rfind("Fa", 0) == 0) {
        portType = leftofchars(from(19), " ");
      } else {
        portType = comment;
      }
      portType = Trim(portType);
      // The derived port type is stored so later runs read it directly; the file is saved once,
      // after the loop.
      WriteString(section, "porttype", portType);
      derived = true;
    }
    const std::string prefix = Namespaces->PrefixByNamespace(ns);
    // For example, port type P, operation O and message M give the template file "P-O-M.txt" in
    // the interfaces folder.
    const std::string file = getInterfacesFolder() + portType + "-" + operation + "-" + messageName + ".txt";
    if (!FileExists(file)) continue;
    try {
      // Stored under "prefix:messageName". Reload is false, so when two sections name the same
      // message, the first template loaded stays.
      formatted_.LoadMessage(prefix + ":" + messageName, file, false);
    } catch (const std::exception&) {
      // An unreadable template is simply missing.
    }
  }
  if (derived) UpdateFile();
}

std::string TSOAPMessageInterface::MessageByID(std::string_view AMessageNo) const {
  // Each types line holds the message number, its namespace and its message name as dFormat
  // columns. The first line whose number matches exactly wins, and checkMessages must have loaded
  // the lines.
  for (const auto& line : messageTypes_) {
    const std::vector<std::string> columns = SplitDFormatLine(line);
    if (columns.size() < 3 || columns[0] != AMessageNo) continue;
    const std::string prefix = Namespaces != nullptr ? Namespaces->PrefixByNamespace(columns[1]) : "";
    return formatted_.MessageTextByName(prefix + ":" + columns[2]);
  }
  return {};
}

std::string TSOAPMessageInterface::TagTextfor(std::string_view ANamespace, std::string_view ADefaultPrefix,
                                              std::string_view ATagName) const {
  std::string prefix = Namespaces != nullptr ? Namespaces->PrefixByNamespace(ANamespace) : "";
  // Falls back to the given prefix when the namespace is unknown or no manager is assigned.
  if (prefix.empty()) prefix = ADefaultPrefix;
  return prefix + ":" + std::string(ATagName);
}

std::string TSOAPMessageInterface::SwapTags(std::string_view AMessage,
                                            const std::vector<std::string>& ATags) const {
  std::vector<std::pair<std::string, std::string>> replacements;
  for (const auto& line : ATags) {
    // Lines without "=" are skipped. Each remaining "name=value" becomes the tag "<#name>" with a
    // value made safe for one column.
    if (line.find('=') == std::string::npos) continue;
    replacements.emplace_back("<#" + NameOf(line) + ">", ColumnValue(ValueOf(line)));
  }
  // Caller tags are replaced before the fixed fields, so a caller value for a tag such as
  // "<#cce:vendor.id>" takes precedence.
  return IncludeFixedFields(ReplaceInColumns(AMessage, replacements));
}

std::string TSOAPMessageInterface::IncludeFixedFields(std::string_view AMessage) const {
  std::string prefix = Namespaces != nullptr ? Namespaces->PrefixByNamespace(kCommonCoreNamespace) : "";
  if (prefix.empty()) prefix = "cce";
  auto tag = [&prefix](const char* name) { return "<#" + prefix + ":" + name + ">"; };
  const std::vector<std::pair<std::string, std::string>> fields = {
      {tag("vendor.id"), CURRENT_VENDOR_ID},
      {tag("productName"), CURRENT_PRODUCT_NAME},
      {tag("productVersion"), CURRENT_PRODUCT_VERSION},
      {tag("user.domain"), CURRENT_USER_DOMAIN},
      {tag("user.idtype"), CURRENT_USER_IDTYPE},
      {tag("user.id"), CURRENT_USER_ID},
      {tag("platform"), ColumnValue(PlatformText())},
      {tag("created"), UTCTimestamp(Now())},
  };
  return ReplaceInColumns(AMessage, fields);
}

bool TSOAPMessageInterface::ValidateTagData(std::string_view, std::string_view) const { return true; }

std::string TSOAPMessageInterface::ConstructMessage(std::string_view AMessageNo,
                                                    const std::vector<std::string>& ATags,
                                                    const std::vector<std::string>& ASignatureNodes,
                                                    const TvlCertificate* AElX509Certificate,
                                                    TconstructType AConstructType) const {
  std::string text = MessageByID(AMessageNo);
  if (text.empty()) {
    throw std::runtime_error("CONSTRUCT MESSAGE: no result returned from MessageBY ID for Message no " +
                             std::string(AMessageNo));
  }
  // One new identifier fills every occurrence. This replacement works on the whole text, not
  // column by column.
  ReplaceAllNoCase(text, kMessageIdTag, getUniqueIdentifier());
  text = SwapTags(text, ATags);
  // smctText returns the dFormat text with tags filled and empty nodes kept.
  if (AConstructType == smctText) return text;
  text = dformatRemoveEmptyNodes(text);
  if (AConstructType == smctFinalText) return dformatToXML(text, true);
  const std::string xml = dformatToXML(text);
  if (AConstructType == smctSOAP) return text;
  // The XML is signed only when signature nodes are listed and a non-empty certificate is given;
  // otherwise it is returned unsigned.
  if (!ASignatureNodes.empty() && AElX509Certificate != nullptr && !AElX509Certificate->empty()) {
    return SignXML(xml, AElX509Certificate->cert.get(), AElX509Certificate->key.get(), ASignatureNodes);
  }
  return xml;
}

std::unique_ptr<TSOAPMessageInterface> LoadInstalledTemplates(TvlSOAPDataTypes& dictionary) {
  // The dictionary is loaded first, so its namespace manager is ready before checkMessages needs
  // it. The returned object borrows that manager, so the dictionary must outlive it.
  std::ifstream types(defaultDataTypesFile(), std::ios::binary);
  if (!types) throw std::runtime_error("no data-type dictionary " + defaultDataTypesFile());
  dictionary.LoadDataType(types);
  auto templates = std::make_unique<TSOAPMessageInterface>(defaultInterfaceFile());
  templates->Namespaces = &dictionary.Namespaces();
  templates->checkMessages();
  return templates;
}

std::string TemplateValue(std::string_view value) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    // Control bytes, DEL, '"' and '<' become "%" plus two upper-case hex digits. For example,
    // "a<b" becomes "a%3Cb" and CR becomes "%0D".
    if (byte < 0x20 || byte == 0x7F || c == '"' || c == '<') {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    } else {
      out += c;
    }
  }
  return out;
}

void ReplaceFirst(std::string& text, std::string_view tag, std::string_view value) {
  // Case-sensitive and first occurrence only; nothing changes when the tag is absent.
  const size_t at = text.find(tag);
  if (at != std::string::npos) text.replace(at, tag.size(), value);
}

std::string ReplyMsgNo(std::string_view AMsgNo) {
  // Replaces the first character with "1", so "0123" becomes "1123"; an empty number gives "1".
  return "1" + std::string(AMsgNo.empty() ? AMsgNo : AMsgNo.substr(1));
}

std::string ERRORMsgNo(std::string_view AMsgNo) {
  // The same with "2", so "0123" becomes "2123".
  return "2" + std::string(AMsgNo.empty() ? AMsgNo : AMsgNo.substr(1));
}

}  // namespace velora
