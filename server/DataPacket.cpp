/*
 * Turns the rows of a bound SQLite statement into an XML data packet. WriteDataPacket reads each
 * column's name and declared type, then steps the statement to its end and buffers every value as
 * a TCell. Next it picks each column's field type from its declared type and all the buffered
 * values, and only then writes METADATA and ROWDATA. Buffering is needed because a field's type
 * and string width must be known before the first row is written. Names and text values pass
 * through XmlText so the document stays valid XML, and NULL cells are left out of their row.
 */
#include "server/DataPacket.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/DateTime.h"
#include "common/Hex.h"
#include "common/platform/CodePage.h"
#include "server/SQLiteCoreAdapter.h"

namespace korva {

namespace {

// One buffered value. Type decides which member holds it: Integer, Float, or Bytes for both text
// and blob; a Null cell uses none of them.
struct TCell {
  TSQLiteType Type = TSQLiteType::Null;
  int64_t Integer = 0;
  double Float = 0;
  std::string Bytes;  // text or blob
};

// AttrName is the column's unique attribute name, and Declared and DeclaredWidth come from its
// declared type. ChooseFieldType fills FieldType later; Width is set only when FieldType is
// "string".
struct TColumn {
  std::string AttrName;
  TFieldType Declared = TFieldType::ftUnknown;
  size_t DeclaredWidth = 0;
  std::string FieldType;
  size_t Width = 0;
};

// Declared ahead because AttributeName cleans names with it.
std::string XmlText(const std::string& Bytes);

// Bytes from 0x80 up count as name characters, so the multi-byte UTF-8 letters that XmlText leaves
// (and its U+FFFD replacement) pass unchanged.
bool IsNameStart(unsigned char c) { return std::isalpha(c) || c == '_' || c >= 0x80; }
bool IsNameChar(unsigned char c) { return IsNameStart(c) || std::isdigit(c) || c == '-' || c == '.'; }

// Column names become attribute names: characters XML does not allow in a name become
// '_', a name that cannot start one (or would declare a namespace) gets a leading '_',
// and a repeated name gets "_2", "_3"... so every field has its own attribute.
std::string AttributeName(std::string Name, std::set<std::string>& Used) {
  // Cleaning happens first, so a control byte in a name becomes U+FFFD, whose bytes are all kept.
  // Examples: "a b" gives "a_b", "1st" gives "_1st", and "" gives "_".
  Name = XmlText(Name);
  for (char& c : Name)
    if (!IsNameChar(static_cast<unsigned char>(c))) c = '_';
  if (Name.empty() || !IsNameStart(static_cast<unsigned char>(Name[0])) || Name == "xmlns") Name.insert(0, "_");
  std::string unique = Name;
  // Tries "X_2", "X_3"... built from the cleaned name until the set takes one. With "ID" and
  // "ID_2" already used, a third "ID" gets "ID_3".
  for (int n = 2; !Used.insert(unique).second; ++n) unique = Name + "_" + std::to_string(n);
  return unique;
}

// The width a column's declared type gives, "VARCHAR ( 40 )" 40: the first '(' followed
// by blanks and up to nine digits; 0 when there is none.
size_t DeclaredWidth(std::string_view DeclType) {
  const auto isBlank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  for (size_t open = DeclType.find('('); open != std::string_view::npos; open = DeclType.find('(', open + 1)) {
    size_t i = open + 1;
    while (i < DeclType.size() && isBlank(DeclType[i])) ++i;
    size_t width = 0;
    int digits = 0;
    for (; i < DeclType.size() && digits < 9 && isDigit(DeclType[i]); ++i, ++digits) width = width * 10 + (DeclType[i] - '0');
    if (digits > 0) return width;
  }
  return 0;
}

// Stored date-time texts: "yyyy-mm-dd", optionally " hh:nn:ss" and ".zzz" (or 'T').
std::optional<TDateTime> ParseDateTimeText(const std::string& Text) {
  // Hour, minute, second and millisecond start at 0, so a date-only text means midnight of that
  // day.
  int y, mo, d, h = 0, mi = 0, s = 0, ms = 0;
  char sep = ' ';
  int used = 0;
  // %n records how many characters were consumed. %2d also takes one digit, so "2024-1-5" is
  // accepted.
  if (std::sscanf(Text.c_str(), "%4d-%2d-%2d%n", &y, &mo, &d, &used) != 3) return std::nullopt;
  if (static_cast<size_t>(used) < Text.size()) {
    int more = 0;
    // A time part needs all three fields after a ' ' or 'T', so "2024-01-05 10:30" is refused.
    if (std::sscanf(Text.c_str() + used, "%c%2d:%2d:%2d%n", &sep, &h, &mi, &s, &more) != 4 ||
        (sep != ' ' && sep != 'T'))
      return std::nullopt;
    used += more;
    if (static_cast<size_t>(used) < Text.size()) {
      more = 0;
      // Takes up to three digits after '.'; any further digits are caught by the length check
      // below.
      if (std::sscanf(Text.c_str() + used, ".%3d%n", &ms, &more) != 1) return std::nullopt;
      used += more;
    }
    // Trailing text refuses the whole value, for example "2024-01-05 10:30:00Z".
    if (static_cast<size_t>(used) != Text.size()) return std::nullopt;
  }
  TDateTime date, time;
  // The encoders refuse impossible parts, such as month 13 or hour 24, and that refusal makes the
  // text not a date.
  if (!TryEncodeDate(y, mo, d, date) || !TryEncodeTime(h, mi, s, ms, time)) return std::nullopt;
  return date + time;
}

// A number read as days since 1899-12-30, within the years 1 to 9999.
std::optional<TDateTime> DaysDateTime(double Days) {
  constexpr double FirstDay = -693593, DayAfterLast = 2958466;
  if (!(Days >= FirstDay && Days < DayAfterLast)) return std::nullopt;  // NaN too
  return Days;
}

// Integers and floats count as day numbers, so any number within the range is a date; blobs and
// nulls never are.
std::optional<TDateTime> CellDateTime(const TCell& Cell) {
  switch (Cell.Type) {
    case TSQLiteType::Text: return ParseDateTimeText(Cell.Bytes);
    case TSQLiteType::Integer: return DaysDateTime(static_cast<double>(Cell.Integer));
    case TSQLiteType::Float: return DaysDateTime(Cell.Float);
    default: return std::nullopt;
  }
}

// With no format given, to_chars writes the shortest text that reads back as the same double, for
// example 0.1 as "0.1". The 32-byte buffer holds any such form.
std::string FloatText(double Value) {
  char buffer[32];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, Value);
  return std::string(buffer, result.ptr);
}

// Text as XML can carry it: well-formed UTF-8; control characters other than tab, line
// feed and carriage return, and the non-characters U+FFFE and U+FFFF, replaced by U+FFFD.
std::string XmlText(const std::string& Bytes) {
  // Validating first means the scan below sees only whole sequences. U+FFFE and U+FFFF are the
  // three bytes EF BF BE and EF BF BF: one U+FFFD replaces all three, and i += 2 plus the loop
  // step skips past them.
  const std::string text = ToValidUtf8(Bytes);
  std::string clean;
  clean.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // Only bytes below 0x20 are replaced, so DEL and the C1 controls pass unchanged.
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') {
      clean += "\xEF\xBF\xBD";
    } else if (c == 0xEF && text.compare(i, 2, "\xEF\xBF") == 0 && i + 2 < text.size() &&
               (text[i + 2] == '\xBE' || text[i + 2] == '\xBF')) {
      clean += "\xEF\xBF\xBD";
      i += 2;
    } else {
      clean += static_cast<char>(c);
    }
  }
  return clean;
}

