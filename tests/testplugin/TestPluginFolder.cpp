/*
 * Installs copies of the built test modules into the Plugins folder, each with its control file
 * written beside it, and reads back the journal each copy appends to. Journal parses that file
 * line by line; Events and Messages filter its result, so each call rereads the file.
 */
#include "testplugin/TestPluginFolder.h"

#include <filesystem>
#include <fstream>

namespace korva::test {

std::string TestModuleFile(TestModule Kind) {
  switch (Kind) {
    case TestModule::Full: return KORVA_TEST_PLUGIN_FULL;
    case TestModule::Plain: return KORVA_TEST_PLUGIN_PLAIN;
    case TestModule::NoRegister: return KORVA_TEST_PLUGIN_NOREGISTER;
    case TestModule::OtherBuild: return KORVA_TEST_PLUGIN_OTHER_BUILD;
    case TestModule::Unresolved: return KORVA_TEST_PLUGIN_UNRESOLVED;
  }
  // Reached only for a value outside the listed kinds, giving an empty path.
  return {};
}

TestPluginFolder::TestPluginFolder() { std::filesystem::create_directories(Plugins()); }

std::string TestPluginFolder::Install(const std::string& FileName, const TestPluginControl& Control,
                                      TestModule Kind) const {
  // Overwrites any copy already installed under that name; "a.so" gets "a.json" beside it, read
  // when its RegisterPlugin runs.
  const std::string target = Plugins() + FileName;
  std::filesystem::copy_file(TestModuleFile(Kind), target,
                             std::filesystem::copy_options::overwrite_existing);
  WriteFile(ControlFileOf(target), Control.ToJson().dump());
  return target;
}

std::vector<nlohmann::json> TestPluginFolder::Journal(const std::string& FileName) const {
  std::vector<nlohmann::json> events;
  std::ifstream in(JournalFileOf(Plugins() + FileName));
  for (std::string line; std::getline(in, line);) {
    // Parsing without exceptions lets an unparsable line be skipped instead of aborting the read.
    auto event = nlohmann::json::parse(line, nullptr, false);
    if (!event.is_discarded()) events.push_back(std::move(event));
  }
  return events;
}

std::vector<std::string> TestPluginFolder::Events(const std::string& FileName) const {
  std::vector<std::string> names;
  // An event with no "event" member gives an empty name, so positions match Journal.
  for (const auto& event : Journal(FileName)) names.push_back(event.value("event", ""));
  return names;
}

std::vector<nlohmann::json> TestPluginFolder::Messages(const std::string& FileName) const {
  std::vector<nlohmann::json> messages;
  for (auto& event : Journal(FileName))
    if (event.value("event", "") == "message") messages.push_back(std::move(event));
  return messages;
}

}  // namespace korva::test
