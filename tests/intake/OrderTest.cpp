/*
 * Tests the order model: TOrder and its line types each publish a static property table of name,
 * kind and optional getter and setter. Through that table, SetPropValue and GetPropValue reach
 * fields by name, ignoring case, and convert to and from text. Further tests cover initial values,
 * what ClearOrder resets, bounds-checked lookup, how LastModifiedTime picks a step, the raise-only
 * item type, deep Clone, freeing very deep line trees, and TLineBudget. TLineBudget counts lines
 * and tenders made while it lives and throws on the first one beyond its bound.
 */
#include "intake/Order.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace korva {
namespace {

using K = TPropertyKind;

// Flattens a table into (name, kind) pairs in table order, so a whole table can be compared in one
// EXPECT_EQ.
std::vector<std::pair<std::string, TPropertyKind>> Describe(const TPropertyTable& table) {
  std::vector<std::pair<std::string, TPropertyKind>> result;
  for (const TPropertyInfo& info : table.Properties()) result.emplace_back(info.Name, info.Kind);
  return result;
}

// The writers of JSON, XML and SQL follow these tables; names, order and kinds are the
// published form of the model.
TEST(OrderTest, PropertyTablesListThePublishedPropertiesInDeclarationOrder) {
  std::vector<std::pair<std::string, TPropertyKind>> order = {{"OrderNumber", K::pkString},
                                                              {"BusinessDate", K::pkDateTime}};
  for (const char* time :
       {"OrderStartTime", "OrderSaleTime", "OrderStoreTime", "OrderRecallTime",
        "OrderTotalTime", "OrderPaidTime", "OrderDrawerClosedTime", "OrderServedTime",
        "OrderStartUndoTime", "OrderEndUndoTime", "OrderStartHeldTime", "OrderEndHeldTime",
        "OrderInitServeTime", "OrderInitUndoTime", "OrderDualBumpPrepTime",
        "OrderBackFromTotalTime", "OrderPreparedTime", "OrderDeliveredTime",
        "OrderClearOrderTime", "OrderExternalMergeTime", "OrderExternalCashierTime",
        "OrderExternalExpoTime", "OrderCYTStartTime"})
    order.emplace_back(time, K::pkDateTime);
  for (const char* text : {"OrderStatus", "OrderState", "OrderTaker", "MultiOrder", "SaleType",
                           "WorkStation", "DeviceType", "Queue"})
    order.emplace_back(text, K::pkString);
  order.insert(order.end(), {{"TotalValue", K::pkDouble},
                             {"TotalTax", K::pkDouble},
                             {"TotalWithoutTax", K::pkDouble},
                             {"Items", K::pkObjectList},
                             {"Sensor", K::pkObjectList},
                             {"Choices", K::pkObjectList},
                             {"Tenders", K::pkObjectList},
                             {"UserName", K::pkString},
                             {"TotalDue", K::pkDouble},
                             {"EndCurrentTask", K::pkInteger},
                             {"CrewName", K::pkString},
                             {"CurrentScreenName", K::pkString},
                             {"ExtraInfoSO", K::pkJson}});
  // Count check: 2 leading entries + 23 times + 8 strings + 13 closing entries = 46.
  ASSERT_EQ(order.size(), 46u);
  EXPECT_EQ(Describe(TOrder::Properties()), order);

  // TOrderLine lists Items as an object list of its own type, which is what lets lines nest to any
  // depth.
  EXPECT_EQ(Describe(TOrderLine::Properties()),
            (std::vector<std::pair<std::string, TPropertyKind>>{
                {"ItemType", K::pkEnumeration}, {"OfType", K::pkString},
                {"Position", K::pkInteger},     {"Level", K::pkInteger},
                {"ItemCode", K::pkString},      {"PromoRef", K::pkString},
                {"Quantity", K::pkInteger},     {"VoidedQuantity", K::pkInteger},
                {"PromoQuantity", K::pkInteger}, {"UnitPrice", K::pkDouble},
                {"TotalPrice", K::pkDouble},    {"Name", K::pkString},
                {"ShortName", K::pkString},     {"Selected", K::pkBoolean},
                {"ModifiedQuantity", K::pkInteger}, {"Items", K::pkObjectList}}));
  EXPECT_EQ(Describe(TTenderLine::Properties()),
            (std::vector<std::pair<std::string, TPropertyKind>>{
                {"Code", K::pkString}, {"Kind", K::pkString}, {"Name", K::pkString},
                {"Category", K::pkString}, {"Value", K::pkDouble}, {"Quantity", K::pkInteger}}));
  EXPECT_EQ(Describe(TSensorLine::Properties()),
            (std::vector<std::pair<std::string, TPropertyKind>>{{"Index", K::pkInteger},
                                                                {"Value", K::pkInteger},
                                                                {"IsGateway", K::pkInteger},
                                                                {"SensorType", K::pkInteger}}));
  // TChoiceProduct holds Components, and each TChoiceComponent holds Choices of products again, so
  // choice trees are also recursive.
  EXPECT_EQ(Describe(TChoiceProduct::Properties()),
            (std::vector<std::pair<std::string, TPropertyKind>>{
                {"Code", K::pkString}, {"Size", K::pkString}, {"SizeTitle", K::pkString},
                {"Name", K::pkString}, {"Image", K::pkString}, {"OrderSaleType", K::pkString},
                {"IsSelected", K::pkBoolean}, {"CostInclusive", K::pkBoolean},
                {"Price", K::pkDouble}, {"UpsellingPrice", K::pkDouble},
                {"DefaultQuantity", K::pkInteger}, {"Components", K::pkObjectList}}));
  EXPECT_EQ(Describe(TChoiceComponent::Properties()),
            (std::vector<std::pair<std::string, TPropertyKind>>{
                {"Code", K::pkString}, {"aType", K::pkString}, {"Name", K::pkString},
                {"Image", K::pkString}, {"Title", K::pkString}, {"CostInclusive", K::pkBoolean},
                {"Price", K::pkDouble}, {"DefaultQuantity", K::pkInteger},
                {"Choices", K::pkObjectList}}));
}

TEST(OrderTest, EveryGetterAndSetterReachesItsOwnField) {
  // Write a distinct value through each simple property, then read all back: a table
  // entry wired to the wrong field shows up as a mismatch.
  TOrder order;
  // Both loops walk the same table in the same order. The numbers only line up if the same
  // properties carry both a setter and a getter.
  const auto& properties = TOrder::Properties().Properties();
  int n = 1;
  for (const TPropertyInfo& info : properties) {
    if (!info.Set) continue;
    // String properties get the decimal text of n; every other kind gets the integer n. A
    // date-time set from n reads back as day n after the zero date.
    SetPropValue(order, info.Name, info.Kind == K::pkString ? TVariant(std::to_string(n)) : TVariant(n));
    ++n;
  }
  n = 1;
  for (const TPropertyInfo& info : properties) {
    if (!info.Get) continue;
    // Worked example: BusinessDate is the second settable property, so it must read back as day 2,
    // formatted as a date, while OrderNumber reads "1".
    EXPECT_EQ(VarToStr(GetPropValue(order, info.Name, false)),
              info.Kind == K::pkDateTime ? FormatDateTime("yyyy-mm-dd hh:nn:ss", n)
                                         : std::to_string(n))
        << info.Name;
    ++n;
  }
  // OrderNumber and BusinessDate take 1 and 2, and the 23 times take 3 to 25, so
  // OrderCYTStartTime, the last time, holds 25.
  EXPECT_EQ(order.OrderCYTStartTime(), 25);
  // The strings follow from 26: OrderStatus 26 through SaleType 30, so WorkStation is 31.
  EXPECT_EQ(order.WorkStation(), "31");
  // TotalWithoutTax ends at 36, and UserName 37 and TotalDue 38 come next. EndCurrentTask at 39
  // shows that the four object lists have no setter and take no number.
  EXPECT_EQ(order.EndCurrentTask(), 39);
  EXPECT_EQ(order.CurrentScreenName(), "41");
}

TEST(OrderTest, PropertiesAreFoundByNameWithoutRegardToCase) {
  TOrderLine line;
  SetPropValue(line, "itemcode", std::string("A1"));
  SetPropValue(line, "SELECTED", std::string("true"));
  // Enumerations are matched by their value name, also without regard to case.
  SetPropValue(line, "itemtype", std::string("ITGRILL"));
  EXPECT_EQ(line.ItemCode(), "A1");
  EXPECT_TRUE(line.Selected());
  EXPECT_EQ(line.ItemType(), TItemType::itGrill);
  // By default an enumeration reads back as its name and a boolean as "True". Passing false gives
  // the raw ordinal, 3 for itGrill.
  EXPECT_EQ(GetPropValue(line, "ItemType"), TVariant(std::string("itGrill")));
  EXPECT_EQ(GetPropValue(line, "Selected"), TVariant(std::string("True")));
  EXPECT_EQ(GetPropValue(line, "ItemType", false), TVariant(int32_t{3}));

  TChoiceComponent component;
  SetPropValue(component, "ATYPE", std::string("Drink"));
  EXPECT_EQ(component.aType(), "Drink");
}

TEST(OrderTest, PropertyAccessFailuresNameTheProperty) {
  TOrder order;
  // The catch checks the message and rethrows, so EXPECT_THROW still sees the exception.
  EXPECT_THROW(
      {
        try {
          SetPropValue(order, "NoSuchThing", std::string("x"));
        } catch (const Exception& e) {
          EXPECT_STREQ(e.what(), "Property NoSuchThing does not exist");
          throw;
        }
      },
      Exception);
  // An object-list property cannot be read as a single value.
  EXPECT_THROW(GetPropValue(order, "Items"), Exception);
  // Text that does not parse as the property's kind throws: "abc" for a double, "1.5" for an
  // integer.
  EXPECT_THROW(SetPropValue(order, "TotalValue", std::string("abc")), Exception);
  EXPECT_THROW(SetPropValue(order, "EndCurrentTask", std::string("1.5")), Exception);
  TOrderLine line;
  EXPECT_THROW(SetPropValue(line, "ItemType", std::string("itBogus")), Exception);
  // An unknown enumeration name and an out-of-range ordinal are both refused.
  EXPECT_THROW(SetPropValue(line, "ItemType", int32_t{6}), Exception);
}

TEST(OrderTest, NewOrderHasItsInitialValues) {
  TOrder order;
  EXPECT_EQ(order.WorkStation(), "1");
  EXPECT_EQ(order.EndCurrentTask(), -1);
  // ExtraInfoSO starts as an empty JSON object rather than null, so members can be added to it at
  // once.
  EXPECT_TRUE(order.ExtraInfoSO().is_object());
  EXPECT_TRUE(order.ExtraInfoSO().empty());
  EXPECT_TRUE(order.Items().empty());
  EXPECT_EQ(order.OrderNumber(), "");
  EXPECT_EQ(order.TotalValue(), 0);
  EXPECT_EQ(TOrderLine().ItemType(), TItemType::itNotSet);
}

TEST(OrderTest, ClearOrderEmptiesTheImportedPartAndKeepsTheRest) {
  TOrder order;
  // Every settable property is filled with "x" or 7, so any field that ClearOrder resets shows up
  // as changed.
  for (const TPropertyInfo& info : TOrder::Properties().Properties())
    if (info.Set)
      info.Set(order, info.Kind == K::pkString ? TVariant(std::string("x")) : TVariant(7));
  order.Items().push_back(std::make_unique<TOrderLine>());
  order.Tenders().push_back(std::make_unique<TTenderLine>());
  order.Sensor().push_back(std::make_unique<TSensorLine>());
  order.Choices().push_back(std::make_unique<TChoiceProduct>());
  order.ExtraInfoSO()["a"] = 1;

  order.ClearOrder();

  const std::vector<std::string> kept = {"TotalWithoutTax", "TotalDue", "EndCurrentTask",
                                         "CrewName", "CurrentScreenName"};
  for (const TPropertyInfo& info : TOrder::Properties().Properties()) {
    if (!info.Get) continue;
    const std::string value = VarToStr(GetPropValue(order, info.Name));
    const bool isKept = std::find(kept.begin(), kept.end(), info.Name) != kept.end();
    // Kept properties still hold "x" or 7. All the others read back as "", "0" or the zero date
    // 1899-12-30.
    if (isKept)
      EXPECT_NE(value, info.Kind == K::pkString ? "" : "0") << info.Name;
    else
      EXPECT_EQ(value, info.Kind == K::pkString ? "" : info.Kind == K::pkDateTime
                                                           ? "1899-12-30 00:00:00"
                                                           : "0")
          << info.Name;
  }
  EXPECT_EQ(order.WorkStation(), "");  // not back to "1"
  EXPECT_TRUE(order.Items().empty());
  // ClearOrder empties Items but leaves Tenders, Sensor, Choices and ExtraInfoSO as they were.
  EXPECT_EQ(order.Tenders().size(), 1u);
  EXPECT_EQ(order.Sensor().size(), 1u);
  EXPECT_EQ(order.Choices().size(), 1u);
  EXPECT_EQ(order.ExtraInfoSO()["a"], 1);
}

TEST(OrderTest, GetItemAndGetTenderGiveNullOutOfRange) {
  TOrder order;
  order.Items().push_back(std::make_unique<TOrderLine>());
  order.Items()[0]->Items().push_back(std::make_unique<TOrderLine>());
  order.Tenders().push_back(std::make_unique<TTenderLine>());
  EXPECT_EQ(order.GetItem(0), order.Items()[0].get());
  // Indexes below zero and at or past the size both give null instead of failing. A nested line's
  // GetItem behaves the same way.
  EXPECT_EQ(order.GetItem(-1), nullptr);
  EXPECT_EQ(order.GetItem(1), nullptr);
  EXPECT_EQ(order.GetTender(0), order.Tenders()[0].get());
  EXPECT_EQ(order.GetTender(1), nullptr);
  EXPECT_EQ(order.GetItem(0)->GetItem(0), order.Items()[0]->Items()[0].get());
  EXPECT_EQ(order.GetItem(0)->GetItem(1), nullptr);
}

TEST(OrderTest, LastModifiedTimeComparesInItsOwnOrderAndTiesGoToTheLaterStep) {
  using Setter = void (TOrder::*)(TDateTime);
  struct Case {
    const char* name;
    std::vector<std::pair<Setter, TDateTime>> times;
    TOrdersTimes expected;
  };
  // The latest time wins. On equal times, the step that comes later in TOrdersTimes wins. For
  // example, recall at 0.9 beats prepared at 0.8, while paid and delivered both at 0.6 give
  // delivered. With every time at zero, all steps tie, so the last step, delivered, is chosen.
  const std::vector<Case> cases = {
      {"all zero", {}, TOrdersTimes::otDelivered},
      {"only start", {{&TOrder::SetOrderStartTime, 0.4}}, TOrdersTimes::otStart},
      {"sale ties store",
       {{&TOrder::SetOrderStoreTime, 0.5}, {&TOrder::SetOrderSaleTime, 0.5},
        {&TOrder::SetOrderStartTime, 0.1}},
       TOrdersTimes::otSale},
      {"served ties paid",
       {{&TOrder::SetOrderPaidTime, 0.6}, {&TOrder::SetOrderServedTime, 0.6}},
       TOrdersTimes::otServed},
      {"held end latest",
       {{&TOrder::SetOrderTotalTime, 0.3}, {&TOrder::SetOrderEndHeldTime, 0.7}},
       TOrdersTimes::otHeldEnd},
      {"earlier step later in time",
       {{&TOrder::SetOrderRecallTime, 0.9}, {&TOrder::SetOrderPreparedTime, 0.8}},
       TOrdersTimes::otRecall},
      {"delivered ties", {{&TOrder::SetOrderPaidTime, 0.6}, {&TOrder::SetOrderDeliveredTime, 0.6}},
       TOrdersTimes::otDelivered},
      {"delivered earlier", {{&TOrder::SetOrderPaidTime, 0.6}, {&TOrder::SetOrderDeliveredTime, 0.5}},
       TOrdersTimes::otPaid},
  };
  for (const Case& c : cases) {
    TOrder order;
    // In "sale ties store" the store time is set before the sale time. Sale still wins, so ties
    // are decided by the order of the steps, not the order of the calls.
    for (const auto& [setter, value] : c.times) (order.*setter)(value);
    EXPECT_EQ(order.LastModifiedTime(), c.expected) << c.name;
  }
}

TEST(OrderTest, ItemTypeOnlyMovesUpThroughTheProperty) {
  TOrderLine line;
  // SetItemType only replaces the type with one of higher rank: itGrill outranks itItem and is
  // outranked by itMenu.
  line.SetItemType(TItemType::itGrill);
  line.SetItemType(TItemType::itItem);
  EXPECT_EQ(line.ItemType(), TItemType::itGrill);
  // Setting through the property goes the same raise-only way.
  SetPropValue(line, "ItemType", std::string("itItem"));
  EXPECT_EQ(line.ItemType(), TItemType::itGrill);
  line.SetItemType(TItemType::itMenu);
  EXPECT_EQ(line.ItemType(), TItemType::itMenu);
  // AssignItemType sets the type outright, including a lower one.
  line.AssignItemType(TItemType::itItem);
  EXPECT_EQ(line.ItemType(), TItemType::itItem);
}

TEST(OrderTest, CloneCopiesEveryLevelAndSharesNothing) {
  TOrder order;
  order.SetOrderNumber("7");
  order.ExtraInfoSO()["k"] = "v";
  auto line = std::make_unique<TOrderLine>();
  line->SetName("menu");
  line->Items().push_back(std::make_unique<TOrderLine>());
  line->Items()[0]->SetName("part");
  order.Items().push_back(std::move(line));
  auto product = std::make_unique<TChoiceProduct>();
  product->Components().push_back(std::make_unique<TChoiceComponent>());
  product->Components()[0]->Choices().push_back(std::make_unique<TChoiceProduct>());
  product->Components()[0]->Choices()[0]->SetCode("deep");
  order.Choices().push_back(std::move(product));

  // After cloning, the original is changed at a nested line, in the JSON and three levels down the
  // choice tree. The copy keeping the old values shows that no level is shared.
  const std::unique_ptr<TOrder> copy = order.Clone();
  order.Items()[0]->Items()[0]->SetName("changed");
  order.ExtraInfoSO()["k"] = "changed";
  order.Choices()[0]->Components()[0]->Choices()[0]->SetCode("changed");

  EXPECT_EQ(copy->OrderNumber(), "7");
  EXPECT_EQ(copy->Items()[0]->Name(), "menu");
  EXPECT_EQ(copy->Items()[0]->Items()[0]->Name(), "part");
  EXPECT_EQ(copy->ExtraInfoSO()["k"], "v");
  EXPECT_EQ(copy->Choices()[0]->Components()[0]->Choices()[0]->Code(), "deep");
}

TEST(OrderTest, FreeingAnOrderFreesEveryLevelOfAnyDepth) {
  // Under the address sanitizer a leak or double free fails the run; the depth shows
  // that freeing does not recurse once per level.
  auto order = std::make_unique<TOrder>();
  order->Items().push_back(std::make_unique<TOrderLine>());
  TOrderLine* line = order->Items()[0].get();
  // Each level adds two children and then descends into the first one, so the tree is 200,000
  // levels deep and holds 400,001 lines.
  for (int level = 0; level < 200000; ++level) {
    line->Items().push_back(std::make_unique<TOrderLine>());
    line->Items().push_back(std::make_unique<TOrderLine>());
    line = line->Items()[0].get();
  }
  order.reset();
  SUCCEED();
}

// Lines and tenders made while a budget lives count against it, copies included; the one
// beyond it is never made. The count of an order takes every depth and the tenders.
TEST(OrderTest, ALineBudgetStopsTheLineBeyondItAndLineCountTakesEveryDepth) {
  TOrder order;
  {
    // Worked count under a budget of 4: one line, one nested line and one tender make 3, and
    // cloning the leaf makes 4.
    TLineBudget budget(4);
    order.Items().push_back(std::make_unique<TOrderLine>());
    order.Items()[0]->Items().push_back(std::make_unique<TOrderLine>());
    order.Tenders().push_back(std::make_unique<TTenderLine>());
    EXPECT_EQ(budget.Made(), 3u);
    order.Items().push_back(order.Items()[0]->Items()[0]->Clone());
    EXPECT_EQ(budget.Made(), 4u);
    EXPECT_FALSE(budget.Exceeded());
    try {
      // Cloning Items()[0] would make two lines, the line and its child, so the fifth line throws.
      // Nothing is pushed because the clone never completes.
      order.Items().push_back(order.Items()[0]->Clone());  // two lines: over the bound
      ADD_FAILURE() << "the line beyond the budget was made";
    } catch (const Exception& e) {
      EXPECT_STREQ(e.what(), "The order has more than 4 lines (MaxOrderLines)");
    }
    EXPECT_TRUE(budget.Exceeded());
    // Once the budget is exceeded, a tender also throws when it is constructed, before push_back
    // runs.
    EXPECT_THROW(order.Tenders().push_back(std::make_unique<TTenderLine>()), Exception);
    {
      // While the inner budget lives, only it is charged. Its one line is allowed, the second
      // throws, and the outer count stays at 4.
      TLineBudget inner(1);  // the innermost counts
      order.Items().push_back(std::make_unique<TOrderLine>());
      EXPECT_THROW(std::make_unique<TOrderLine>(), Exception);
    }
    EXPECT_EQ(budget.Made(), 4u);
  }
  // With no budget alive, any number of lines can be made.
  std::vector<std::unique_ptr<TOrderLine>> free(3);  // no budget: nothing counts
  for (auto& line : free) line = std::make_unique<TOrderLine>();
  // Five lines in all: Items()[0] and its child, the cloned leaf, the line made under the inner
  // budget, plus one tender. The clone, made without a budget, counts the same.
  EXPECT_EQ(order.LineCount(), 5u);
  EXPECT_EQ(order.Clone()->LineCount(), 5u);
}

}  // namespace
}  // namespace korva
