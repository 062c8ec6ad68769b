/*
 * Writes the sensors noted by Record into the template file from a dedicated thread. Record adds
 * keys to FPending and wakes the thread. Run waits for a key, then lets further keys gather until
 * MinWriteInterval has passed since the previous pass. It then swaps the pending set out, reads
 * each sensor through FReadSensor without the lock and makes one Write. Write loads the file, adds
 * or updates one section per sensor within the MaxSensors bound, marks each in GenericApp's
 * Sensors list and saves once.
 */
#include "plugins/screenfeed/SensorTemplateWriter.h"

#include <algorithm>
#include <utility>

#include "common/Object.h"
#include "common/XMLINIGroup.h"
#include "common/platform/Paths.h"
#include "common/platform/ThreadName.h"
#include "plugins/screenfeed/PluginSettingsController.h"

namespace korva {

namespace {

constexpr char ApplicationsConfig[] = "Applications";
constexpr char SensorsConfig[] = "Sensors";
constexpr char DriveLaneSection[] = "DriveLaneLoads";

// Finds the named configuration or adds it, so a fresh or partial file still gets both
// configurations.
TXmlINIFile* Configuration(TXMLINIGroup& File, const std::string& Name) {
  TXmlINIFile* found = File.GetConfigByName(Name);
  return found ? found : File.AddNewConfiguration(Name);
}

}  // namespace

// FThread is the last member, so the lambda starts only after the reader, logger, lock and
// condition variable exist.
TSensorTemplateWriter::TSensorTemplateWriter(TReadSensor ReadSensor, TLogError LogError)
    : FReadSensor(std::move(ReadSensor)),
      FLogError(std::move(LogError)),
      FThread([this](std::stop_token Stop) {
        SetCurrentThreadName("sensor-tpl");
        Run(Stop);
      }) {}

// Requesting the stop wakes Run's stop-aware waits. Run then skips the interval wait, writes
// whatever is still pending and returns before the join completes.
TSensorTemplateWriter::~TSensorTemplateWriter() {
  FThread.request_stop();
  FWake.notify_all();
  if (FThread.joinable()) FThread.join();
}

// FFileName is overwritten by each Record, so a pass writes every pending key into the most
// recently given file.
void TSensorTemplateWriter::Record(const std::string& FileName, const std::string& Key) {
  {
    std::lock_guard lock(FLock);
    FFileName = FileName;
    FPending.insert(Key);
  }
  FWake.notify_one();
}

void TSensorTemplateWriter::SetMaxSensors(size_t Value) {
  std::lock_guard lock(FLock);
  FMaxSensors = Value;
}

size_t TSensorTemplateWriter::Writes() const {
  std::lock_guard lock(FLock);
  return FWrites;
}

void TSensorTemplateWriter::Run(std::stop_token Stop) {
  auto nextWrite = std::chrono::steady_clock::now();
  std::unique_lock lock(FLock);
  for (;;) {
    // Returns once a key is pending or a stop is requested. A stop with nothing pending leads to
    // the empty check below and ends the thread.
    FWake.wait(lock, Stop, [this] { return !FPending.empty(); });
    // Registrations that arrive within the interval join this write.
    if (!Stop.stop_requested()) FWake.wait_until(lock, Stop, nextWrite, [] { return false; });
    // Only reached empty after a stop request, because the first wait otherwise returns only with
    // a pending key.
    if (FPending.empty()) return;
    // The pending set is swapped out and the file name and bound are copied, so sensor reads and
    // file I/O run without FLock and Record never blocks on them.
    const std::set<std::string> keys = std::exchange(FPending, {});
    const std::string fileName = FFileName;
    const size_t maxSensors = FMaxSensors;
    lock.unlock();
    std::map<std::string, TSensor> sensors;
    for (const std::string& key : keys) {
      try {
        // A sensor that cannot be read (for example, not registered) is logged and left out; the
        // other sensors are still written.
        sensors.emplace(key, FReadSensor(key));
      } catch (const std::exception& e) {
        FLogError("Sensor " + key + " not recorded in the configuration template: " + e.what());
      }
    }
    try {
      if (!sensors.empty()) Write(fileName, sensors, maxSensors);
    } catch (const std::exception& e) {
      FLogError("Writing the configuration template " + fileName + " failed: " + e.what());
    }
    // The next pass may not write before one interval from now. A key recorded 200 ms after this
    // write waits another 800 ms.
    nextWrite = std::chrono::steady_clock::now() + MinWriteInterval;
    lock.lock();
    // Counts every pass, including one where no sensor could be read or the write failed.
    ++FWrites;
    if (Stop.stop_requested() && FPending.empty()) return;
  }
}

void TSensorTemplateWriter::Write(const std::string& FileName, const std::map<std::string, TSensor>& Sensors,
                                  size_t MaxSensors) {
  // The folder is made first, so SaveAs has somewhere to write on a fresh install.
  ForceDirectories(ExtractFilePath(FileName));
  TXMLINIGroup file;
  file.LoadFile(FileName);  // a missing file gives an empty one
  // Autosave is off so the many WriteString calls below do not each save. The single SaveAs at the
  // end is the only write to disk.
  file.SetAutoSave(false);
  TXmlINIFile* sensorConfig = Configuration(file, SensorsConfig);
  TXmlINIFile* applications = Configuration(file, ApplicationsConfig);
  if (!sensorConfig || !applications) throw Exception("The template cannot hold the sensors");
  std::vector<std::string> sections;
  // Every existing section other than DriveLaneLoads counts toward MaxSensors.
  sensorConfig->ReadSections(sections);
  // The drive lane's section shares the configuration; it holds no sensor.
  std::erase(sections, DriveLaneSection);
  std::vector<std::string> followed;
  applications->ReadStrings("GenericApp", "Sensors", &followed);
  size_t skipped = 0;
  for (const auto& [key, sensor] : Sensors) {
    if (!sensorConfig->SectionExists(key)) {
      // Only a new key is counted against the bound; an existing section is always rewritten.
      // Sensors is ordered by key, so with room for one more, "a" is added and "b" is skipped.
      if (sections.size() >= MaxSensors) {
        ++skipped;
        continue;
      }
      sections.push_back(key);
    }
    sensorConfig->WriteString(key, "SensorName", sensor.SensorName);
    sensorConfig->WriteString(key, "ChannelCount", std::to_string(sensor.ChannelCount));
    std::vector<std::string> channels;
    // Each channel id is written as an "id=1" line, in the configuration's order.
    for (const uint16_t id : sensor.ChannelIds) channels.push_back(std::to_string(id) + "=1");
    sensorConfig->WriteStrings(key, "Channels", channels);
    WriteStringValue(followed, key, "1");
  }
  applications->WriteStrings("GenericApp", "Sensors", followed);
  file.SaveAs(FileName);
  if (skipped > 0)
    FLogError("The configuration template holds " + std::to_string(MaxSensors) + " sensors, its bound: " +
              std::to_string(skipped) + " more not recorded");
}

}  // namespace korva
