// The build stamp of the deliverable this file is compiled into: the server program and
// every plug-in module (cmake/KorvaBuildStamp.cmake). See common/BuildStamp.h.
#include "common/BuildStamp.h"

#ifndef KORVA_BUILD_STAMP_TEXT
#include "KorvaBuildStamp.h"  // generated at build time
#endif

static_assert(sizeof(KORVA_BUILD_STAMP_TEXT) <= korva::BuildStampSize, "the build stamp is too long");

extern "C" __attribute__((section(".korva_stamp"), used)) const char korva_build_stamp[korva::BuildStampSize] =
    KORVA_BUILD_STAMP_TEXT;
