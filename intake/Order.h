// The order model: the one in-memory form of a POS order in the whole system.
//
// Importers fill a TOrder from a POS document, order entries keep one per workstation,
// the display plug-in renders it as JSON and ELOG XML, the REST POS connector writes it
// back out as NP6 or generic XML and the core data store records it. Each class
// publishes its properties through a static property table in declaration order
// (PropertyTable.h); the JSON, XML and SQL writers walk those tables.
//
// Ownership: an order owns its four lists and through them every line, sub-line,
// tender, sensor mark, choice product and component; a line owns its sub-lines, a
// product its components and a component its products. Nothing is shared between two
// orders; Clone makes a deep copy.
//
// Threads: model objects have no locks. An order belongs to one thread while it is
// being filled; once it sits in an order entry it is read under the NP6 controller's
// read lock.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/DateTime.h"
#include "intake/PropertyTable.h"

namespace pugi {
class xml_node;
}

namespace korva {

class TMapAttribute;

// The kind of an order line. The order matters: TOrderLine::SetItemType only moves a
// line up this list.
enum class TItemType : int32_t { itNotSet, itInfo, itItem, itGrill, itModifier, itMenu };
inline constexpr std::array<std::string_view, 6> kItemTypeNames = {
    "itNotSet", "itInfo", "itItem", "itGrill", "itModifier", "itMenu"};

// The service step whose time stamp is the latest (TOrder::LastModifiedTime).
enum class TOrdersTimes : int32_t {
  otStart,
  otSale,
  otStore,
  otRecall,
  otTotal,
  otPaid,
  otPrepared,
  otHeldStart,
  otHeldEnd,
  otServed,
  otDelivered,
};

// An owning list of model objects, in list order.
template <class T>
using TObjectList = std::vector<std::unique_ptr<T>>;

// The lines an order may hold (lines and sub-lines at every depth, and tenders together):
// the default of the server's MaxOrderLines setting and of TillGate's bound on an event.
constexpr size_t DefaultMaxOrderLines = 10000;
// Beyond LinesFreeOfSizeRule lines, each line of an order needs MinDocumentBytesPerLine
// bytes of the document (or event) it was read from: a line takes about 300 bytes in
// memory, so what an order keeps stays within about ten times what was sent.
constexpr size_t LinesFreeOfSizeRule = 64;
constexpr size_t MinDocumentBytesPerLine = 32;
// The lines an order read from a document of DocumentBytes may hold: at most Most, and
// beyond LinesFreeOfSizeRule one per MinDocumentBytesPerLine bytes.
size_t LinesRoom(size_t DocumentBytes, size_t Most);
// The refusal of an order of more lines than LinesRoom gives its document of DocumentBytes.
std::string LinesRoomRefusalText(size_t DocumentBytes);
// The refusal of an order read from a document of DocumentBytes that went beyond its
// LinesRoom: the size rule's text where that rule set the room, else the bound's.
std::string LinesRefusalText(size_t DocumentBytes, size_t Most);

// While a TLineBudget lives on a thread, every order line and tender made on that thread
// (new or copied) counts against it, and the one beyond its bound is not made: its
// constructor throws korva::Exception "The order has more than N lines (MaxOrderLines)".
// Imports run under one, so a document of countless tiny elements stops at the bound
// instead of filling memory. The innermost budget of a thread counts; a budget belongs to
// the thread that made it.
class TLineBudget {
 public:
  explicit TLineBudget(size_t Most);
  ~TLineBudget();
  TLineBudget(const TLineBudget&) = delete;
  TLineBudget& operator=(const TLineBudget&) = delete;

  // The lines and tenders made under this budget so far.
  size_t Made() const { return FMade; }
  // True once a line beyond the bound was refused: what was read is not the whole order,
  // even where an importer carried on after the refusal.
  bool Exceeded() const { return FExceeded; }
  // The refusal of an order of more than Most lines.
  static std::string RefusalText(size_t Most);

 private:
  friend struct TCountedLine;
  void Count();

