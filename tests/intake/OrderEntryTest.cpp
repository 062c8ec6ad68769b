/*
 * Tests TOrderEntry, which holds one received order document together with its listener format,
 * the import result, a time stamp and an MD5 digest of the text. Create imports the document when
 * its format has an importer. CreateForOrder takes an order that has already been built and does
 * no import. The tests check a successful NP6 import, digests of text with non-ASCII characters,
 * formats that have no importer, partial failures, rising time stamps and how long an order lives
 * behind the interface.
 */
#include "intake/OrderEntry.h"

#include <gtest/gtest.h>

#include "common/MD5.h"
#include "common/Utilities.h"
#include "intake/Importers.h"
#include "intake/Order.h"
#include "support/SampleDocuments.h"

namespace korva {
namespace {

using test::kNP6Order;

TEST(OrderEntryTest, Np6EntryGivesItsOrderDocumentStampAndDigest) {
  const std::string document(kNP6Order);
  // ltNewpos6 has an importer, so Create parses the document right away, and the entry keeps the
  // exact received string next to the parsed order.
  IPtr<TOrderEntry> entry = TOrderEntry::Create(document, TListenerType::ltNewpos6);
  EXPECT_TRUE(entry->ImportSucceeded());
  EXPECT_EQ(entry->ImportError(), "");
  ASSERT_NE(entry->GetOrder(), nullptr);
  EXPECT_EQ(entry->GetOrder()->OrderNumber(), "1042");
  EXPECT_EQ(entry->GetOrder()->WorkStation(), "3");
  EXPECT_EQ(entry->GetOrderDocument(), document);
  EXPECT_GT(entry->GetTimeStamp(), 40000.0);
  // The expected value runs the same text through the MD5 helpers and renders it in hex, so both
  // sides agree on case and on the encoding step.
  EXPECT_EQ(entry->GetDocumentMD5(), MD5DigestToHex(MD5OfAnsiString(document)));
  EXPECT_EQ(entry->FormatType(), TListenerType::ltNewpos6);

  // Supports queries the entry for IOrderEntry. The equal GetOrder pointers show that both views
  // share one order object.
  IPtr<IOrderEntry> asInterface = Supports<IOrderEntry>(entry);
  ASSERT_TRUE(asInterface);
  EXPECT_EQ(asInterface->GetOrder(), entry->GetOrder());
}

TEST(OrderEntryTest, DigestIsOfTheWindows1252Text) {
  struct Case {
    std::string document;
    std::string md5;
  };
  // In the first case an empty document gives an empty digest string, not the hex digest of zero
  // bytes.
  const std::vector<Case> cases = {
      {"", ""},
      {"abc", "900150983CD24FB0D6963F7D28E17F72"},  // RFC 1321
      // "é" is one byte (0xE9) in the code page; "€" is 0x80; "Ω" has no place: "?".
      {"caf\xC3\xA9 \xE2\x82\xAC \xCE\xA9", MD5DigestToHex(MD5OfAnsiString("caf\xE9 \x80 ?"))},
  };
  for (const Case& c : cases) {
    // ltElog has no importer (checked in the next test), so these cases test only the digest and
    // the stored text.
    IPtr<TOrderEntry> entry = TOrderEntry::Create(c.document, TListenerType::ltElog);
    EXPECT_EQ(entry->GetDocumentMD5(), c.md5) << c.document;
    EXPECT_EQ(entry->GetOrderDocument(), c.document);  // kept as received
  }
}

TEST(OrderEntryTest, FormatsWithoutImporterGiveNoOrderAndAFailedImport) {
  for (TListenerType type : {TListenerType::ltExternalCommand, TListenerType::ltBrainPos,
                             TListenerType::ltElog}) {
    IPtr<TOrderEntry> entry = TOrderEntry::Create(std::string(kNP6Order), type);
    EXPECT_EQ(entry->GetOrder(), nullptr);
    EXPECT_FALSE(entry->ImportSucceeded());
    // The error text comes from NoImporterError. The document and a non-empty digest are still
    // filled in when no order can be made.
    EXPECT_EQ(entry->ImportError(), NoImporterError(type));
    EXPECT_EQ(entry->GetOrderDocument(), std::string(kNP6Order));
    EXPECT_FALSE(entry->GetDocumentMD5().empty());
  }
  // Worked example: ltElog is reported as format type 6.
  EXPECT_EQ(NoImporterError(TListenerType::ltElog), "No order importer for format type 6");
  EXPECT_TRUE(HasImporter(TListenerType::ltNewpos6));
  EXPECT_FALSE(HasImporter(TListenerType::ltElog));
}

// The header yields OrderSeqNo 9 before the import fails on an empty integer field. The entry
// keeps that half-read order and records the error.
TEST(OrderEntryTest, FailedImportIsRecordedAndKeepsWhatWasRead) {
  IPtr<TOrderEntry> entry = TOrderEntry::Create(
      R"(<x><Header OrderSeqNo="9" OrderStartTime="0930"/></x>)", TListenerType::ltNewpos6);
  EXPECT_FALSE(entry->ImportSucceeded());
  EXPECT_EQ(entry->ImportError(), "'' is not a valid integer value");
  ASSERT_NE(entry->GetOrder(), nullptr);
  EXPECT_EQ(entry->GetOrder()->OrderNumber(), "9");

  IPtr<TOrderEntry> garbage = TOrderEntry::Create("garbage", TListenerType::ltNewpos6);
  EXPECT_FALSE(garbage->ImportSucceeded());
  EXPECT_NE(garbage->ImportError(), "");
}

TEST(OrderEntryTest, TimeStampsStrictlyIncrease) {
  TDateTime previous = 0;
  for (int i = 0; i < 5; ++i) {
    // Five entries are made back to back. Each must be strictly later than the one before,
    // starting from 0.
    IPtr<TOrderEntry> entry = TOrderEntry::Create("", TListenerType::ltElog);
    EXPECT_GT(entry->GetTimeStamp(), previous);
    previous = entry->GetTimeStamp();
  }
}

// The interface pointers share ownership. Dropping the first one must leave the order whole for
// the reader that is still held.
TEST(OrderEntryTest, OrderLivesAsLongAsItsLastReader) {
  IPtr<IOrderEntry> table = IPtr<IOrderEntry>(TOrderEntry::Create(std::string(kNP6Order),
                                                                  TListenerType::ltNewpos6));
  IPtr<IOrderEntry> reader = table;
  table = nullptr;  // the controller replaces the workstation's entry
  ASSERT_NE(reader->GetOrder(), nullptr);
  EXPECT_EQ(reader->GetOrder()->Items().size(), 2u);  // the address sanitizer checks this
}

TEST(OrderEntryTest, EntryForAGivenOrderImportsNothing) {
  auto order = std::make_unique<TOrder>();
  order->SetOrderNumber("copy");
  TOrder* raw = order.get();
  // The order is moved in, and GetOrder returns that same pointer. ImportSucceeded is true even
  // though "<doc/>" is never parsed.
  IPtr<TOrderEntry> entry =
      TOrderEntry::CreateForOrder("<doc/>", TListenerType::ltSimphony, std::move(order), UniqueTimeStamp());
  EXPECT_TRUE(entry->ImportSucceeded());
  EXPECT_EQ(entry->GetOrder(), raw);
  EXPECT_EQ(entry->GetOrderDocument(), "<doc/>");
}

}  // namespace
}  // namespace korva
