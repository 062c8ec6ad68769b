// The core data store's XML data packet: whatever a table holds (any column name, any
// declared type, any text, blob or number, repeated names) comes out as a packet that
// saves as well-formed XML, with one FIELD per column and no ROW attribute beyond them.
//
// Input: pieces separated by byte 0x01: the column name, then values. The first byte of
// the input picks the declared type; the first byte of each value picks how it is stored.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <pugixml.hpp>

#include "common/platform/SQLite.h"
#include "server/DataPacket.h"

using namespace korva;

namespace {

void Require(bool Condition) {
  if (!Condition) std::abort();
}

std::vector<std::string> Split(const std::string& Bytes) {
  std::vector<std::string> pieces(1);
  for (char c : Bytes) {
    if (c == '\x01')
      pieces.emplace_back();
    else
      pieces.back() += c;
  }
  return pieces;
}

std::string QuotedName(const std::string& Name) {
  std::string quoted = "\"";
  for (char c : Name) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
  return quoted + "\"";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  static TSQLiteConnection db(":memory:");
  static const char* const types[] = {"INTEGER", "FLOAT", "VARCHAR (8)", "DATETIME", "BLOB", ""};
  if (Size == 0) return 0;
  const std::string type = types[Data[0] % 6];
  std::vector<std::string> pieces = Split(std::string(reinterpret_cast<const char*>(Data) + 1, Size - 1));
  if (pieces.size() > 64) pieces.resize(64);
  const std::string name = QuotedName(pieces[0]);
  try {
    db.ExecuteScript("DROP TABLE IF EXISTS F");
    db.ExecuteScript("CREATE TABLE F (" + name + " " + type + ", Other TEXT)");
    TSQLiteStatement insert = db.Prepare("INSERT INTO F VALUES (?1, ?1)");
    for (size_t i = 1; i < pieces.size(); ++i) {
      const std::string& value = pieces[i];
      const std::string rest = value.empty() ? "" : value.substr(1);
      switch (value.empty() ? 0 : static_cast<unsigned char>(value[0]) % 5) {
        case 0: insert.BindNull(1); break;
        case 1: insert.BindText(1, rest); break;
        case 2: insert.BindInt64(1, std::strtoll(rest.c_str(), nullptr, 10)); break;
        case 3: insert.BindDouble(1, std::strtod(rest.c_str(), nullptr)); break;
        default: insert.BindBlob(1, rest); break;
      }
      insert.Step();
      insert.Reset();
    }
  } catch (const EDatabaseError&) {
    return 0;  // a name SQLite refuses
  }
  TSQLiteStatement query = db.Prepare("SELECT *, " + name + ", Other AS " + name + " FROM F");
  const auto packet = WriteDataPacket(query);
  std::ostringstream saved;
  packet->save(saved);
  pugi::xml_document reread;
  Require(reread.load_string(saved.str().c_str()));
  const pugi::xml_node root = reread.child("DATAPACKET");
  size_t fields = 0;
  for (pugi::xml_node field : root.child("METADATA").child("FIELDS").children("FIELD")) {
    (void)field;
    ++fields;
  }
  Require(fields == 4);
  for (pugi::xml_node row : root.child("ROWDATA").children("ROW")) {
    size_t attributes = 0;
    for (pugi::xml_attribute a : row.attributes()) {
      (void)a;
      ++attributes;
    }
    Require(attributes <= fields);
  }
  return 0;
}
