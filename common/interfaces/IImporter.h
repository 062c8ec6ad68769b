// The order format converters: importers fill a TOrder from a document, exporters write
// one. Both report failures through a false result and GetLastError.
//
// Threads: a converter object is used by one thread at a time (make one per document);
// different objects run in parallel. The maps they read are immutable after load. No call
// takes a lock of another component.
// Lifetimes: the order given to SetOrder stays the caller's and must outlive the
// converter's use of it.
#pragma once

#include <istream>
#include <string>

#include "common/Interface.h"

namespace korva {

class TOrder;

// What the text given to IImporter::ImportOrder holds.
enum class TImportFormats : int { ifFile = 0, ifXML = 1, ifJson = 2 };

class IImporter : public IInterface {
 public:
  static constexpr TGUID IID = MakeGUID("{C76A7064-E33C-4D27-BADF-F13AC3DF92E5}");
  // The order being filled; not owned by the importer.
  virtual TOrder* GetOrder() = 0;
  virtual void SetOrder(TOrder* Value) = 0;
  virtual bool ImportOrder(const std::string& aInput, TImportFormats aType) = 0;
  virtual bool ImportOrder(std::istream& aStream) = 0;
  virtual std::string GetLastError() = 0;
  virtual void setDecimalSeparator(char Value) = 0;
  virtual void setThousandSeparator(char Value) = 0;

 protected:
  ~IImporter() = default;
};

class IExporter : public IInterface {
 public:
  static constexpr TGUID IID = MakeGUID("{4C4AAC49-59C4-46E2-9E03-0A561E680637}");
  virtual TOrder* GetOrder() = 0;
  virtual void SetOrder(TOrder* aOrder) = 0;
  virtual void ExportOrderToFile(const std::string& aFile) = 0;
  virtual std::string OrderAsString() = 0;
  virtual std::string GetLastError() = 0;
  virtual void setDecimalSeparator(char Value) = 0;
  virtual void setThousandSeparator(char Value) = 0;

 protected:
  ~IExporter() = default;
};

}  // namespace korva