  const size_t FMost;
  size_t FMade = 0;
  bool FExceeded = false;
  TLineBudget* const FOuter;
};

// A member of every line and tender: constructing it counts one against the thread's
// budget. It takes no room ([[no_unique_address]]).
struct TCountedLine {
  TCountedLine();
  TCountedLine(const TCountedLine&) : TCountedLine() {}
  TCountedLine& operator=(const TCountedLine&) = default;
};

// One order line with its sub-lines (modifications, menu components) to any depth.
class TOrderLine final : public TPublishedObject {
 public:
  TOrderLine() = default;  // counts against the thread's TLineBudget, as a copy does
  TOrderLine(const TOrderLine& Other);  // deep copy
  TOrderLine& operator=(const TOrderLine&) = delete;
  // Frees deep sub-line trees without deep recursion.
  ~TOrderLine() override;

  std::unique_ptr<TOrderLine> Clone() const { return std::make_unique<TOrderLine>(*this); }
  const TPropertyTable& PropertyTable() const override;
  static const TPropertyTable& Properties();

  // The sub-line at Index, or null when Index is out of range.
  TOrderLine* GetItem(int Index) const;
  // Applies one attribute mapping row to this line (MapAttribute.h).
  void SetMappingValue(const pugi::xml_node& Node, const TMapAttribute& Map);

  TItemType ItemType() const { return FItemType; }
  // Stores Value only when it lies above the current kind: a kind never moves down.
  void SetItemType(TItemType Value) {
    if (Value > FItemType) FItemType = Value;
  }
  // Stores Value as it is: for importers that decide the kind themselves.
  void AssignItemType(TItemType Value) { FItemType = Value; }

  const std::string& OfType() const { return FOfType; }
  void SetOfType(std::string Value) { FOfType = std::move(Value); }
  int32_t Position() const { return FPosition; }
  void SetPosition(int32_t Value) { FPosition = Value; }
  int32_t Level() const { return FLevel; }
  void SetLevel(int32_t Value) { FLevel = Value; }
  const std::string& ItemCode() const { return FItemCode; }
  void SetItemCode(std::string Value) { FItemCode = std::move(Value); }
  const std::string& PromoRef() const { return FPromoRef; }
  void SetPromoRef(std::string Value) { FPromoRef = std::move(Value); }
  int32_t Quantity() const { return FQuantity; }
  void SetQuantity(int32_t Value) { FQuantity = Value; }
  int32_t VoidedQuantity() const { return FVoidedQuantity; }
  void SetVoidedQuantity(int32_t Value) { FVoidedQuantity = Value; }
  int32_t PromoQuantity() const { return FPromoQuantity; }
  void SetPromoQuantity(int32_t Value) { FPromoQuantity = Value; }
  double UnitPrice() const { return FUnitPrice; }
  void SetUnitPrice(double Value) { FUnitPrice = Value; }
  double TotalPrice() const { return FTotalPrice; }
  void SetTotalPrice(double Value) { FTotalPrice = Value; }
  const std::string& Name() const { return FName; }
  void SetName(std::string Value) { FName = std::move(Value); }
  const std::string& ShortName() const { return FShortName; }
  void SetShortName(std::string Value) { FShortName = std::move(Value); }
  bool Selected() const { return FSelected; }
  void SetSelected(bool Value) { FSelected = Value; }
  int32_t ModifiedQuantity() const { return FModifiedQuantity; }
  void SetModifiedQuantity(int32_t Value) { FModifiedQuantity = Value; }
  TObjectList<TOrderLine>& Items() { return FItems; }
  const TObjectList<TOrderLine>& Items() const { return FItems; }

 private:
  // First: a line beyond the thread's budget fails before any other member is made.
  [[no_unique_address]] TCountedLine FCounted;
  TItemType FItemType = TItemType::itNotSet;
  std::string FOfType;
  int32_t FPosition = 0;
  int32_t FLevel = 0;
  std::string FItemCode;
  int32_t FQuantity = 0;
  int32_t FVoidedQuantity = 0;
  int32_t FPromoQuantity = 0;
  int32_t FModifiedQuantity = 0;
  double FUnitPrice = 0;
  double FTotalPrice = 0;
  std::string FName;
  std::string FShortName;
  bool FSelected = false;
  std::string FPromoRef;
  TObjectList<TOrderLine> FItems;
};

// One tender (payment).
class TTenderLine final : public TPublishedObject {
 public:
  std::unique_ptr<TTenderLine> Clone() const { return std::make_unique<TTenderLine>(*this); }
  const TPropertyTable& PropertyTable() const override;
  static const TPropertyTable& Properties();

