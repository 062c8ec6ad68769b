// The percentile of a sorted list of measurements, shared by the benchmarks and drivers.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace korva::bench {

// The value at rank Fraction (0 to 1) of Sorted, which is sorted ascending: the element
// below which that fraction of the values lies. T{} when Sorted is empty.
template <typename T>
T Percentile(const std::vector<T>& Sorted, double Fraction) {
  if (Sorted.empty()) return T{};
  return Sorted[std::min(Sorted.size() - 1, static_cast<size_t>(Fraction * static_cast<double>(Sorted.size())))];
}

}  // namespace korva::bench
