/*
 * Exercises the XML-backed settings store. A TXMLINIGroup loads one file holding several
 * Configuration elements, and each TXmlINIFile it hands out reads and writes the Section and
 * Parameter elements of one configuration. Before each test the fixture writes kFixture to a
 * temporary file, loads it and takes the "Test" configuration. Text saves the group and returns
 * the file so tests can check the exact XML. The tests cover plain and typed values, dates,
 * enumeration, removal, parameter groups, extra attributes, copying sections, refused names, path
 * lookup, concurrent saving and a configuration that owns its own file.
 */
#include "common/XmlINIFile.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <cmath>
#include <ctime>
#include <filesystem>
#include <thread>

#include "common/XMLINIGroup.h"
#include "support/TempFolder.h"

namespace korva {
namespace {

using test::ReadFile;
using test::TempFolder;
using test::WriteFile;
using Lines = std::vector<std::string>;

// Each odd entry here is used by some test: a lower-case parameter element, one without Value, one
// without Name, two sections of the same name, a group holding a comment and a non-Parameter
// element, and a second configuration that must stay untouched.
const char* const kFixture = R"(<?xml version="1.0" encoding="UTF-8"?>
<Configurations>
  <Configuration Type="Test">
    <Section Name="Main">
      <Parameter Name="Text" Value="hello" Desc="a note"/>
      <Parameter Name="Empty" Value=""/>
      <Parameter Name="NoValue"/>
      <parameter name="Lower" value="low"/>
      <Parameter Value="nameless"/>
    </Section>
    <Section Name="Twice"><Parameter Name="K" Value="first"/></Section>
    <Section Name="Twice"><Parameter Name="K" Value="second"/></Section>
    <Section Name="Groups">
      <ParamGroup Name="List">
        <Parameter Name="A" Value="1"/>
        <!-- a note, not an entry -->
        <Item Name="B" Value="2"/>
      </ParamGroup>
      <ParamGroup Name="EmptyGroup"/>
      <Parameter Name="After" Value="x"/>
    </Section>
  </Configuration>
  <Configuration Type="Other">
    <Section Name="Main"><Parameter Name="Text" Value="other"/></Section>
  </Configuration>
</Configurations>
)";

class XmlINIFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The file is rewritten before every test, so changes saved by one test never reach the next.
    WriteFile(File, kFixture);
    Group.LoadFile(File);
    // Tests that reload the file must fetch this pointer again, as
    // NamesAPathCannotExpressAddressNothing does.
    Config = Group.GetConfigByName("Test");
    ASSERT_NE(Config, nullptr);
  }
  // The document as saved.
  std::string Text() {
    // Saving first makes the returned text include every change made through Config so far.
    Group.Save();
    return ReadFile(File);
  }
  std::string Value(const std::string& section, const std::string& key) {
    // The default "<default>" lets a test tell an absent value from a stored empty string.
    return Config->ReadString(section, key, "<default>");
  }

  TempFolder Temp;
  std::string File = Temp / "test.xml";
  TXMLINIGroup Group;
  TXmlINIFile* Config = nullptr;
};

TEST_F(XmlINIFileTest, ReadStringGivesTheValueOrTheDefault) {
  const struct {
    const char* section;
    const char* key;
    const char* expected;
  } cases[] = {
      {"Main", "Text", "hello"},      {"main", "TEXT", "hello"},          {"Main", "Empty", ""},
      {"Main", "NoValue", "<default>"}, {"Main", "Missing", "<default>"}, {"Nope", "Text", "<default>"},
      {"Main", "Lower", "low"},       {"Twice", "K", "first"},
  };
  // "Empty" yields "" but "NoValue" yields the default, because the element exists without a Value
  // attribute; with two "Twice" sections, the first one wins.
  for (const auto& c : cases) EXPECT_EQ(Value(c.section, c.key), c.expected) << c.section << "/" << c.key;
  EXPECT_EQ(Config->Name(), "Test");

  // Once case-sensitive, the lower-case element and attribute spellings and "main" no longer
  // match, while exact spellings still do.
  Config->SetCaseSensitive(true);
  EXPECT_EQ(Value("Main", "Lower"), "<default>");
  EXPECT_EQ(Value("main", "Text"), "<default>");
  EXPECT_EQ(Value("Main", "Text"), "hello");
}

