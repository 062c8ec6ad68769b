/*
 * Tests the settings controller over two temporary folders, Data and Program. When Data has no
 * Config/settings.xml, construction copies the shipped file from Program into it. Construction
 * also writes settings_default.xml merged with what that file already holds, removes leftover
 * temporary save files, and moves a clear SSL key password into its encrypted key. Reads take a
 * config, section and key, matched without regard to case, and answer the caller's default when
 * any of them is missing. SetUp writes the shipped file before each test, and each Make builds a
 * fresh controller over the files as they stand at that moment.
 */
#include "server/SettingsController.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "common/Cipher.h"
#include "common/platform/Paths.h"
#include "support/TempFolder.h"

namespace korva {
namespace {

using test::ReadFile;
using test::TempFolder;
using test::WriteFile;
using Lines = std::vector<std::string>;

// Its ListeningPort of 2500 differs from the 2400 of the written defaults, so a read shows which
// file answered. The other values cover bool, float, date-time and group reads.
const char* const kShipped = R"(<?xml version="1.0" encoding="UTF-8"?>
<Configurations>
  <!-- shipped -->
  <Configuration Type="OrderAdapter">
    <Section Name="NP6Adapter">
      <Parameter Name="ListeningPort" Value="2500"/>
      <Parameter Name="Enabled" Value="true"/>
      <Parameter Name="Ratio" Value="0.25"/>
      <Parameter Name="Since" Value="2021-07-20 14:03:07"/>
      <ParamGroup Name="MicrosIPMapTable"><Parameter Name="10.0.0.1" Value="1"/></ParamGroup>
    </Section>
  </Configuration>
</Configurations>
)";

class SettingsControllerTest : public ::testing::Test {
 protected:
  // A fresh fixture per test, so every test starts with only the shipped file and an empty Data
  // folder.
  void SetUp() override { WriteFile(Program / "Config/settings.xml", kShipped); }

  // The empty first argument is passed as it stands; the Data and Program folders decide which
  // files are used.
  IPtr<ISettingsController> Make() {
    return IPtr<ISettingsController>(new TSettingsController("", Data.Path(), Program.Path()));
  }
  std::string Settings() { return Data / "Config/settings.xml"; }
  std::string Defaults() { return Data / "Config/settings_default.xml"; }

