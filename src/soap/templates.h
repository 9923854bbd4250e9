// Message templates: the interfaces file ("smd.interfaces.conf", an INI file),
// the message-types file and the dFormat template files of the interfaces
// folder, and the construction of a finished SOAP message from a message
// number and a list of tag values.
//
// Threads: a store is filled on one thread (construction, Namespaces,
// checkMessages) and only read afterwards; ConstructMessage, TagTextfor,
// MessageByID, SwapTags and the INI reads may then run on any number of
// threads at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pki/certinfo.h"
#include "xml/datatypes.h"

namespace velora {

// What ConstructMessage returns.
enum TconstructType {
  smctFinal,      // the finished XML, signed when asked
  smctSOAP,       // the template text after tag substitution and pruning
  smctFinalText,  // that text after namespace consolidation
  smctText        // the template text after tag substitution only
};

// Named template texts ("prefix:messagename"), each a list of lines.
class tvlFormattedMessages {
 public:
  // Adds the text (split into lines) or replaces the text of an existing name.
  std::vector<std::string>& AddMessage(const std::string& AName, std::string_view AMessageText);
  // Reads the file's lines under the name. Without Reload an existing entry
  // stays as it is. A missing file throws std::runtime_error with
  // VLMessageText(14).
  void LoadMessage(const std::string& AName, const std::string& AFilename, bool Reload);
  // Writes the template text / its XML to a file. Throws std::runtime_error
  // "No message called " + name + " exists." (and, for SaveXML, "Message " +
  // name + " is empty." when it converts to nothing).
  void SaveMessage(const std::string& AName, const std::string& AFilename) const;
  void SaveXML(const std::string& AName, const std::string& AFilename) const;
  // Index of the name (case-sensitive), or -1.
  int MessageExists(std::string_view AName) const;
  const std::vector<std::string>* MessageByName(std::string_view AName) const;
  const std::vector<std::string>* MessageByIndex(int AIndex) const;
  // The text, each line followed by CR LF; empty when absent.
  std::string MessageTextByName(std::string_view AName) const;
  std::string MessageTextByIndex(int AIndex) const;
  void DeleteMessage(std::string_view AName);
  void DeleteMessage(int AIndex);
  // Without tags the template converted to XML; with tags InsertTags (empty).
  std::string XMLMessage(std::string_view AName, const std::vector<std::string>& Atags = {}) const;
  std::string InsertTags(std::string_view AName, const std::vector<std::string>& ATags) const;
  std::string GetValuePairs(std::string_view AName) const;
  int Count() const { return static_cast<int>(messages_.size()); }
  const std::string& NameAt(int AIndex) const { return messages_.at(static_cast<size_t>(AIndex)).first; }

 private:
  std::vector<std::pair<std::string, std::vector<std::string>>> messages_;
};

// The template store on the interfaces file.
class TSOAPMessageInterface {
 public:
  // Opens the interfaces file (a missing file gives an empty store; a file
  // that exists but cannot be read throws std::runtime_error).
  explicit TSOAPMessageInterface(std::string FileName);
  TSOAPMessageInterface(const TSOAPMessageInterface&) = delete;
  TSOAPMessageInterface& operator=(const TSOAPMessageInterface&) = delete;

  // The namespace registry of the data-type dictionary; not owned. Set it
  // before checkMessages.
  const tvlNamespaceManager* Namespaces = nullptr;

  // Reads "MessageTypes.txt" and loads every template the interfaces file
  // names; derives and writes back a missing "porttype". Throws
  // std::runtime_error when the interfaces file or the message-types file is
  // missing, or "Namespace Manager not assigned.". A template file that is
  // missing or unreadable is skipped.
  void checkMessages();