TEST_F(XmlINIFileTest, WriteStringCreatesWhatIsMissingAndKeepsOtherAttributes) {
  Config->WriteString("Main", "Text", "changed");
  Config->WriteString("Main", "New", "n");
  Config->WriteString("Fresh", "Key", "v");
  Config->WriteString("Main", "Lower", "written");
  EXPECT_EQ(Value("Main", "Text"), "changed");
  EXPECT_EQ(Config->ReadAttribute("Main", "Text", "Desc", ""), "a note");
  EXPECT_EQ(Value("Main", "New"), "n");
  EXPECT_EQ(Value("Fresh", "Key"), "v");
  // A value spelled in lower case is the one reads find, so the write goes there.
  EXPECT_EQ(Value("Main", "Lower"), "written");
  const std::string text = Text();
  // The write keeps the existing lower-case element and attribute names instead of adding a
  // second, capitalised parameter.
  EXPECT_NE(text.find(R"(<parameter name="Lower" value="written" />)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"(<Section Name="Fresh">)"), std::string::npos);
  // Writes to "Test" leave the same-named section of the "Other" configuration alone.
  EXPECT_EQ(Group.GetConfigByName("Other")->ReadString("Main", "Text", ""), "other");
}

TEST_F(XmlINIFileTest, TypedValues) {
  const struct {
    const char* text;
    bool asBool;
    int asInteger;
    double asFloat;
  } cases[] = {
      {"1", true, 1, 1.0},          {"TRUE", true, -9, -9.0},     {"True", true, -9, -9.0},
      {"yes", false, -9, -9.0},     {"2", false, 2, 2.0},         {"", false, -9, -9.0},
      {"0x1F", false, 31, -9.0},    {"0X1f", false, 31, -9.0},    {"0x", false, -9, -9.0},
      {"12abc", false, -9, -9.0},   {"-5", false, -5, -5.0},      {" 42 ", false, 42, 42.0},
      {"+7", false, 7, 7.0},        {"+-7", false, -9, -9.0},     {"0xFFFFFFFF", false, -1, -9.0},
      {"0x100000000", false, -9, -9.0}, {"2147483648", false, -9, 2147483648.0},
      {"1.5", false, -9, 1.5},      {"1E20", false, -9, 1e20},    {"1,5", false, -9, -9.0},
      {"nan", false, -9, -9.0},     {"inf", false, -9, -9.0},
      // The store's integer, not the text conversion: no "$", no sign before "0x".
      {"$10", false, -9, -9.0},     {"-0x10", false, -9, -9.0},   {" 7", false, 7, 7.0},
  };
  // The same key is overwritten for each case, so every read sees only that case's text.
  for (const auto& c : cases) {
    Config->WriteString("Typed", "K", c.text);
    // Only "1" and the two spellings of true read as true; "yes" and "2" give false, not the
    // default.
    EXPECT_EQ(Config->ReadBool("Typed", "K", false), c.asBool) << c.text;
    // Hex is read as 32 bits, so "0xFFFFFFFF" wraps to -1, while "0x100000000" and "2147483648"
    // overflow and give the default.
    EXPECT_EQ(Config->ReadInteger("Typed", "K", -9), c.asInteger) << c.text;
    // Hex and comma-decimal texts give the default, yet "2147483648" fits a double and reads back
    // as itself.
    EXPECT_EQ(Config->ReadFloat("Typed", "K", -9.0), c.asFloat) << c.text;
  }
  // A missing key returns whichever default is passed, in both directions.
  EXPECT_TRUE(Config->ReadBool("Typed", "Missing", true));
  EXPECT_FALSE(Config->ReadBool("Typed", "Missing", false));

  Config->WriteBool("Typed", "B", true);
  Config->WriteInteger("Typed", "I", -12);
  EXPECT_EQ(Value("Typed", "B"), "1");
  EXPECT_EQ(Value("Typed", "I"), "-12");
  const struct {
    double value;
    const char* text;
  } floats[] = {{0.1, "0.1"}, {1e20, "1E20"}, {1.5e-7, "1.5E-7"}, {-2.25, "-2.25"}, {0.1 + 0.2, "0.3"}};
  for (const auto& f : floats) {
    Config->WriteFloat("Typed", "F", f.value);
    EXPECT_EQ(Value("Typed", "F"), f.text);
    EXPECT_DOUBLE_EQ(Config->ReadFloat("Typed", "F", 0), f.value);
  }
}

// Sets a fixed zone for the test (Helsinki: +02:00 in winter, +03:00 in summer).
class ZoneGuard {
 public:
  explicit ZoneGuard(const char* zone) {
    // The previous TZ is remembered so the destructor can restore it or unset it.
    if (const char* old = getenv("TZ")) FOld = old, FHadOld = true;
    setenv("TZ", zone, 1);
    // tzset makes the C library reread TZ; without it, local-time conversions could keep the old
    // zone.
    tzset();
  }
  ~ZoneGuard() {
    if (FHadOld) setenv("TZ", FOld.c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  std::string FOld;
  bool FHadOld = false;
};

TEST_F(XmlINIFileTest, DatesInTheThreeFormats) {
  // The ISO offsets expected below, +03:00 in July and +02:00 in January, come from this zone.
  ZoneGuard zone("EET-2EEST,M3.5.0/3,M10.5.0/4");
  const TDateTime summer = EncodeDateTime(2021, 7, 20, 14, 3, 7, 45);
  const TDateTime winter = EncodeDateTime(2021, 1, 10, 8, 0, 0, 0);
  const TDateTime fallback = 12345.5;

  // Standard text.
  Config->WriteDateTime("D", "Full", EncodeDateTime(2021, 7, 20, 14, 3, 7, 0));
  // summer carries 45 ms, which standard text drops and ISO text keeps as ".045".
  Config->WriteDate("D", "Date", summer);
  Config->WriteTime("D", "Time", summer);
  EXPECT_EQ(Value("D", "Full"), "2021-07-20 14:03:07");
  EXPECT_EQ(Value("D", "Date"), "2021-07-20");
  EXPECT_EQ(Value("D", "Time"), "14:03:07");
  EXPECT_DOUBLE_EQ(Config->ReadDateTime("D", "Full", 0), EncodeDateTime(2021, 7, 20, 14, 3, 7, 0));
  // A date read from a full date-time keeps only the day, and a time read keeps only the clock
  // part.
  EXPECT_DOUBLE_EQ(Config->ReadDate("D", "Full", 0), EncodeDate(2021, 7, 20));
  EXPECT_NEAR(Config->ReadTime("D", "Full", 0), EncodeTime(14, 3, 7, 0), 1e-9);
  EXPECT_NEAR(Config->ReadDateTime("D", "Time", 0), EncodeTime(14, 3, 7, 0), 1e-9);
  EXPECT_DOUBLE_EQ(Config->ReadDateTime("D", "Missing", fallback), fallback);
  EXPECT_DOUBLE_EQ(Config->ReadDate("D", "Missing", fallback), fallback);
  Config->WriteString("D", "Bad", "2021-13-01 00:00:00");
  // An impossible month and free text both fall back to the default instead of throwing.
  EXPECT_DOUBLE_EQ(Config->ReadDateTime("D", "Bad", fallback), fallback);
  Config->WriteString("D", "Bad", "yesterday");
  EXPECT_DOUBLE_EQ(Config->ReadDateTime("D", "Bad", fallback), fallback);

  // ISO 8601 with the local offset, read back to local time.
  Config->SetDateFormat(TIniDateFormat::idfISO8601);
  Config->WriteDateTime("D", "Iso", summer);
  EXPECT_EQ(Value("D", "Iso"), "2021-07-20T14:03:07.045+03:00");
  EXPECT_NEAR(Config->ReadDateTime("D", "Iso", 0), summer, 1e-9);
  Config->WriteDate("D", "Iso", winter);
  EXPECT_EQ(Value("D", "Iso"), "2021-01-10T08:00:00.000+02:00");
  // 11:03:07Z is 14:03:07 at +03:00, so this is read back as the local summer value.
  Config->WriteString("D", "Iso", "2021-07-20T11:03:07.045Z");
  EXPECT_NEAR(Config->ReadDateTime("D", "Iso", 0), summer, 1e-9);
  EXPECT_NEAR(Config->ReadDateTime("D", "Full", 0), EncodeDateTime(2021, 7, 20, 14, 3, 7, 0), 1e-9)
      << "standard text is still read";

  // ISO 8601 as UTC: the value is written unchanged and read without conversion.
  Config->SetDateFormat(TIniDateFormat::idfISO8601Z);
  Config->WriteDateTime("D", "Utc", summer);
  EXPECT_EQ(Value("D", "Utc"), "2021-07-20T14:03:07.045Z");
  EXPECT_NEAR(Config->ReadDateTime("D", "Utc", 0), summer, 1e-9);
  // In this mode no zone conversion happens on read: 16:03:07 at +02:00 is 14:03:07 UTC, which
  // equals summer taken as UTC.
  Config->WriteString("D", "Utc", "2021-07-20T16:03:07.045+02:00");
  EXPECT_NEAR(Config->ReadDateTime("D", "Utc", 0), summer, 1e-9);

  // A value no text can express is not written.
  Config->WriteDateTime("D", "Utc", NAN);
  Config->WriteDateTime("D", "Utc", 1e9);
  // Neither refused write changed the text stored at the previous step.
  EXPECT_EQ(Value("D", "Utc"), "2021-07-20T16:03:07.045+02:00");
}

TEST_F(XmlINIFileTest, EnumerationsAndExistence) {
  Lines lines = {"stale"};
  // The vector is cleared first ("stale" is gone); the nameless parameter is not listed.
  Config->ReadSection("Main", lines);
  EXPECT_EQ(lines, (Lines{"Text", "Empty", "NoValue", "Lower"}));
  Config->ReadSectionValues("Main", lines);
  EXPECT_EQ(lines, (Lines{"Text=hello", "Empty=", "NoValue=", "Lower=low"}));
  Config->ReadSections(lines);
  // Sections are listed in document order with duplicates kept.
  EXPECT_EQ(lines, (Lines{"Main", "Twice", "Twice", "Groups"}));
  Config->ReadSection("Missing", lines);
  EXPECT_TRUE(lines.empty());

  EXPECT_TRUE(Config->SectionExists("main"));
  EXPECT_FALSE(Config->SectionExists("Missing"));
  EXPECT_TRUE(Config->ValueExists("Main", "LOWER"));
  EXPECT_FALSE(Config->ValueExists("Main", "Missing"));
}

TEST_F(XmlINIFileTest, EraseSectionAndDeleteKeyRemoveTheFirstMatch) {
  Config->EraseSection("Twice");
  // Only the first "Twice" section is removed, so the second one's value becomes visible.
  EXPECT_EQ(Value("Twice", "K"), "second");
  // DeleteKey matches case-insensitively, and missing targets below are ignored silently.
  Config->DeleteKey("Main", "text");
  EXPECT_EQ(Value("Main", "Text"), "<default>");
  Config->EraseSection("Missing");
  Config->DeleteKey("Missing", "Text");
  Lines sections;
  Config->ReadSections(sections);
  EXPECT_EQ(sections, (Lines{"Main", "Twice", "Groups"}));
}

TEST_F(XmlINIFileTest, ParameterGroups) {
  Lines list = {"kept"};
  // A missing group returns false and leaves the list untouched.
  EXPECT_FALSE(Config->ReadStrings("Groups", "Missing", &list));
  EXPECT_EQ(list, Lines{"kept"});
  EXPECT_TRUE(Config->ReadStrings("Groups", "EmptyGroup", &list));
  EXPECT_TRUE(list.empty());
  EXPECT_TRUE(Config->ReadStrings("groups", "list", &list));
  // The XML comment is skipped while the Item element counts as an entry, and the section and
  // group names match case-insensitively.
  EXPECT_EQ(list, (Lines{"A=1", "B=2"}));
  // A null list only checks that the group exists.
  EXPECT_TRUE(Config->ReadStrings("Groups", "List", nullptr));

  Config->WriteStrings("Groups", "List", {"A=1", "B", "C=x=y"});
  EXPECT_TRUE(Config->ReadStrings("Groups", "List", &list));
  // An entry without "=" reads back as "=", and only the first "=" splits an entry, so "C=x=y"
  // survives whole.
  EXPECT_EQ(list, (Lines{"A=1", "=", "C=x=y"}));
  // Rewriting moves the group to the end of its section.
  const std::string text = Text();
  EXPECT_LT(text.find(R"(Name="After")"), text.find(R"(<ParamGroup Name="List">)")) << text;

  Config->WriteStrings("NewSection", "G", {"k=v"});
  EXPECT_TRUE(Config->ReadStrings("NewSection", "G", &list));
  EXPECT_EQ(list, Lines{"k=v"});
}

TEST_F(XmlINIFileTest, Attributes) {
  EXPECT_EQ(Config->ReadAttribute("Main", "Text", "desc", "d"), "a note");
  EXPECT_EQ(Config->ReadAttribute("Main", "Text", "Missing", "d"), "d");
  // A missing parameter or section gives an empty string, not the default, unlike a missing
  // attribute.
  EXPECT_EQ(Config->ReadAttribute("Main", "Missing", "Desc", "d"), "");
  EXPECT_EQ(Config->ReadAttribute("Missing", "Text", "Desc", "d"), "");

  Config->WriteAttribute("Main", "Text", "Desc", "new note");
  Config->WriteAttribute("Groups", "List", "Desc", "group note");
  Config->WriteAttribute("Main", "Missing", "Desc", "nowhere");
  Config->WriteAttribute("Missing", "Text", "Desc", "nowhere");
  EXPECT_EQ(Config->ReadAttribute("Main", "Text", "Desc", ""), "new note");
  const std::string text = Text();
  // The attribute lands on the ParamGroup element itself.
  EXPECT_NE(text.find(R"(<ParamGroup Name="List" Desc="group note">)"), std::string::npos) << text;
  // Writing to a missing parameter or section creates nothing.
  EXPECT_EQ(text.find("nowhere"), std::string::npos);
  EXPECT_EQ(text.find(R"(Name="Missing")"), std::string::npos);
}

TEST_F(XmlINIFileTest, InjectSectionReplacesTheDestinationSection) {
  TXmlINIFile* other = Group.GetConfigByName("Other");
  other->WriteString("Keep", "K", "v");
  // The destination's "Main" is replaced: its value changes from "other" to "hello" and the Desc
  // attribute comes along.
  Config->InjectSection("Main", *other);
  EXPECT_EQ(other->ReadString("Main", "Text", ""), "hello");
  EXPECT_EQ(other->ReadAttribute("Main", "Text", "Desc", ""), "a note");
  Lines sections;
  other->ReadSections(sections);
  // "Keep" comes first because the replaced section is put after the existing ones.
  EXPECT_EQ(sections, (Lines{"Keep", "Main"}));

  // A missing source section leaves the destination as it was.
  Config->InjectSection("Missing", *other);
  other->ReadSections(sections);
  EXPECT_EQ(sections, (Lines{"Keep", "Main"}));

  // Into a configuration of another document, and into itself.
  TXMLINIGroup second;
  second.LoadFile(Temp / "second.xml");
  TXmlINIFile* target = second.AddNewConfiguration("Target");
  Config->InjectSection("Groups", *target);
  Lines list;
  EXPECT_TRUE(target->ReadStrings("Groups", "List", &list));
  EXPECT_EQ(list, (Lines{"A=1", "B=2"}));
  // Injecting a section into its own configuration leaves its value intact.
  Config->InjectSection("Main", *Config);
  EXPECT_EQ(Value("Main", "Text"), "hello");
}

// An injected section is a change of the destination: a configuration of a file of its own
// writes it back when released, and a reload finds it.
TEST_F(XmlINIFileTest, AnInjectedSectionIsSavedWithItsDestination) {
  const std::string own = Temp / "Own.xml";
  WriteFile(own, R"(<Configurations><Configuration Type="Own">
      <Section Name="Main"><Parameter Name="Text" Value="mine"/></Section>
    </Configuration></Configurations>)");
  {
    // This configuration owns its file and saves it when it goes out of scope at the closing
    // brace.
    TXmlINIFile destination(own);
    Config->InjectSection("Groups", destination);
  }
  TXmlINIFile reloaded(own);
  Lines list;
  EXPECT_TRUE(reloaded.ReadStrings("Groups", "List", &list));
  EXPECT_EQ(list, (Lines{"A=1", "B=2"}));
  // The injected section is added without disturbing the file's own "Main" section.
  EXPECT_EQ(reloaded.ReadString("Main", "Text", ""), "mine");
}

TEST_F(XmlINIFileTest, NamesAPathCannotExpressAddressNothing) {
  WriteFile(File, R"(<Configurations><Configuration Type="Test">
      <Section Name="ab"><Parameter Name="k" Value="plain"/></Section>
      <Section Name="a/b"><Parameter Name="k" Value="slash"/></Section>
    </Configuration></Configurations>)");
  Group.LoadFile(File);
  Config = Group.GetConfigByName("Test");
  Lines reported;  // what would otherwise go to the log
  Config->SetOnExceptionEvent([&](TObject*, const std::exception& e) { reported.push_back(e.what()); });
  const std::string before = Text();

  // Each name holds one of the characters the refusal message lists, a control byte or a byte that
  // is not UTF-8.
  const std::string names[] = {"a/b", "a\\b", "ab\"", "'ab'", "a[b", "a]b", "a=b", "a\nb", "bad\x01", "\xff"};
  for (const std::string& name : names) {
    EXPECT_EQ(Config->ReadString(name, "k", "<default>"), "<default>") << name;
    EXPECT_EQ(Config->ReadString("ab", name, "<default>"), "<default>") << name;
    Config->WriteString(name, "k", "changed");
    Config->WriteString("ab", name, "changed");
    Config->WriteStrings(name, "g", {"x=y"});
    Config->WriteAttribute("ab", "k", name, "changed");
    Config->EraseSection(name);
    Config->DeleteKey("ab", name);
  }
  // Values are checked too: a control character or broken UTF-8 is refused just like a bad name.
  Config->WriteString("ab", "k", "control\x02" "character");
  Config->WriteString("ab", "k", "bad utf-8 \xc3");
  // Nothing refused may mark the group modified or alter the saved text.
  EXPECT_FALSE(Group.Modified());
  EXPECT_EQ(Text(), before);

  // Every refused write is reported: four per name and the two values.
  ASSERT_EQ(reported.size(), std::size(names) * 4 + 2);
  EXPECT_EQ(reported[0], "WriteString: the name \"a/b\" cannot address a settings element (it holds / \\ [ ] = "
                         "a quote, a line break or a character XML cannot carry); nothing was written.");
  EXPECT_NE(reported.back().find("nothing was written"), std::string::npos);
}

TEST_F(XmlINIFileTest, ElementsHoldingAConfigurationAreNotRemoved) {
  WriteFile(File, R"(<Configurations><Configuration Type="Outer">
      <Section Name="S"><Configuration Type="Inner"><Section Name="T"/></Configuration></Section>
    </Configuration></Configurations>)");
  Group.LoadFile(File);
  ASSERT_EQ(Group.Count(), 2);
  TXmlINIFile* outer = Group.GetConfiguration(0);
  TXmlINIFile* inner = Group.GetConfiguration(1);
  // Section "S" holds the inner configuration, so erasing it is skipped and the inner one keeps
  // working.
  outer->EraseSection("S");
  inner->WriteString("T", "K", "still usable");
  EXPECT_EQ(inner->ReadString("T", "K", ""), "still usable");
  EXPECT_NE(Text().find(R"(<Section Name="S">)"), std::string::npos);
}

TEST_F(XmlINIFileTest, GetNodeFollowsPaths) {
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(
      R"(<Root><Section Name="a/b"><Parameter Name="K" Value="1"/></Section><Section Name="S"/></Root>)"));
  const pugi::xml_node root = doc.first_child();
  // Steps split on "/" except inside a quoted bracket value, so "a/b" is matched as a whole name.
  EXPECT_STREQ(TXmlINIFile::GetNode(root, "Section[Name=\"a/b\"]/Parameter[Name=K]", false)
                   .attribute("Value").value(), "1");
  // Leading spaces are trimmed and, with false as the last argument, element and attribute names
  // match in any case.
  EXPECT_TRUE(TXmlINIFile::GetNode(root, "  section[name=s]", false));
  EXPECT_FALSE(TXmlINIFile::GetNode(root, "section[name=s]", true));
  // A backslash also separates steps, and starting from the document the first step names the root
  // element.
  EXPECT_TRUE(TXmlINIFile::GetNode(doc, "Root\\Section[Name=S]", true));
  EXPECT_FALSE(TXmlINIFile::GetNode(root, "", false));
  EXPECT_FALSE(TXmlINIFile::GetNode(root, "Section[Name=Missing]", false));
  // Each path breaks the bracket form, with a missing or misplaced bracket or no "=", and must
  // throw.
  for (const char* bad : {"Section[Name=S", "Section]Name=S[", "Section=S[Name]", "Section[NameS]"}) {
    try {
      TXmlINIFile::GetNode(root, bad, false);
      ADD_FAILURE() << bad;
    } catch (const Exception& e) {
      EXPECT_STREQ(e.what(), "Path sysntax error.");
    }
  }
  // A null starting node throws rather than returning an empty node.
  EXPECT_THROW(TXmlINIFile::GetNode(pugi::xml_node(), "x", false), EIniFileException);
}

TEST_F(XmlINIFileTest, WritesAreSafeAgainstConcurrentSaves) {
  std::atomic<bool> done{false};
  // Save runs nonstop on its own thread while four writers change the same configuration.
  std::thread saver([&] {
    while (!done) Group.Save();
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t)
    writers.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        Config->WriteString("T" + std::to_string(t), "K" + std::to_string(i % 20), std::to_string(i));
        Config->ReadString("Main", "Text", "");
        // Every 50th pass also rewrites a parameter group, which removes and re-adds elements
        // during saves.
        if (i % 50 == 0) Config->WriteStrings("T" + std::to_string(t), "G", {"a=" + std::to_string(i)});
      }
    });
  for (auto& w : writers) w.join();
  done = true;
  saver.join();
  // The loop may end before the last writes are saved, so one more Save holds the final state.
  Group.Save();

  TXMLINIGroup reloaded;
  reloaded.LoadFile(File);
  TXmlINIFile* config = reloaded.GetConfigByName("Test");
  // Thread t writes K(i % 20) for i from 0 to 199, so the last write to Kk is i = 180 + k; for
  // example, K3 ends at "183".
  for (int t = 0; t < 4; ++t)
    for (int k = 0; k < 20; ++k)
      EXPECT_EQ(config->ReadString("T" + std::to_string(t), "K" + std::to_string(k), ""),
                std::to_string(180 + k));
}

TEST(XmlINIFileStandAloneTest, OwnsAndSavesItsFileOnlyWhenChanged) {
  TempFolder temp;
  const std::string file = temp / "tasks.xml";
  { TXmlINIFile unchanged(file); }
  EXPECT_FALSE(std::filesystem::exists(file));
  {
    TXmlINIFile config(file);
    // The name comes from the file name without its extension.
    EXPECT_EQ(config.Name(), "tasks");
    config.WriteDateTime("S", "When", EncodeDateTime(2021, 7, 20, 14, 3, 7, 45));
  }
  const std::string text = ReadFile(file);
  // rfind from position 0 checks that the text starts with the XML declaration.
  EXPECT_EQ(text.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>", 0), 0u) << text;
  EXPECT_NE(text.find(R"(<Configuration Type="tasks">)"), std::string::npos);
  // A configuration of its own stores dates as ISO 8601 by default, so the milliseconds are kept.
  EXPECT_NE(text.find("2021-07-20T14:03:07.045"), std::string::npos);
  TXmlINIFile again(file);
  EXPECT_NEAR(again.ReadDateTime("S", "When", 0), EncodeDateTime(2021, 7, 20, 14, 3, 7, 45), 1e-9);

  const std::string broken = temp / "broken.xml";
  WriteFile(broken, "<Configuration Type=\"broken\"><Section");
  {
    TXmlINIFile config(broken);
    config.WriteString("S", "K", "v");
  }
  // A file that fails to parse is never overwritten, even after a write.
  EXPECT_EQ(ReadFile(broken), "<Configuration Type=\"broken\"><Section");
}

}  // namespace
}  // namespace korva
