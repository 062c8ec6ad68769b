/*
 * Checks the order's JSON text. CompactEscapedJson writes a JSON value without spaces, escaping
 * every slash and every character below 32 or above 127. It decodes UTF-8 to code points and turns
 * invalid bytes into U+FFFD. OrderJsonText must equal CompactEscapedJson applied to
 * WriteOrderJson. Fill sets each settable published property through the object's property table,
 * and Add appends and fills a list member. FullOrder uses both, threading one turn counter through
 * every call, so that all rendered members differ.
 */
#include "plugins/screenfeed/OrderJson.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "intake/Order.h"
#include "intake/OrderEntry.h"
#include "support/PosClient.h"

namespace korva {
namespace {

using json = nlohmann::ordered_json;

TEST(OrderJsonTest, CompactTextEscapesEverySlashAndEveryCharacterBelow32OrAbove127) {
  const std::vector<std::pair<json, std::string>> cases = {
      {json{{"Del", "a\x7f/"}}, "{\"Del\":\"a\x7f\\/\"}"},  // DEL (127) stands as it is
      {json{{"k\x7f", "\x1f\x7f\xc2\x80"}}, "{\"k\x7f\":\"\\u001f\x7f\\u0080\"}"},
      {json{{"Text", "\\u007f \\/ \"\\"}}, R"({"Text":"\\u007f \\\/ \"\\"})"},  // escapes kept whole
      {json{{"Controls", "\b\t\n\f\r\x01"}}, R"({"Controls":"\b\t\n\f\r\u0001"})"},
      {json::object(), "{}"},
      {json{{"Name", "plain"}, {"Price", 2.5}}, R"({"Name":"plain","Price":2.5})"},
      {json{{"Path", "/a//b/"}}, R"({"Path":"\/a\/\/b\/"})"},
      {json{{"a/b", "x"}}, R"({"a\/b":"x"})"},
      {json{{"Name", "Caf\xc3\xa9 \xe2\x82\xac"}}, R"({"Name":"Caf\u00e9 \u20ac"})"},
      {json{{"Bad", std::string("a\xff/")}}, R"({"Bad":"a\ufffd\/"})"},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(CompactEscapedJson(value), expected) << expected;
}

// Gives every text property of Object one of the texts in turn, and every number a value
// of its own, so that each member of the rendering differs.
void Fill(TPublishedObject& Object, size_t& Turn) {
  // The texts cover slashes, a quote and a backslash, control bytes, and UTF-8 of two, three and
  // four bytes. They also cover truncated and invalid sequences, the empty text, and a text with a
  // NUL inside, which is kept by giving its length of 10.
  static const std::vector<std::string> texts = {
      "plain",
      "a/b//",
      "quote \" and \\ backslash",
      "tab\tline\nfeed\x01\x7f",
      "Caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8d\x94",
      std::string("bad \xff\xc3 end\xe2\x82"),
      "",
      std::string("nul\0inside", 10)};
  for (const TPropertyInfo& property : Object.PropertyTable().Properties()) {
    // Properties without a setter are skipped before Turn moves, so only members that are set use
    // up turns.
    if (!property.Set) continue;
    ++Turn;
    switch (property.Kind) {
      case TPropertyKind::pkString:
        property.Set(Object, texts[Turn % texts.size()]);
        break;
      case TPropertyKind::pkInteger:
        // Every third turn gives a negative number: turn 3 gives -3, and turn 4 gives 4000.
        property.Set(Object, static_cast<int32_t>(Turn % 3 == 0 ? -static_cast<int32_t>(Turn) : Turn * 1000));
        break;
      case TPropertyKind::pkDouble:
        // Cycles through numbers whose text forms differ: a fraction with no exact binary form, a
        // large exponent, a negative, a whole number and 1/3.
        property.Set(Object, std::vector<double>{0.1, 1e21, -2.5, 3.0, 1.0 / 3}[Turn % 5]);
        break;
      case TPropertyKind::pkDateTime:
        property.Set(Object, TVarDateTime{Turn % 2 ? 0.5 : 45000.25});
        break;
      case TPropertyKind::pkBoolean:
        property.Set(Object, Turn % 2 == 0);
        break;
      default:
        break;
    }
  }
}

// Appends a new default-constructed member to List, fills it from the shared turn counter and
// returns it for further nesting.
template <class T>
T& Add(TObjectList<T>& List, size_t& Turn) {
  List.push_back(std::make_unique<T>());
  Fill(*List.back(), Turn);
  return *List.back();
}

// An order with every kind of member, lists at several depths, a line that is left out
// and a line whose kind cannot be named (its member is left out, the line stays).
std::unique_ptr<TOrder> FullOrder(json ExtraInfo) {
  // The counter starts at 0 for each order, so the orders made by separate calls receive the same
  // values.
  auto order = std::make_unique<TOrder>();
  size_t turn = 0;
  Fill(*order, turn);
  order->ExtraInfoSO() = std::move(ExtraInfo);
  TOrderLine& menu = Add(order->Items(), turn);
  menu.AssignItemType(TItemType::itMenu);
  Add(menu.Items(), turn).AssignItemType(TItemType::itModifier);
  Add(Add(menu.Items(), turn).Items(), turn).AssignItemType(TItemType::itGrill);
  // menu.Items()[1] is the second menu child, the one holding the grill sub-line; it is given its
  // type only after that sub-line was added.
  menu.Items()[1]->AssignItemType(TItemType::itItem);
  Add(order->Items(), turn).AssignItemType(TItemType::itNotSet);
  Add(order->Items(), turn).AssignItemType(static_cast<TItemType>(42));
  TChoiceProduct& product = Add(order->Choices(), turn);
  TChoiceComponent& component = Add(product.Components(), turn);
  Add(Add(component.Choices(), turn).Components(), turn);
  Add(product.Components(), turn);
  Add(order->Choices(), turn);
  Add(order->Tenders(), turn);
  Add(order->Tenders(), turn);
  return order;
}

TEST(OrderJsonTest, TheTextIsTheSerialisedTextForm) {
  std::vector<std::unique_ptr<TOrder>> orders;
  // The ExtraInfo values are an object with a nested URL and non-ASCII text, an array holding a
  // null, and a null. An empty order and the clone of an order built from an NP6 frame complete
  // the set.
  orders.push_back(FullOrder(json{{"Value", {{"url", "http://x/y"}, {"n", "\xc3\xa9"}}}, {"Other", 1}}));
  orders.push_back(FullOrder(json::array({1, "a/b", nullptr})));
  orders.push_back(FullOrder(nullptr));
  orders.push_back(std::make_unique<TOrder>());
  const IPtr<TOrderEntry> entry = TOrderEntry::Create(test::SampleNp6Order(4711, "1"), TListenerType::ltNewpos6);
  orders.push_back(entry->GetOrder()->Clone());

  for (const auto& order : orders) {
    const std::string text = OrderJsonText(*order);
    // For every order, the text is the compact escaped form of WriteOrderJson and is well-formed
    // JSON.
    EXPECT_EQ(text, CompactEscapedJson(WriteOrderJson(*order)));
    EXPECT_TRUE(json::accept(text));
  }
  const std::string full = OrderJsonText(*orders[0]);
  EXPECT_NE(full.find(R"("Name":"quote \" and \\ backslash")"), std::string::npos) << full;
  // The text of the itNotSet line's kind must not appear anywhere in the rendering.
  EXPECT_EQ(full.find("itNotSet"), std::string::npos) << "a line of no kind is left out";
}

}  // namespace
}  // namespace korva
