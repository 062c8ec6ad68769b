# The build stamp (common/BuildStamp.h): every deliverable, the server program and each
# plug-in module, carries the stamp of the build that made it.
#
# korva_build_stamp(<target> [<stamp text>]) compiles common/main/BuildStamp.cpp into the
# target with the stamp of this build, or with the text given (tests only: a module of
# "another build").
set(KORVA_BUILD_STAMP_HEADER ${CMAKE_BINARY_DIR}/generated/KorvaBuildStamp.h)
add_custom_target(korva_build_stamp
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -DOUTPUT=${KORVA_BUILD_STAMP_HEADER}
          -P ${PROJECT_SOURCE_DIR}/cmake/WriteBuildStamp.cmake
  BYPRODUCTS ${KORVA_BUILD_STAMP_HEADER}
  COMMENT "Build stamp"
  VERBATIM)

function(korva_build_stamp target)
  target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/common/main/BuildStamp.cpp)
  if(ARGC GREATER 1)
    target_compile_definitions(${target} PRIVATE KORVA_BUILD_STAMP_TEXT="${ARGV1}")
  else()
    target_include_directories(${target} PRIVATE ${CMAKE_BINARY_DIR}/generated)
    add_dependencies(${target} korva_build_stamp)
  endif()
endfunction()
