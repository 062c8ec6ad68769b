/*
 * Tests drive TXMLINIGroup through real files in a fresh TempFolder: each test writes text with
 * WriteFile, calls LoadFile, reads or changes configurations, and checks the bytes on disk with
 * ReadFile. Saves happen either by an explicit Save/SaveAs or when a changed group is destroyed.
 * Tests that expect a failed load turn autosave off right after LoadFile, so releasing the group
 * never writes. The last test forks a saving child through RunAndKill and kills it at varying
 * moments, checking that the file on disk is always one complete version.
 */
#include "common/XMLINIGroup.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <functional>

#include "support/KillChild.h"
#include "support/TempFolder.h"
#include "support/Sanitizers.h"

namespace korva {
namespace {

using test::ReadFile;
using test::TempFolder;
using test::WriteFile;

const std::string kBom = "\xEF\xBB\xBF";
const std::string kDeclaration = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)";

// Comments, a processing instruction, CDATA, unknown elements and attributes in an odd
// order, all of which a save must keep.
const char* const kRich = R"(<?xml version="1.0" encoding="UTF-8"?>
<?xml-stylesheet href="settings.xsl"?>
<!-- installation notes -->
<Configurations>
  <Configuration Type="OrderAdapter">
    <!-- the POS listener -->
    <Section Name="NP6Adapter">
      <Parameter Desc="port" Value="2400" Name="ListeningPort" Extra="x"/>
      <Unknown a="1"><Child>text &amp; more</Child><![CDATA[raw <data>]]></Unknown>
      <Parameter Name="Multi" Value="line&#10;break"/>
    </Section>
  </Configuration>
  <Configuration Type="OrderAdapter"><Section Name="S"><Parameter Name="K" Value="second"/></Section></Configuration>
  <Configuration Type="Outer"><Section Name="S"><Configuration Type="Inner"/></Section></Configuration>
</Configurations>
)";

class XmlINIGroupTest : public ::testing::Test {
 protected:
  TempFolder Temp;
  // Temp must stay declared above File: members are initialized in declaration order, so File is
  // built from an already created folder.
  std::string File = Temp / "settings.xml";
};

TEST_F(XmlINIGroupTest, ListsEveryConfigurationInDocumentOrder) {
  WriteFile(File, kRich);
  TXMLINIGroup group;
  group.LoadFile(File);
  ASSERT_EQ(group.Count(), 4);
  const char* names[] = {"OrderAdapter", "OrderAdapter", "Outer", "Inner"};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(group.GetConfiguration(i)->Name(), names[i]);
  EXPECT_EQ(group.GetConfiguration(-1), nullptr);
  EXPECT_EQ(group.GetConfiguration(4), nullptr);
  EXPECT_EQ(group.GetConfigByName("orderadapter"), group.GetConfiguration(0));
  EXPECT_EQ(group.GetConfigByName("Missing"), nullptr);
  // Case sensitivity also covers section and key lookups: "listeningport" no longer finds
  // "ListeningPort", so the default "d" comes back.
  group.SetCaseSensitive(true);
  EXPECT_EQ(group.GetConfigByName("orderadapter"), nullptr);
  EXPECT_EQ(group.GetConfigByName("OrderAdapter")->ReadString("NP6Adapter", "listeningport", "d"), "d");
  EXPECT_TRUE(group.GetAutoSave());
}

TEST_F(XmlINIGroupTest, SaveKeepsCommentsOrderAndUnknownContent) {
  WriteFile(File, kRich);
  {
    TXMLINIGroup group;
    group.LoadFile(File);
    // This is a real change, so destroying the group at the end of the block writes the file.
    group.GetConfigByName("OrderAdapter")->WriteString("NP6Adapter", "ListeningPort", "2401");
  }  // saved on release: it was changed
  const std::string saved = ReadFile(File);
  // rfind(x, 0) == 0 means the saved text begins with x.
  EXPECT_EQ(saved.rfind(kBom + kDeclaration + "\n", 0), 0u) << saved;
  for (const char* kept :
       {"<?xml-stylesheet href=\"settings.xsl\"?>", "<!-- installation notes -->", "<!-- the POS listener -->",
        R"(<Parameter Desc="port" Value="2401" Name="ListeningPort" Extra="x" />)",
        "<Child>text &amp; more</Child>", "<![CDATA[raw <data>]]>", "\t\t\t<Unknown a=\"1\">"})
    EXPECT_NE(saved.find(kept), std::string::npos) << kept << "\n" << saved;
  EXPECT_EQ(saved.find("<?xml version=\"1.0\" encoding=\"UTF-8\"?>"), std::string::npos);

  // Loading and saving again changes nothing, the line break in the value included.
  TXMLINIGroup group;
  group.LoadFile(File);
  // The entity &#10; in the source was decoded to a newline, and the first save wrote it back so
  // that it loads the same way.
  EXPECT_EQ(group.GetConfiguration(0)->ReadString("NP6Adapter", "Multi", ""), "line\nbreak");
  group.Save();
  // The second save must give byte-identical output, so the save's formatting is stable.
  EXPECT_EQ(ReadFile(File), saved);
}

