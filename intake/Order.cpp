/*
 * Holds the order document as objects: a TOrder owns its lines (each TOrderLine may own sub-lines
 * to any depth), its tenders, sensor values and choice products and components, and each of these
 * owns its child lists. Each class publishes a static property table of named, typed accessors,
 * built on first use, through which korva::SetMappingValue and other generic code read and write
 * fields by name. Copy constructors clone every owned list, so a copy shares no children with its
 * source. A TLineBudget, while alive on a thread, counts and caps each TCountedLine constructed on
 * that thread.
 */
#include "intake/Order.h"

#include <algorithm>
#include <utility>

#include "common/Object.h"
#include "intake/MapAttribute.h"

namespace korva {

namespace {

using K = TPropertyKind;

// Deep copy that calls Clone on each element and keeps the list's order; reserve avoids regrowth.
// Every copy constructor below uses it, so a copied order owns new lines, tenders and choices.
template <class T>
TObjectList<T> CloneList(const TObjectList<T>& List) {
  TObjectList<T> copy;
  copy.reserve(List.size());
  for (const auto& item : List) copy.push_back(item->Clone());
  return copy;
}

// A negative or too-large index gives nullptr instead of throwing. The pointer stays owned by the
// list and is valid only while the list keeps that element.
template <class T>
T* ItemAt(const TObjectList<T>& List, int Index) {
  if (Index < 0 || static_cast<size_t>(Index) >= List.size()) return nullptr;
  return List[static_cast<size_t>(Index)].get();
}

// The innermost live TLineBudget of this thread, or null when there is none. Each thread counts
// only the lines it builds itself, so parallel imports never share a budget.
thread_local TLineBudget* tLineBudget = nullptr;

}  // namespace

// ---------------------------------------------------------------------------------------
// TLineBudget

size_t LinesRoom(size_t DocumentBytes, size_t Most) {
  // The size rule allows DocumentBytes / MinDocumentBytesPerLine lines but never fewer than
  // LinesFreeOfSizeRule, and Most caps both. A small document therefore still gets
  // LinesFreeOfSizeRule lines, or Most if that is lower.
  return std::min(Most, std::max(LinesFreeOfSizeRule, DocumentBytes / MinDocumentBytesPerLine));
}

std::string LinesRoomRefusalText(size_t DocumentBytes) {
  return "The order has more lines than its " + std::to_string(DocumentBytes) + " bytes hold (beyond " +
         std::to_string(LinesFreeOfSizeRule) + " lines, each needs " + std::to_string(MinDocumentBytesPerLine) +
         " bytes)";
}

std::string LinesRefusalText(size_t DocumentBytes, size_t Most) {
  // Names the limit that binds: the size text when the size rule leaves fewer than Most lines,
  // otherwise (room equal to Most) the MaxOrderLines text.
  return LinesRoom(DocumentBytes, Most) < Most ? LinesRoomRefusalText(DocumentBytes) : TLineBudget::RefusalText(Most);
}

// Makes itself the thread's current budget and keeps the previous one in FOuter. Budgets therefore
// nest, and they must end in reverse order on the thread that made them, which scoped use gives.
TLineBudget::TLineBudget(size_t Most) : FMost(Most), FOuter(std::exchange(tLineBudget, this)) {}

// Restores the outer budget, so counting resumes against it, or stops if there was none. Lines
// counted here are never added to the outer budget.
TLineBudget::~TLineBudget() { tLineBudget = FOuter; }

std::string TLineBudget::RefusalText(size_t Most) {
  return "The order has more than " + std::to_string(Most) + " lines (MaxOrderLines)";
}

// Checks before counting: with Most 3 the fourth call throws, and with Most 0 the first call
// throws. FExceeded is set before the throw and stays set afterwards.
void TLineBudget::Count() {
  if (FMade >= FMost) {
    FExceeded = true;
    throw Exception(RefusalText(FMost));
  }
  ++FMade;
}

// Counts only against the innermost budget, and a line made outside any budget is not counted. A
// throw from Count leaves this constructor, so the object being built is never completed.
TCountedLine::TCountedLine() {
  if (tLineBudget) tLineBudget->Count();
}

// ---------------------------------------------------------------------------------------
// TOrderLine

TOrderLine::TOrderLine(const TOrderLine& Other)
    : TPublishedObject(Other),
      FItemType(Other.FItemType),
      FOfType(Other.FOfType),
      FPosition(Other.FPosition),
      FLevel(Other.FLevel),
      FItemCode(Other.FItemCode),
      FQuantity(Other.FQuantity),
      FVoidedQuantity(Other.FVoidedQuantity),
      FPromoQuantity(Other.FPromoQuantity),
      FModifiedQuantity(Other.FModifiedQuantity),
      FUnitPrice(Other.FUnitPrice),
      FTotalPrice(Other.FTotalPrice),
      FName(Other.FName),
      FShortName(Other.FShortName),
      FSelected(Other.FSelected),
      FPromoRef(Other.FPromoRef),
      FItems(CloneList(Other.FItems)) {}

TOrderLine::~TOrderLine() {
  // Detach every descendant into one flat list first, so that each line is destroyed
  // with no sub-lines left and the depth of the tree never reaches the stack.
  TObjectList<TOrderLine> pending = std::move(FItems);
  // An index is used, not an iterator, because push_back may reallocate pending, and the bound is
  // re-read on each pass so that lines appended earlier are visited in turn. Example: lines B and
  // C under this line, with D under B, give pending B, C and then D.
  for (size_t i = 0; i < pending.size(); ++i) {
    TObjectList<TOrderLine> children = std::move(pending[i]->FItems);
    for (auto& child : children) pending.push_back(std::move(child));
  }
}

const TPropertyTable& TOrderLine::PropertyTable() const { return Properties(); }

// Built on the first call as a function-local static, which C++ initialises once even across
// threads, and shared by all lines. The names here are what lookups by property name must use.
const TPropertyTable& TOrderLine::Properties() {
  static const TPropertyTable table({
      {"ItemType", K::pkEnumeration,
       [](const TPublishedObject& o) -> TVariant {
         // ItemType is published as its ordinal, an int32.
         return static_cast<int32_t>(static_cast<const TOrderLine&>(o).ItemType());
       },
       [](TPublishedObject& o, const TVariant& v) {
         // Written values are turned into an ordinal by property_detail::EnumOrdinal against
         // kItemTypeNames, with the property name passed along, and the ordinal is then cast to
         // TItemType.
         static_cast<TOrderLine&>(o).SetItemType(static_cast<TItemType>(
             property_detail::EnumOrdinal(v, kItemTypeNames, "ItemType")));
       },
       kItemTypeNames},
      FieldProperty<K::pkString, &TOrderLine::FOfType>("OfType"),
      FieldProperty<K::pkInteger, &TOrderLine::FPosition>("Position"),
      FieldProperty<K::pkInteger, &TOrderLine::FLevel>("Level"),
      FieldProperty<K::pkString, &TOrderLine::FItemCode>("ItemCode"),
      FieldProperty<K::pkString, &TOrderLine::FPromoRef>("PromoRef"),
      FieldProperty<K::pkInteger, &TOrderLine::FQuantity>("Quantity"),
      FieldProperty<K::pkInteger, &TOrderLine::FVoidedQuantity>("VoidedQuantity"),
      FieldProperty<K::pkInteger, &TOrderLine::FPromoQuantity>("PromoQuantity"),
      FieldProperty<K::pkDouble, &TOrderLine::FUnitPrice>("UnitPrice"),
      FieldProperty<K::pkDouble, &TOrderLine::FTotalPrice>("TotalPrice"),
      FieldProperty<K::pkString, &TOrderLine::FName>("Name"),
      FieldProperty<K::pkString, &TOrderLine::FShortName>("ShortName"),
      FieldProperty<K::pkBoolean, &TOrderLine::FSelected>("Selected"),
      FieldProperty<K::pkInteger, &TOrderLine::FModifiedQuantity>("ModifiedQuantity"),
      StructuredProperty("Items", K::pkObjectList),
  });
  return table;
}

// Reaches only direct sub-lines; deeper ones are reached through the line this returns.
TOrderLine* TOrderLine::GetItem(int Index) const { return ItemAt(FItems, Index); }

void TOrderLine::SetMappingValue(const pugi::xml_node& Node, const TMapAttribute& Map) {
  // The qualified call reaches the free korva::SetMappingValue. Inside the member an unqualified
  // name would find this member first and call itself.
  korva::SetMappingValue(*this, Node, Map);
}

// ---------------------------------------------------------------------------------------
// TTenderLine, TSensorLine

const TPropertyTable& TTenderLine::PropertyTable() const { return Properties(); }

// The tender values under the names that the NP6 TenderMap refers to as properties of TTenderLine.
const TPropertyTable& TTenderLine::Properties() {
  static const TPropertyTable table({
      FieldProperty<K::pkString, &TTenderLine::FCode>("Code"),
      FieldProperty<K::pkString, &TTenderLine::FKind>("Kind"),
      FieldProperty<K::pkString, &TTenderLine::FName>("Name"),
      FieldProperty<K::pkString, &TTenderLine::FCategory>("Category"),
      FieldProperty<K::pkDouble, &TTenderLine::FValue>("Value"),
      FieldProperty<K::pkInteger, &TTenderLine::FQuantity>("Quantity"),
  });
  return table;
}

const TPropertyTable& TSensorLine::PropertyTable() const { return Properties(); }

// Every sensor field, IsGateway included, is published as an integer.
const TPropertyTable& TSensorLine::Properties() {
  static const TPropertyTable table({
      FieldProperty<K::pkInteger, &TSensorLine::FIndex>("Index"),
      FieldProperty<K::pkInteger, &TSensorLine::FValue>("Value"),
      FieldProperty<K::pkInteger, &TSensorLine::FIsGateway>("IsGateway"),
      FieldProperty<K::pkInteger, &TSensorLine::FSensorType>("SensorType"),
  });
  return table;
}

// ---------------------------------------------------------------------------------------
// TChoiceProduct, TChoiceComponent

TChoiceProduct::TChoiceProduct(const TChoiceProduct& Other)
    : TPublishedObject(Other),
      FCode(Other.FCode),
      FSize(Other.FSize),
      FSizeTitle(Other.FSizeTitle),
      FIsSelected(Other.FIsSelected),
      FName(Other.FName),
      FPrice(Other.FPrice),
      FUpsellingPrice(Other.FUpsellingPrice),
      FImage(Other.FImage),
      FCostInclusive(Other.FCostInclusive),
      FOrderSaleType(Other.FOrderSaleType),
      FDefaultQuantity(Other.FDefaultQuantity),
      FComponents(CloneList(Other.FComponents)) {}

TChoiceProduct::~TChoiceProduct() = default;

const TPropertyTable& TChoiceProduct::PropertyTable() const { return Properties(); }

// Components is a structured object list with no field accessor, unlike the FieldProperty entries,
// which each bind one field.
const TPropertyTable& TChoiceProduct::Properties() {
  static const TPropertyTable table({
      FieldProperty<K::pkString, &TChoiceProduct::FCode>("Code"),
      FieldProperty<K::pkString, &TChoiceProduct::FSize>("Size"),
      FieldProperty<K::pkString, &TChoiceProduct::FSizeTitle>("SizeTitle"),
      FieldProperty<K::pkString, &TChoiceProduct::FName>("Name"),
      FieldProperty<K::pkString, &TChoiceProduct::FImage>("Image"),
      FieldProperty<K::pkString, &TChoiceProduct::FOrderSaleType>("OrderSaleType"),
      FieldProperty<K::pkBoolean, &TChoiceProduct::FIsSelected>("IsSelected"),
      FieldProperty<K::pkBoolean, &TChoiceProduct::FCostInclusive>("CostInclusive"),
      FieldProperty<K::pkDouble, &TChoiceProduct::FPrice>("Price"),
      FieldProperty<K::pkDouble, &TChoiceProduct::FUpsellingPrice>("UpsellingPrice"),
      FieldProperty<K::pkInteger, &TChoiceProduct::FDefaultQuantity>("DefaultQuantity"),
      StructuredProperty("Components", K::pkObjectList),
  });
  return table;
}

// Copies the component together with fresh clones of its choices, so a copied component shares no
// choice objects with its source.
TChoiceComponent::TChoiceComponent(const TChoiceComponent& Other)
    : TPublishedObject(Other),
      FCode(Other.FCode),
      FType(Other.FType),
      FName(Other.FName),
      FTitle(Other.FTitle),
      FPrice(Other.FPrice),
      FImage(Other.FImage),
      FCostInclusive(Other.FCostInclusive),
      FDefaultQuantity(Other.FDefaultQuantity),
      FChoices(CloneList(Other.FChoices)) {}

TChoiceComponent::~TChoiceComponent() = default;

const TPropertyTable& TChoiceComponent::PropertyTable() const { return Properties(); }

const TPropertyTable& TChoiceComponent::Properties() {
  // The property for FType is named "aType"; lookups must use that name, not the field's.
  static const TPropertyTable table({
      FieldProperty<K::pkString, &TChoiceComponent::FCode>("Code"),
      FieldProperty<K::pkString, &TChoiceComponent::FType>("aType"),
      FieldProperty<K::pkString, &TChoiceComponent::FName>("Name"),
      FieldProperty<K::pkString, &TChoiceComponent::FImage>("Image"),
      FieldProperty<K::pkString, &TChoiceComponent::FTitle>("Title"),
      FieldProperty<K::pkBoolean, &TChoiceComponent::FCostInclusive>("CostInclusive"),
      FieldProperty<K::pkDouble, &TChoiceComponent::FPrice>("Price"),
      FieldProperty<K::pkInteger, &TChoiceComponent::FDefaultQuantity>("DefaultQuantity"),
      StructuredProperty("Choices", K::pkObjectList),
  });
  return table;
}

// ---------------------------------------------------------------------------------------
// TOrder

TOrder::TOrder(const TOrder& Other)
    : TPublishedObject(Other),
      FOrderNumber(Other.FOrderNumber),
      FBusinessDate(Other.FBusinessDate),
      FOrderStartTime(Other.FOrderStartTime),
      FOrderSaleTime(Other.FOrderSaleTime),
      FOrderStoreTime(Other.FOrderStoreTime),
      FOrderRecallTime(Other.FOrderRecallTime),
      FOrderTotalTime(Other.FOrderTotalTime),
      FOrderPaidTime(Other.FOrderPaidTime),
      FOrderDrawerClosedTime(Other.FOrderDrawerClosedTime),
      FOrderServedTime(Other.FOrderServedTime),
      FOrderStartUndoTime(Other.FOrderStartUndoTime),
      FOrderEndUndoTime(Other.FOrderEndUndoTime),
      FOrderStartHeldTime(Other.FOrderStartHeldTime),
      FOrderEndHeldTime(Other.FOrderEndHeldTime),
      FOrderInitServeTime(Other.FOrderInitServeTime),
      FOrderInitUndoTime(Other.FOrderInitUndoTime),
      FOrderDualBumpPrepTime(Other.FOrderDualBumpPrepTime),
      FOrderBackFromTotalTime(Other.FOrderBackFromTotalTime),
      FOrderPreparedTime(Other.FOrderPreparedTime),
      FOrderDeliveredTime(Other.FOrderDeliveredTime),
      FOrderClearOrderTime(Other.FOrderClearOrderTime),
      FOrderExternalMergeTime(Other.FOrderExternalMergeTime),
      FOrderExternalCashierTime(Other.FOrderExternalCashierTime),
      FOrderExternalExpoTime(Other.FOrderExternalExpoTime),
      FOrderCYTStartTime(Other.FOrderCYTStartTime),
      FOrderStatus(Other.FOrderStatus),
      FOrderState(Other.FOrderState),
      FOrderTaker(Other.FOrderTaker),
      FMultiOrder(Other.FMultiOrder),
      FSaleType(Other.FSaleType),
      FWorkStation(Other.FWorkStation),
      FDeviceType(Other.FDeviceType),
      FQueue(Other.FQueue),
      FTotalValue(Other.FTotalValue),
      FTotalTax(Other.FTotalTax),
      FTotalWithoutTax(Other.FTotalWithoutTax),
      FTotalDue(Other.FTotalDue),
      FUserName(Other.FUserName),
      FItems(CloneList(Other.FItems)),
      FSensor(CloneList(Other.FSensor)),
      FChoices(CloneList(Other.FChoices)),
      FTenders(CloneList(Other.FTenders)),
      FExtraInfo(Other.FExtraInfo),
      FEndTask(Other.FEndTask),
      FCrewName(Other.FCrewName),
      FCurrentScreen(Other.FCurrentScreen) {}

TOrder::~TOrder() = default;

const TPropertyTable& TOrder::PropertyTable() const { return Properties(); }

// Several names differ from their fields: FEndTask is "EndCurrentTask", FCurrentScreen is
// "CurrentScreenName", and FExtraInfo is the JSON property "ExtraInfoSO". Every TDateTime field is
// published as pkDateTime.
const TPropertyTable& TOrder::Properties() {
  static const TPropertyTable table({
      FieldProperty<K::pkString, &TOrder::FOrderNumber>("OrderNumber"),
      FieldProperty<K::pkDateTime, &TOrder::FBusinessDate>("BusinessDate"),
      FieldProperty<K::pkDateTime, &TOrder::FOrderStartTime>("OrderStartTime"),
      FieldProperty<K::pkDateTime, &TOrder::FOrderSaleTime>("OrderSaleTime"),
      FieldProperty<K::pkDateTime, &TOrder::FOrderStoreTime>("OrderStoreTime"),
      FieldProperty<K::pkDateTime, &TOrder::FOrderRecallTime>("OrderRecallTime"),
      FieldProperty<K::pkDateTime, &TOrder::FOrderTotalTime>("OrderTotalTime"),
      FieldProperty<K::pkDateTime, &TOrder::FOrderPaidTime>("OrderPaidTime"),
      FieldProperty<K::pkDateTime, &TOrder::FOrderDrawerClosedTime>("OrderDrawerClosedTime"),
      FieldProperty<K::pkDateTime, &TOrder::FOrderServedTime>("OrderServedTime"),
      FieldProperty<K::pkDateTime, &TOrder::FOrderStartUndoTime>("OrderStartUndoTime"),
      FieldProperty<K::pkDateTime, &TOrder::FOrderEndUndoTime>("OrderEndUndoTime"),
      FieldProperty<K::pkDateTime, &TOrder::FOrderStartHeldTime>("OrderStartHeldTime"),
      FieldProperty<K::pkDateTime, &TOrder::FOrderEndHeldTime>("OrderEndHeldTime"),
      FieldProperty<K::pkDateTime, &TOrder::FOrderInitServeTime>("OrderInitServeTime"),
      FieldProperty<K::pkDateTime, &TOrder::FOrderInitUndoTime>("OrderInitUndoTime"),
      FieldProperty<K::pkDateTime, &TOrder::FOrderDualBumpPrepTime>("OrderDualBumpPrepTime"),
      FieldProperty<K::pkDateTime, &TOrder::FOrderBackFromTotalTime>("OrderBackFromTotalTime"),
      FieldProperty<K::pkDateTime, &TOrder::FOrderPreparedTime>("OrderPreparedTime"),
      FieldProperty<K::pkDateTime, &TOrder::FOrderDeliveredTime>("OrderDeliveredTime"),
      FieldProperty<K::pkDateTime, &TOrder::FOrderClearOrderTime>("OrderClearOrderTime"),
      FieldProperty<K::pkDateTime, &TOrder::FOrderExternalMergeTime>("OrderExternalMergeTime"),
      FieldProperty<K::pkDateTime, &TOrder::FOrderExternalCashierTime>(
          "OrderExternalCashierTime"),
      FieldProperty<K::pkDateTime, &TOrder::FOrderExternalExpoTime>("OrderExternalExpoTime"),
      FieldProperty<K::pkDateTime, &TOrder::FOrderCYTStartTime>("OrderCYTStartTime"),
      FieldProperty<K::pkString, &TOrder::FOrderStatus>("OrderStatus"),
      FieldProperty<K::pkString, &TOrder::FOrderState>("OrderState"),
      FieldProperty<K::pkString, &TOrder::FOrderTaker>("OrderTaker"),
      FieldProperty<K::pkString, &TOrder::FMultiOrder>("MultiOrder"),
      FieldProperty<K::pkString, &TOrder::FSaleType>("SaleType"),
      FieldProperty<K::pkString, &TOrder::FWorkStation>("WorkStation"),
      FieldProperty<K::pkString, &TOrder::FDeviceType>("DeviceType"),
      FieldProperty<K::pkString, &TOrder::FQueue>("Queue"),
      FieldProperty<K::pkDouble, &TOrder::FTotalValue>("TotalValue"),
      FieldProperty<K::pkDouble, &TOrder::FTotalTax>("TotalTax"),
      FieldProperty<K::pkDouble, &TOrder::FTotalWithoutTax>("TotalWithoutTax"),
      StructuredProperty("Items", K::pkObjectList),
      StructuredProperty("Sensor", K::pkObjectList),
      StructuredProperty("Choices", K::pkObjectList),
      StructuredProperty("Tenders", K::pkObjectList),
      FieldProperty<K::pkString, &TOrder::FUserName>("UserName"),
      FieldProperty<K::pkDouble, &TOrder::FTotalDue>("TotalDue"),
      FieldProperty<K::pkInteger, &TOrder::FEndTask>("EndCurrentTask"),
      FieldProperty<K::pkString, &TOrder::FCrewName>("CrewName"),
      FieldProperty<K::pkString, &TOrder::FCurrentScreen>("CurrentScreenName"),
      StructuredProperty("ExtraInfoSO", K::pkJson),
  });
  return table;
}

// Resets only what is listed here: the number, the business date, every time stamp (to 0), the
// status texts, TotalValue, TotalTax, UserName and the lines. Tenders, sensors, choices,
// TotalWithoutTax, TotalDue and the remaining fields keep their values.
void TOrder::ClearOrder() {
  FOrderNumber.clear();
  FBusinessDate = 0;
  for (TDateTime* stamp :
       {&FOrderStartTime, &FOrderSaleTime, &FOrderStoreTime, &FOrderRecallTime,
        &FOrderTotalTime, &FOrderPaidTime, &FOrderDrawerClosedTime, &FOrderServedTime,
        &FOrderStartUndoTime, &FOrderEndUndoTime, &FOrderStartHeldTime, &FOrderEndHeldTime,
        &FOrderInitServeTime, &FOrderInitUndoTime, &FOrderDualBumpPrepTime,
        &FOrderBackFromTotalTime, &FOrderPreparedTime, &FOrderDeliveredTime,
        &FOrderClearOrderTime, &FOrderExternalMergeTime, &FOrderExternalCashierTime,
        &FOrderExternalExpoTime, &FOrderCYTStartTime})
    *stamp = 0;
  for (std::string* text : {&FOrderStatus, &FOrderState, &FOrderTaker, &FMultiOrder,
                            &FSaleType, &FWorkStation, &FDeviceType, &FQueue})
    text->clear();
  FTotalValue = 0;
  FTotalTax = 0;
  FUserName.clear();
  // Clearing FItems destroys the lines through TOrderLine's destructor, which flattens deep trees
  // first.
  FItems.clear();
}

TOrderLine* TOrder::GetItem(int Index) const { return ItemAt(FItems, Index); }

TTenderLine* TOrder::GetTender(int Index) const { return ItemAt(FTenders, Index); }

// Counts the tenders and the order lines at every depth, using an explicit stack so that deep
// trees do not recurse; sensors and choices are not counted. Example: 2 tenders and 3 top-level
// lines, one of them with 2 sub-lines, give 2 + 3 + 2 = 7.
size_t TOrder::LineCount() const {
  size_t count = FTenders.size();
  std::vector<const TObjectList<TOrderLine>*> pending{&FItems};
  while (!pending.empty()) {
    const TObjectList<TOrderLine>* lines = pending.back();
    pending.pop_back();
    count += lines->size();
    for (const auto& line : *lines)
      if (!line->Items().empty()) pending.push_back(&line->Items());
  }
  return count;
}

// Returns the step whose time is latest, starting from the start time. Example: start 10, sale 20,
// paid 20 and every other time 0 gives otSale, then otPaid, and a delivery time of 0 leaves
// otPaid. When every time is 0, each step ties and the result is otDelivered.
TOrdersTimes TOrder::LastModifiedTime() const {
  TOrdersTimes step = TOrdersTimes::otStart;
  TDateTime latest = FOrderStartTime;
  // The order of this list settles ties, because the >= below lets the step listed later win among
  // equal times.
  const std::pair<TDateTime, TOrdersTimes> candidates[] = {
      {FOrderStoreTime, TOrdersTimes::otStore},
      {FOrderSaleTime, TOrdersTimes::otSale},
      {FOrderRecallTime, TOrdersTimes::otRecall},
      {FOrderTotalTime, TOrdersTimes::otTotal},
      {FOrderPaidTime, TOrdersTimes::otPaid},
      {FOrderPreparedTime, TOrdersTimes::otPrepared},
      {FOrderServedTime, TOrdersTimes::otServed},
      {FOrderStartHeldTime, TOrdersTimes::otHeldStart},
      {FOrderEndHeldTime, TOrdersTimes::otHeldEnd},
  };
  for (const auto& [time, candidate] : candidates) {
    if (time >= latest) {
      latest = time;
      step = candidate;
    }
  }
  // Delivery is checked after the list, and with >=, so it wins any tie with the other steps.
  return FOrderDeliveredTime >= latest ? TOrdersTimes::otDelivered : step;
}

void TOrder::SetMappingValue(const pugi::xml_node& Node, const TMapAttribute& Map) {
  // Same forwarding as in TOrderLine: the qualified name keeps the call from resolving to this
  // member.
  korva::SetMappingValue(*this, Node, Map);
}

}  // namespace korva