  TempFolder Data;
  TempFolder Program;
};

TEST_F(SettingsControllerTest, AFreshInstallationCopiesTheShippedFileAndWritesTheDefaults) {
  IPtr<ISettingsController> settings = Make();
  EXPECT_EQ(settings->GetSettingsFileName(), Settings());
  EXPECT_EQ(ReadFile(Settings()), kShipped);
  // The controller answers for the current interface only, not for ISettingsControllerV0.
  EXPECT_FALSE(Supports<ISettingsControllerV0>(settings));
  EXPECT_TRUE(Supports<ISettingsController>(settings));

  TXMLINIGroup defaults;
  defaults.LoadFile(Defaults());
  const struct {
    const char* config;
    const char* section;
    const char* key;
    // A value entry is checked by reading it and by the prefix of its Desc attribute. A group
    // entry is checked by ReadStrings and by finding its ParamGroup element with that Desc prefix
    // in the raw file text.
    const char* value;  // nullptr: a group
    const char* descStart;
  } entries[] = {
      {"SensorManager", "SoapSensors", "Enabled", "1", "Set this to 1 to enable SOAP"},
      {"SensorManager", "SoapSensors", "ListeningPort", "8080", "The listening port for SOAP sensors. Default is 8080"},
      {"SensorManager", "SoapSensors", "BindAddress", "0.0.0.0", "Set this to the adapter address the SOAP"},
      {"SensorManager", "SoapSensors", "PersistData", "1", "Set this to 1 if sensor data"},
      {"OrderAdapter", "NP6Adapter", "Enabled", "1", "Set this to 1 to enable the internal NP6"},
      {"OrderAdapter", "NP6Adapter", "ListeningPort", "2400", "The listening port for the internal NP6"},
      {"OrderAdapter", "NP6Adapter", "BindAddress", "0.0.0.0", "Set this to the adapter address the NP6"},
      {"OrderAdapter", "NP6Adapter", "LocaleSettings", nullptr, "Locale settings for NP6 adapter importer."},
      {"PluginsAdapter", "Settings", "PluginsFolder", "Plugins", "The relative path to application path"},
      {"PluginsAdapter", "Settings", "Enabled", "1", "Global enable/disable plugin extenssions."},
      {"PluginsAdapter", "Plugins", "Plugins.RESTPlugin", nullptr, "The parameter group for RESTPlugin."},
  };
  const std::string text = ReadFile(Defaults());
  for (const auto& e : entries) {
    TXmlINIFile* config = defaults.GetConfigByName(e.config);
    ASSERT_NE(config, nullptr) << e.config;
    if (e.value) {
      EXPECT_EQ(config->ReadString(e.section, e.key, ""), e.value) << e.key;
      // rfind with a start of 0 matches only at position 0, so this is a starts-with check on the
      // description.
      EXPECT_EQ(config->ReadAttribute(e.section, e.key, "Desc", "").rfind(e.descStart, 0), 0u) << e.key;
    } else {
      EXPECT_TRUE(config->ReadStrings(e.section, e.key, nullptr)) << e.key;
      const std::string group = std::string("<ParamGroup Name=\"") + e.key + "\" Desc=\"" + e.descStart;
      EXPECT_NE(text.find(group), std::string::npos) << group << "\n" << text;
    }
  }
  Lines lines;
  defaults.GetConfigByName("PluginsAdapter")->ReadStrings("Plugins", "Plugins.RESTPlugin", &lines);
  EXPECT_EQ(lines, (Lines{"Enabled=1", "ListeningPort=8081", "ConfigFolder=Config"}));
  defaults.GetConfigByName("OrderAdapter")->ReadStrings("NP6Adapter", "LocaleSettings", &lines);
  // The locale name comes from DefaultLocaleName, so the expectation holds whatever locale the
  // machine running the test has.
  EXPECT_EQ(lines, (Lines{"LocaleName=" + DefaultLocaleName(), "DecimalSeparator=.", "ThousandsSeparator=,"}));

  // A later start does not copy again, even when the shipped file changed.
  settings.reset();
  // The shipped file is changed before the second construction. The unchanged Data copy shows that
  // the copy happens only when Data has no settings file.
  WriteFile(Program / "Config/settings.xml", "<Configurations/>");
  settings = Make();
  EXPECT_EQ(ReadFile(Settings()), kShipped);
}

TEST_F(SettingsControllerTest, TheDefaultsFileKeepsWhatElseItHolds) {
  // The file mixes a configuration the controller does not know, an extra parameter, a stale port,
  // a stale locale group and a comment. Construction must keep the first, second and last and
  // refresh the port and the group.
  WriteFile(Defaults(), R"(<Configurations>
  <!-- local notes -->
  <Configuration Type="Mine"><Section Name="S"><Parameter Name="K" Value="kept"/></Section></Configuration>
  <Configuration Type="OrderAdapter"><Section Name="NP6Adapter">
    <Parameter Name="ListeningPort" Value="1"/>
    <Parameter Name="Extra" Value="kept"/>
    <ParamGroup Name="LocaleSettings"><Parameter Name="Old" Value="gone"/></ParamGroup>
  </Section></Configuration>
</Configurations>)");
  Make();
  TXMLINIGroup defaults;
  defaults.LoadFile(Defaults());
  EXPECT_EQ(defaults.GetConfigByName("Mine")->ReadString("S", "K", ""), "kept");
  TXmlINIFile* order = defaults.GetConfigByName("OrderAdapter");
  EXPECT_EQ(order->ReadString("NP6Adapter", "Extra", ""), "kept");
  EXPECT_EQ(order->ReadString("NP6Adapter", "ListeningPort", ""), "2400");
  Lines lines;
  order->ReadStrings("NP6Adapter", "LocaleSettings", &lines);
  // The old group's single Old line is replaced by the three default locale lines, not added to
  // them.
  EXPECT_EQ(lines.size(), 3u);
  EXPECT_NE(ReadFile(Defaults()).find("<!-- local notes -->"), std::string::npos);
}

TEST_F(SettingsControllerTest, ReadsAnswerWithTheCallersDefaultWhenAnythingIsMissing) {
  IPtr<ISettingsController> s = Make();
  EXPECT_EQ(s->ReadInteger("OrderAdapter", "NP6Adapter", "ListeningPort", 2400), 2500);
  // Config, section and key names in lower case still reach the same value.
  EXPECT_EQ(s->ReadInteger("orderadapter", "np6adapter", "listeningport", 2400), 2500);
  EXPECT_TRUE(s->ReadBool("OrderAdapter", "NP6Adapter", "Enabled", false));
  EXPECT_DOUBLE_EQ(s->ReadFloat("OrderAdapter", "NP6Adapter", "Ratio", 1), 0.25);
  EXPECT_DOUBLE_EQ(s->ReadDateTime("OrderAdapter", "NP6Adapter", "Since", 0),
                   EncodeDateTime(2021, 7, 20, 14, 3, 7, 0));
  // ReadString returns the stored text of a numeric parameter.
  EXPECT_EQ(s->ReadString("OrderAdapter", "NP6Adapter", "ListeningPort", ""), "2500");

  const struct {
    const char* config;
    const char* section;
    const char* key;
  } missing[] = {{"SensorManager", "SoapSensors", "ListeningPort"},
                 {"OrderAdapter", "Missing", "ListeningPort"},
                 {"OrderAdapter", "NP6Adapter", "Missing"}};
  for (const auto& m : missing) {
    EXPECT_EQ(s->ReadInteger(m.config, m.section, m.key, 8093), 8093);
    EXPECT_EQ(s->ReadString(m.config, m.section, m.key, "d"), "d");
    EXPECT_TRUE(s->ReadBool(m.config, m.section, m.key, true));
    EXPECT_DOUBLE_EQ(s->ReadFloat(m.config, m.section, m.key, 1.5), 1.5);
    EXPECT_DOUBLE_EQ(s->ReadDateTime(m.config, m.section, m.key, 7.25), 7.25);
    Lines list = {"kept"};
    // A failed ReadStrings returns false and leaves the caller's list as it was.
    EXPECT_FALSE(s->ReadStrings(m.config, m.section, m.key, list));
    EXPECT_EQ(list, Lines{"kept"});
  }
  Lines list = {"stale"};
  // A successful ReadStrings replaces the list's old content rather than appending to it.
  EXPECT_TRUE(s->ReadStrings("OrderAdapter", "NP6Adapter", "MicrosIPMapTable", list));
  EXPECT_EQ(list, Lines{"10.0.0.1=1"});
  // With no SSL section, both the password getter and an encrypted read give an empty string.
  EXPECT_EQ(s->GetSSLKeyPassword(), "");
  EXPECT_EQ(s->ReadEncrypted("Settings", "SSL", "KeyPassword"), "");
}

TEST_F(SettingsControllerTest, AClearKeyPasswordIsMovedIntoItsEncryptedKey) {
  const struct {
    const char* name;
    const char* ssl;
  } cases[] = {
      {"plain only", R"(<Parameter Name="PlainKeyPassword" Value="s3cret"/>)"},
      {"both: the clear one wins", R"(<Parameter Name="KeyPassword" Value="old"/>
                                      <Parameter Name="PlainKeyPassword" Value="s3cret"/>)"},
  };
  for (const auto& c : cases) {
    WriteFile(Settings(), std::string("<Configurations><Configuration Type=\"Settings\"><Section Name=\"SSL\">") +
                              c.ssl + "</Section></Configuration></Configurations>");
    IPtr<ISettingsController> s = Make();
    EXPECT_EQ(s->GetSSLKeyPassword(), "s3cret") << c.name;
    // Saved at once, not only at the end.
    TXMLINIGroup saved;
    // Reloaded from disk, so the checks below prove the move was written by construction itself.
    saved.LoadFile(Settings());
    TXmlINIFile* config = saved.GetConfigByName("Settings");
    EXPECT_EQ(config->ReadString("SSL", "PlainKeyPassword", "<none>"), "<none>") << c.name;
    const std::string stored = config->ReadString("SSL", "KeyPassword", "");
    // The stored text must not be blank, so the decrypt check below cannot pass on an empty value.
    EXPECT_NE(stored.find_first_not_of(" \r\n"), std::string::npos);
    EXPECT_EQ(DecryptString(stored), "s3cret") << c.name;
    EXPECT_EQ(s->ReadEncrypted("Settings", "SSL", "KeyPassword"), "s3cret");
  }

  // Moved, verified and saved, and still False, as callers expect.
  IPtr<ISettingsController> s = Make();
  // The settings file is replaced after the first construction, and the next Make reads the new
  // file.
  WriteFile(Settings(), R"(<Configurations><Configuration Type="Other"><Section Name="S">
      <Parameter Name="Plain" Value="abc"/></Section></Configuration></Configurations>)");
  s = Make();
  // It returns false even though the value was moved, and both the read of Plain and the decrypt
  // of Crypt below confirm the move.
  EXPECT_FALSE(s->EncryptPlainValue("Other", "S", "Plain", "Crypt"));
  EXPECT_EQ(s->ReadString("Other", "S", "Plain", "<none>"), "<none>");
  EXPECT_EQ(s->ReadEncrypted("Other", "S", "Crypt"), "abc");

  // Nothing to move.
  EXPECT_FALSE(s->EncryptPlainValue("Nowhere", "S", "Plain", "Crypt"));
  const std::string before = ReadFile(Settings());
  // The clear key was already moved away at construction, so this call finds nothing and must
  // leave the file byte for byte as it was.
  EXPECT_FALSE(s->EncryptPlainValue("Settings", "SSL", "PlainKeyPassword", "KeyPassword"));
  EXPECT_EQ(ReadFile(Settings()), before) << "an empty value changes and saves nothing";

  WriteFile(Settings(), R"(<Configurations><Configuration Type="Settings"><Section Name="SSL">
      <Parameter Name="KeyPassword" Value="not a cipher text"/></Section></Configuration></Configurations>)");
  s = Make();
  // A stored key password that does not decrypt gives an empty password rather than a throw.
  EXPECT_EQ(s->GetSSLKeyPassword(), "");
}

TEST_F(SettingsControllerTest, ASettingsFileThatDoesNotParseIsLeftAsItIs) {
  const std::string broken = "<Configurations><Configuration Type=\"OrderAdapter\"><Section";
  WriteFile(Settings(), broken);
  {
    IPtr<ISettingsController> s = Make();
    // Reads fall back to the caller's default, and the call below moves nothing.
    EXPECT_EQ(s->ReadInteger("OrderAdapter", "NP6Adapter", "ListeningPort", 2400), 2400);
    EXPECT_FALSE(s->EncryptPlainValue("Settings", "SSL", "PlainKeyPassword", "KeyPassword"));
  }
  EXPECT_EQ(ReadFile(Settings()), broken);
  // The broken file is neither rewritten nor copied aside under a .bad name.
  EXPECT_FALSE(std::filesystem::exists(Settings() + ".bad"));
}

TEST_F(SettingsControllerTest, TemporaryFilesOfAnInterruptedSaveAreRemovedAtTheStart) {
  WriteFile(Settings(), kShipped);
  // Both names have the form of a file name, a six-character part and .tmp, and both are expected
  // to be removed.
  WriteFile(Data / "Config/settings.xml.a1B2c3.tmp", "<Configurations><Configura");
  WriteFile(Data / "Config/Screen.xml.Zz0091.tmp", "");
  WriteFile(Data / "Config/notes.tmp", "an operator's file");  // not one of ours
  IPtr<ISettingsController> settings = Make();
  EXPECT_EQ(settings->ReadString("OrderAdapter", "NP6Adapter", "ListeningPort", ""), "2500");
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(Data / "Config")) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  // Only notes.tmp and the controller's two files remain, so the temporary files are gone and the
  // operator's file is kept.
  EXPECT_EQ(names, (Lines{"notes.tmp", "settings.xml", "settings_default.xml"}));
}

