// TXmlINIFile: ini-file style access to one configuration of a settings file: section,
// key and a typed value read with the caller's default.
//
// A settings file holds `Configurations` > `Configuration Type=".."` > `Section Name=".."`
// > `Parameter Name=".." Value=".."` and `ParamGroup Name=".."` > `Parameter`. Values are
// always stored as text. Element, attribute and name matching ignores ASCII case unless
// CaseSensitive is set.
//
// Ownership: a configuration handed out by a TXMLINIGroup belongs to that group and lives
// until the group reloads or goes. A stand-alone configuration (made from a file name)
// owns its document and writes it back on destruction when it was changed.
//
// Threads: every operation may be called from any thread. The document's
// TXmlINIDocument::Lock guards the pugixml document and every node in it (pugixml is not
// thread-safe): reads hold it shared, writes exclusively, and a save holds it shared while
// it serialises the document, so no operation ever sees or produces a half-written state.
// The class operations (GetNode, CreateNode, ...) take no lock: their callers hold it.
// The locks are the annotated types of common/platform/Mutex.h, so clang checks that the
// document is only touched, and the private ...Locked helpers only called, under Lock.
//
// Names that a settings path cannot express (holding / \ [ ] = a quote or a line break)
// address nothing: reads give the default, writes do nothing and say so in the log.
// Values that XML cannot carry (control characters, malformed UTF-8) are not written
// either, so a write never produces a file that cannot be read back.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <pugixml.hpp>

#include "common/DateTime.h"
#include "common/Object.h"
#include "common/platform/Mutex.h"

namespace korva {

class EIniFileException : public Exception {
 public:
  using Exception::Exception;
};

enum class TIniDateFormat { idfStandard = 0, idfISO8601 = 1, idfISO8601Z = 2 };

// Receives the exceptions that the catching operations catch and the writes that were
// refused. Without one they are written to the log as errors of the configuration
// ("XmlINIFile_").
using TOnExceptionEvent = std::function<void(TObject* Sender, const std::exception& Ex)>;

// Settings files larger than this are refused as unreadable (they are never ours).
constexpr size_t MaxSettingsFileSize = 32 * 1024 * 1024;

// A place in a text: its line and column (both from 1; a column counts characters, a
// tab as one). Line 0: no place.
struct TTextPlace {
  int Line = 0;
  int Column = 0;
};
// The place of the byte at Offset of a UTF-8 Text (clamped to the text).
TTextPlace PlaceOfOffset(const std::string& Text, ptrdiff_t Offset);

// One settings document in memory, shared by the object that loaded it and every
// configuration inside it.
struct TXmlINIDocument {
  // Replaces the document with the file. False when the file does not exist (the
  // document is then empty). Throws EIniFileException "Parsing error at line %d : %s"
  // (or a read error) when the file exists but cannot be read; the document is then
  // empty and the file is marked as failed. Takes Lock exclusively.
  bool Load(const std::string& FileName) EXCLUDES(Lock);

  // Writes the document to FileName through a temporary file renamed over it, and clears
  // Modified. With SettingsLayout the text has a byte order mark and a standalone
  // declaration. When FileName is the file that failed to load, that file is first kept
  // as FileName + ".bad", whose name is returned (else the result is empty). Throws
  // korva::Exception on failure, leaving the file as it was. Takes SaveLock, then Lock
  // shared.
  std::string Save(const std::string& FileName, bool SettingsLayout) EXCLUDES(SaveLock, Lock);

  bool LoadFailed() const EXCLUDES(Lock);

