// TSimphonyImporter: applies one Simphony POS event (a small XML document per event:
// check begun, menu item rung or voided, total, tender, check closed or picked up) to
// the TOrder it is given.
//
// The importer keeps nothing between documents: a check builds up over its events only
// when every event of the check is imported into the same order object (the NP6
// controller keeps one order per workstation for that). Each event moves the order's
// state and stamps a step time with the time of the import; the check header, totals
// and employee are read from the event body; a menu item adds, replaces or (voided)
// removes the line of its detail link, and the lines stay sorted by link with grill
// lines nested under the main item before them. Every value is the text of an element;
// amounts keep their sign, and an amount or count that is missing or unreadable leaves
// its property as it was (a new line without count counts one).
//
// Follows the importer frame (OrderImporter.h) with these differences: no route empties
// the order first, files without a byte order mark are in the 8-bit code page, and the
// separators are this importer's own (the process's until set). One thread at a time;
// made per document.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "intake/OrderImporter.h"

namespace korva {

enum class TSimphonyEvents {
  UNK,
  BeginCheck,
  NewTransaction,
  Mi,
  MiVoid,
  SvcTotal,
  Tmed,
  TaxDue,
  TotalDue,
  FinalTender,
  CloseCheck,
  Svc,
  SubTtlTrans,
  PickUpCheck,
};

// The event of that name, ignoring case; UNK for a name that matches none.
TSimphonyEvents SimphonyEventOf(std::string_view Name);

// The pattern of the check's open time ("Tuesday, July 20, 2021 2:30:05 PM"), read with
// the names of "en-US".
inline constexpr char kSimphonyDatePattern[] = "dddd, mmmm dd, yyyy h:nn:ss am/pm";

// The value of the blank-separated name=value pair named "Count" (ignoring case) as an
// integer; Default without such a pair or when its value is no integer.
int GetCountFromDescription(std::string_view Text, int Default);

class TSimphonyImporter final : public TOrderImporter {
 public:
  TSimphonyImporter();

  void setDecimalSeparator(char Value) override { FDecimalSeparator = Value; }
  void setThousandSeparator(char Value) override { FThousandSeparator = Value; }
  char DecimalSeparator() const { return FDecimalSeparator; }
  // Kept as set; amounts are read without digit grouping.
  char ThousandSeparator() const { return FThousandSeparator; }

  // The import of one event. False with "Data mallformed! Missing header node" without
  // an "eventHeader"; throws (the frame turns it into the last error) without an
  // "eventName", an "eventBody", or the "menuItem" of a menu item event, and for a check
  // open time that cannot be read; what was applied before stays.
  bool ImportXMLOrder(const pugi::xml_document& aXMLDoc) override;

  // The amount in the text of the element at Path below Node: characters before the
  // first digit are dropped (currency signs, blanks), a minus among them makes the
  // amount negative, the rest is a decimal number with this importer's decimal
  // separator. Nothing when the element is missing, empty or unreadable.
  std::optional<double> GetNodeAmount(const pugi::xml_node& Node, std::string_view Path) const;

 protected:
  bool ClearsOrderFirst() const override { return false; }
  bool ReadsAnsiFiles() const override { return true; }

 private:
  void ApplyEvent(TSimphonyEvents Event, const pugi::xml_node& EventHeader);
  bool IsSameCheck(const pugi::xml_node& Check) const;
  void ReadCheckHeader(const pugi::xml_node& Node);
  void ReadCheckTotals(const pugi::xml_node& Check);
  void ReadMenuItem(const pugi::xml_node& MenuItem, TSimphonyEvents Event);
  // Every sub-line becomes a top-level line (each parent's from its last to its first).
  void FlattenOrderItems();
  // Sorts the top-level lines by Position (stable) and nests every line with quantity 0
  // or of a kind other than itItem under the line before it; the first line stays.
  void ReArrangeOrder();

  char FDecimalSeparator;
  char FThousandSeparator;
};

}  // namespace korva