TEST_F(SettingsControllerTest, SaveAsTakesTheNewNameForLaterSaves) {
  // The raw pointer is used while s, which owns the object, stays alive.
  auto* controller = new TSettingsController("", Data.Path(), Program.Path());
  IPtr<ISettingsController> s = controller;
  controller->SaveAs("");
  const std::string other = Data / "Config/settings_override.xml";
  // SaveAs writes the whole current content, including the shipped comment, under the new name.
  controller->SaveAs(other);
  EXPECT_NE(ReadFile(other).find("<!-- shipped -->"), std::string::npos);
  EXPECT_EQ(controller->ConfigFile().FileName(), other);
  // The reported settings file name stays at the Data settings file even after SaveAs moved the
  // config's own file name.
  EXPECT_EQ(s->GetSettingsFileName(), Settings());
}

TEST_F(SettingsControllerTest, WithoutAnySettingsFileTheConstructionFails) {
  std::filesystem::remove(Program / "Config/settings.xml");
  // With neither a Data nor a shipped settings file, construction throws and creates no file in
  // Data.
  EXPECT_THROW(Make(), Exception);
  EXPECT_FALSE(std::filesystem::exists(Settings()));
}

TEST(ShippedSettingsTest, TheShippedFileParsesAndHoldsTheServersDefaults) {
  TXMLINIGroup shipped;
  // The build supplies the path of the settings file that ships with the server, so this checks
  // the real file, not the fixture.
  shipped.LoadFile(KORVA_SHIPPED_SETTINGS);
  ASSERT_FALSE(shipped.LoadFailed());
  ASSERT_NE(shipped.GetConfigByName("OrderAdapter"), nullptr);
  EXPECT_EQ(shipped.GetConfigByName("OrderAdapter")->ReadInteger("NP6Adapter", "ListeningPort", 0), 2400);
  // The shipped SOAP sensor port is 8093, not the 8080 written into the defaults file.
  EXPECT_EQ(shipped.GetConfigByName("SensorManager")->ReadInteger("SoapSensors", "ListeningPort", 0), 8093);
  EXPECT_TRUE(shipped.GetConfigByName("External")->ReadBool("Processes", "Single", false));
}

}  // namespace
}  // namespace korva