  // Builds message AMessageNo from its template: a new message id into every
  // "<#wsa:MessageID>", the tags (name=value lines, names matched ignoring
  // case) and the fixed fields swapped in, unfilled elements pruned, then
  // converted; with smctFinal, signature nodes and a signing certificate with
  // its key, the XML signed (SignXML: the signed XML, or its result text on
  // failure). Throws std::runtime_error "CONSTRUCT MESSAGE: no result returned
  // from MessageBY ID for Message no " + number when there is no template, and
  // DFormatError on conversion errors.
  std::string ConstructMessage(std::string_view AMessageNo, const std::vector<std::string>& ATags,
                               const std::vector<std::string>& ASignatureNodes,
                               const TvlCertificate* AElX509Certificate,
                               TconstructType AConstructType) const;
  // The registry's canonical prefix of ANamespace (ADefaultPrefix when it has
  // none), ":" and ATagName.
  std::string TagTextfor(std::string_view ANamespace, std::string_view ADefaultPrefix,
                         std::string_view ATagName) const;
  // The template text of a message number; empty when the number or its template is missing.
  std::string MessageByID(std::string_view AMessageNo) const;
  // Every "<#name>" of each tag line replaced by its value (ignoring case),
  // then the fixed fields. Values are placed as column values of the dFormat
  // text: line breaks become blanks and a column that needs it is quoted, so
  // no value can add lines or columns to the template.
  std::string SwapTags(std::string_view AMessage, const std::vector<std::string>& ATags) const;
  std::string IncludeFixedFields(std::string_view AMessage) const;
  bool ValidateTagData(std::string_view ATag, std::string_view Avalue) const;
  // The folder of the interfaces file + "vlInterfaces/".
  std::string getInterfacesFolder() const;

  tvlFormattedMessages& FormattedMessages() { return formatted_; }
  const tvlFormattedMessages& FormattedMessages() const { return formatted_; }
  // "operation=section" lines of the last checkMessages.
  const std::vector<std::string>& Operations() const { return operations_; }
  // The lines of "MessageTypes.txt".
  const std::vector<std::string>& MessageTypes() const { return messageTypes_; }

  // INI access (section and key names compare ignoring case).
  const std::string& FileName() const { return fileName_; }
  std::vector<std::string> ReadSections() const;
  bool SectionExists(std::string_view ASection) const;
  std::string ReadString(std::string_view ASection, std::string_view AKey,
                         std::string_view ADefault) const;
  long long ReadInteger(std::string_view ASection, std::string_view AKey, long long ADefault) const;
  // Changes the value in memory (adding the key, or the section, when missing).
  void WriteString(std::string_view ASection, std::string_view AKey, std::string_view AValue);
  // Writes the file whole (temporary file, then rename), comments kept.
  void UpdateFile() const;

 private:
  struct IniSection {
    std::string name;
    size_t headerLine;  // index in lines_
  };
  // Index of the key's line within the section, or npos.
  size_t FindKeyLine(const IniSection& section, std::string_view key) const;
  size_t SectionEnd(size_t sectionIndex) const;
  const IniSection* FindSection(std::string_view name) const;
  void Reindex();

  std::string fileName_;
  std::vector<std::string> lines_;  // the file as read, edits applied
  std::vector<IniSection> sections_;
  tvlFormattedMessages formatted_;
  std::vector<std::string> operations_;
  std::vector<std::string> messageTypes_;
};

// The start folder's templates, ready to build messages: its data-type
// dictionary read into `dictionary`, which must outlive the store, and the
// store on its interfaces file, checked. Throws std::runtime_error "no
// data-type dictionary " + file when the dictionary cannot be opened, and what
// LoadDataType and checkMessages throw.
std::unique_ptr<TSOAPMessageInterface> LoadInstalledTemplates(TvlSOAPDataTypes& dictionary);

// A value for the value column of a dFormat template: control characters,
// double quotes and "<" percent-encoded, so it cannot add lines or columns
// (nor stand anywhere as more than a URI-safe text).
std::string TemplateValue(std::string_view value);
// Replaces the first `tag` of the text with the value (nothing when absent).
void ReplaceFirst(std::string& text, std::string_view tag, std::string_view value);

// "1" + the message number without its first character (the reply), and
// "2" + the same (the error reply).
std::string ReplyMsgNo(std::string_view AMsgNo);
std::string ERRORMsgNo(std::string_view AMsgNo);

}  // namespace velora
