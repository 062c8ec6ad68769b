/*
 * Turns configuration text into method arguments and keeps each registered class's published
 * methods behind one lock. ConvertArgument maps a parameter kind and its text to a
 * TMethodArgument, which the header's ArgumentAs later unpacks for the C++ parameter type.
 * FindMethod walks from the object's dynamic type through the parent types given at registration.
 */
#include "common/MethodRegistry.h"

#include "common/TextUtils.h"

namespace korva {

namespace detail {

void ThrowInvalidArgument(const std::string& Method, const std::string& Param) {
  throw Exception("Invalid argument for parameter " + Param + " of method " + Method);
}

}  // namespace detail

TMethodArgument ConvertArgument(TParamKind Kind, const std::string& Text) {
  switch (Kind) {
    case TParamKind::pkInteger:
    case TParamKind::pkInt64:
    case TParamKind::pkFloat: {
      int value = 0;
      // The 64-bit and floating-point kinds share this 32-bit reading, so any text TryStrToInt
      // refuses throws here.
      if (!TryStrToInt(Text, value)) throw Exception("'" + Text + "' is not a valid integer value");
      return static_cast<int32_t>(value);
    }
    case TParamKind::pkChar:
      // None is refused by ArgumentAs for every parameter type, so an empty character argument
      // throws only when invoked.
      if (Text.empty()) return {};
      return Text.front();
    case TParamKind::pkEnumeration: {
      int value = 0;
      // The integer is tried first, so "1" becomes int32_t 1, not true; ArgumentAs for bool takes
      // either form and treats nonzero as true.
      if (TryStrToInt(Text, value)) return static_cast<int32_t>(value);
      if (SameText(Text, "true")) return true;
      if (SameText(Text, "false")) return false;
      return {};
    }
    case TParamKind::pkString:
      return Text;
    case TParamKind::pkOther:
      break;
  }
  return {};
}

TMethodRegistry& TMethodRegistry::Default() {
  // A function-local static is built on first use, so registrations from other files' static
  // initialisers do not depend on initialisation order.
  static TMethodRegistry registry;
  return registry;
}

void TMethodRegistry::Register(const std::type_info& Class, std::vector<TPublishedMethod> Methods,
                               const std::type_info* Parent) {
  std::lock_guard lock(FLock);
  // A second registration of the same type replaces its table.
  FClasses[std::type_index(Class)] = TClassMethods{std::move(Methods), Parent};
}

const TPublishedMethod* TMethodRegistry::FindMethod(const TObject& Target, const std::string& Name) const {
  std::lock_guard lock(FLock);
  const std::type_info* type = &typeid(Target);
  while (type) {
    auto it = FClasses.find(std::type_index(*type));
    // An unregistered type ends the search, because parents are known only from registration; a
    // subclass that publishes nothing and is not registered finds no base methods.
    if (it == FClasses.end()) return nullptr;
    for (const TPublishedMethod& method : it->second.Methods)
      if (SameText(method.Name, Name)) return &method;
    type = it->second.Parent;
  }
  return nullptr;
}

}  // namespace korva
