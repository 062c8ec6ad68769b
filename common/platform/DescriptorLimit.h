// The process's limit on open files (descriptors): every socket of every server counts
// against it, so the servers size their connection caps from it.
//
// Threads: RaiseDescriptorLimit once at program start, before any server runs;
// DescriptorLimit from any thread.
#pragma once

#include <cstdint>

namespace korva {

struct TDescriptorLimits {
  uint64_t SoftBefore = 0;  // the soft limit found at start
  uint64_t Soft = 0;        // the soft limit now
  uint64_t Hard = 0;
};

// Raises the soft limit on open files to the hard limit (a limit that cannot be read or
// set stays as it was) and says what it found and left.
TDescriptorLimits RaiseDescriptorLimit();

// The soft limit on open files now; a very large number when unlimited or unreadable.
uint64_t DescriptorLimit();

// Descriptors left to everything but the HTTP servers: the POS listener at its default
// cap (256 connections), log files, the database, plug-in files and outgoing connections.
constexpr uint64_t DescriptorReserve = 384;

// The connections one HTTP server may hold with Limit open files: a third of what the
// reserve leaves (at least 16), so the three HTTP servers (SOAP, displays, REST POS)
// together never take the descriptors the POS listener needs.
uint64_t HttpConnectionShare(uint64_t Limit);

}  // namespace korva
