# What a release is made of, all from the version of project(): the Windows
# resources of each program, the man pages, the licence, the install rules
# and the packages (a .deb on Linux; a zip and an MSI for Windows), each
# with its SHA256SUMS.
#
# Programs and pages are lists. A further program is one more entry in
# BRIMLAKE_PROGRAMS with its line in BRIMLAKE_DESCRIPTION_<target> (the
# target defined before this file is included); a further page is one more
# entry in BRIMLAKE_MAN_PAGES, kept as man/<page>.in.

set(BRIMLAKE_PROGRAMS brimlake)
set(BRIMLAKE_DESCRIPTION_brimlake "brimlake one-way mirror")
set(BRIMLAKE_MAN_PAGES brimlake.1)
# The companion, where it is built (it needs CLI11).
if(TARGET brimlake-versions)
  list(APPEND BRIMLAKE_PROGRAMS brimlake-versions)
  set(BRIMLAKE_DESCRIPTION_brimlake-versions
    "brimlake-versions: lists, restores and prunes saved versions")
  list(APPEND BRIMLAKE_MAN_PAGES brimlake-versions.1)
endif()

set(BRIMLAKE_MAINTAINER "brimlake maintainers <maintainers@brimlake.invalid>"
  CACHE STRING "the packages' maintainer, as \"Name <address>\"")

if(WIN32)
  # A portable folder: the programs beside README and docs.
  enable_language(RC)
  set(BRIMLAKE_BINDIR .)
  set(BRIMLAKE_DOCDIR .)
else()
  include(GNUInstallDirs)
  set(BRIMLAKE_BINDIR ${CMAKE_INSTALL_BINDIR})
  set(BRIMLAKE_DOCDIR ${CMAKE_INSTALL_DOCDIR})
endif()

# Version numbers as the resources write them: four parts, commas or dots.
set(BRIMLAKE_VERSION_QUAD
  "${PROJECT_VERSION_MAJOR},${PROJECT_VERSION_MINOR},${PROJECT_VERSION_PATCH},0")
set(BRIMLAKE_VERSION_DOTTED
  "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}.0")

# The licence, LICENSE: its copyright line ("Copyright (c) <year> <holder>")
# goes into the exe's resources and the MSI, and with its text into the
# Debian copyright file.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/LICENSE)
file(STRINGS ${PROJECT_SOURCE_DIR}/LICENSE licence)
set(holder "")
set(text "")
set(intext FALSE)
foreach(line IN LISTS licence)
  if(NOT intext AND line MATCHES "^Copyright \\(c\\) (.+)$")
    set(holder "${CMAKE_MATCH_1}")
    set(intext TRUE)
  elseif(intext)
    if(line STREQUAL "")
      set(line ".")
    endif()
    string(APPEND text "\n ${line}")
  endif()
endforeach()
if(holder STREQUAL "")
  message(FATAL_ERROR "LICENSE has no line \"Copyright (c) <year> <holder>\"")
endif()
# The text starts after the blank line below the copyright line.
string(REGEX REPLACE "^\n \\." "" text "${text}")
set(BRIMLAKE_COPYRIGHT "Copyright (c) ${holder}")

foreach(program IN LISTS BRIMLAKE_PROGRAMS)
  if(WIN32)
    # The version resource, the manifest and the icon, compiled by windres
    # into an object of their own, so that none of the C++ flags reach
    # windres.
    set(BL_PROGRAM ${program})
    set(BL_DESCRIPTION "${BRIMLAKE_DESCRIPTION_${program}}")
    set(BL_MANIFEST ${CMAKE_CURRENT_BINARY_DIR}/res/${program}.exe.manifest)
    set(BL_ICON ${PROJECT_SOURCE_DIR}/res/brimlake.ico)
    configure_file(${PROJECT_SOURCE_DIR}/res/program.manifest.in
      ${BL_MANIFEST} @ONLY)
    configure_file(${PROJECT_SOURCE_DIR}/res/program.rc.in
      ${CMAKE_CURRENT_BINARY_DIR}/res/${program}.rc @ONLY)
    set_source_files_properties(${CMAKE_CURRENT_BINARY_DIR}/res/${program}.rc
      PROPERTIES OBJECT_DEPENDS "${BL_MANIFEST};${BL_ICON}")
    add_library(${program}_resources OBJECT
      ${CMAKE_CURRENT_BINARY_DIR}/res/${program}.rc)
    target_link_libraries(${program} PRIVATE ${program}_resources)
  elseif(CMAKE_SYSTEM_NAME STREQUAL "Linux")
    # Relocations read-only once resolved, and all resolved at start, as
    # Debian builds its own programs.
    target_link_options(${program} PRIVATE LINKER:-z,relro LINKER:-z,now)
  endif()
  install(TARGETS ${program} RUNTIME DESTINATION ${BRIMLAKE_BINDIR})
