# Two Debian packages of what `cmake --install` places, one per install component:
#   velquoran-cli  the client, its manual page, completions and command reference, and the
#                  Model Context Protocol server velquoran-mcp with its manual page
#   velquoran-sim  the simulator, its manual page and completions; depends on velquoran-cli
# The packages install under the configured prefix, because the documentation address in
# the binary is built from it: configure with -DCMAKE_INSTALL_PREFIX=/usr (the "package"
# preset does) for a .deb.

set(VELQUORAN_PACKAGE_MAINTAINER "velquoran-cli maintainers <maintainers@velquoran-cli.invalid>"
  CACHE STRING "Maintainer field of the Debian packages")
# velquoran-cli is linked fully statically and the simulator with a static C++ runtime. The
# simulator needs the C library; velquoran-cli needs its name-service modules of the same
# version to look up a host given by name (built on Debian 12: glibc 2.36).
set(VELQUORAN_PACKAGE_DEPENDS "libc6 (>= 2.36)"
  CACHE STRING "Depends field of the Debian packages, besides velquoran-sim's on velquoran-cli")
option(VELQUORAN_DEBIAN_BUILDFLAGS
  "Build the simulator with the hardening flags of dpkg-buildflags (the package preset does)" OFF)

set(VELQUORAN_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging/debian)
set(VELQUORAN_PACKAGING_BINARY_DIR ${PROJECT_BINARY_DIR}/packaging)
set(VELQUORAN_SIM_DOCDIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/velquoran-sim)

# The changelog names the version being released; a version raised without its entry stops
# here rather than in a package that contradicts itself.
file(STRINGS ${VELQUORAN_PACKAGING_DIR}/changelog changelog_head LIMIT_COUNT 1)
if(NOT changelog_head MATCHES "^velquoran-cli \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/debian/changelog begins with '${changelog_head}': "
    "add an entry for version ${PROJECT_VERSION}")
endif()

# The machine-readable copyright file carries LICENSE's notice and text, so the licence has
# one home.
file(READ ${PROJECT_SOURCE_DIR}/LICENSE license_text)
string(REGEX MATCH "Copyright \\(c\\) ([^\n]+)" copyright_line "${license_text}")
set(VELQUORAN_COPYRIGHT "${CMAKE_MATCH_1}")
string(FIND "${license_text}" "Permission is hereby granted" grant_start)
if(NOT VELQUORAN_COPYRIGHT OR grant_start EQUAL -1)
  message(FATAL_ERROR "LICENSE is not the MIT licence text that packaging/debian/copyright.in expects")
endif()
string(SUBSTRING "${license_text}" ${grant_start} -1 license_text)
string(STRIP "${license_text}" license_text)
# Continuation lines of a field are indented by one space; an empty one is written " .".
string(REGEX REPLACE "\n\n" "\n.\n" license_text "${license_text}")
string(REGEX REPLACE "\n" "\n " license_text "${license_text}")
set(VELQUORAN_LICENSE_TEXT " ${license_text}")
configure_file(${VELQUORAN_PACKAGING_DIR}/copyright.in ${VELQUORAN_PACKAGING_BINARY_DIR}/copyright
  @ONLY)

# Debian compresses changelogs with gzip -9n: no name or time stamp, so builds repeat.
find_program(VELQUORAN_GZIP gzip REQUIRED)
add_custom_command(
  OUTPUT ${VELQUORAN_PACKAGING_BINARY_DIR}/changelog.gz
  COMMAND ${VELQUORAN_GZIP} -9nc ${VELQUORAN_PACKAGING_DIR}/changelog
    > ${VELQUORAN_PACKAGING_BINARY_DIR}/changelog.gz
  DEPENDS ${VELQUORAN_PACKAGING_DIR}/changelog
  COMMENT "Compressing the Debian changelog")
add_custom_target(velquoran_changelog ALL DEPENDS ${VELQUORAN_PACKAGING_BINARY_DIR}/changelog.gz)

foreach(component_docdir IN ITEMS "cli;${CMAKE_INSTALL_DOCDIR}" "sim;${VELQUORAN_SIM_DOCDIR}")
  list(GET component_docdir 0 component)
  list(GET component_docdir 1 docdir)
  install(FILES ${VELQUORAN_PACKAGING_BINARY_DIR}/copyright
    ${VELQUORAN_PACKAGING_BINARY_DIR}/changelog.gz
    DESTINATION ${docdir} COMPONENT ${component})
endforeach()
# Only the client needs overrides: it is static on purpose. The simulator has none.
install(FILES ${VELQUORAN_PACKAGING_DIR}/velquoran-cli.lintian-overrides
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME velquoran-cli
  COMPONENT cli)

