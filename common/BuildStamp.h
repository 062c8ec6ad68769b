// The build stamp: which build a deliverable comes from, the commit and a hash of the
// headers the server and its plug-in modules share, made at build time
// (cmake/WriteBuildStamp.cmake). The server program and every module carry it in the
// section ".korva_stamp" of their file (common/main/BuildStamp.cpp). The server loads
// only modules whose stamp is its own: a module reads the server's objects (orders,
// records, plug-in objects) directly, and one of another build would read them wrong.
// The stamp is read from the file before it is loaded, so no code of another build runs.
#pragma once

#include <cstddef>
#include <string>

namespace korva {

// The bytes the section holds: the stamp's text, zero-filled.
constexpr size_t BuildStampSize = 64;

// The stamp of a program or module file; empty when it carries none (or cannot be read).
// Never throws.
std::string ReadBuildStamp(const std::string& FileName);

}  // namespace korva

// This deliverable's own stamp, in deliverables that compile common/main/BuildStamp.cpp,
// in the file's section ".korva_stamp" (which ReadBuildStamp reads).
extern "C" __attribute__((section(".korva_stamp"))) const char korva_build_stamp[korva::BuildStampSize];
