// Pieces of the fuzz targets that read a file's image from the input: a check that ends
// the run when a property does not hold, and a reader of the input at an offset that holds
// every read inside it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace korva::fuzz {

// Ends the run (libFuzzer keeps the input) when Condition does not hold.
inline void Require(bool Condition) {
  if (!Condition) std::abort();
}

// A reader of the Size bytes at Data as a file's image, for code that bounds every read
// itself: a read past the image ends the run.
inline auto ImageReader(const uint8_t* Data, size_t Size) {
  return [Data, Size](uint64_t Offset, void* Into, size_t Bytes) {
    Require(Offset <= Size && Bytes <= Size - Offset);
    std::memcpy(Into, Data + Offset, Bytes);
    return true;
  };
}

}  // namespace korva::fuzz
