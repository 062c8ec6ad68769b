/*
 * Builds order entries either by importing a document with the importer for its format or by
 * wrapping an order made elsewhere. Create stamps a fresh UniqueTimeStamp and imports at once,
 * while CreateForOrder takes the caller's stamp and counts the import as successful without
 * running an importer. The document's MD5 is worked out at most once, on first request. An
 * exception during import drops the partial order and becomes the import error.
 */
#include "intake/OrderEntry.h"

#include "common/LoggerManager.h"
#include "common/MD5.h"
#include "common/Utilities.h"
#include "common/platform/CodePage.h"
#include "intake/Importers.h"
#include "intake/Order.h"

namespace korva {

namespace {

constexpr const char* kLogPrefix = "OrdersAdapter_";

void LogDebug(const std::string& Text) { CurrentLoggerManager()->LogDebug(kLogPrefix, Text); }

// Hashes the document after conversion to the ANSI code page, so the digest covers those bytes; an
// empty document gives an empty string.
std::string DocumentMD5(const std::string& Document) {
  if (Document.empty()) return {};
  return MD5DigestToHex(MD5OfAnsiString(Utf8ToAnsi(Document)));
}

}  // namespace

IPtr<TOrderEntry> TOrderEntry::Create(std::string ADocument, TListenerType FormatType) {
  IPtr<TOrderEntry> entry(new TOrderEntry(std::move(ADocument), FormatType, UniqueTimeStamp()));
  entry->Import();
  return entry;
}

IPtr<TOrderEntry> TOrderEntry::CreateForOrder(std::string ADocument, TListenerType FormatType,
                                              std::unique_ptr<TOrder> AOrder, TDateTime TimeStamp) {
  IPtr<TOrderEntry> entry(new TOrderEntry(std::move(ADocument), FormatType, TimeStamp));
  entry->FOrder = std::move(AOrder);
  entry->FImportSucceeded = true;
  return entry;
}

TOrderEntry::TOrderEntry(std::string ADocument, TListenerType FormatType, TDateTime TimeStamp)
    : FOrderDocument(std::make_shared<const std::string>(std::move(ADocument))),
      FTimeStamp(TimeStamp),
      FFormatType(FormatType) {}

TOrderEntry::~TOrderEntry() { LogDebug("Entry destroyed"); }

std::string TOrderEntry::GetDocumentMD5() {
  // call_once lets concurrent first callers share one computation; afterwards FDocumentMD5 is only
  // read.
  std::call_once(FDocumentMD5Once, [this] { FDocumentMD5 = DocumentMD5(*FOrderDocument); });
  return FDocumentMD5;
}

void TOrderEntry::Import() {
  IPtr<IImporter> importer = NewImporter(FFormatType);
  if (!importer) {
    FImportError = NoImporterError(FFormatType);
    return;
  }
  try {
    FOrder = std::make_unique<TOrder>();
    // The importer fills the entry's order in place through this pointer; the entry keeps
    // ownership.
    importer->SetOrder(FOrder.get());
    LogDebug("Format type: " + std::to_string(static_cast<int>(FFormatType)));
    FImportSucceeded = importer->ImportOrder(*FOrderDocument, TImportFormats::ifXML);
    // A false return keeps the order with whatever the importer filled.
    if (!FImportSucceeded) FImportError = importer->GetLastError();
    LogDebug("Order imported");
  } catch (const std::exception& e) {
    // Importers report their failures themselves; what arrives here is a fault such as
    // exhausted memory, after which the order cannot be trusted.
    LogDebug(e.what());
    FOrder.reset();
    FImportSucceeded = false;
    FImportError = e.what();
  }
}

}  // namespace korva