  // Serialises saves, so an older state never overwrites a newer one on disk. Taken
  // before Lock, never after it.
  TMutex SaveLock ACQUIRED_BEFORE(Lock);
  // Guards Document, every node in it and FailedFileName.
  mutable TSharedMutex Lock;
  pugi::xml_document Document GUARDED_BY(Lock);
  // The file that existed but could not be read or parsed: what is in memory is not its
  // content, so it is never written back automatically.
  std::string FailedFileName GUARDED_BY(Lock);
  // Where the parser stopped in that file and why; no place when it failed otherwise.
  TTextPlace FailedAt GUARDED_BY(Lock);
  std::string FailedReason GUARDED_BY(Lock);
  // Set by every change (under Lock exclusively), cleared by a save.
  std::atomic<bool> Modified{false};
};

// Text that an XML attribute can carry and give back unchanged: well-formed UTF-8
// without control characters other than tab, line feed and carriage return.
bool IsValidXmlText(std::string_view Text);

// The document as file text: declaration, then the nodes indented one tab per level.
std::string FormatXmlDocument(const pugi::xml_document& Document, bool SettingsLayout);

// A floating-point value as the store writes it (WriteFloat): 15 significant digits, '.'
// as decimal, the exponent as "E20" / "E-7"; "NAN", "INF", "NEGINF".
std::string FormatFloat(double Value);

class TXmlINIFile : public TObject {
 public:
  // Wraps AConfiguration of a document held by a TXMLINIGroup. The element is taken only
  // when its name is "Configuration" (ignoring case); otherwise the object has none and
  // its reads give defaults. Dates are written as standard text.
  TXmlINIFile(std::shared_ptr<TXmlINIDocument> ADocument, pugi::xml_node AConfiguration);
  // A configuration in a file of its own, named after the file (without folder and
  // extension); created in memory when the file lacks it. Dates are written as ISO 8601.
  // A file that does not parse is reported through OnExceptionEvent or the log and left
  // untouched on disk.
  explicit TXmlINIFile(const std::string& AFileName);
  // A stand-alone configuration is written back when it was changed and its file was
  // readable (or missing).
  ~TXmlINIFile() override;
  TXmlINIFile(const TXmlINIFile&) = delete;
  TXmlINIFile& operator=(const TXmlINIFile&) = delete;

  bool GetCaseSensitive() const { return FCaseSensitive.load(); }
  void SetCaseSensitive(bool Value) { FCaseSensitive.store(Value); }
  TIniDateFormat GetDateFormat() const { return FDateFormat.load(); }
  void SetDateFormat(TIniDateFormat Value) { FDateFormat.store(Value); }
  // Set before the object is shared between threads.
  void SetOnExceptionEvent(TOnExceptionEvent Handler) { FOnExceptionEvent = std::move(Handler); }
  // The file of a stand-alone configuration; empty for a wrapped one.
  const std::string& FileName() const { return FFileName; }
  // The configuration's name: its `Type` attribute (name matched ignoring case).
  std::string Name() const EXCLUDES(FDocument->Lock);
  bool HasConfiguration() const { return static_cast<bool>(FConfiguration); }

  std::string ReadString(const std::string& Section, const std::string& Ident, const std::string& Default)
      EXCLUDES(FDocument->Lock);
  void WriteString(const std::string& Section, const std::string& Ident, const std::string& Value)
      EXCLUDES(FDocument->Lock);
  // True exactly when the text is "1" or "true" in any case.
  bool ReadBool(const std::string& Section, const std::string& Ident, bool Default) EXCLUDES(FDocument->Lock);
  void WriteBool(const std::string& Section, const std::string& Ident, bool Value) EXCLUDES(FDocument->Lock);
  // The store's integer: blanks around it ignored; decimal, or hexadecimal after "0x"
  // ("$10" is none); Default when the text is no integer. Not TryStrToInt's rule.
  int ReadInteger(const std::string& Section, const std::string& Ident, int Default) EXCLUDES(FDocument->Lock);
  void WriteInteger(const std::string& Section, const std::string& Ident, int Value) EXCLUDES(FDocument->Lock);
  // '.' as decimal separator; Default when the text is no number.
  double ReadFloat(const std::string& Section, const std::string& Ident, double Default) EXCLUDES(FDocument->Lock);
  void WriteFloat(const std::string& Section, const std::string& Ident, double Value) EXCLUDES(FDocument->Lock);
  // Read in the configured format, then as standard text; Default when neither works.
  TDateTime ReadDateTime(const std::string& Section, const std::string& Name, TDateTime Default)
      EXCLUDES(FDocument->Lock);
  TDateTime ReadDate(const std::string& Section, const std::string& Name, TDateTime Default)
      EXCLUDES(FDocument->Lock);
  TDateTime ReadTime(const std::string& Section, const std::string& Name, TDateTime Default)
      EXCLUDES(FDocument->Lock);
  void WriteDateTime(const std::string& Section, const std::string& Name, TDateTime Value) EXCLUDES(FDocument->Lock);
  void WriteDate(const std::string& Section, const std::string& Name, TDateTime Value) EXCLUDES(FDocument->Lock);
  void WriteTime(const std::string& Section, const std::string& Name, TDateTime Value) EXCLUDES(FDocument->Lock);

  // Clear Strings, then add the names of the section's parameters (ReadSection), the
  // names of the sections (ReadSections) or name=value lines (ReadSectionValues).
  void ReadSection(const std::string& Section, std::vector<std::string>& Strings) EXCLUDES(FDocument->Lock);
  void ReadSections(std::vector<std::string>& Strings) EXCLUDES(FDocument->Lock);
  void ReadSectionValues(const std::string& Section, std::vector<std::string>& Strings) EXCLUDES(FDocument->Lock);
  bool SectionExists(const std::string& Section) EXCLUDES(FDocument->Lock);
  bool ValueExists(const std::string& Section, const std::string& Ident) EXCLUDES(FDocument->Lock);
  // Remove the first matching section or parameter. An element that holds a
  // configuration is never removed (objects still use it); that is logged.
  void EraseSection(const std::string& Section) EXCLUDES(FDocument->Lock);
  void DeleteKey(const std::string& Section, const std::string& Ident) EXCLUDES(FDocument->Lock);

