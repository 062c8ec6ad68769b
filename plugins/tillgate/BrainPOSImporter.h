// TBrainPOSImporter: applies one JSON event of a REST-connected POS to an order it does
// not own: a tender-page event and a page event change only the order's state and
// screen; an order event ("OrderState" present) replaces the order's number,
// workstation, total, state and lines; "Loyalty" is copied into the extra information.
//
// Event text is read as UTF-8 (malformed bytes as U+FFFD) by the lenient JSON reader
// (ParseLenientJsonText, JsonText.h: strict JSON, and also names and words without
// quotes, texts in single quotes, comments and a comma before a closing bracket), within
// the reader's bounds. Members are read leniently too: a missing member, or one of
// another kind that cannot stand for the value, reads as 0, empty text or false; amounts
// are hundredths. Text that is not a JSON object fails with GetLastError saying why, the
// order untouched. The stream and file routes do not empty the order first: each event
// applies to the order as it stands.
//
// One thread at a time; made per event.
#pragma once

#include <istream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/interfaces/IImporter.h"

namespace korva {

class TOrderLine;

class TBrainPOSImporter final : public TInterfacedObject<Answers<IImporter>, IImporter> {
 public:
  using Json = nlohmann::ordered_json;

  TOrder* GetOrder() override { return FOrder; }
  void SetOrder(TOrder* Value) override { FOrder = Value; }
  // ifJson: the event text; ifFile: ImportFileOrder; ifXML: False, nothing done.
  bool ImportOrder(const std::string& aInput, TImportFormats aType) override;
  bool ImportOrder(std::istream& aStream) override;
  std::string GetLastError() override { return FError; }
  void setDecimalSeparator(char) override {}
  void setThousandSeparator(char) override {}

  // The file as text, decoded by its byte order mark (UTF-8, UTF-16 of either byte
  // order; the mark is skipped), else in the 8-bit code page.
  bool ImportFileOrder(const std::string& aFile);
  // Applies a parsed event; True when it carried a tender-page, page or order member and
  // the order part (if any) applied. Throws korva::Exception when aJson is no object.
  bool ImportJsonOrder(const Json& aJson);
  // As ImportOrder(text, ifJson) for the event the text reads as: failures give False and
  // GetLastError, never an exception.
  bool ImportEvent(const Json& aJson);

 private:
  bool ImportJsonText(std::string_view aText);
  void ImportOneItem(const Json& aJson, TOrderLine* aParent);
  void ImportOneModifier(const Json& aJson, TOrderLine& aParent);

  TOrder* FOrder = nullptr;  // not owned
  std::string FError;
};

// An order event whose "OrderState"."OrderStatus" is "stored" (any case).
bool IsStoredOrderMessage(const nlohmann::ordered_json& aJson);
// An event that carries "PageIdentifier".
bool IsPageMessage(const nlohmann::ordered_json& aJson);

}  // namespace korva
