// Imports a document text into an order with a new importer of a given class, as the
// order entries and the NP6 controller do. Header-only.
#pragma once

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "common/interfaces/IImporter.h"

namespace korva::test {

// The importer's result; its last error goes to Error when given.
template <class TImporter>
bool ImportText(TOrder& Order, const std::string& Xml, std::string* Error = nullptr) {
  IPtr<IImporter> importer(new TImporter());
  importer->SetOrder(&Order);
  const bool ok = importer->ImportOrder(Xml, TImportFormats::ifXML);
  if (Error) *Error = importer->GetLastError();
  return ok;
}

// Texts that give no document element: not well-formed, or without any element.
inline std::vector<std::string> TextsWithoutDocumentElement() {
  return {"", "not xml at all", "<Order><Items>", "<!-- only a comment -->", "<?xml version=\"1.0\"?>"};
}

// An importer of class TImporter that failed on FailingDocument keeps that last error
// through every text without document element, by text and by stream.
template <class TImporter>
void ExpectTextsWithoutDocumentElementKeepTheLastError(const std::string& FailingDocument) {
  for (const std::string& text : TextsWithoutDocumentElement()) {
    TOrder order;
    IPtr<IImporter> importer(new TImporter());
    importer->SetOrder(&order);
    ASSERT_FALSE(importer->ImportOrder(FailingDocument, TImportFormats::ifXML));
    const std::string before = importer->GetLastError();
    ASSERT_FALSE(before.empty());
    EXPECT_FALSE(importer->ImportOrder(text, TImportFormats::ifXML)) << text;
    EXPECT_EQ(importer->GetLastError(), before) << text;
    std::istringstream stream(text + " ");  // the stream route, with something to read
    EXPECT_FALSE(importer->ImportOrder(stream)) << text;
    EXPECT_EQ(importer->GetLastError(), before) << text;
  }
}

}  // namespace korva::test
