#include "plugins/screenfeed/OrderJson.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace korva {
namespace {

using json = nlohmann::ordered_json;

TEST(OrderJsonTest, CompactTextEscapesEverySlashAndEveryCharacterOutsideAscii) {
  const std::vector<std::pair<json, std::string>> cases = {
      {json::object(), "{}"},
      {json{{"Name", "plain"}, {"Price", 2.5}}, R"({"Name":"plain","Price":2.5})"},
      {json{{"Path", "/a//b/"}}, R"({"Path":"\/a\/\/b\/"})"},
      {json{{"a/b", "x"}}, R"({"a\/b":"x"})"},
      {json{{"Name", "Caf\xc3\xa9 \xe2\x82\xac"}}, R"({"Name":"Caf\u00e9 \u20ac"})"},
      {json{{"Bad", std::string("a\xff/")}}, R"({"Bad":"a\ufffd\/"})"},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(CompactEscapedJson(value), expected) << expected;
}

}  // namespace
}  // namespace korva