  const std::string& Code() const { return FCode; }
  void SetCode(std::string Value) { FCode = std::move(Value); }
  const std::string& Kind() const { return FKind; }
  void SetKind(std::string Value) { FKind = std::move(Value); }
  const std::string& Name() const { return FName; }
  void SetName(std::string Value) { FName = std::move(Value); }
  const std::string& Category() const { return FCategory; }
  void SetCategory(std::string Value) { FCategory = std::move(Value); }
  double Value() const { return FValue; }
  void SetValue(double Value) { FValue = Value; }
  int32_t Quantity() const { return FQuantity; }
  void SetQuantity(int32_t Value) { FQuantity = Value; }

 private:
  [[no_unique_address]] TCountedLine FCounted;  // first, as in TOrderLine
  std::string FKind;
  std::string FCode;
  int32_t FQuantity = 0;
  std::string FName;
  double FValue = 0;
  std::string FCategory;
};

// One sensor mark.
class TSensorLine final : public TPublishedObject {
 public:
  std::unique_ptr<TSensorLine> Clone() const { return std::make_unique<TSensorLine>(*this); }
  const TPropertyTable& PropertyTable() const override;
  static const TPropertyTable& Properties();

  int32_t Index() const { return FIndex; }
  void SetIndex(int32_t Value) { FIndex = Value; }
  int32_t Value() const { return FValue; }
  void SetValue(int32_t Value) { FValue = Value; }
  int32_t IsGateway() const { return FIsGateway; }  // 0 or 1
  void SetIsGateway(int32_t Value) { FIsGateway = Value; }
  int32_t SensorType() const { return FSensorType; }
  void SetSensorType(int32_t Value) { FSensorType = Value; }

 private:
  int32_t FIndex = 0;
  int32_t FValue = 0;
  int32_t FIsGateway = 0;
  int32_t FSensorType = 0;
};

class TChoiceComponent;

// A product the customer can choose; its components hold further products.
class TChoiceProduct final : public TPublishedObject {
 public:
  TChoiceProduct() = default;
  TChoiceProduct(const TChoiceProduct& Other);  // deep copy
  TChoiceProduct& operator=(const TChoiceProduct&) = delete;
  ~TChoiceProduct() override;

  std::unique_ptr<TChoiceProduct> Clone() const { return std::make_unique<TChoiceProduct>(*this); }
  const TPropertyTable& PropertyTable() const override;
  static const TPropertyTable& Properties();

  const std::string& Code() const { return FCode; }
  void SetCode(std::string Value) { FCode = std::move(Value); }
  const std::string& Size() const { return FSize; }
  void SetSize(std::string Value) { FSize = std::move(Value); }
  const std::string& SizeTitle() const { return FSizeTitle; }
  void SetSizeTitle(std::string Value) { FSizeTitle = std::move(Value); }
  const std::string& Name() const { return FName; }
  void SetName(std::string Value) { FName = std::move(Value); }
  const std::string& Image() const { return FImage; }
  void SetImage(std::string Value) { FImage = std::move(Value); }
  const std::string& OrderSaleType() const { return FOrderSaleType; }
  void SetOrderSaleType(std::string Value) { FOrderSaleType = std::move(Value); }
  bool IsSelected() const { return FIsSelected; }
  void SetIsSelected(bool Value) { FIsSelected = Value; }
  bool CostInclusive() const { return FCostInclusive; }
  void SetCostInclusive(bool Value) { FCostInclusive = Value; }
  double Price() const { return FPrice; }
  void SetPrice(double Value) { FPrice = Value; }
  double UpsellingPrice() const { return FUpsellingPrice; }
  void SetUpsellingPrice(double Value) { FUpsellingPrice = Value; }
  int32_t DefaultQuantity() const { return FDefaultQuantity; }
  void SetDefaultQuantity(int32_t Value) { FDefaultQuantity = Value; }
  TObjectList<TChoiceComponent>& Components() { return FComponents; }
  const TObjectList<TChoiceComponent>& Components() const { return FComponents; }

 private:
  std::string FCode;
  std::string FSize;
  std::string FSizeTitle;
  bool FIsSelected = false;
  std::string FName;
  double FPrice = 0;
  double FUpsellingPrice = 0;
  std::string FImage;
  bool FCostInclusive = false;
  std::string FOrderSaleType;
  int32_t FDefaultQuantity = 0;
  TObjectList<TChoiceComponent> FComponents;
};

// A component of a choice product; its choices are further products.
class TChoiceComponent final : public TPublishedObject {
 public:
  TChoiceComponent() = default;
  TChoiceComponent(const TChoiceComponent& Other);  // deep copy
  TChoiceComponent& operator=(const TChoiceComponent&) = delete;
  ~TChoiceComponent() override;

