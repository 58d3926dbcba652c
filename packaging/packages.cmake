# The packages, made by `cpack` in the build folder (or the target "package")
# from the components of packaging/CMakeLists.txt:
#   debian layout    brackenfold_<version>-1_<arch>.deb (component brackenfold)
#                    and brackenfold-dev_<version>-1_<arch>.deb (component
#                    dev), <arch> i386 or amd64
#   portable layout  brackenfold-<version>-1.<arch>.rpm and
#                    brackenfold-devel-<version>-1.<arch>.rpm, <arch> i686 or
#                    x86_64, and brackenfold-<version>-linux-<arch>.tar.gz with
#                    both components and install.sh
# The newest symbol version in `objdump -T` of the shipped binaries is
# GLIBC_2.17 (port/glibc_compat_link.cc); scripts/package-test.sh keeps the
# declared dependency in step.
set(CPACK_PACKAGE_NAME brackenfold)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Brackenfold maintainers")
set(CPACK_PACKAGE_CONTACT
  "Brackenfold maintainers <maintainers@users.noreply.c-seed-e813faad.example>")
# No CPACK_PACKAGE_DESCRIPTION_SUMMARY: cpack would put it above every
# component's description, the dev package's included.
set(BRACKENFOLD_RUNTIME_SUMMARY "trigger plug-in module for the Kelm video-recording host")
set(BRACKENFOLD_RUNTIME_DESCRIPTION
  "Brackenfold turns alarm documents and daily time windows into trigger events\n\
for the Kelm host, which loads it as a shared library. The package holds the\n\
module, brackenfold-check (reads a configuration file as the module does),\n\
brackenfold-host (a stand-in host to smoke-test the installed module), manual\n\
pages, the documentation and an example configuration.")
set(BRACKENFOLD_DEV_SUMMARY "host interface header and pkg-config file of the Brackenfold module")
set(BRACKENFOLD_DEV_DESCRIPTION
  "For implementers of Kelm hosts: the header with the records and the export\n\
signatures of the Brackenfold trigger module (C and C++), brackenfold.pc,\n\
which names the header's folder and the path of the installed module (a\n\
plug-in that the host loads with dlopen, not a library to link), and example\n\
hosts: a minimal one in C and a scenario for brackenfold-host.")
# Debian revision and RPM release alike: the packages carry Debian's changelog
# (changelog.Debian.gz; the RPM %changelog is made from it).
set(BRACKENFOLD_PACKAGE_RELEASE 1)
set(BRACKENFOLD_PACKAGE_FULL_VERSION "${PROJECT_VERSION}-${BRACKENFOLD_PACKAGE_RELEASE}")

set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_CMAKE_PROJECTS "${PROJECT_BINARY_DIR};Brackenfold;ALL;/")
# Installing no longer builds "all" (CMAKE_SKIP_INSTALL_ALL_DEPENDENCY in the
# top CMakeLists.txt): cpack builds what it packs first, and no test.
cmake_host_system_information(RESULT BRACKENFOLD_CORES QUERY NUMBER_OF_LOGICAL_CORES)
file(WRITE ${PROJECT_BINARY_DIR}/packaging/build-shipped.cmake
  "execute_process(COMMAND \"${CMAKE_COMMAND}\" --build \"${PROJECT_BINARY_DIR}\" --target brackenfold_shipped
    --parallel ${BRACKENFOLD_CORES}
    RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR \"the build of the packaged files failed\")
endif()
")
set(CPACK_INSTALL_SCRIPTS ${PROJECT_BINARY_DIR}/packaging/build-shipped.cmake)
set(CPACK_COMPONENTS_ALL brackenfold dev)
set(CPACK_STRIP_FILES ON)

if(BRACKENFOLD_PACKAGE_LAYOUT STREQUAL "debian")
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_DEBIAN_PACKAGE_RELEASE ${BRACKENFOLD_PACKAGE_RELEASE})
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  # Both come from one source, which lets the dev package share the documents.
  set(CPACK_DEBIAN_PACKAGE_SOURCE brackenfold)
  if(BRACKENFOLD_I386)
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE i386)
  else()
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
  endif()
  set(CPACK_DEBIAN_BRACKENFOLD_PACKAGE_NAME brackenfold)
  set(CPACK_DEBIAN_BRACKENFOLD_PACKAGE_SECTION video)
  set(CPACK_DEBIAN_BRACKENFOLD_PACKAGE_DEPENDS "libc6 (>= 2.17)")
  set(CPACK_DEBIAN_BRACKENFOLD_DESCRIPTION
    "${BRACKENFOLD_RUNTIME_SUMMARY}\n${BRACKENFOLD_RUNTIME_DESCRIPTION}")
  set(CPACK_DEBIAN_DEV_PACKAGE_NAME brackenfold-dev)
  set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
  set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "brackenfold (= ${BRACKENFOLD_PACKAGE_FULL_VERSION})")
  set(CPACK_DEBIAN_DEV_DESCRIPTION "${BRACKENFOLD_DEV_SUMMARY}\n${BRACKENFOLD_DEV_DESCRIPTION}")
