# Sourced by scripts/test --sanitize and scripts/fuzz: the one clang tree, build-asan/,
# built with AddressSanitizer and UndefinedBehaviorSanitizer, that holds both the tests
# and the libFuzzer targets (its code carries the fuzzer's coverage counters, which the
# tests pass over). Its compile also runs clang's thread-safety analysis over every
# annotated lock (-Werror=thread-safety). One tree instead of a g++ sanitizer tree beside a fuzz tree: the
# libraries are compiled once for both.
asan_build=build-asan

configure_asan_tree() {
  cmake -S . -B "$asan_build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1" \
    -DCMAKE_CXX_FLAGS="-Wthread-safety -Wthread-safety-beta -Werror=thread-safety" \
    -DKORVA_FUZZ=ON -DKORVA_BENCH=OFF >/dev/null
}
