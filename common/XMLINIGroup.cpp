/*
 * Holds one settings file for several users: LoadFile parses it into a TXmlINIDocument that is
 * shared by every TXmlINIFile handed out, one per Configuration element, and Save, SaveAs or the
 * destructor write that document back. Every method takes FCS before the document's own lock, and
 * the *Locked helpers run with FCS already held. Lines for the log are built while FCS is held but
 * written only after it is released, so the logger never runs under the group's lock. The list of
 * configurations is cleared before the document is reloaded, because each configuration holds
 * nodes of it.
 */
#include "common/XMLINIGroup.h"

#include <cstring>

#include "common/LoggerManager.h"
#include "common/TextUtils.h"

namespace korva {

namespace {

constexpr const char* kRoot = "Configurations";
constexpr const char* kConfiguration = "Configuration";

}  // namespace

TXMLINIGroup::TXMLINIGroup() : FDocument(std::make_shared<TXmlINIDocument>()) {}

TXMLINIGroup::~TXMLINIGroup() {
  std::string error;
  {
    TLockGuard lock(FCS);
    // A document whose load failed was reset to empty, so writing it would overwrite the
    // unreadable file with nothing; an unchanged document needs no write.
    if (!FAutoSave || !FDocument->Modified || FDocument->LoadFailed()) return;
    try {
      error = SaveLocked();
    } catch (const std::exception& e) {
      error = "Could not save settings file \"" + FXMLFilename + "\". Reason : " + e.what();
    }
  }
  if (!error.empty()) LogError(error);
}

void TXMLINIGroup::LogError(const std::string& Text) {
  try {
    // Any failure of the logger is swallowed, because this also runs from the destructor, which
    // must not throw.
    CurrentLoggerManager()->LogError(this, Text);
  } catch (...) {
  }
}

void TXMLINIGroup::LoadFile(const std::string& XMLFilename) {
  std::string error;
  {
    TLockGuard lock(FCS);
    error = LoadLocked(XMLFilename);
  }
  if (!error.empty()) LogError(error);
}

std::string TXMLINIGroup::LoadError() const {
  TLockGuard lock(FCS);
  return FLoadError;
}

bool TXMLINIGroup::LoadFoundNoFile() const {
  TLockGuard lock(FCS);
  return FLoadFoundNoFile;
}

TTextPlace TXMLINIGroup::LoadErrorAt() const {
  TReadLock<TSharedMutex> lock(FDocument->Lock);
  return FDocument->FailedAt;
}

std::string TXMLINIGroup::LoadErrorPlaced() const {
  std::string reason;
  TTextPlace at;
  {
    TReadLock<TSharedMutex> lock(FDocument->Lock);
    at = FDocument->FailedAt;
    reason = FDocument->FailedReason;
  }
  if (at.Line == 0) return LoadError();
  return "line " + std::to_string(at.Line) + ", column " + std::to_string(at.Column) + ": " + reason;
}

std::string TXMLINIGroup::LoadLocked(const std::string& XMLFilename) {
  // The configurations go first, because the reload below resets the document and they hold nodes
  // of it.
  FList.clear();
  FConfigurations = pugi::xml_node();
  FAutoSave = true;
  FXMLFilename = XMLFilename;
  FLoadError.clear();
  FLoadFoundNoFile = false;
  std::string error;
  try {
    // Load returns false only for a missing file. When it throws, it has already emptied the
    // document, so the steps below build the same empty state as for a missing file.
    FLoadFoundNoFile = !FDocument->Load(XMLFilename);
  } catch (const std::exception& e) {
    FLoadError = e.what();
    error = "Could not load settings file \"" + XMLFilename + "\". Reason : " + e.what();
  }

  TBasicLockGuard<TSharedMutex> documentLock(FDocument->Lock);
  pugi::xml_document& document = FDocument->Document;
  FConfigurations = document.child(kRoot);
  if (!FConfigurations) {
    if (const pugi::xml_node root = document.document_element()) {
      // A second root element would make the file unreadable; leave the document alone.
      FLoadError = "the root element is <" + std::string(root.name()) + ">, not <Configurations>";
      return "Settings file \"" + XMLFilename + "\" has the root element <" + root.name() +
             ">, not <Configurations>: its settings are not read and it is not changed.";
    }
    // Modified stays false, so an untouched group does not create the missing file when it is
    // destroyed.
    FConfigurations = document.append_child(kRoot);  // scaffolding, not a change
  }
  // Every Configuration below the root, nested ones too, in document order.
  struct Walker : pugi::xml_tree_walker {
    std::vector<pugi::xml_node> found;
    bool for_each(pugi::xml_node& node) override {
      if (node.type() == pugi::node_element && std::strcmp(node.name(), kConfiguration) == 0)
        found.push_back(node);
      return true;
    }
  } walker;
  // Nested Configuration elements are listed after their ancestors, each wrapped on its own over
  // the same shared document.
  FConfigurations.traverse(walker);
  for (const pugi::xml_node& node : walker.found) {
    auto configuration = std::make_unique<TXmlINIFile>(FDocument, node);
    configuration->SetCaseSensitive(FCaseSensitive);
    FList.push_back(std::move(configuration));
  }
  return error;
}

std::string TXMLINIGroup::SaveLocked() {
  // Without a root, the file's root element had another name, and the document is left unwritten.
  if (!FConfigurations) return {};
  if (FXMLFilename.empty()) throw Exception("Save: the settings file has no name");
  // true asks for the settings layout; a non-empty result names the copy kept of an unreadable
  // file.
  const std::string keptAs = FDocument->Save(FXMLFilename, true);
  if (keptAs.empty()) return {};
  return "The unreadable settings file \"" + FXMLFilename + "\" was replaced; its content is kept in \"" +
         keptAs + "\".";
}

void TXMLINIGroup::Save() {
  std::string note;
  {
    TLockGuard lock(FCS);
    note = SaveLocked();
  }
  if (!note.empty()) LogError(note);
}

void TXMLINIGroup::SaveAs(const std::string& XMLFilename) {
  if (XMLFilename.empty()) return;
  std::string note;
  {
    TLockGuard lock(FCS);
    // The name is stored before the save, so it is kept even when the save throws.
    FXMLFilename = XMLFilename;
    note = SaveLocked();
  }
  if (!note.empty()) LogError(note);
}

TXmlINIFile* TXMLINIGroup::AddNewConfiguration(const std::string& Name) {
  // The name is checked before FCS is taken, so the refusal is logged without the lock held.
  if (!IsValidXmlText(Name)) {
    LogError("AddNewConfiguration: the name holds characters XML cannot carry; nothing was added.");
    return nullptr;
  }
  TLockGuard lock(FCS);
  if (!FConfigurations) return nullptr;
  pugi::xml_node element;
  {
    TBasicLockGuard<TSharedMutex> documentLock(FDocument->Lock);
    element = FConfigurations.append_child(kConfiguration);
    element.append_attribute("Type").set_value(Name.c_str());
    FDocument->Modified = true;
  }
  FList.push_back(std::make_unique<TXmlINIFile>(FDocument, element));
  return FList.back().get();
}

TXmlINIFile* TXMLINIGroup::GetConfiguration(int Index) {
  TLockGuard lock(FCS);
  if (Index < 0 || static_cast<size_t>(Index) >= FList.size()) return nullptr;
  return FList[Index].get();
}

TXmlINIFile* TXMLINIGroup::GetConfigByName(const std::string& Name) {
  TLockGuard lock(FCS);
  for (const auto& configuration : FList) {
    // Name takes the document lock while FCS is held, which is the permitted order.
    const std::string type = configuration->Name();
    if (FCaseSensitive ? type == Name : SameText(type, Name)) return configuration.get();
  }
  return nullptr;
}

int TXMLINIGroup::Count() const {
  TLockGuard lock(FCS);
  return static_cast<int>(FList.size());
}

bool TXMLINIGroup::GetCaseSensitive() const {
  TLockGuard lock(FCS);
  return FCaseSensitive;
}

void TXMLINIGroup::SetCaseSensitive(bool Value) {
  TLockGuard lock(FCS);
  FCaseSensitive = Value;
  for (const auto& configuration : FList) configuration->SetCaseSensitive(Value);
}

bool TXMLINIGroup::GetAutoSave() const {
  TLockGuard lock(FCS);
  return FAutoSave;
}

void TXMLINIGroup::SetAutoSave(bool Value) {
  TLockGuard lock(FCS);
  FAutoSave = Value;
}

std::string TXMLINIGroup::FileName() const {
  TLockGuard lock(FCS);
  return FXMLFilename;
}

}  // namespace korva