else()
  set(CPACK_GENERATOR RPM TGZ)
  if(BRACKENFOLD_I386)
    set(BRACKENFOLD_PACKAGE_ARCHITECTURE i686)
  else()
    set(BRACKENFOLD_PACKAGE_ARCHITECTURE x86_64)
  endif()
  set(CPACK_RPM_COMPONENT_INSTALL ON)
  set(CPACK_RPM_PACKAGE_RELEASE ${BRACKENFOLD_PACKAGE_RELEASE})
  set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
  set(CPACK_RPM_PACKAGE_ARCHITECTURE ${BRACKENFOLD_PACKAGE_ARCHITECTURE})
  # The copyright file says what may be done with it: no licence is granted.
  set(CPACK_RPM_PACKAGE_LICENSE "Proprietary")
  set(CPACK_RPM_PACKAGE_GROUP "Applications/Multimedia")
  set(CPACK_RPM_CHANGELOG_FILE ${BRACKENFOLD_RPM_CHANGELOG})
  # Not relocatable: brackenfold.pc names /usr. A gzip payload and no
  # build-id links, which the rpm of glibc 2.17 systems (4.11) reads and
  # does not expect; the module is a plug-in that provides no library to
  # other packages.
  set(CPACK_PACKAGE_RELOCATABLE OFF)
  set(CPACK_RPM_SPEC_MORE_DEFINE "%define packager ${CPACK_PACKAGE_CONTACT}
%define _binary_payload w9.gzdio
%define _build_id_links none
%global __provides_exclude_from ^/usr/lib(64)?/brackenfold/")
  # Directories of the system's own packages, not Brackenfold's.
  set(CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION /usr/share/man /usr/share/man/man1
    /usr/lib/pkgconfig /usr/lib64/pkgconfig)
  set(CPACK_RPM_BRACKENFOLD_PACKAGE_NAME brackenfold)
  set(CPACK_RPM_BRACKENFOLD_PACKAGE_SUMMARY "Trigger plug-in module for the Kelm video-recording host")
  set(CPACK_RPM_BRACKENFOLD_PACKAGE_DESCRIPTION "${BRACKENFOLD_RUNTIME_DESCRIPTION}")
  set(CPACK_RPM_DEV_PACKAGE_NAME brackenfold-devel)
  set(CPACK_RPM_DEV_PACKAGE_SUMMARY "Host interface header and pkg-config file of the Brackenfold module")
  set(CPACK_RPM_DEV_PACKAGE_DESCRIPTION "${BRACKENFOLD_DEV_DESCRIPTION}")
  set(CPACK_RPM_DEV_PACKAGE_GROUP "Development/Libraries")
  set(CPACK_RPM_DEV_PACKAGE_REQUIRES "brackenfold = ${BRACKENFOLD_PACKAGE_FULL_VERSION}")
  # The .tar.gz: settings that cpack reads for that generator alone.
  configure_file(${CMAKE_CURRENT_LIST_DIR}/archive.cmake.in
    ${PROJECT_BINARY_DIR}/packaging/archive.cmake @ONLY)
  set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/packaging/archive.cmake)
endif()
include(CPack)
