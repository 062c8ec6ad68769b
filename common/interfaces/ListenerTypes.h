// The kind of POS connection and the format of an order document.
#pragma once

namespace korva {

enum class TListenerType : int {
  ltMicros = 0,
  ltNewpos6 = 1,
  ltGenericXML = 2,
  ltExternalCommand = 3,
  ltNewpos6Extended = 4,
  ltBrainPos = 5,
  ltElog = 6,
  ltSimphony = 7,
};

}  // namespace korva