// Counts every byte that is not a continuation byte (10xxxxxx), which gives code points: "é" is
// two bytes and counts 1.
size_t CharacterCount(const std::string& Utf8) {
  size_t count = 0;
  for (unsigned char c : Utf8) count += (c & 0xC0) != 0x80;
  return count;
}

// The field type of a column from its declared type and the values it holds (SQLite
// lets any column hold any value, so the values decide where they disagree).
void ChooseFieldType(TColumn& Column, const std::vector<std::vector<TCell>>& Rows, size_t Index) {
  // Null cells are skipped, so a column holding only nulls leaves any false and takes its type
  // from the declaration alone.
  bool any = false, allInteger = true, allNumber = true, anyBlob = false, allDateTime = true;
  size_t width = 0;
  for (const auto& row : Rows) {
    const TCell& cell = row[Index];
    if (cell.Type == TSQLiteType::Null) continue;
    any = true;
    allInteger &= cell.Type == TSQLiteType::Integer;
    allNumber &= cell.Type == TSQLiteType::Integer || cell.Type == TSQLiteType::Float;
    anyBlob |= cell.Type == TSQLiteType::Blob;
    allDateTime &= CellDateTime(cell).has_value();
    // Width is only used for "string" columns. Text is measured in characters after cleaning, a
    // blob as two hex digits per byte, and a number by the length of its text.
    if (cell.Type == TSQLiteType::Text) width = std::max(width, CharacterCount(XmlText(cell.Bytes)));
    if (cell.Type == TSQLiteType::Blob) width = std::max(width, cell.Bytes.size() * 2);
    if (cell.Type == TSQLiteType::Integer) width = std::max(width, std::to_string(cell.Integer).size());
    if (cell.Type == TSQLiteType::Float) width = std::max(width, FloatText(cell.Float).size());
  }
  const TFieldType declared = Column.Declared;
  // The cases are tried in order. A declared FLOAT column holding only integers skips "i8" and
  // becomes "r8". A column declared INTEGER holding 1 and 2.5 becomes "r8". A declared date-time
  // column with one text that does not parse falls through to the value checks.
  if (declared == TFieldType::ftDateTime && allDateTime) {
    Column.FieldType = "dateTime";
  } else if (!any) {
    switch (declared) {
      case TFieldType::ftInteger: Column.FieldType = "i8"; break;
      case TFieldType::ftFloat: Column.FieldType = "r8"; break;
      case TFieldType::ftDateTime: Column.FieldType = "dateTime"; break;
      default: Column.FieldType = "string"; break;
    }
  } else if (allInteger && declared != TFieldType::ftFloat) {
    Column.FieldType = "i8";
  } else if (allNumber) {
    Column.FieldType = "r8";
  } else if (anyBlob && width > 0 && std::all_of(Rows.begin(), Rows.end(), [&](const auto& row) {
               return row[Index].Type == TSQLiteType::Blob || row[Index].Type == TSQLiteType::Null;
             })) {
    Column.FieldType = "bin.hex";
  } else {
    Column.FieldType = "string";
  }
  // The width is never below the declared one or 1: a VARCHAR(40) column whose longest text is 12
  // characters gets WIDTH 40.
  if (Column.FieldType == "string") Column.Width = std::max<size_t>({Column.DeclaredWidth, width, 1});
}

