# Writes the build stamp header (run at every build by the target korva_build_stamp):
#   cmake -DSOURCE_DIR=<checkout> -DOUTPUT=<header> -P WriteBuildStamp.cmake
# The stamp is the checkout's commit and a hash of the headers the server and its plug-in
# modules share (their interfaces and the objects that cross between them: common/,
# common/interfaces/, the order model), so a module of another build, or of the same
# commit with changed headers, carries another stamp. The header is rewritten only when
# the stamp changed, so an unchanged build recompiles nothing.
execute_process(COMMAND git -C ${SOURCE_DIR} rev-parse --short=12 HEAD
                OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE result ERROR_QUIET)
if(NOT result EQUAL 0 OR commit STREQUAL "")
  set(commit "nocommit")
endif()
file(GLOB headers ${SOURCE_DIR}/common/*.h ${SOURCE_DIR}/common/interfaces/*.h
     ${SOURCE_DIR}/intake/Order.h ${SOURCE_DIR}/intake/OrderEntry.h ${SOURCE_DIR}/intake/PropertyTable.h)
list(SORT headers)
set(hashes "")
foreach(header ${headers})
  file(SHA256 ${header} hash)
  string(APPEND hashes "${hash}")
endforeach()
string(SHA256 digest "${hashes}")
string(SUBSTRING ${digest} 0 16 digest)
set(content "// Generated at build time by cmake/WriteBuildStamp.cmake: do not edit.\n#define KORVA_BUILD_STAMP_TEXT \"${commit}-${digest}\"\n")
set(old "")
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
endif()
if(NOT old STREQUAL content)
  file(WRITE ${OUTPUT} "${content}")
endif()
