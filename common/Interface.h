// The interface model shared by the server and its plug-in modules.
//
// Interfaces are abstract classes identified by a GUID (`IID`), versioned by single
// inheritance: a newer version adds operations at the end of its parent. Every
// interface derives from IInterface (query, add reference, release) and has no virtual
// destructor: objects are freed by their own Release.
//
// An implementing class declares exactly which interfaces it answers with `Answers<...>`;
// a query for any other GUID fails, parents of answered interfaces included. Counted
// objects (TInterfacedObject) free themselves when the last reference goes; owned
// components (TComponentObject) ignore counting and are freed by their owner.
// Reference counts are atomic: references may be taken and dropped on any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "common/Hex.h"
#include "common/Object.h"

namespace korva {

struct TGUID {
  uint32_t D1 = 0;
  uint16_t D2 = 0;
  uint16_t D3 = 0;
  uint8_t D4[8] = {};

  friend constexpr bool operator==(const TGUID& a, const TGUID& b) {
    if (a.D1 != b.D1 || a.D2 != b.D2 || a.D3 != b.D3) return false;
    for (int i = 0; i < 8; ++i)
      if (a.D4[i] != b.D4[i]) return false;
    return true;
  }

  // "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper case.
  std::string ToString() const;
};

namespace detail {
constexpr uint32_t HexField(std::string_view text, size_t pos, size_t digits) {
  uint32_t value = 0;
  for (size_t i = 0; i < digits; ++i) {
    const int digit = HexDigitValue(text[pos + i]);
    if (digit < 0) throw "invalid GUID digit";
    value = value * 16 + static_cast<uint32_t>(digit);
  }
  return value;
}
}  // namespace detail

// Parses "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" at compile time.
constexpr TGUID MakeGUID(std::string_view text) {
  if (text.size() != 38 || text[0] != '{' || text[37] != '}' || text[9] != '-' ||
      text[14] != '-' || text[19] != '-' || text[24] != '-')
    throw "invalid GUID text";
  TGUID guid;
  guid.D1 = detail::HexField(text, 1, 8);
  guid.D2 = static_cast<uint16_t>(detail::HexField(text, 10, 4));
  guid.D3 = static_cast<uint16_t>(detail::HexField(text, 15, 4));
  guid.D4[0] = static_cast<uint8_t>(detail::HexField(text, 20, 2));
  guid.D4[1] = static_cast<uint8_t>(detail::HexField(text, 22, 2));
  for (int i = 0; i < 6; ++i)
    guid.D4[2 + i] = static_cast<uint8_t>(detail::HexField(text, 25 + 2 * i, 2));
  return guid;
}

class IInterface {
 public:
  static constexpr TGUID IID = MakeGUID("{00000000-0000-0000-C000-000000000046}");
  // On success stores the interface in *Obj with one reference added for the caller.
  virtual bool QueryInterface(const TGUID& IID, void** Obj) = 0;
  virtual int32_t AddRef() = 0;
  virtual int32_t Release() = 0;

 protected:
  ~IInterface() = default;
};

// A counted reference to an interface, as an interface variable holds one.
template <class T>
class IPtr {
 public:
  IPtr() = default;
  IPtr(std::nullptr_t) {}
  IPtr(T* p) : FPtr(p) {  // NOLINT: implicit like an interface assignment
    if (FPtr) FPtr->AddRef();
  }
  IPtr(const IPtr& other) : IPtr(other.FPtr) {}
  IPtr(IPtr&& other) noexcept : FPtr(std::exchange(other.FPtr, nullptr)) {}
  // Only towards a parent interface; asking for another interface is Supports' job.
  template <class U>
    requires std::is_convertible_v<U*, T*>
  IPtr(const IPtr<U>& other) : IPtr(other.get()) {}
  ~IPtr() { reset(); }

  IPtr& operator=(IPtr other) noexcept {
    std::swap(FPtr, other.FPtr);
    return *this;
  }

  // Takes over a reference that was already added (a QueryInterface result).
  static IPtr Adopt(T* p) {
    IPtr result;
    result.FPtr = p;
    return result;
  }

  void reset() {
    if (T* p = std::exchange(FPtr, nullptr)) p->Release();
  }
  T* get() const { return FPtr; }
  T* operator->() const { return FPtr; }
  T& operator*() const { return *FPtr; }
  explicit operator bool() const { return FPtr != nullptr; }
  friend bool operator==(const IPtr& a, const IPtr& b) { return a.FPtr == b.FPtr; }

 private:
  T* FPtr = nullptr;
};

// Asks `obj` for interface T; an empty reference when it does not answer T.
template <class T, class U>
IPtr<T> Supports(U* obj) {
  void* out = nullptr;
  if (!obj || !obj->QueryInterface(T::IID, &out)) return {};
  return IPtr<T>::Adopt(static_cast<T*>(out));
}
template <class T, class U>
IPtr<T> Supports(const IPtr<U>& obj) {
  return Supports<T>(obj.get());
}

// The list of interfaces a class answers; `Self` must derive from each of them.
template <class... Intfs>
struct Answers {
  template <class Self>
  static bool Query(Self* self, const TGUID& iid, void** out) {
    return ((iid == Intfs::IID ? (*out = static_cast<Intfs*>(self), true) : false) || ...);
  }
};

// Base of reference-counted objects: created with a count of 0, freed by the Release
// that brings the count back to 0. `AnswerList` is an Answers<...>; `Bases` are the
// interfaces (one per version chain) the class implements.
template <class AnswerList, class... Bases>
class TInterfacedObject : public TObject, public Bases... {
 public:
  bool QueryInterface(const TGUID& iid, void** out) override {
    *out = nullptr;
    if (!AnswerList::Query(this, iid, out)) return false;
    AddRef();
    return true;
  }
  int32_t AddRef() override { return ++FRefCount; }
  int32_t Release() override {
    const int32_t count = --FRefCount;
    if (count == 0) delete this;
    return count;
  }
  int32_t RefCount() const { return FRefCount.load(); }

 private:
  std::atomic<int32_t> FRefCount{0};
};

// Base of owned components: interface references do not count and never free them.
template <class AnswerList, class... Bases>
class TComponentObject : public TObject, public Bases... {
 public:
  bool QueryInterface(const TGUID& iid, void** out) override {
    *out = nullptr;
    return AnswerList::Query(this, iid, out);
  }
  int32_t AddRef() override { return -1; }
  int32_t Release() override { return -1; }
};

}  // namespace korva