  std::unique_ptr<TChoiceComponent> Clone() const {
    return std::make_unique<TChoiceComponent>(*this);
  }
  const TPropertyTable& PropertyTable() const override;
  static const TPropertyTable& Properties();

  const std::string& Code() const { return FCode; }
  void SetCode(std::string Value) { FCode = std::move(Value); }
  // Published as "aType".
  const std::string& aType() const { return FType; }
  void SetaType(std::string Value) { FType = std::move(Value); }
  const std::string& Name() const { return FName; }
  void SetName(std::string Value) { FName = std::move(Value); }
  const std::string& Image() const { return FImage; }
  void SetImage(std::string Value) { FImage = std::move(Value); }
  const std::string& Title() const { return FTitle; }
  void SetTitle(std::string Value) { FTitle = std::move(Value); }
  bool CostInclusive() const { return FCostInclusive; }
  void SetCostInclusive(bool Value) { FCostInclusive = Value; }
  double Price() const { return FPrice; }
  void SetPrice(double Value) { FPrice = Value; }
  int32_t DefaultQuantity() const { return FDefaultQuantity; }
  void SetDefaultQuantity(int32_t Value) { FDefaultQuantity = Value; }
  TObjectList<TChoiceProduct>& Choices() { return FChoices; }
  const TObjectList<TChoiceProduct>& Choices() const { return FChoices; }

 private:
  std::string FCode;
  std::string FType;
  std::string FName;
  std::string FTitle;
  double FPrice = 0;
  std::string FImage;
  bool FCostInclusive = false;
  int32_t FDefaultQuantity = 0;
  TObjectList<TChoiceProduct> FChoices;
};

// One POS order.
class TOrder final : public TPublishedObject {
 public:
  TOrder() = default;
  TOrder(const TOrder& Other);  // deep copy
  TOrder& operator=(const TOrder&) = delete;
  ~TOrder() override;

  std::unique_ptr<TOrder> Clone() const { return std::make_unique<TOrder>(*this); }
  const TPropertyTable& PropertyTable() const override;
  static const TPropertyTable& Properties();

  // Empties the order for a fresh import: number, business date, every time stamp, the
  // eight status texts (WorkStation included: it becomes empty, not "1"), TotalValue,
  // TotalTax, UserName and the lines. TotalWithoutTax, TotalDue, tenders, sensor marks,
  // choices, extra information, EndCurrentTask, CrewName and CurrentScreenName stay.
  void ClearOrder();
  // The lines at every depth and the tenders, counted without recursion.
  size_t LineCount() const;
  // The top-level line or tender at Index, or null when Index is out of range.
  TOrderLine* GetItem(int Index) const;
  TTenderLine* GetTender(int Index) const;
  // The service step that happened last. Steps are compared in a fixed order (start,
  // store, sale, recall, total, paid, prepared, served, held start, held end, delivered)
  // and equal times go to the step compared later, so an order without time stamps
  // gives otDelivered.
  TOrdersTimes LastModifiedTime() const;
  // Applies one attribute mapping row to this order (MapAttribute.h).
  void SetMappingValue(const pugi::xml_node& Node, const TMapAttribute& Map);

  const std::string& OrderNumber() const { return FOrderNumber; }
  void SetOrderNumber(std::string Value) { FOrderNumber = std::move(Value); }
  TDateTime BusinessDate() const { return FBusinessDate; }
  void SetBusinessDate(TDateTime Value) { FBusinessDate = Value; }