TEST_F(XmlINIGroupTest, AnUnchangedFileIsNotWrittenBack) {
  const std::string handWritten = "<Configurations><Configuration Type=\"A\"/></Configurations>";
  WriteFile(File, handWritten);
  {
    TXMLINIGroup group;
    group.LoadFile(File);
    group.GetConfiguration(0)->ReadString("S", "K", "");
    group.GetConfiguration(0)->WriteStrings("S", "G", {"a=1"});
    group.GetConfiguration(0)->EraseSection("S");
    // WriteFile then restores the hand-written text; because the explicit Save cleared the pending
    // change, the destructor must not write over it.
    group.Save();  // explicit saves always write; afterwards nothing is pending
    WriteFile(File, handWritten);
  }
  EXPECT_EQ(ReadFile(File), handWritten);

  // A missing file stays missing unless something was added.
  const std::string missing = Temp / "missing.xml";
  { TXMLINIGroup().LoadFile(missing); }
  EXPECT_FALSE(std::filesystem::exists(missing));
  {
    TXMLINIGroup group;
    group.LoadFile(missing);
    EXPECT_EQ(group.Count(), 0);
    // Adding a configuration counts as a change, so release creates the missing file.
    ASSERT_NE(group.AddNewConfiguration("New"), nullptr);
  }
  EXPECT_NE(ReadFile(missing).find(R"(<Configuration Type="New" />)"), std::string::npos);
}

TEST_F(XmlINIGroupTest, AFileThatDoesNotParseIsNeverOverwrittenAutomatically) {
  const struct {
    const char* name;
    std::string content;
  } cases[] = {
      {"truncated", "<Configurations><Configuration Type=\"A\"><Section Name=\"S\">"},
      {"empty", ""},
      {"binary", std::string("\x00\x01\x02\xff garbage", 13)},
      {"two roots", "<Configurations/><Configurations/>"},
  };
  for (const auto& c : cases) {
    WriteFile(File, c.content);
    {
      TXMLINIGroup group;
      group.LoadFile(File);
      // Changes are made only after a failed load; even then, releasing the group must leave the
      // unreadable file byte-identical.
      if (group.LoadFailed()) {
        EXPECT_EQ(group.Count(), 0) << c.name;
        ASSERT_NE(group.AddNewConfiguration("A"), nullptr) << c.name;
        group.GetConfigByName("A")->WriteString("S", "K", "v");
      }
    }
    EXPECT_EQ(ReadFile(File), c.content) << c.name;
  }

  // A root of another name: nothing can be added, nothing is written.
  const std::string otherRoot = "<configurations><Configuration Type=\"A\"/></configurations>";
  WriteFile(File, otherRoot);
  {
    TXMLINIGroup group;
    group.LoadFile(File);
    // A root with a different name is not a load failure, but the group exposes no configurations,
    // refuses additions, and even an explicit Save writes nothing.
    EXPECT_FALSE(group.LoadFailed());
    EXPECT_EQ(group.Count(), 0);
    EXPECT_EQ(group.AddNewConfiguration("B"), nullptr);
    group.Save();
  }
  EXPECT_EQ(ReadFile(File), otherRoot);
}

// LoadError says why a file that exists gave no settings, and is empty when the file was
// read or there was none.
TEST_F(XmlINIGroupTest, LoadErrorSaysWhyAnExistingFileGaveNoSettings) {
  const struct {
    const char* name;
    std::function<void()> make;
    std::string error;  // a part of the error; empty: no error
  } cases[] = {
      {"missing", [] {}, ""},
      {"read", [&] { WriteFile(File, "<Configurations><Configuration Type=\"A\"/></Configurations>"); }, ""},
      {"empty", [&] { WriteFile(File, ""); }, "Parsing error at line 1 : "},
      {"cut short", [&] { WriteFile(File, "<Configurations><Configuration Type=\"A\">"); }, "Parsing error"},
      {"a folder", [&] { std::filesystem::create_directory(File); }, "not a file"},
      {"another root", [&] { WriteFile(File, "<configurations/>"); },
       "the root element is <configurations>, not <Configurations>"},
  };
  for (const auto& c : cases) {
    // remove_all clears whatever the previous case left, including a folder, so each make() starts
    // from nothing.
    std::filesystem::remove_all(File);
    c.make();
    TXMLINIGroup group;
    group.LoadFile(File);
    // Autosave is turned off so the failing cases cannot write over the file when the group is
    // released.
    group.SetAutoSave(false);
    if (c.error.empty()) {
      EXPECT_EQ(group.LoadError(), "") << c.name;
    } else {
      EXPECT_NE(group.LoadError().find(c.error), std::string::npos) << c.name << ": " << group.LoadError();
    }
  }
}

