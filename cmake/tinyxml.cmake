# TinyXML as the project builds it: Debian's source package of the installed
# libtinyxml-dev (fetched, checked against its .dsc and extracted with Debian's
# patches by scripts/install-deps.sh), plus the project's patches in
# third_party/tinyxml/, compiled with the project's flags for every preset.
#   tinyxml_static     the static library that the module and every test link
#   tinyxml_reference  Debian's own binary archive, linked only by the test
#                      that compares the two builds (both define the same symbols)

set(BRACKENFOLD_TINYXML_DIR "${PROJECT_SOURCE_DIR}/build/third_party/tinyxml" CACHE PATH
  "Where scripts/install-deps.sh extracts the TinyXML source package")
set(_tinyxml_source "${BRACKENFOLD_TINYXML_DIR}/source")
set(_tinyxml_version_file "${BRACKENFOLD_TINYXML_DIR}/source.version")
if(NOT EXISTS "${_tinyxml_version_file}" OR NOT EXISTS "${_tinyxml_source}/tinyxmlparser.cpp")
  message(FATAL_ERROR "No TinyXML source in ${BRACKENFOLD_TINYXML_DIR}: run scripts/install-deps.sh")
endif()
file(STRINGS "${_tinyxml_version_file}" BRACKENFOLD_TINYXML_VERSION LIMIT_COUNT 1)

# The patched copy lives in the build folder and is made anew whenever the
# source version, a source file or a patch changes.
file(GLOB _tinyxml_patches CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/third_party/tinyxml/*.patch")
list(SORT _tinyxml_patches)
set(_tinyxml_files tinyxml.h tinyxml.cpp tinyxmlparser.cpp tinyxmlerror.cpp)
set(_tinyxml_key "${BRACKENFOLD_TINYXML_VERSION}")
foreach(_file IN LISTS _tinyxml_files _tinyxml_patches)
  if(IS_ABSOLUTE "${_file}")
    file(SHA256 "${_file}" _sum)
  else()
    file(SHA256 "${_tinyxml_source}/${_file}" _sum)
  endif()
  string(APPEND _tinyxml_key " ${_sum}")
endforeach()
set(_tinyxml_patched "${PROJECT_BINARY_DIR}/third_party/tinyxml")
set(_tinyxml_key_file "${_tinyxml_patched}/patched.key")
set(_tinyxml_old_key "")
if(EXISTS "${_tinyxml_key_file}")
  file(READ "${_tinyxml_key_file}" _tinyxml_old_key)
endif()
if(NOT _tinyxml_old_key STREQUAL _tinyxml_key)
  file(REMOVE_RECURSE "${_tinyxml_patched}")
  foreach(_file IN LISTS _tinyxml_files)
    file(COPY "${_tinyxml_source}/${_file}" DESTINATION "${_tinyxml_patched}")
  endforeach()
  foreach(_patch IN LISTS _tinyxml_patches)
    execute_process(COMMAND patch -p1 --batch --forward --no-backup-if-mismatch -i "${_patch}"
      WORKING_DIRECTORY "${_tinyxml_patched}" RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _out)
    if(NOT _rc EQUAL 0)
      file(REMOVE_RECURSE "${_tinyxml_patched}")
      message(FATAL_ERROR "${_patch} does not apply to TinyXML ${BRACKENFOLD_TINYXML_VERSION}:\n${_out}")
    endif()
  endforeach()
  # New times for every file, patched or not: a file that a removed patch
  # had changed gets its old text back, and must still be rebuilt.
  foreach(_file IN LISTS _tinyxml_files)
    file(TOUCH "${_tinyxml_patched}/${_file}")
  endforeach()
  file(WRITE "${_tinyxml_key_file}" "${_tinyxml_key}")
endif()
# An edited patch or source makes the next build configure again, which makes
# the patched copy anew; the parser and every file that includes its header
# are then rebuilt.
set(_tinyxml_inputs "${_tinyxml_version_file}" ${_tinyxml_patches})
foreach(_file IN LISTS _tinyxml_files)
  list(APPEND _tinyxml_inputs "${_tinyxml_source}/${_file}")
endforeach()
set_property(DIRECTORY "${PROJECT_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${_tinyxml_inputs})

# The objects of Debian's archive (tinystr.cpp is not used with TIXML_USE_STL).
add_library(tinyxml_static STATIC
  "${_tinyxml_patched}/tinyxml.cpp"
  "${_tinyxml_patched}/tinyxmlparser.cpp"
  "${_tinyxml_patched}/tinyxmlerror.cpp")
# A system include, as Debian's header is: it wins over /usr/include/tinyxml.h.
target_include_directories(tinyxml_static SYSTEM PUBLIC "${_tinyxml_patched}")
target_compile_definitions(tinyxml_static PUBLIC TIXML_USE_STL PRIVATE _FILE_OFFSET_BITS=64)
# The project's flags: warnings as errors, sanitizers, fuzzer coverage, the
# i386 time and file offset sizes, and Debian's hardening.
target_link_libraries(tinyxml_static PRIVATE brackenfold_options)
# The UTF-8 encoder falls through its cases on purpose.
target_compile_options(tinyxml_static PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-implicit-fallthrough>)

if(BRACKENFOLD_BUILD_TESTS)
  find_library(TINYXML_REFERENCE_LIBRARY NAMES libtinyxml.a REQUIRED)
  add_library(tinyxml_reference STATIC IMPORTED)
  set_target_properties(tinyxml_reference PROPERTIES
    IMPORTED_LOCATION "${TINYXML_REFERENCE_LIBRARY}"
    INTERFACE_COMPILE_DEFINITIONS TIXML_USE_STL)
endif()
