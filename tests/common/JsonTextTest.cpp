#include "common/JsonText.h"

#include <gtest/gtest.h>

#include <string>

namespace korva {
namespace {

using json = nlohmann::ordered_json;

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
  for (const char* text : {"", "{a:", "{a b}", "[1 2]", "'open"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ParseLenientJsonText(text, value));
    EXPECT_TRUE(value.is_null());
  }
  std::string error;
  EXPECT_FALSE(ParseLenientJsonText(std::string(MaxJsonDepth + 1, '['), value, &error));
  EXPECT_NE(error.find("nested deeper"), std::string::npos) << error;
  EXPECT_FALSE(ParseLenientJsonText(std::string(MaxJsonTextSize + 1, ' '), value, &error));
  EXPECT_NE(error.find("longer than"), std::string::npos) << error;
}

}  // namespace
}  // namespace korva