  // The parameter group Ident as name=value lines. False, and Strings untouched, when the
  // group does not exist; otherwise Strings (when given) is cleared and filled.
  bool ReadStrings(const std::string& Section, const std::string& Ident,
                   std::vector<std::string>* Strings) EXCLUDES(FDocument->Lock);
  // Replaces the group with one parameter per line, at the end of the section (created
  // when missing). A line without "=" gives an empty name and value.
  void WriteStrings(const std::string& Section, const std::string& Ident,
                    const std::vector<std::string>& Strings) EXCLUDES(FDocument->Lock);

  // The attribute of the parameter Ident; Default when the parameter lacks it, the empty
  // text when the section or parameter is missing.
  std::string ReadAttribute(const std::string& Section, const std::string& Ident,
                            const std::string& AttributeName, const std::string& Default) EXCLUDES(FDocument->Lock);
  // Sets the attribute on the parameter Ident, or else on the group Ident; creates nothing.
  void WriteAttribute(const std::string& Section, const std::string& Ident,
                      const std::string& AttributeName, const std::string& AttributeValue) EXCLUDES(FDocument->Lock);
  // Replaces Section in Destination (which may share this document) with a copy of this
  // configuration's section, appended at the end; nothing when this one lacks it.
  void InjectSection(const std::string& Section, TXmlINIFile& Destination)
      EXCLUDES(FDocument->Lock, Destination.FDocument->Lock);

  // Writes a stand-alone configuration's file; nothing for a wrapped one. Throws
  // EIniFileException "Configuration node does not exists." without an element, and
  // korva::Exception when the file cannot be written.
  void UpdateFile() EXCLUDES(FDocument->Lock);

  // The node that APath selects below ANode: steps separated by "/" or "\", each
  // `Element[Attribute=Value]`; null when nothing matches or the path is empty. Throws
  // korva::Exception "Path sysntax error." for a malformed step.
  static pugi::xml_node GetNode(pugi::xml_node ANode, const std::string& APath, bool CaseSensitive);
  // Appends a new element as ParentNode's last child.
  static pugi::xml_node CreateNode(pugi::xml_node ParentNode, const std::string& NodeName);
  // Sets the attribute of exactly that name, adding it when missing.
  static void SetNodeAttribute(pugi::xml_node ANode, const std::string& AttributeName,
                               const std::string& AttributeValue);
  static std::string GetNodeAttribute(pugi::xml_node ANode, const std::string& AttributeName,
                                      const std::string& DefaultValue, bool CaseSensitive);

 private:
  pugi::xml_node FindSectionLocked(const std::string& Section) const REQUIRES_SHARED(FDocument->Lock);
  pugi::xml_node FindChildLocked(pugi::xml_node Parent, const char* Element, const std::string& Name) const
      REQUIRES_SHARED(FDocument->Lock);
  pugi::xml_node FindOrCreateSectionLocked(const std::string& Section) REQUIRES(FDocument->Lock);
  // Sets the attribute that reads find (so a write is always read back).
  void SetValueLocked(pugi::xml_node Node, const std::string& AttributeName, const std::string& Value)
      REQUIRES(FDocument->Lock);
  bool RemoveLocked(pugi::xml_node Node) REQUIRES(FDocument->Lock);
  void ReadChildrenLocked(pugi::xml_node Parent, const char* Element, bool WithValues,
                          std::vector<std::string>& Strings) const REQUIRES_SHARED(FDocument->Lock);
  void WriteDateText(const std::string& Section, const std::string& Name, TDateTime Value,
                     const char* StandardFormat);
  // To OnExceptionEvent when assigned, else to the log.
  void HandleException(const std::exception& E);
  void Report(const std::string& Text);
  void LogError(const std::string& Text);

  std::atomic<bool> FCaseSensitive{false};
  std::atomic<TIniDateFormat> FDateFormat{TIniDateFormat::idfStandard};
  bool FOwnedDocument = false;
  std::string FFileName;
  std::shared_ptr<TXmlINIDocument> FDocument;
  pugi::xml_node FConfiguration;  // in FDocument; fixed for the object's life
  TOnExceptionEvent FOnExceptionEvent;
};

}  // namespace korva