endforeach()
# A stripped install (the packages', `cmake --install --strip`) also drops
# the compilers' .comment and the .note section, as Debian strips its
# programs.
if(NOT WIN32 AND CMAKE_OBJCOPY)
  foreach(program IN LISTS BRIMLAKE_PROGRAMS)
    install(CODE "
      if(CMAKE_INSTALL_DO_STRIP)
        execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment
          --remove-section=.note
          \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${BRIMLAKE_BINDIR}/${program}\"
          RESULT_VARIABLE rc)
        if(NOT rc EQUAL 0)
          message(FATAL_ERROR \"objcopy on ${program} failed\")
        endif()
      endif()")
  endforeach()
endif()

# Man pages (not in the Windows folder): the version filled in, compressed
# as Debian keeps them where gzip is at hand.
if(NOT WIN32)
  find_program(BRIMLAKE_GZIP gzip)
  set(pages)
  foreach(page IN LISTS BRIMLAKE_MAN_PAGES)
    string(REGEX REPLACE "^.*\\.([0-9])[^.]*$" "\\1" section ${page})
    set(built ${CMAKE_CURRENT_BINARY_DIR}/man/${page})
    configure_file(${PROJECT_SOURCE_DIR}/man/${page}.in ${built} @ONLY)
    if(BRIMLAKE_GZIP)
      add_custom_command(OUTPUT ${built}.gz
        COMMAND ${BRIMLAKE_GZIP} -9 -n -f -k ${built}
        DEPENDS ${built} VERBATIM)
      set(built ${built}.gz)
    endif()
    list(APPEND pages ${built})
    install(FILES ${built} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
  endforeach()
  add_custom_target(brimlake_man ALL DEPENDS ${pages})
endif()

# The licence. Windows: LICENSE beside the programs. Debian: the
# machine-readable copyright file, made from LICENSE (its copyright line
# and its text), and no second copy of the text; with it the changelog,
# whose newest entry must be this release.
if(WIN32)
  install(FILES LICENSE DESTINATION ${BRIMLAKE_DOCDIR})
else()
  file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/copyright
    "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
    "Upstream-Name: brimlake\n"
    "\n"
    "Files: *\n"
    "Copyright: ${holder}\n"
    "License: Expat\n"
    "Comment: The MIT licence, as LICENSE in the source has it.\n"
    "\n"
    "License: Expat${text}\n")
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/copyright
    DESTINATION ${BRIMLAKE_DOCDIR})

  file(STRINGS ${PROJECT_SOURCE_DIR}/packaging/changelog.in newest LIMIT_COUNT 1)
  if(NOT newest MATCHES "^brimlake \\(${PROJECT_VERSION}\\) ")
    message(FATAL_ERROR "packaging/changelog.in does not begin with an entry "
      "for ${PROJECT_VERSION}: ${newest}")
  endif()
  set(changelog ${CMAKE_CURRENT_BINARY_DIR}/changelog)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog.in ${changelog}
    @ONLY)
  if(BRIMLAKE_GZIP)
    add_custom_command(OUTPUT ${changelog}.gz
      COMMAND ${BRIMLAKE_GZIP} -9 -n -f -k ${changelog}
      DEPENDS ${changelog} VERBATIM)
    add_custom_target(brimlake_changelog ALL DEPENDS ${changelog}.gz)
    set(changelog ${changelog}.gz)
  endif()
  install(FILES ${changelog} DESTINATION ${BRIMLAKE_DOCDIR})
endif()