  TDateTime OrderStartTime() const { return FOrderStartTime; }
  void SetOrderStartTime(TDateTime Value) { FOrderStartTime = Value; }
  TDateTime OrderSaleTime() const { return FOrderSaleTime; }
  void SetOrderSaleTime(TDateTime Value) { FOrderSaleTime = Value; }
  TDateTime OrderStoreTime() const { return FOrderStoreTime; }
  void SetOrderStoreTime(TDateTime Value) { FOrderStoreTime = Value; }
  TDateTime OrderRecallTime() const { return FOrderRecallTime; }
  void SetOrderRecallTime(TDateTime Value) { FOrderRecallTime = Value; }
  TDateTime OrderTotalTime() const { return FOrderTotalTime; }
  void SetOrderTotalTime(TDateTime Value) { FOrderTotalTime = Value; }
  TDateTime OrderPaidTime() const { return FOrderPaidTime; }
  void SetOrderPaidTime(TDateTime Value) { FOrderPaidTime = Value; }
  TDateTime OrderDrawerClosedTime() const { return FOrderDrawerClosedTime; }
  void SetOrderDrawerClosedTime(TDateTime Value) { FOrderDrawerClosedTime = Value; }
  TDateTime OrderServedTime() const { return FOrderServedTime; }
  void SetOrderServedTime(TDateTime Value) { FOrderServedTime = Value; }
  TDateTime OrderStartUndoTime() const { return FOrderStartUndoTime; }
  void SetOrderStartUndoTime(TDateTime Value) { FOrderStartUndoTime = Value; }
  TDateTime OrderEndUndoTime() const { return FOrderEndUndoTime; }
  void SetOrderEndUndoTime(TDateTime Value) { FOrderEndUndoTime = Value; }
  TDateTime OrderStartHeldTime() const { return FOrderStartHeldTime; }
  void SetOrderStartHeldTime(TDateTime Value) { FOrderStartHeldTime = Value; }
  TDateTime OrderEndHeldTime() const { return FOrderEndHeldTime; }
  void SetOrderEndHeldTime(TDateTime Value) { FOrderEndHeldTime = Value; }
  TDateTime OrderInitServeTime() const { return FOrderInitServeTime; }
  void SetOrderInitServeTime(TDateTime Value) { FOrderInitServeTime = Value; }
  TDateTime OrderInitUndoTime() const { return FOrderInitUndoTime; }
  void SetOrderInitUndoTime(TDateTime Value) { FOrderInitUndoTime = Value; }
  TDateTime OrderDualBumpPrepTime() const { return FOrderDualBumpPrepTime; }
  void SetOrderDualBumpPrepTime(TDateTime Value) { FOrderDualBumpPrepTime = Value; }
  TDateTime OrderBackFromTotalTime() const { return FOrderBackFromTotalTime; }
  void SetOrderBackFromTotalTime(TDateTime Value) { FOrderBackFromTotalTime = Value; }
  TDateTime OrderPreparedTime() const { return FOrderPreparedTime; }
  void SetOrderPreparedTime(TDateTime Value) { FOrderPreparedTime = Value; }
  TDateTime OrderDeliveredTime() const { return FOrderDeliveredTime; }
  void SetOrderDeliveredTime(TDateTime Value) { FOrderDeliveredTime = Value; }
  TDateTime OrderClearOrderTime() const { return FOrderClearOrderTime; }
  void SetOrderClearOrderTime(TDateTime Value) { FOrderClearOrderTime = Value; }
  TDateTime OrderExternalMergeTime() const { return FOrderExternalMergeTime; }
  void SetOrderExternalMergeTime(TDateTime Value) { FOrderExternalMergeTime = Value; }
  TDateTime OrderExternalCashierTime() const { return FOrderExternalCashierTime; }
  void SetOrderExternalCashierTime(TDateTime Value) { FOrderExternalCashierTime = Value; }
  TDateTime OrderExternalExpoTime() const { return FOrderExternalExpoTime; }
  void SetOrderExternalExpoTime(TDateTime Value) { FOrderExternalExpoTime = Value; }
  TDateTime OrderCYTStartTime() const { return FOrderCYTStartTime; }
  void SetOrderCYTStartTime(TDateTime Value) { FOrderCYTStartTime = Value; }

  const std::string& OrderStatus() const { return FOrderStatus; }
  void SetOrderStatus(std::string Value) { FOrderStatus = std::move(Value); }
  const std::string& OrderState() const { return FOrderState; }
  void SetOrderState(std::string Value) { FOrderState = std::move(Value); }
  const std::string& OrderTaker() const { return FOrderTaker; }
  void SetOrderTaker(std::string Value) { FOrderTaker = std::move(Value); }
  const std::string& MultiOrder() const { return FMultiOrder; }
  void SetMultiOrder(std::string Value) { FMultiOrder = std::move(Value); }
  const std::string& SaleType() const { return FSaleType; }
  void SetSaleType(std::string Value) { FSaleType = std::move(Value); }
  // The key under which the order entries keep the order.
  const std::string& WorkStation() const { return FWorkStation; }
  void SetWorkStation(std::string Value) { FWorkStation = std::move(Value); }
  const std::string& DeviceType() const { return FDeviceType; }
  void SetDeviceType(std::string Value) { FDeviceType = std::move(Value); }
  const std::string& Queue() const { return FQueue; }
  void SetQueue(std::string Value) { FQueue = std::move(Value); }

