// The description of the SOAP-encoded types a service exchanges, and the value tree its
// messages are read into and written from.
//
// A TSoapType is one schema type: an XML Schema scalar ("string", "int", ...), a struct
// (named members in order) or an array (items of one type). A TSoapStruct<T> binds a
// struct type to a C++ class through a table of fields {name, type, setter}; that one
// table drives reading and the WSDL, so the two never disagree.
//
// TSoapValue is the message form between XML and objects: a scalar's text, a struct's
// members in document order, or an array's items, any of them nil.
//
// Threads: descriptions are built once (function-local statics) and then only read.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/Object.h"

namespace korva {

// A struct member: its name (first) and value (second). A struct of its own rather than a
// std::pair, which clang cannot instantiate over the still incomplete TSoapValue.
struct TSoapMember;

struct TSoapValue {
  bool Nil = false;
  std::string Text;                  // scalars
  std::vector<TSoapMember> Members;  // structs, in document order
  std::vector<TSoapValue> Items;     // arrays

  static TSoapValue Scalar(std::string Text);
  // The member of that name, compared exactly first, then ignoring ASCII case; null when
  // there is none.
  const TSoapValue* Find(std::string_view Name) const;
};

struct TSoapMember {
  TSoapMember(std::string Name, TSoapValue Value) : first(std::move(Name)), second(std::move(Value)) {}
  std::string first;
  TSoapValue second;
};

inline TSoapValue TSoapValue::Scalar(std::string Text) {
  TSoapValue value;
  value.Text = std::move(Text);
  return value;
}

class TSoapType {
 public:
  enum class TKind { skScalar, skStruct, skArray };
  struct TMember {
    std::string Name;
    const TSoapType* Type;
  };

  // The XML Schema scalars ("xsd:" types).
  static const TSoapType& String();
  static const TSoapType& Int();
  static const TSoapType& UnsignedInt();
  static const TSoapType& UnsignedShort();
  static const TSoapType& Double();

  static TSoapType Scalar(std::string Name) { return TSoapType(TKind::skScalar, std::move(Name), {}, nullptr); }
  static TSoapType Struct(std::string Name, std::vector<TMember> Members) {
    return TSoapType(TKind::skStruct, std::move(Name), std::move(Members), nullptr);
  }
  static TSoapType Array(std::string Name, const TSoapType& Item) {
    return TSoapType(TKind::skArray, std::move(Name), {}, &Item);
  }

  TKind Kind() const { return FKind; }
  bool IsScalar() const { return FKind == TKind::skScalar; }
  const std::string& Name() const { return FName; }
  const std::vector<TMember>& Members() const { return FMembers; }
  const TSoapType* Item() const { return FItem; }

 private:
  TSoapType(TKind Kind, std::string Name, std::vector<TMember> Members, const TSoapType* Item)
      : FKind(Kind), FName(std::move(Name)), FMembers(std::move(Members)), FItem(Item) {}

  TKind FKind;
  std::string FName;
  std::vector<TMember> FMembers;
  const TSoapType* FItem;
};

// A value that does not convert to its scalar type ("Invalid value ... for ...").
class ESoapValueError : public Exception {
 public:
  using Exception::Exception;
};

// Scalar texts as XML Schema writes them (doubles shortest round-trip, "INF", "NaN").
std::string FormatSoapScalar(int64_t Value);
std::string FormatSoapScalar(double Value);
// Parse a scalar's text (surrounding blanks allowed); ESoapValueError naming Name when the
// text is no such number or lies outside the type's range.
int64_t ParseSoapInteger(const std::string& Text, int64_t Min, int64_t Max, const std::string& Name);
double ParseSoapDouble(const std::string& Text, const std::string& Name);
// Refuses (ESoapValueError naming Name) a text of more than MaxLength characters (UTF-8
// code points).
void CheckSoapTextLength(const std::string& Text, size_t MaxLength, const std::string& Name);

template <class T>
class TSoapStruct {
 public:
  struct TField {
    std::string Name;
    const TSoapType* Type;
    std::function<void(T&, const TSoapValue&)> Set;
  };

  TSoapStruct(std::string Name, std::vector<TField> Fields)
      : FFields(std::move(Fields)), FType(TSoapType::Struct(std::move(Name), MembersOf(FFields))) {}

  const TSoapType& Type() const { return FType; }

  // Members that are missing or nil leave their field as it is.
  void FromValue(T& Object, const TSoapValue& Value) const {
    for (const TField& field : FFields)
      if (const TSoapValue* member = Value.Find(field.Name); member && !member->Nil) field.Set(Object, *member);
  }

  // A text field of at most MaxLength characters (longer ones are refused when read).
  static TField Text(std::string Name, void (T::*Setter)(std::string), size_t MaxLength) {
    const std::string name = Name;
    return {std::move(Name), &TSoapType::String(),
            [Setter, name, MaxLength](T& object, const TSoapValue& value) {
              CheckSoapTextLength(value.Text, MaxLength, name);
              (object.*Setter)(value.Text);
            }};
  }
  // An integer field of type N (range-checked when read).
  template <class N>
  static TField Integer(std::string Name, const TSoapType& Type, void (T::*Setter)(N)) {
    const std::string name = Name;
    return {std::move(Name), &Type,
            [Setter, name](T& object, const TSoapValue& value) {
              (object.*Setter)(static_cast<N>(ParseSoapInteger(value.Text, std::numeric_limits<N>::min(),
                                                               std::numeric_limits<N>::max(), name)));
            }};
  }
  static TField Real(std::string Name, void (T::*Setter)(double)) {
    const std::string name = Name;
    return {std::move(Name), &TSoapType::Double(),
            [Setter, name](T& object, const TSoapValue& value) { (object.*Setter)(ParseSoapDouble(value.Text, name)); }};
  }

 private:
  static std::vector<TSoapType::TMember> MembersOf(const std::vector<TField>& Fields) {
    std::vector<TSoapType::TMember> members;
    for (const TField& field : Fields) members.push_back({field.Name, field.Type});
    return members;
  }

  std::vector<TField> FFields;
  TSoapType FType;
};

}  // namespace korva
