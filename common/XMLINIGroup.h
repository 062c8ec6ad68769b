// TXMLINIGroup: one settings file: its document in memory, each `Configuration` element in
// it offered as a TXmlINIFile, and the saving of the file.
//
// Saved files are UTF-8 with a byte order mark and a standalone XML declaration, indented
// one tab per level; comments, attribute order and elements the program does not know are
// kept. A save writes a temporary file and renames it over the old one, so the file on
// disk is always either the old or the new content.
//
// Automatic save: LoadFile switches AutoSave on; the destructor then writes the file only
// when the program changed the document, and never when the file existed but could not be
// read or parsed (it stays byte-identical on disk). An explicit Save over such a file first
// keeps it as "<file>.bad".
//
// Ownership: the group owns the configurations it hands out; they stay valid until the
// next LoadFile or the group's destruction.
// Threads: every operation except LoadFile may be called from any thread. FCS guards the
// list, the root, the file name and the flags; the document's own lock (TXmlINIDocument)
// guards its nodes and is taken after FCS, never before (both annotated, checked by clang).
// LoadFile must not run while other threads use the group or its configurations.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/XmlINIFile.h"

namespace korva {

class TXMLINIGroup : public TObject {
 public:
  TXMLINIGroup();
  // Saves when AutoSave is on and the document was changed (see above); a failing save is
  // logged.
  ~TXMLINIGroup() override;
  TXMLINIGroup(const TXMLINIGroup&) = delete;
  TXMLINIGroup& operator=(const TXMLINIGroup&) = delete;

  // (Re)loads the file and switches AutoSave on. Never throws: a missing file gives an
  // empty `Configurations` root; a file that cannot be parsed is logged ("Parsing error at
  // line %d : %s") and gives the same empty state; a file whose root element is not
  // `Configurations` gives no root, so no configuration can be added.
  void LoadFile(const std::string& XMLFilename) EXCLUDES(FCS);
  // Writes the document to the file name; nothing without a root. Throws on failure (no
  // file name, folder missing, not writable), leaving the file as it was.
  void Save() EXCLUDES(FCS);
  // Takes the name for this and later saves; an empty name does nothing.
  void SaveAs(const std::string& XMLFilename) EXCLUDES(FCS);

  // Appends a `Configuration` with Type = Name and returns it (case-insensitive); null
  // without a root. Does not look for an existing one (use GetConfigByName first).
  TXmlINIFile* AddNewConfiguration(const std::string& Name) EXCLUDES(FCS);
  // The configuration at Index in load order; null outside the list.
  TXmlINIFile* GetConfiguration(int Index) EXCLUDES(FCS);
  // The first configuration whose Type equals Name (ignoring ASCII case unless
  // CaseSensitive); null when none.
  TXmlINIFile* GetConfigByName(const std::string& Name) EXCLUDES(FCS);
  int Count() const EXCLUDES(FCS);

  bool GetCaseSensitive() const EXCLUDES(FCS);
  // Also sets the flag of every configuration held.
  void SetCaseSensitive(bool Value) EXCLUDES(FCS);
  bool GetAutoSave() const EXCLUDES(FCS);
  void SetAutoSave(bool Value) EXCLUDES(FCS);
  std::string FileName() const EXCLUDES(FCS);
  // The loaded file existed but could not be read or parsed.
  bool LoadFailed() const { return FDocument->LoadFailed(); }
  // Why the last LoadFile read no settings from a file that exists (it could not be read or
  // parsed, or its root is not `Configurations`): the reason of the line it logged; empty
  // when it read the file or there was none.
  std::string LoadError() const EXCLUDES(FCS);
  // The last LoadFile found no file of that name (the group then holds an empty root).
  bool LoadFoundNoFile() const EXCLUDES(FCS);
  // Where the parser stopped when the last LoadFile could not parse the file; no place
  // when it read the file or failed otherwise.
  TTextPlace LoadErrorAt() const;
  // LoadError for a reader of the file: "line 3, column 12: <the parser's reason>" when
  // the parser stopped, else LoadError itself.
  std::string LoadErrorPlaced() const EXCLUDES(FCS);
  // Changed since it was loaded or last saved.
  bool Modified() const { return FDocument->Modified.load(); }

 private:
  // Both return a line for the log (empty when there is none), written once FCS is free.
  std::string LoadLocked(const std::string& XMLFilename) REQUIRES(FCS);
  std::string SaveLocked() REQUIRES(FCS);
  void LogError(const std::string& Text);

  // Guards FXMLFilename, FLoadError, FLoadFoundNoFile, FConfigurations, FCaseSensitive, FAutoSave, FList.
  mutable TMutex FCS ACQUIRED_BEFORE(FDocument->Lock);
  std::string FXMLFilename GUARDED_BY(FCS);
  std::string FLoadError GUARDED_BY(FCS);
  bool FLoadFoundNoFile GUARDED_BY(FCS) = false;
  // The root element; null when the file's root has another name.
  pugi::xml_node FConfigurations GUARDED_BY(FCS);
  bool FCaseSensitive GUARDED_BY(FCS) = false;
  bool FAutoSave GUARDED_BY(FCS) = false;
  const std::shared_ptr<TXmlINIDocument> FDocument;
  std::vector<std::unique_ptr<TXmlINIFile>> FList GUARDED_BY(FCS);
};

}  // namespace korva
