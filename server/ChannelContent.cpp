// The content packages of the platform's channels: TPexalController's channel pass.
//
// A package lies in <program folder>/Channels/<channel>/ with its manifest.xml. The pass
// checks that the package is meant for this store, copies each listed file to its place
// (plug-in files below the data folder's Data/<plug-in>, server files below the program
// folder), unzips it there when asked, removes the delivered files and the manifest when
// asked, and asks the main window for a restart as the manifest says.
//
// Safety: every path a manifest gives (file names, dest folders, plug-in names) must be
// relative and free of ".." parts; a source or destination reached through a link is
// refused; archives are extracted by the zip routine, which refuses escaping entries. So
// nothing outside the channel folder and the destination folders is read, written or
// deleted. Values from the manifest are compared while walking its nodes, never pasted
// into a query text.
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "common/LoggerManager.h"
#include "common/TextUtils.h"
#include "common/interfaces/IHostApplication.h"
#include "common/platform/FileSystem.h"
#include "common/platform/Paths.h"
#include "common/platform/Zip.h"
#include "server/PexalController.h"

namespace korva {

namespace fs = std::filesystem;

namespace {

using json = nlohmann::ordered_json;

void LogInfo(const std::string& Text) { LogSettingsInfo(Text); }
void LogError(const std::string& Text) { LogSettingsError(Text); }

std::string Format(const char* Pattern, const std::string& A) {
  std::string text(Pattern);
  const size_t at = text.find("%s");
  if (at != std::string::npos) text.replace(at, 2, A);
  return text;
}

// A path from a manifest, with '\' read as a folder separator (packages are made on
// systems that write it). Throws when it is absolute or has a ".." part.
fs::path RelativeManifestPath(const std::string& Text) {
  std::string text = Text;
  for (char& c : text)
    if (c == '\\') c = '/';
  const fs::path path(text);
  bool escapes = path.is_absolute() || path.has_root_name() || path.has_root_directory();
  for (const fs::path& part : path)
    if (part == "..") escapes = true;
  if (escapes)
    throw Exception("Path " + Text + " is refused: a manifest path must stay inside its destination folder.");
  return path.lexically_normal();
}

// Throws when a folder or file between Base (excluded) and Path is a link.
void RefuseLinks(const fs::path& Base, const fs::path& Relative) {
  fs::path at = Base;
  for (const fs::path& part : Relative) {
    if (part.empty() || part == ".") continue;
    at /= part;
    if (FileKindOf(at.string()) == TFileKind::Link)
      throw Exception("Path " + at.string() + " is refused: it is a link.");
  }
}

// The manifest's root when it is a `manifest` element.
pugi::xml_node ManifestRoot(const pugi::xml_document& Manifest) {
  const pugi::xml_node root = Manifest.document_element();
  return std::string_view(root.name()) == "manifest" ? root : pugi::xml_node();
}

// The value of the first postprocess action named Name; empty when there is none.
std::string ActionValue(const pugi::xml_node& Root, const char* Name) {
  for (const pugi::xml_node& postprocess : Root.children("postprocess"))
    for (const pugi::xml_node& action : postprocess.children("action"))
      if (std::string_view(action.attribute("name").value()) == Name) return action.attribute("value").value();
  return {};
}

bool HasAction(const pugi::xml_node& Root, const char* Name) {
  for (const pugi::xml_node& postprocess : Root.children("postprocess"))
    for (const pugi::xml_node& action : postprocess.children("action"))
      if (std::string_view(action.attribute("name").value()) == Name) return true;
  return false;
}

// Line and column (from 1) of a byte offset in Text.
void LineAndColumn(const std::string& Text, ptrdiff_t Offset, int& Line, int& Column) {
  Line = 1;
  Column = 1;
  for (ptrdiff_t i = 0; i < Offset && i < static_cast<ptrdiff_t>(Text.size()); ++i) {
    if (Text[static_cast<size_t>(i)] == '\n') {
      ++Line;
      Column = 1;
    } else {
      ++Column;
    }
  }
}

}  // namespace

void TPexalController::ProcessChannelData(const std::string& ChannelName, bool AtStartup) {
  TLockGuard pass(FPassLock);
  try {
    LogInfo("New channel content received");
    const fs::path channelName = RelativeManifestPath(ChannelName);
    const std::string folder = ChannelFolder(channelName.string());
    ForceDirectories(folder);
    const std::string manifestFile = CombinePath(folder, ManifestFileName);
    const TFileKind kind = FileKindOf(manifestFile);
    if (kind == TFileKind::None) throw Exception("Channel data does not have a manifest file.");
    if (kind != TFileKind::File) throw Exception("Manifest file " + manifestFile + " is not a regular file.");
    const TFileRead read = ReadWholeFile(manifestFile, MaxManifestBytes);
    if (read.Status == TFileRead::TStatus::TooLarge)
      throw Exception("Manifest file is larger than " + std::to_string(MaxManifestBytes) + " bytes.");
    if (!read.Ok()) throw Exception("Cannot read manifest file " + manifestFile + ". " + read.Reason);
    const std::string& text = read.Content;
    pugi::xml_document manifest;
    const pugi::xml_parse_result parsed = manifest.load_buffer(text.data(), text.size());
    if (!parsed) {
      int line = 0;
      int column = 0;
      LineAndColumn(text, parsed.offset, line, column);
      throw Exception("Cannot load manifest file. XML error at line " + std::to_string(line) + " , col " +
                      std::to_string(column) + ". Reason : " + parsed.description());
    }
    if (!CheckStoreCode(&manifest)) throw Exception("This package is not suitable for current store.");
    const pugi::xml_node root = ManifestRoot(manifest);
    const bool autoRemove = SameText(ActionValue(root, "autoremove"), "yes");

    std::vector<std::string> plugins;
    for (const pugi::xml_node& plugin : root.children("plugin"))
      if (const pugi::xml_attribute name = plugin.attribute("name")) plugins.emplace_back(name.value());
    LogInfo("Manifest file opened. Found data for " + std::to_string(plugins.size()) + " plugins");
    const std::string dataFolder = CombinePath(FDataFolder, "Data");
    for (const std::string& name : plugins) {
      try {
        LogInfo("Getting file list for plugin " + name);
        std::vector<pugi::xml_node> files;
        for (const pugi::xml_node& plugin : root.children("plugin"))
          if (plugin.attribute("name").value() == name)
            for (const pugi::xml_node& file : plugin.children("file")) files.push_back(file);
        LogInfo("File list for plugin " + name + " loaded. Found " + std::to_string(files.size()) + " files.");
        const fs::path pluginFolder = RelativeManifestPath(name);
        RefuseLinks(dataFolder, pluginFolder);
        const std::string destination = (fs::path(dataFolder) / pluginFolder).string();
        for (const pugi::xml_node& file : files) ProcessManifestFile(file, destination, folder, autoRemove);
        LogInfo("Finished processing files for plugin " + name);
      } catch (const std::exception& e) {
        LogError("Error processing plugin files for " + name + ". Reason: " + e.what());
      }
    }

    LogInfo("Getting server file descriptor list...");
    std::vector<pugi::xml_node> serverFiles;
    for (const pugi::xml_node& server : root.children("korvaserver"))
      for (const pugi::xml_node& file : server.children("file")) serverFiles.push_back(file);
    LogInfo("Server descriptor list loaded. Found " + std::to_string(serverFiles.size()) + " files.");
    for (const pugi::xml_node& file : serverFiles) {
      try {
        ProcessManifestFile(file, FProgramFolder, folder, autoRemove);
      } catch (const std::exception& e) {
        LogError(std::string("Error processing server data files. Reason: ") + e.what());
      }
    }
    LogInfo("Finished processing manifest file.");

    // The files are in place by now: a manifest that cannot be removed is logged and the
    // restart the delivered files need still follows.
    if (autoRemove) {
      LogInfo("Removing manifest file.");
      if (DeleteFile(manifestFile))
        LogInfo("Manifest file removed.");
      else
        LogError("Error removing manifest file " + manifestFile + ". Reason: " + std::strerror(errno));
    }

    const std::string notify = ActionValue(root, "notify");
    bool restart = true;
    if (HasAction(root, "notify")) {
      if (SameText(notify, "no")) restart = false;
      else if (SameText(notify, "event")) restart = !AtStartup;
    }
    TLockGuard lock(FLock);
    if (restart && FServerControl) {
      LogInfo("Notifying server to restart...");
      FServerControl(ServerControlRestart);
      LogInfo("Server restart notification sent.");
    }
  } catch (const std::exception& e) {
    LogError(std::string("Error processing channel data. Reason: ") + e.what());
  }
}

bool TPexalController::CheckStoreCode(const pugi::xml_document* Manifest) {
  try {
    const json store = json::parse(Utf16ToUtf8(FSDK->GetStoreInformation()), nullptr, false);
    if (store.is_discarded())
      throw Exception("Could not load store information. Cannot accept channel data unless the store code is defined.");
    std::string code;
    if (store.is_object()) {
      const auto details = store.find("StoreDetails");
      if (details != store.end() && details->is_object()) {
        const auto member = details->find("Code");
        if (member != details->end())
          code = member->is_string() ? member->get<std::string>() : member->is_null() ? "" : member->dump();
      }
    }
    if (code.empty())
      throw Exception("Could not identify sore code. Cannot accept channel data unless the store code is defined.");
    LogInfo("Store code identified as " + code);
    if (!Manifest)
      throw Exception("Invalid manifest file. Cannot determine the list of eligible stores for this update.");
    const pugi::xml_attribute storeCode = ManifestRoot(*Manifest).attribute("storecode");
    if (!storeCode) return true;
    for (const std::string& entry : SplitDelimitedText(storeCode.value())) {
      const std::string store = Trim(entry);
      if (SameText(store, "all") || store == "*" || SameText(store, code)) return true;
    }
    return false;
  } catch (const std::exception& e) {
    LogError(std::string("Error verifying the store code. Reason : ") + e.what());
    return false;
  }
}

void TPexalController::ProcessManifestFile(const pugi::xml_node& FileElement, const std::string& DestinationBase,
                                           const std::string& ChannelFolder, bool AutoRemove) {
  const pugi::xml_attribute name = FileElement.attribute("name");
  if (!name) throw Exception("File misconfigured. Attribute name is missing.");
  const fs::path relative = RelativeManifestPath(name.value());
  const std::string source = (fs::path(ChannelFolder) / relative).string();
  if (FileKindOf(source) != TFileKind::File)
    throw Exception("Source file specified by manifest does not exists : " + source);
  RefuseLinks(ChannelFolder, relative);

  fs::path sub;  // the dest folder below DestinationBase, if any
  if (const pugi::xml_attribute dest = FileElement.attribute("dest")) {
    sub = RelativeManifestPath(dest.value());
    RefuseLinks(DestinationBase, sub);
  }
  const fs::path folder = fs::path(DestinationBase) / sub;
  if (!ForceDirectories(folder.string())) throw Exception("Cannot create folder " + folder.string());
  RefuseLinks(DestinationBase, sub / relative);
  const std::string destination = (folder / relative).string();

  LogInfo(std::string("Copy data file : ") + name.value());
  LogInfo("    - Source file : " + source);
  LogInfo("    - Dest file   : " + destination);
  // Delivered by a temporary file beside the destination and a rename: a module the
  // server has loaded stays intact until the restart. A failure gives the system's message.
  std::string reason;
  if (!CopyFileOver(source, destination, &reason)) throw Exception(reason);
  LogInfo("Copy successful.");

  if (AutoRemove) {
    LogInfo("Removing source file : " + source);
    if (!DeleteFile(source)) throw Exception(std::strerror(errno));
    LogInfo("Source file " + source + " successfully removed.");
  }

  const pugi::xml_attribute unzip = FileElement.attribute("unzip");
  if (unzip && SameText(unzip.value(), "yes")) {
    LogInfo(Format("Unzipping %s file...", destination));
    TZipReport report;
    if (!UnzipFilesWithSubdir(destination, ExtractFilePath(destination), &report))
      throw Exception("Error unzipping file " + destination + ". Reason: " + report.Text);
    LogInfo(Format("File %s unzipped successfully", destination));
  }
}

}  // namespace korva