// LoadErrorPlaced gives the line and column where the parser stopped, a column counting
// characters (a tab as one), for a reader to find the mistake; other failures as
// LoadError says them.
TEST_F(XmlINIGroupTest, LoadErrorPlacedGivesTheParsersLineAndColumn) {
  const struct {
    const char* name;
    std::string content;  // empty: a folder stands at the file's place
    std::string placed;
  } cases[] = {
      {"a mistyped end tag",
       "<Configurations>\n  <Configuration Type=\"A\">\n    <Section Name=\"S\"></Sectoin>\n  </Configuration>\n"
       "</Configurations>\n",
       "line 3, column 25: Start-end tags mismatch"},
      {"characters of several bytes before it",
       "<Configurations>\n\t<Configuration Type=\"Cr\xC3\xA8me br\xC3\xBBl\xC3\xA9\x65\" Name=x/>\n</Configurations>\n",
       "line 2, column 42: Error parsing element attribute"},
      {"a folder", "", "not a file"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(File);
    if (c.content.empty())
      std::filesystem::create_directory(File);
    else
      WriteFile(File, c.content);
    TXMLINIGroup group;
    group.LoadFile(File);
    group.SetAutoSave(false);
    EXPECT_NE(group.LoadErrorPlaced().find(c.placed), std::string::npos) << c.name << ": " << group.LoadErrorPlaced();
    if (c.content.empty()) {
      // A folder gives no parser position, so the line is 0 and the placed text is just the plain
      // error.
      EXPECT_EQ(group.LoadErrorAt().Line, 0) << c.name;
      EXPECT_EQ(group.LoadErrorPlaced(), group.LoadError()) << c.name;
    }
  }
  std::filesystem::remove_all(File);
  TXMLINIGroup missing;
  missing.LoadFile(File);
  missing.SetAutoSave(false);
  // A missing file is reported as such and is not treated as an error.
  EXPECT_TRUE(missing.LoadFoundNoFile());
  EXPECT_EQ(missing.LoadErrorPlaced(), "");
}

TEST_F(XmlINIGroupTest, AnExplicitSaveOverAnUnreadableFileKeepsACopy) {
  WriteFile(File, "<Configurations><broken");
  TXMLINIGroup group;
  group.LoadFile(File);
  ASSERT_TRUE(group.LoadFailed());
  group.AddNewConfiguration("A")->WriteString("S", "K", "v");
  group.Save();
  // The unreadable original is kept beside the new file, and the successful save clears
  // LoadFailed.
  EXPECT_EQ(ReadFile(File + ".bad"), "<Configurations><broken");
  EXPECT_FALSE(group.LoadFailed());
  TXMLINIGroup reloaded;
  reloaded.LoadFile(File);
  EXPECT_EQ(reloaded.GetConfigByName("A")->ReadString("S", "K", ""), "v");
}

TEST_F(XmlINIGroupTest, ReadsOtherEncodingsAndRefusesHugeFiles) {
  // UTF-16 with byte order mark.
  const std::u16string utf16 = u"\uFEFF<Configurations><Configuration Type=\"A\"><Section Name=\"S\">"
                               u"<Parameter Name=\"K\" Value=\"caf\u00e9\"/></Section></Configuration></Configurations>";
  // The code units are written in host byte order; the leading FEFF tells the reader that order.
  // The value comes back as UTF-8.
  WriteFile(File, std::string(reinterpret_cast<const char*>(utf16.data()), utf16.size() * 2));
  TXMLINIGroup group;
  group.LoadFile(File);
  ASSERT_EQ(group.Count(), 1);
  EXPECT_EQ(group.GetConfiguration(0)->ReadString("S", "K", ""), "caf\xC3\xA9");

  const struct {
    const char* encoding;
    const char* expected;
  } eightBit[] = {{"windows-1252", "caf\xC3\xA9 \xE2\x82\xAC"}, {"ISO-8859-1", "caf\xC3\xA9 \xC2\x80"}};
  for (const auto& e : eightBit) {
    WriteFile(File, std::string("<?xml version=\"1.0\" encoding=\"") + e.encoding +
                        "\"?><Configurations><Configuration Type=\"A\"><Section Name=\"S\">"
                        "<Parameter Name=\"K\" Value=\"caf\xE9 \x80\"/></Section></Configuration></Configurations>");
    // The same group is loaded again each time, and each load replaces the previous configurations
    // (Count stays 1).
    group.LoadFile(File);
    ASSERT_EQ(group.Count(), 1) << e.encoding;
    EXPECT_EQ(group.GetConfiguration(0)->ReadString("S", "K", ""), e.expected) << e.encoding;
  }

  // A sparse file beyond the limit is refused without being read, and left alone.
  const std::string huge = Temp / "huge.xml";
  WriteFile(huge, "<Configurations/>");
  // resize_file makes the file one byte past the limit without writing data. The load rejects it
  // by size, and releasing the changed group must leave it untouched.
  std::filesystem::resize_file(huge, MaxSettingsFileSize + 1);
  {
    TXMLINIGroup big;
    big.LoadFile(huge);
    EXPECT_TRUE(big.LoadFailed());
    big.AddNewConfiguration("A")->WriteString("S", "K", "v");
  }
  EXPECT_EQ(std::filesystem::file_size(huge), MaxSettingsFileSize + 1);
}

TEST_F(XmlINIGroupTest, SaveAsAndSaveFailures) {
  TXMLINIGroup group;
  // Before any LoadFile there is no root, so Save does nothing and does not throw.
  EXPECT_NO_THROW(group.Save());  // no root yet: nothing to write
  group.LoadFile(File);
  group.AddNewConfiguration("A");
  // An empty name keeps the current file name and writes nothing.
  group.SaveAs("");
  EXPECT_EQ(group.FileName(), File);
  EXPECT_FALSE(std::filesystem::exists(File));

  const std::string other = Temp / "other.xml";
  group.SaveAs(other);
  EXPECT_EQ(group.FileName(), other);
  EXPECT_TRUE(std::filesystem::exists(other));

  // A failed save throws Exception. The count below then shows that it left no temporary file
  // behind; only other.xml remains.
  EXPECT_THROW(group.SaveAs(Temp / "no/such/folder.xml"), Exception);
  // Nothing but the files themselves is left in the folder (no temporary files).
  size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(Temp.Path())) {
    (void)entry;
    ++files;
  }
  EXPECT_EQ(files, 1u);
}