# The compiler's version notes in .comment are of no use in an installed binary; strip(1)
# keeps them, so they go here, after both programs are installed.
find_program(VELQUORAN_OBJCOPY NAMES ${CMAKE_OBJCOPY} objcopy)
if(VELQUORAN_OBJCOPY)
  foreach(program_component IN ITEMS "velquoran-cli;cli" "velquoran-mcp;cli" "velquoran-sim;sim")
    list(GET program_component 0 program)
    list(GET program_component 1 component)
    install(CODE "execute_process(COMMAND \"${VELQUORAN_OBJCOPY}\" --remove-section=.comment
      \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/${program}\"
      COMMAND_ERROR_IS_FATAL ANY)" COMPONENT ${component})
  endforeach()
endif()

# The targets of this project that `target` is built from, itself included.
function(velquoran_build_closure target out)
  set(closure ${target})
  set(pending ${target})
  while(pending)
    list(POP_FRONT pending current)
    get_target_property(links ${current} LINK_LIBRARIES)
    foreach(link IN LISTS links)
      if(TARGET ${link} AND NOT link IN_LIST closure)
        get_target_property(imported ${link} IMPORTED)
        if(NOT imported)
          list(APPEND closure ${link})
          list(APPEND pending ${link})
        endif()
      endif()
    endforeach()
  endwhile()
  set(${out} ${closure} PARENT_SCOPE)
endfunction()

# The simulator is an ordinary dynamically linked program and gets Debian's hardening: the
# flags of dpkg-buildflags with every hardening feature (bind-now included), on the simulator
# and every library that only it is built from. What velquoran-cli is built from keeps the
# release flags: the client is static, so they would add no read-only relocations, and its
# speed is measured with them.
if(VELQUORAN_DEBIAN_BUILDFLAGS)
  find_program(VELQUORAN_DPKG_BUILDFLAGS dpkg-buildflags REQUIRED)
  foreach(kind CPPFLAGS CXXFLAGS LDFLAGS)
    execute_process(
      COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
        ${VELQUORAN_DPKG_BUILDFLAGS} --get ${kind}
      WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
      OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    separate_arguments(flags UNIX_COMMAND "${flags}")
    set(hardening_${kind} ${flags})
  endforeach()
  velquoran_build_closure(velquoran-cli cli_closure)
  # velquoran-mcp is dynamically linked too; what it shares with the client keeps the client's
  # flags.
  foreach(program IN ITEMS velquoran-sim velquoran-mcp)
    velquoran_build_closure(${program} closure)
    list(REMOVE_ITEM closure ${cli_closure})
    message(STATUS "Hardening flags of dpkg-buildflags for: ${closure}")
    foreach(target IN LISTS closure)
      target_compile_options(${target} PRIVATE ${hardening_CPPFLAGS} ${hardening_CXXFLAGS})
    endforeach()
    target_link_options(${program} PRIVATE ${hardening_LDFLAGS})
  endforeach()
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME velquoran-cli)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${VELQUORAN_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
set(CPACK_STRIP_FILES ON)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL cli sim)
set(CPACK_COMPONENTS_GROUPING IGNORE)

set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VELQUORAN_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SOURCE velquoran-cli)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)

# Each description: a summary line, then lines within 80 columns.
set(CPACK_DEBIAN_CLI_PACKAGE_NAME velquoran-cli)
set(CPACK_DEBIAN_CLI_PACKAGE_DEPENDS "${VELQUORAN_PACKAGE_DEPENDS}")
set(CPACK_DEBIAN_CLI_DESCRIPTION
  "command-line client for the Velquoran desktop client's Local API
velquoran-cli drives the Velquoran desktop client from a terminal or a
script: each subcommand posts one JSON body to one Local API endpoint,
prints the reply as indented JSON and leaves an exit status that tells
whether the reply reported success. The package holds the command
reference, the manual page and completions for bash, zsh and fish, and
velquoran-mcp, which offers the same endpoints to AI agents as the tools
of a Model Context Protocol server on standard input and output.")

set(CPACK_DEBIAN_SIM_PACKAGE_NAME velquoran-sim)
set(CPACK_DEBIAN_SIM_PACKAGE_DEPENDS
  "${VELQUORAN_PACKAGE_DEPENDS}, velquoran-cli (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_SIM_DESCRIPTION
  "simulator of the Velquoran desktop client for velquoran-cli
velquoran-sim serves a simulated Local API and the CLI's IPC socket from
an in-memory model, for trying velquoran-cli and testing scripts without
the desktop client. It is not the desktop client: no browser is started.
The package holds its manual page and completions for bash, zsh and fish.")

include(CPack)
