/*
 * Default interface answers and the display name of a component.
 */
#include "common/Component.h"

namespace korva {

bool TComponent::QueryInterface(const TGUID& /*IID*/, void** Obj) {
  *Obj = nullptr;
  return false;
}

std::string TComponent::Name() const {
  if (!FName.empty()) return FName;
  std::string name = ClassName();
  // "TComponent" becomes "Component"; a name that is just "T" stays as it is.
  if (name.size() > 1 && name[0] == 'T') name.erase(0, 1);
  return name;
}

}  // namespace korva
