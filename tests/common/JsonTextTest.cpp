/*
 * Tests the two JSON readers. ParseJsonText accepts only strict JSON. ParseLenientJsonText also
 * takes unquoted names, single quotes, bare words, trailing commas and comments. Both fill an
 * ordered_json and return false on refusal, and the lenient one can give the reason through an
 * optional error string.
 */
#include "common/JsonText.h"

#include <gtest/gtest.h>

#include <iterator>
#include <string>

namespace korva {
namespace {

using json = nlohmann::ordered_json;

// Each case must fail strictly, then read leniently to the same value as the library's parse of
// its strict spelling. A comma, brace or pair of slashes inside a quoted string stays text.
TEST(JsonTextTest, TheLenientReaderTakesRelaxedFormsTheStrictOneRefuses) {
  const struct {
    const char* Text;
    const char* Strict;  // what the lenient reader reads, written strictly
  } cases[] = {
      {R"({StatusCode:"1"})", R"({"StatusCode":"1"})"},
      {R"({StatusCode:0, ok:true, none:null})", R"({"StatusCode":0,"ok":true,"none":null})"},
      {R"({'name':'it\'s "x"', n:-1.5e3})", R"({"name":"it's \"x\"","n":-1500.0})"},
      {"{a:[1,2,],\n// note\n b:{c:word, }, /* d: 1 */}", R"({"a":[1,2],"b":{"c":"word"}})"},
      {R"({"url":"http://x/a,b}", 'u':"//no comment"})", R"({"url":"http://x/a,b}","u":"//no comment"})"},
      {R"({'a\\':'b\\\'', c:'\\\\'})", R"({"a\\":"b\\'","c":"\\\\"})"},  // escapes just before the close
      {R"({'x\n\t\u0041\'\"y':1})", R"({"x\n\tA'\"y":1})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text);
    json value;
    EXPECT_FALSE(ParseJsonText(c.Text, value));
    ASSERT_TRUE(ParseLenientJsonText(c.Text, value));
    EXPECT_EQ(value, json::parse(c.Strict));
  }
}

TEST(JsonTextTest, TheLenientReaderStillRefusesWhatIsNoJsonAndKeepsTheBounds) {
  json value;
  // The cases are empty text, an unclosed object, a name without a colon, array items without a
  // comma and an unterminated string.
  for (const char* text : {"", "{a:", "{a b}", "[1 2]", "'open"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ParseLenientJsonText(text, value));
    EXPECT_TRUE(value.is_null());
  }
  std::string error;
  // The text is one bracket over MaxJsonDepth and also unclosed, yet the error must name the
  // depth, not the early end.
  EXPECT_FALSE(ParseLenientJsonText(std::string(MaxJsonDepth + 1, '['), value, &error));
  EXPECT_NE(error.find("nested deeper"), std::string::npos) << error;
  // Spaces alone, one over MaxJsonTextSize, must be refused for their length.
  EXPECT_FALSE(ParseLenientJsonText(std::string(MaxJsonTextSize + 1, ' '), value, &error));
  EXPECT_NE(error.find("longer than"), std::string::npos) << error;
}


// Repeated member names keep their first place and take the last value, as the library's
// own parser has it; an object of very many distinct names reads whole and in order.
TEST(JsonTextTest, MembersKeepTheirOrderAndARepeatedNameTakesTheLastValue) {
  for (const std::string text :
       {R"({"b":1,"a":2,"b":3})", R"([{"x":[1,{"y":null}]},{"x":2,"x":{"z":true}}])",
        R"({"k0":0,"k1":1,"k2":2,"k3":3,"k4":4,"k5":5,"k6":6,"k7":7,"k8":8,"k9":9,"k10":10,)"
        R"("k11":11,"k12":12,"k13":13,"k14":14,"k15":15,"k16":16,"k3":"again","k17":{"k3":1,"k3":2}})"}) {
    json value;
    ASSERT_TRUE(ParseJsonText(text, value)) << text;
    EXPECT_EQ(value, json::parse(text)) << text;
    // Comparing dumps also checks member order: {"b":1,"a":2,"b":3} must print as {"b":3,"a":2}.
    EXPECT_EQ(value.dump(), json::parse(text).dump()) << text;
  }

  constexpr int kMembers = 400000;  // about 6 MiB; one by one lookups would take minutes
  std::string text = "{";
  for (int i = 0; i < kMembers; ++i) text += (i ? ",\"m" : "\"m") + std::to_string(i) + "\":" + std::to_string(i);
  // A repeated m7 at the end must replace its value without adding a member, as the size check
  // shows.
  text += ",\"m7\":\"last\"}";
  json value;
  ASSERT_TRUE(ParseJsonText(text, value));
  ASSERT_EQ(value.size(), static_cast<size_t>(kMembers));
  EXPECT_EQ(value.begin().key(), "m0");
  EXPECT_EQ(value["m7"], "last");
  EXPECT_EQ(std::prev(value.end()).key(), "m" + std::to_string(kMembers - 1));
}

}  // namespace
}  // namespace korva