  double TotalValue() const { return FTotalValue; }
  void SetTotalValue(double Value) { FTotalValue = Value; }
  double TotalTax() const { return FTotalTax; }
  void SetTotalTax(double Value) { FTotalTax = Value; }
  double TotalWithoutTax() const { return FTotalWithoutTax; }
  void SetTotalWithoutTax(double Value) { FTotalWithoutTax = Value; }

  TObjectList<TOrderLine>& Items() { return FItems; }
  const TObjectList<TOrderLine>& Items() const { return FItems; }
  TObjectList<TSensorLine>& Sensor() { return FSensor; }
  const TObjectList<TSensorLine>& Sensor() const { return FSensor; }
  TObjectList<TChoiceProduct>& Choices() { return FChoices; }
  const TObjectList<TChoiceProduct>& Choices() const { return FChoices; }
  TObjectList<TTenderLine>& Tenders() { return FTenders; }
  const TObjectList<TTenderLine>& Tenders() const { return FTenders; }

  const std::string& UserName() const { return FUserName; }
  void SetUserName(std::string Value) { FUserName = std::move(Value); }
  double TotalDue() const { return FTotalDue; }
  void SetTotalDue(double Value) { FTotalDue = Value; }
  // -1: no end-of-task marker.
  int32_t EndCurrentTask() const { return FEndTask; }
  void SetEndCurrentTask(int32_t Value) { FEndTask = Value; }
  const std::string& CrewName() const { return FCrewName; }
  void SetCrewName(std::string Value) { FCrewName = std::move(Value); }
  const std::string& CurrentScreenName() const { return FCurrentScreen; }
  void SetCurrentScreenName(std::string Value) { FCurrentScreen = std::move(Value); }
  // Free-form extra information of the POS document; a JSON object.
  nlohmann::ordered_json& ExtraInfoSO() { return FExtraInfo; }
  const nlohmann::ordered_json& ExtraInfoSO() const { return FExtraInfo; }

 private:
  std::string FOrderNumber;
  TDateTime FBusinessDate = 0;
  TDateTime FOrderStartTime = 0;
  TDateTime FOrderSaleTime = 0;
  TDateTime FOrderStoreTime = 0;
  TDateTime FOrderRecallTime = 0;
  TDateTime FOrderTotalTime = 0;
  TDateTime FOrderPaidTime = 0;
  TDateTime FOrderDrawerClosedTime = 0;
  TDateTime FOrderServedTime = 0;
  TDateTime FOrderStartUndoTime = 0;
  TDateTime FOrderEndUndoTime = 0;
  TDateTime FOrderStartHeldTime = 0;
  TDateTime FOrderEndHeldTime = 0;
  TDateTime FOrderInitServeTime = 0;
  TDateTime FOrderInitUndoTime = 0;
  TDateTime FOrderDualBumpPrepTime = 0;
  TDateTime FOrderBackFromTotalTime = 0;
  TDateTime FOrderPreparedTime = 0;
  TDateTime FOrderDeliveredTime = 0;
  TDateTime FOrderClearOrderTime = 0;
  TDateTime FOrderExternalMergeTime = 0;
  TDateTime FOrderExternalCashierTime = 0;
  TDateTime FOrderExternalExpoTime = 0;
  TDateTime FOrderCYTStartTime = 0;
  std::string FOrderStatus;
  std::string FOrderState;
  std::string FOrderTaker;
  std::string FMultiOrder;
  std::string FSaleType;
  std::string FWorkStation = "1";
  std::string FDeviceType;
  std::string FQueue;
  double FTotalValue = 0;
  double FTotalTax = 0;
  double FTotalWithoutTax = 0;
  double FTotalDue = 0;
  std::string FUserName;
  TObjectList<TOrderLine> FItems;
  TObjectList<TSensorLine> FSensor;
  TObjectList<TChoiceProduct> FChoices;
  TObjectList<TTenderLine> FTenders;
  nlohmann::ordered_json FExtraInfo = nlohmann::ordered_json::object();
  int32_t FEndTask = -1;
  std::string FCrewName;
  std::string FCurrentScreen;
};

}  // namespace korva