// A process killed at any moment of a save leaves the old or the new file, never a mix.
TEST_F(XmlINIGroupTest, KillingASaveLeavesTheOldOrTheNewFile) {
#ifdef KORVA_THREAD_SANITIZER
  // A forked child of a threaded program cannot run under ThreadSanitizer.
  GTEST_SKIP() << "forks a child";
#endif
  // The padding is large enough that a save takes several writes, so a kill can land between them.
  const std::string padding(64 * 1024, 'x');  // large enough that a save takes several writes
  std::string versions[2];
  // Each expected version is produced by an actual Save, so its bytes match exactly what the child
  // writes for the same value.
  for (int v = 0; v < 2; ++v) {
    TXMLINIGroup group;
    group.LoadFile(Temp / ("v" + std::to_string(v) + ".xml"));
    group.AddNewConfiguration("A")->WriteString("S", "K", std::to_string(v) + padding);
    group.Save();
    versions[v] = ReadFile(group.FileName());
  }
  ASSERT_NE(versions[0], versions[1]);
  WriteFile(File, versions[0]);

  int sawNew = 0;
  for (int round = 0; round < 20; ++round) {
    // Let a few saves complete, then kill at a different moment of the next ones each round.
    const test::KilledChild killed = test::RunAndKill(
        [&](int progress) {
          TXMLINIGroup group;
          group.LoadFile(File);
          TXmlINIFile* config = group.GetConfigByName("A");
          for (int i = 1;; ++i) {
            // i % 2 alternates between the values of versions[0] and versions[1], so every
            // completed save makes the file equal one of them.
            config->WriteString("S", "K", std::to_string(i % 2) + padding);
            try {
              group.Save();
            } catch (...) {
              // _exit ends the forked child without running destructors, which would otherwise
              // autosave again; exit code 3 marks a failed save.
              _exit(3);
            }
            if (write(progress, "s", 1) != 1) _exit(4);  // one byte per completed save
          }
        },
        1 + round % 3, std::chrono::microseconds(round * 150));
    ASSERT_GT(killed.Units, 0) << "the saving child makes no progress";
    // Signalled means the child was killed, not that it exited on its own with code 3 or 4.
    ASSERT_TRUE(killed.Signalled) << "the saving child failed on its own";
    const std::string now = ReadFile(File);
    EXPECT_TRUE(now == versions[0] || now == versions[1]) << "round " << round << ": " << now.size() << " bytes";
    sawNew += now == versions[1];
  }
  // At least one round must show the new version; otherwise the kills all landed before any save
  // finished.
  EXPECT_GT(sawNew, 0) << "the child never completed a save; the test proves nothing";
}

}  // namespace
}  // namespace korva
