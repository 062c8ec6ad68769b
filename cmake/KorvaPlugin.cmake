# Plug-in modules: shared libraries that the server loads from its Plugins folder.
#
# korva_plugin_module(<name> SOURCES <files>... [LIBRARIES <targets>...]
#                     [OUTPUT_DIRECTORY <folder>] [BUILD_STAMP <text>] [UNRESOLVED_SYMBOLS])
# builds <name>.so (no "lib" prefix) from SOURCES, linking LIBRARIES (the project's static
# libraries: each module keeps its own copy of the common code and its singletons).
# Compiled with hidden visibility; a version script leaves only the extern "C" entry
# points (RegisterPlugin, ReleaseLoggerManager, ReleaseThreadPool, and
# ModuleThreadsRunning, which every module gets) in the dynamic symbol
# table, so the module neither exports nor interposes anything else, and unloads cleanly.
# Unresolved symbols fail the link: a module never relies on the server's own code.
# OUTPUT_DIRECTORY defaults to the Plugins folder beside the server program
# (KORVA_PLUGIN_FOLDER, inside KORVA_PROGRAM_DIR). Every module is listed in the global property
# KORVA_PLUGIN_MODULES (checked by a test). Each module carries the build stamp
# (KorvaBuildStamp.cmake): this build's, or BUILD_STAMP (tests only). UNRESOLVED_SYMBOLS
# (tests only) lets the link leave symbols unresolved: a module the loader refuses.
set(KORVA_PLUGIN_FOLDER ${KORVA_PROGRAM_DIR}/Plugins CACHE INTERNAL "")
set(KORVA_PLUGIN_EXPORTS_MAP ${CMAKE_CURRENT_LIST_DIR}/plugin_exports.map CACHE INTERNAL "")

function(korva_plugin_module name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "UNRESOLVED_SYMBOLS" "OUTPUT_DIRECTORY;BUILD_STAMP" "SOURCES;LIBRARIES")
  if(NOT arg_OUTPUT_DIRECTORY)
    set(arg_OUTPUT_DIRECTORY ${KORVA_PLUGIN_FOLDER})
  endif()
  add_library(${name} MODULE ${arg_SOURCES} ${PROJECT_SOURCE_DIR}/common/main/PluginModuleExports.cpp)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${arg_LIBRARIES})
  korva_build_stamp(${name} ${arg_BUILD_STAMP})
  set_target_properties(${name} PROPERTIES
    PREFIX ""
    SUFFIX ".so"
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    LIBRARY_OUTPUT_DIRECTORY ${arg_OUTPUT_DIRECTORY}
    LINK_DEPENDS ${KORVA_PLUGIN_EXPORTS_MAP})
  target_link_options(${name} PRIVATE "LINKER:--version-script=${KORVA_PLUGIN_EXPORTS_MAP}")
  if(NOT KORVA_TSAN AND NOT KORVA_FUZZ AND NOT arg_UNRESOLVED_SYMBOLS)
    # The sanitizer runtimes live in the program, so sanitized modules keep open symbols.
    target_link_options(${name} PRIVATE "LINKER:-z,defs")
  endif()
  set_property(GLOBAL APPEND PROPERTY KORVA_PLUGIN_MODULES ${name})
endfunction()