std::string CellText(const TColumn& Column, const TCell& Cell) {
  // "dateTime" with values is chosen only when every non-null cell parses, and null cells never
  // reach here, so the dereference always has a value.
  if (Column.FieldType == "dateTime")
    return FormatDateTime("yyyymmdd'T'hh:nn:sszzz", *CellDateTime(Cell));
  switch (Cell.Type) {
    case TSQLiteType::Integer:
      return Column.FieldType == "r8" ? FloatText(static_cast<double>(Cell.Integer)) : std::to_string(Cell.Integer);
    case TSQLiteType::Float: return FloatText(Cell.Float);
    case TSQLiteType::Blob: return BytesToHex(Cell.Bytes);
    // Text cells end up here, cleaned the same way their width was measured.
    default: return XmlText(Cell.Bytes);
  }
}

}  // namespace

std::unique_ptr<pugi::xml_document> WriteDataPacket(TSQLiteStatement& Statement) {
  const int count = Statement.ColumnCount();
  std::vector<TColumn> columns(static_cast<size_t>(count));
  std::set<std::string> used;
  for (int i = 0; i < count; ++i) {
    TColumn& column = columns[static_cast<size_t>(i)];
    // Names are made unique across the whole statement, so two columns called "ID" give the
    // attributes "ID" and "ID_2".
    column.AttrName = AttributeName(Statement.ColumnName(i), used);
    const std::string declType = Statement.ColumnDeclType(i);
    column.Declared = TSQLiteCoreAdapter::FieldTypeOf(declType);
    column.DeclaredWidth = DeclaredWidth(declType);
  }

  std::vector<std::vector<TCell>> rows;
  // All rows are held in memory before anything is written. A failing Step throws, and no document
  // is returned.
  while (Statement.Step()) {
    std::vector<TCell>& row = rows.emplace_back(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
      TCell& cell = row[static_cast<size_t>(i)];
      // The type is read per cell because SQLite lets the cells of one column hold values of
      // different types.
      cell.Type = Statement.ColumnType(i);
      switch (cell.Type) {
        case TSQLiteType::Integer: cell.Integer = Statement.ColumnInt64(i); break;
        case TSQLiteType::Float: cell.Float = Statement.ColumnDouble(i); break;
        case TSQLiteType::Text: cell.Bytes = Statement.ColumnText(i); break;
        case TSQLiteType::Blob: cell.Bytes = Statement.ColumnBlob(i); break;
        case TSQLiteType::Null: break;
      }
    }
  }
  // Types are chosen only after the last row, since one late value can change a column's type.
  for (size_t i = 0; i < columns.size(); ++i) ChooseFieldType(columns[i], rows, i);

  auto document = std::make_unique<pugi::xml_document>();
  pugi::xml_node declaration = document->append_child(pugi::node_declaration);
  declaration.append_attribute("version") = "1.0";
  declaration.append_attribute("encoding") = "UTF-8";
  declaration.append_attribute("standalone") = "yes";
  pugi::xml_node packet = document->append_child("DATAPACKET");
  packet.append_attribute("Version") = "2.0";
  pugi::xml_node metadata = packet.append_child("METADATA");
  pugi::xml_node fields = metadata.append_child("FIELDS");
  for (const TColumn& column : columns) {
    pugi::xml_node field = fields.append_child("FIELD");
    field.append_attribute("attrname") = column.AttrName.c_str();
    field.append_attribute("fieldtype") = column.FieldType.c_str();
    // WIDTH is written only for string fields, and SUBTYPE only for bin.hex fields.
    if (column.FieldType == "string") field.append_attribute("WIDTH") = static_cast<unsigned long long>(column.Width);
    if (column.FieldType == "bin.hex") field.append_attribute("SUBTYPE") = "Binary";
  }
  // Empty PARAMS element, as the packet layout requires.
  metadata.append_child("PARAMS");
  pugi::xml_node rowData = packet.append_child("ROWDATA");
  for (const auto& row : rows) {
    pugi::xml_node element = rowData.append_child("ROW");
    for (size_t i = 0; i < columns.size(); ++i) {
      // A NULL is an absent attribute.
      if (row[i].Type == TSQLiteType::Null) continue;
      element.append_attribute(columns[i].AttrName.c_str()) = CellText(columns[i], row[i]).c_str();
    }
  }
  return document;
}

}  // namespace korva