# README and docs/. Windows: as they are. Debian: a document over 4 kB is
# compressed (gzip -9n), as Debian Policy 12.3 asks, where gzip is at hand;
# the size is read when the build is configured, which a change of a
# document makes happen again.
file(GLOB BRIMLAKE_DOCS RELATIVE ${PROJECT_SOURCE_DIR} CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/docs/*.md)
set(docs)
foreach(doc README.md ${BRIMLAKE_DOCS})
  get_filename_component(folder ${doc} DIRECTORY)
  set(built ${PROJECT_SOURCE_DIR}/${doc})
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${built})
  file(SIZE ${built} size)
  if(NOT WIN32 AND BRIMLAKE_GZIP AND size GREATER 4096)
    set(built ${CMAKE_CURRENT_BINARY_DIR}/doc/${doc})
    configure_file(${PROJECT_SOURCE_DIR}/${doc} ${built} COPYONLY)
    add_custom_command(OUTPUT ${built}.gz
      COMMAND ${BRIMLAKE_GZIP} -9 -n -f -k ${built}
      DEPENDS ${built} VERBATIM)
    set(built ${built}.gz)
    list(APPEND docs ${built})
  endif()
  install(FILES ${built} DESTINATION ${BRIMLAKE_DOCDIR}/${folder})
endforeach()
if(docs)
  add_custom_target(brimlake_docs ALL DEPENDS ${docs})
endif()

# Examples for running unattended, which docs/scheduling.md explains:
# Windows, the task in contrib/ beside the programs; Debian, the systemd
# units in the package's examples/.
if(WIN32)
  install(FILES contrib/brimlake-task.xml DESTINATION ${BRIMLAKE_DOCDIR}/contrib)
else()
  install(FILES contrib/brimlake.service contrib/brimlake.timer
    contrib/brimlake@.service contrib/brimlake@.timer contrib/photos.conf
    DESTINATION ${BRIMLAKE_DOCDIR}/examples)
  # Shell completion for both programs: bash's (bash-completion loads it
  # when a name is first completed) and zsh's.
  foreach(program IN LISTS BRIMLAKE_PROGRAMS)
    install(FILES contrib/completion/${program}.bash
      DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
      RENAME ${program})
    install(FILES contrib/completion/_${program}
      DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions)
  endforeach()
endif()

# Packages: `cmake --build <build> --target package`.
set(CPACK_PACKAGE_NAME brimlake)
set(CPACK_PACKAGE_VENDOR brimlake)
set(CPACK_PACKAGE_CONTACT "${BRIMLAKE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "brimlake keeps a destination folder tree up to date with a source folder"
  "tree, one way. Every source file whose size or last-write time differs"
  "from that of its destination copy is copied over it; nothing in the"
  "destination is ever deleted. Before a file is overwritten, its old copy"
  "is saved in the version store _BRIMLAKE_ under the destination root,"
  "stamped with its own last-write time; brimlake-versions lists, restores"
  "and prunes those copies. It is meant to run unattended, from a systemd"
  "timer or cron.")
set(CPACK_STRIP_FILES ON)
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/sha256sums.cmake)
if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME brimlake-${PROJECT_VERSION}-win64)
  # The MSI beside the zip, made from the zip's files once the zip is made
  # (cmake/msi.cmake), and named in the same SHA256SUMS.
  find_program(BRIMLAKE_WIXL wixl)
  find_program(BRIMLAKE_MSIBUILD msibuild)
  if(BRIMLAKE_WIXL AND BRIMLAKE_MSIBUILD)
    set(CPACK_BRIMLAKE_MSI_SOURCE ${PROJECT_SOURCE_DIR}/packaging/brimlake.wxs)
    set(CPACK_BRIMLAKE_WIXL ${BRIMLAKE_WIXL})
    set(CPACK_BRIMLAKE_MSIBUILD ${BRIMLAKE_MSIBUILD})
    set(CPACK_BRIMLAKE_COPYRIGHT "${BRIMLAKE_COPYRIGHT}")
    set(CPACK_BRIMLAKE_ICON ${PROJECT_SOURCE_DIR}/res/brimlake.ico)
    set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/msi.cmake
      ${CPACK_POST_BUILD_SCRIPTS})
  else()
    message(WARNING "wixl or msibuild not found (Debian: wixl, msitools): "
      "the package target makes no MSI")
  endif()
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${BRIMLAKE_MAINTAINER}")
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  # Depends from the libraries the programs are linked against
  # (dpkg-shlibdeps, Debian's dpkg-dev); none for a static build.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # Control files with the modes dpkg gives them.
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
endif()
include(CPack)
