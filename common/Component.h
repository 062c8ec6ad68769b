// TComponent: an object with a name that belongs to an owner, as the plug-in library
// manager and the plug-in module objects do. The owner is reached as an interface, so a
// plug-in module asks it for what it needs (IPluginManager) without linking its class.
//
// A component answers interface queries like any object of the interface model (a class
// lists what it answers, see TPlugInModule in JvPlugin.h), but does not count references:
// its owner frees it, and an interface reference to it must not outlive it.
//
// The name is what logs and lists show for the component; it defaults to the class name
// without its leading 'T'. Owner and name are set before the component is shared between
// threads and only read afterwards.
#pragma once

#include <string>

#include "common/Interface.h"
#include "common/Object.h"

namespace korva {

class TComponent : public TObject, public IInterface {
 public:
  explicit TComponent(IInterface* AOwner = nullptr) : FOwner(AOwner) {}

  // Answers nothing; classes that answer interfaces override it.
  bool QueryInterface(const TGUID& IID, void** Obj) override;
  int32_t AddRef() override { return -1; }
  int32_t Release() override { return -1; }

  // The owner, or nullptr; not counted (the owner outlives its components).
  virtual IInterface* Owner() const { return FOwner; }
  virtual std::string Name() const;
  void SetName(std::string Value) { FName = std::move(Value); }

 private:
  IInterface* FOwner;
  std::string FName;
};

}  // namespace korva
