/*
 * Runs the server's platform side. The constructor reads the service's settings and starts a trace
 * thread that sends queued events to the SDK. Start then registers the callbacks, initialises the
 * SDK, merges the three bundle-settings JSON objects into the settings document (dotted names
 * become configuration, section, group and key), saves it, and runs one channel pass. While the
 * server runs, the SDK callbacks run the overrides or channel passes again and may ask the main
 * window for a restart. A module singleton, made on first use, is dropped by FinalizeSDKController
 * before the SDK is destroyed.
 */
#include "server/PexalController.h"

#include <unistd.h>

#include <exception>

#include "common/JsonText.h"
#include "common/LoggerManager.h"
#include "common/PexalSDK.h"
#include "common/Singleton.h"
#include "common/TextUtils.h"
#include "common/Utilities.h"
#include "common/XMLINIGroup.h"
#include "common/interfaces/IHostApplication.h"
#include "common/platform/Paths.h"
#include "server/PexalSettingsController.h"

namespace korva {

namespace {

using json = nlohmann::ordered_json;

void LogInfo(const std::string& Text) { LogSettingsInfo(Text); }
void LogError(const std::string& Text) { LogSettingsError(Text); }

// The text of a group line's value, by the value's kind; false for kinds without one.
bool GroupValueText(const json& Value, std::string& Text) {
  // Each kind gives the text stored after "key=": true gives "1", 5 gives "5", and an object or
  // array gives its compact JSON. The remaining kinds (discarded, binary) return false, so the
  // caller only removes the old line.
  switch (Value.type()) {
    case json::value_t::null: Text.clear(); return true;
    case json::value_t::boolean: Text = Value.get<bool>() ? "1" : "0"; return true;
    case json::value_t::number_float: Text = FormatFloat(Value.get<double>()); return true;
    case json::value_t::number_integer: Text = std::to_string(Value.get<int64_t>()); return true;
    case json::value_t::number_unsigned: Text = std::to_string(Value.get<uint64_t>()); return true;
    case json::value_t::object:
    case json::value_t::array: Text = Value.dump(); return true;
    case json::value_t::string: Text = Value.get<std::string>(); return true;
    default: return false;
  }
}

// The low 32 bits of an integer value, read as a signed 32-bit integer.
int32_t Low32Bits(const json& Value) {
  // Example: unsigned 4294967297 keeps its low bits 1 and gives 1, 4294967295 gives -1, and signed
  // -1 keeps all ones and gives -1.
  const uint64_t bits =
      Value.is_number_unsigned() ? Value.get<uint64_t>() : static_cast<uint64_t>(Value.get<int64_t>());
  return static_cast<int32_t>(static_cast<uint32_t>(bits));
}

std::vector<std::string> SplitAtPoints(const std::string& Name) {
  std::vector<std::string> parts;
  size_t start = 0;
  // Each point ends one part, so "a.b" gives {"a","b"}, "a..b" gives {"a","","b"}, "a." ends with
  // an empty part and "" gives {""}. When find returns npos, substr takes the rest of the name.
  for (;;) {
    const size_t point = Name.find('.', start);
    parts.push_back(Name.substr(start, point - start));
    if (point == std::string::npos) return parts;
    start = point + 1;
  }
}

// "Port=80" gives "Port"; a line without '=' is its own name.
std::string LineName(const std::string& Line) { return Line.substr(0, Line.find('=')); }

// The module's service: made by CreateSDKController, dropped by FinalizeSDKController.
TSingleton<TPexalController> gService(TSingletonOrder::Component, [] {
  // Built on the first Get with the SDK interface, the default platform settings controller and
  // the two folders.
  return IPtr<TPexalController>(new TPexalController(
      GetSDKInterface(), TPexalSettingsController::DefaultController(), ProgramFolder(), GetSharedFolder()));
});

}  // namespace

void LogSettingsInfo(const std::string& Text) {
  // A missing or failing logger must not break the caller, so every exception is dropped.
  try {
    CurrentLoggerManager()->LogInfo(SettingsLogPrefix, Text);
  } catch (...) {
  }
}

void LogSettingsError(const std::string& Text) {
  try {
    CurrentLoggerManager()->LogError(SettingsLogPrefix, Text);
  } catch (...) {
  }
}

std::vector<std::string> SplitDelimitedText(const std::string& Text) {
  std::vector<std::string> entries;
  size_t i = 0;
  // Any character up to the space (tabs, line ends, controls) separates entries, as a comma does.
  const auto separator = [](char c) { return c == ',' || static_cast<unsigned char>(c) <= ' '; };
  while (i < Text.size()) {
    while (i < Text.size() && separator(Text[i])) ++i;
    if (i >= Text.size()) break;
    std::string entry;
    // Example: a, "b ""c""",d gives a, then b "c", then d. A quote left open takes the rest of the
    // text, and "" gives an empty entry.
    if (Text[i] == '"') {
      ++i;
      while (i < Text.size()) {
        if (Text[i] == '"') {
          if (i + 1 < Text.size() && Text[i + 1] == '"') {
            entry += '"';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        entry += Text[i++];
      }
      while (i < Text.size() && !separator(Text[i])) entry += Text[i++];
    } else {
      while (i < Text.size() && !separator(Text[i])) entry += Text[i++];
    }
    entries.push_back(entry);
  }
  return entries;
}

// ---- construction ----

TPexalController::TPexalController(IPtr<IPexalSDK> SDK, IPtr<IPexalSettingController> Settings,
                                   std::string ProgramFolder, std::string DataFolder)
    : FSDK(std::move(SDK)),
      FProgramFolder(std::move(ProgramFolder)),
      FDataFolder(std::move(DataFolder)),
      FExit([](int ExitCode) { _exit(ExitCode); }),
      FTraceEventsThread("TPexalController.TTracerThread", [this](json& Event) { SendTrace(Event); }, TExitMode::DisposeQueued,
                         TWakeMode::OnPush, QueueOptionsNamed<json>("pexal-trace")) {
  LogInfo("Initializing configuration information");
  FSettings = std::move(Settings);
  FConfigFile = FSettings->GetConfigFile();
  LogInfo("Settings initialized.");
  LogInfo("Loading Velto main settings.");
  // When a setting is absent, the header's Velto defaults are used.
  FAppKey = FSettings->ReadString("Settings", "Velto", "AppKey", VeltoDefaultAppKey);
  FAppIdentifier = FSettings->ReadString("Settings", "Velto", "AppIdentifier", VeltoDefaultAppIdentifier);
  // The channel list is kept, and every channel pass walks these names in this order.
  FAppChannels =
      SplitDelimitedText(FSettings->ReadString("Settings", "Velto", "VeltoChannelName", VeltoDefaultChannelName));
  LogInfo("Velto settings loaded. Velto settings as follows:");
  LogInfo("  - APP Key     : " + FAppKey);
  LogInfo("  - APP Id      : " + FAppIdentifier);
  LogInfo("  - List of defined Velto channels");
  for (const std::string& channel : FAppChannels) LogInfo("    * Velto channel : " + channel);
  // The trace thread runs from its construction (the last member).
  LogInfo("Creating and starting the trace events thread...");
  LogInfo("Trace events thread started.");
}

TPexalController::~TPexalController() {
  // The trace thread is stopped explicitly while FSDK, which SendTrace uses, is still held.
  FSettings.reset();
  LogInfo("Stopping the trace events thread...");
  FTraceEventsThread.Shutdown();
  LogInfo("The trace events thread has been stopped and killed.");
}

bool TPexalController::Start(const std::function<void(const std::string&)>& LogPath) {
  // The callbacks and the log folder are given before InitializeSDK.
  FSDK->RegisterServiceCallbacks(this);
  FSDK->RegisterBundleSettingsCallbacks(this);
  FSDK->RegisterChannelCallbacks(this);
  if (LogPath) LogPath(CombinePath(FDataFolder, "Logs"));
  // On refusal the overrides and the channel pass are skipped and the caller gets false.
  if (!FSDK->InitializeSDK(Utf8ToUtf16(FAppIdentifier), Utf8ToUtf16(FAppKey), 0, 1)) {
    LogError("The Velto platform SDK refused to initialize the application " + FAppIdentifier +
             ". The server cannot run.");
    return false;
  }
  // Overrides are saved before the channel pass, so the pass and later readers see the merged
  // settings.
  OverrideSettings(SettingsOverrideFileName);
  // The main window does not exist yet: no restart is asked for here.
  ProcessConfiguredChannels(true);
  return true;
}

// ---- overrides ----

void TPexalController::OverrideSettings(const std::string& XmlFileName) {
  // Start and BundlesettingsChanged may both get here; this lock runs one override at a time.
  TLockGuard pass(FOverrideLock);
  try {
    const std::string folder = CombinePath(FDataFolder, "Config");
    ForceDirectories(folder);
    const std::string target = CombinePath(folder, XmlFileName);
    LogInfo("Override settings from bundle settings...");
    // All three objects write into the same document in this order, so a key set by a later bundle
    // replaces the same key from an earlier one.
    TransformVeltoSettings(Utf16ToUtf8(FSDK->GetBundleSettings1()));
    TransformVeltoSettings(Utf16ToUtf8(FSDK->GetBundleSettings2()));
    TransformVeltoSettings(Utf16ToUtf8(FSDK->GetBundleSettings3()));
    FSettings->SaveAs(target);
    LogInfo("Settings overriden and saved into " + target);
  } catch (const std::exception& e) {
    LogError(std::string("Cannot override settings from bundle settings. Reason : ") + e.what());
  }
}

void TPexalController::TransformVeltoSettings(const std::string& EnvSettingsJson) {
  // Blank, unparsable or non-object input is logged as info and changes nothing.
  if (Trim(EnvSettingsJson).empty()) {
    LogInfo("[TransformVeltoSettings] : " + EnvSettingsJson + "(EnvSettingsJson) is empty string.");
    return;
  }
  json settings;
  if (!ParseLenientJsonText(EnvSettingsJson, settings)) {
    LogInfo("[TransformVeltoSettings] : " + EnvSettingsJson + "(EnvSettingsJson) is not valid json.");
    return;
  }
  if (!settings.is_object()) {
    LogInfo("[TransformVeltoSettings] : " + EnvSettingsJson + "(EnvSettingsJson) is not a json object.");
    return;
  }
  // "Port" goes to configuration Default, section Default. "Net.Port" sets section Net.
  // "Srv.Net.Port" also sets configuration Srv. "Srv.Net.Hosts.Main" writes line Main of group
  // Hosts. Five or more parts are skipped.
  for (const auto& [name, value] : settings.items()) {
    const std::vector<std::string> parts = SplitAtPoints(name);
    std::string config = "Default";
    std::string section = "Default";
    std::string group;
    std::string key;
    switch (parts.size()) {
      case 1: key = parts[0]; break;
      case 2: section = parts[0]; key = parts[1]; break;
      case 3: config = parts[0]; section = parts[1]; key = parts[2]; break;
      case 4: config = parts[0]; section = parts[1]; group = parts[2]; key = parts[3]; break;
      default:
        LogInfo("[TransformVeltoSettings] : " + name + "format error.");
        continue;
    }
    try {
      TXmlINIFile* file = FConfigFile->GetConfigByName(config);
      // A configuration the document lacks is added first.
      if (!file) file = FConfigFile->AddNewConfiguration(config);
      if (!file) throw Exception("the settings document has no configurations");
      if (parts.size() < 4) {
        switch (value.type()) {
          case json::value_t::null: file->WriteString(section, key, ""); break;
          case json::value_t::boolean: file->WriteBool(section, key, value.get<bool>()); break;
          case json::value_t::number_float: file->WriteFloat(section, key, value.get<double>()); break;
          // A member's integer is the store's 32-bit integer: a wider value keeps its low
          // 32 bits (a group line keeps all 64).
          case json::value_t::number_integer:
          case json::value_t::number_unsigned: file->WriteInteger(section, key, Low32Bits(value)); break;
          case json::value_t::object:
          case json::value_t::array: file->WriteString(section, key, value.dump()); break;
          case json::value_t::string: file->WriteString(section, key, value.get<std::string>()); break;
          default: break;
        }
        continue;
      }
      std::vector<std::string> lines;
      file->ReadStrings(section, group, &lines);
      // Lines whose name matches key by SameText are dropped, then one new line is appended. A
      // null value thus leaves "key=", and a kind without text removes the key.
      std::erase_if(lines, [&key](const std::string& line) { return SameText(LineName(line), key); });
      std::string text;
      if (GroupValueText(value, text)) lines.push_back(key + "=" + text);
      file->WriteStrings(section, group, lines);
    } catch (const std::exception& e) {
      LogError("[TransformVeltoSettings] : " + name + " cannot be written. Reason : " + e.what());
    }
  }
}

// ---- trace events ----

void TPexalController::TraceEvent(const std::string& ModuleName, const std::string& EventData) {
  try {
    json event;
    event["module_name"] = ModuleName;
    // Text that is not valid JSON is stored as a null event_data instead of failing the event.
    json data = json::parse(EventData, nullptr, false);
    event["event_data"] = data.is_discarded() ? json(nullptr) : std::move(data);
    // Only queued here; SendTrace runs on the trace thread, and any exception is swallowed so the
    // caller never sees it.
    FTraceEventsThread.PushElement(std::move(event));
  } catch (...) {
  }
}

void TPexalController::SendTrace(json& Event) {
  try {
    // The replace handler keeps invalid UTF-8 in the event from throwing during the compact dump.
    FSDK->SendTraceEvent(Utf8ToUtf16(Event.dump(-1, ' ', false, json::error_handler_t::replace)));
  } catch (const std::exception& e) {
    LogError(std::string("Cannot trace event to Velto platform. Reason : ") + e.what());
  }
}

std::string TPexalController::GetCurrentSettings() {
  try {
    // Empty when there is no SDK or the read throws.
    return FSDK ? Utf16ToUtf8(FSDK->ReadCurrentSettings()) : std::string();
  } catch (...) {
    return {};
  }
}

// ---- callbacks ----

bool TPexalController::AcceptChannel(const std::u16string&) { return true; }

void TPexalController::ChannelUpdated(const std::u16string&) {
  try {
    // The channel name is ignored, and every configured channel is processed again as a
    // non-start-up pass.
    ProcessConfiguredChannels(false);
  } catch (...) {
  }
}

void TPexalController::ProcessConfiguredChannels(bool AtStartup) {
  // Channels are processed one after another, each between two log lines.
  for (const std::string& channel : FAppChannels) {
    LogInfo("Processing Velto channel " + channel);
    ProcessChannelData(channel, AtStartup);
    LogInfo("Finished processing Velto channel " + channel);
  }
}

void TPexalController::BundlesettingsChanged() {
  try {
    OverrideSettings(SettingsOverrideFileName);
    // The restart is asked for even if the override failed, since OverrideSettings only logs its
    // failures.
    RequestServerControl(ServerControlRestartReconfigure);
  } catch (...) {
  }
}

void TPexalController::WillStop() {
  // At once: no stop sequence; what the logger holds is written first.
  FlushCurrentLogger(WillStopLogFlushMs);
  FExit(0);
}

void TPexalController::SetServerControl(TServerControl Control) {
  TLockGuard lock(FLock);
  FServerControl = std::move(Control);
}

void TPexalController::RequestServerControl(uintptr_t WParam) {
  // Held while the routine runs, so clearing it in FinalizeSDKController waits for a request in
  // progress.
  TLockGuard lock(FLock);
  if (FServerControl) FServerControl(WParam);
}

std::string TPexalController::ChannelFolder(const std::string& ChannelName) const {
  // Example: channel X resolves to ProgramFolder/Channels/X.
  return CombinePath(CombinePath(FProgramFolder, "Channels"), ChannelName);
}

// ---- the module's service ----

bool CreateSDKController() {
  // Without the SDK, no service is made and start-up goes on.
  if (!IsSDKAvailable()) return true;
  return gService.Get()->Start([](const std::string& Path) { SetSDKLogPath(Path); });
}

// Current does not create the service; before CreateSDKController or without the SDK this is
// empty.
IPtr<IPexalController> GetSDKController() { return IPtr<IPexalController>(gService.Current().get()); }

TPexalController* SDKControllerObject() { return gService.Current().get(); }

void FinalizeSDKController() {
  // A reference is taken before Free so the object lives until its restart routine is cleared. The
  // SDK is destroyed last, after the module's reference is dropped.
  IPtr<TPexalController> service = gService.Current();
  gService.Free();
  if (!service) return;
  service->SetServerControl(nullptr);
  service.reset();
  DestroySDK();
}

}  // namespace korva
