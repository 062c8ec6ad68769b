// TSensorTemplateWriter: writes the sensors that register with the host into the display
// plug-in's configuration template (CODPluginConfig_template.xml), off the host's
// notification thread, which also carries every order to the displays. Record only notes
// the sensor's key; a thread of its own reads the noted sensors' configurations (through
// the given reader, from the host) and writes them with one load and one save of the
// file, at most once per MinWriteInterval, so a flood of registrations costs one write a
// second instead of one per registration, and the notification thread never waits for
// the file or for the host's sensor table.
//
// The template keeps at most MaxSensors sensor sections: a sensor that would be one more
// is not written, and that is logged.
//
// Threads: Record and SetMaxSensors from any thread; the writer thread; the destructor from
// the owner (it writes what is pending, then joins the thread). FLock guards FPending,
// FFileName, FMaxSensors and FWrites; nothing is called out while it is held.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace korva {

class TSensorTemplateWriter {
 public:
  static constexpr std::chrono::milliseconds MinWriteInterval{1000};

  // What the template records of one sensor.
  struct TSensor {
    std::string SensorName;
    size_t ChannelCount = 0;
    std::vector<uint16_t> ChannelIds;  // in the configuration's order
  };
  // Receives the writer's error lines.
  using TLogError = std::function<void(const std::string& Line)>;
  // Reads the sensor Key's configuration; throws when the sensor is not registered.
  using TReadSensor = std::function<TSensor(const std::string& Key)>;

  TSensorTemplateWriter(TReadSensor ReadSensor, TLogError LogError);
  ~TSensorTemplateWriter();
  TSensorTemplateWriter(const TSensorTemplateWriter&) = delete;
  TSensorTemplateWriter& operator=(const TSensorTemplateWriter&) = delete;

  // Notes the sensor Key for the template FileName; its configuration is read when it is
  // written. Never blocks on the file.
  void Record(const std::string& FileName, const std::string& Key);
  void SetMaxSensors(size_t Value);
  // Loads and saves of the file so far; for tests.
  size_t Writes() const;

 private:
  void Run(std::stop_token Stop);
  // Writes Sensors into the template FileName: one load, one save.
  void Write(const std::string& FileName, const std::map<std::string, TSensor>& Sensors, size_t MaxSensors);

  const TReadSensor FReadSensor;
  const TLogError FLogError;
  mutable std::mutex FLock;  // guards FPending, FFileName, FMaxSensors, FWrites
  std::condition_variable_any FWake;
  std::set<std::string> FPending;  // keys
  std::string FFileName;
  size_t FMaxSensors = 4096;
  size_t FWrites = 0;
  std::jthread FThread;  // last: ends before the rest goes
};

}  // namespace korva
