// TOrderEntry: the current order of one POS workstation as the server keeps it: the
// document exactly as it was delivered (decoded text), the order imported from it, the
// moment it was made and the MD5 of the document.
//
// An entry never changes once made, so it is shared freely: the NP6 controller's
// table holds one reference while the entry is its workstation's current one, and
// readers hold their own while they render it; the entry and its order go when the
// last reference goes. Its order is the host's own object: readers never free it, and
// may read it after the NP6 controller's read lock is released for as long as they hold
// the entry (the display renders it so, and a store never waits for a render).
//
// Creating an entry is self-contained (its own importer and order) and may run on any
// thread. It never fails: an import that fails is recorded (ImportSucceeded,
// ImportError) so that the controller can refuse the entry, and the order keeps what
// was filled before the failure.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "common/Interface.h"
#include "common/interfaces/ListenerTypes.h"
#include "common/interfaces/Messages.h"

namespace korva {

class TOrder;

class TOrderEntry final : public TInterfacedObject<Answers<IOrderEntry>, IOrderEntry> {
 public:
  // Imports ADocument (as document text) with the importer of FormatType into a new
  // order. A format without importer gives an entry without order and a failed import.
  static IPtr<TOrderEntry> Create(std::string ADocument, TListenerType FormatType);
  // An entry for an order made elsewhere (for example a copy of an order that collects
  // several documents); nothing is imported and the import counts as successful.
  // TimeStamp: a UniqueTimeStamp that no other entry has (the one of the document's copy).
  static IPtr<TOrderEntry> CreateForOrder(std::string ADocument, TListenerType FormatType,
                                          std::unique_ptr<TOrder> AOrder, TDateTime TimeStamp);

  // IOrderEntry
  // The entry's own order or null; owned by the entry.
  TOrder* GetOrder() override { return FOrder.get(); }
  std::string GetOrderDocument() override { return *FOrderDocument; }
  std::shared_ptr<const std::string> GetSharedOrderDocument() override { return FOrderDocument; }
  // Strictly increasing over the entries of the deliverable.
  TDateTime GetTimeStamp() override { return FTimeStamp; }
  // Empty for an empty document; else the MD5 of the document in Windows-1252 (what the
  // code page lacks as '?'), 32 upper-case hexadecimal digits.
  // Worked out at the first call (the displays that ask for it are few).
  std::string GetDocumentMD5() override;

  TListenerType FormatType() const { return FFormatType; }
  bool ImportSucceeded() const { return FImportSucceeded; }
  // The importer's last error after a failed import; empty after a successful one.
  const std::string& ImportError() const { return FImportError; }

 private:
  TOrderEntry(std::string ADocument, TListenerType FormatType, TDateTime TimeStamp);
  ~TOrderEntry() override;
  void Import();

  const std::shared_ptr<const std::string> FOrderDocument;  // never null
  const TDateTime FTimeStamp;
  const TListenerType FFormatType;
  std::unique_ptr<TOrder> FOrder;
  bool FImportSucceeded = false;
  std::string FImportError;
  std::once_flag FDocumentMD5Once;
  std::string FDocumentMD5;  // set once, under FDocumentMD5Once
};

}  // namespace korva
