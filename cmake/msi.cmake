# Builds the Windows installer from packaging/brimlake.wxs: wixl makes the
# MSI, then msibuild (both Debian's msitools) adds what wixl cannot write,
# the Environment table that puts the install folder on the system PATH and
# the two standard actions that write and remove it.
#
# The MSI holds every file of the zip (a file that the .wxs does not name
# stops the build) and the icon res/brimlake.ico (or BRIMLAKE_MSI_ICON).
#
# Run by CPack after the zip is made (CPACK_POST_BUILD_SCRIPTS, with the
# staged files of the zip), or on its own:
#   cmake -DBRIMLAKE_MSI_VERSION=1.1.0 -DBRIMLAKE_MSI_FILES=<folder>
#         -DBRIMLAKE_MSI_OUTPUT=<file.msi> -P cmake/msi.cmake
# (and BRIMLAKE_WIXL, BRIMLAKE_MSIBUILD where they are not on PATH).
cmake_minimum_required(VERSION 3.20)

if(CPACK_BRIMLAKE_MSI_SOURCE)
  # Under CPack: the folder the zip was made from, the package directory.
  set(BRIMLAKE_MSI_SOURCE ${CPACK_BRIMLAKE_MSI_SOURCE})
  set(BRIMLAKE_MSI_VERSION ${CPACK_PACKAGE_VERSION})
  set(BRIMLAKE_WIXL ${CPACK_BRIMLAKE_WIXL})
  set(BRIMLAKE_MSIBUILD ${CPACK_BRIMLAKE_MSIBUILD})
  set(BRIMLAKE_MSI_COPYRIGHT ${CPACK_BRIMLAKE_COPYRIGHT})
  set(BRIMLAKE_MSI_ICON ${CPACK_BRIMLAKE_ICON})
  set(BRIMLAKE_MSI_FILES ${CPACK_TEMPORARY_DIRECTORY})
  set(BRIMLAKE_MSI_OUTPUT
    ${CPACK_PACKAGE_DIRECTORY}/${CPACK_PACKAGE_FILE_NAME}.msi)
endif()
if(NOT BRIMLAKE_MSI_SOURCE)
  get_filename_component(BRIMLAKE_MSI_SOURCE
    ${CMAKE_CURRENT_LIST_DIR}/../packaging/brimlake.wxs ABSOLUTE)
endif()
if(NOT BRIMLAKE_MSI_ICON)
  get_filename_component(BRIMLAKE_MSI_ICON
    ${CMAKE_CURRENT_LIST_DIR}/../res/brimlake.ico ABSOLUTE)
endif()
if(NOT BRIMLAKE_MSI_COPYRIGHT)
  file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/../LICENSE BRIMLAKE_MSI_COPYRIGHT
    REGEX "^Copyright \\(c\\) " LIMIT_COUNT 1)
endif()
if(NOT BRIMLAKE_WIXL)
  find_program(BRIMLAKE_WIXL wixl)
endif()
if(NOT BRIMLAKE_MSIBUILD)
  find_program(BRIMLAKE_MSIBUILD msibuild)
endif()
foreach(need BRIMLAKE_WIXL BRIMLAKE_MSIBUILD BRIMLAKE_MSI_VERSION
        BRIMLAKE_MSI_FILES BRIMLAKE_MSI_OUTPUT)
  if(NOT ${need})
    message(FATAL_ERROR "msi: ${need} is not set (wixl and msibuild: "
      "Debian's wixl and msitools)")
  endif()
endforeach()
foreach(file brimlake.exe brimlake-versions.exe LICENSE README.md)
  if(NOT EXISTS ${BRIMLAKE_MSI_FILES}/${file})
    message(FATAL_ERROR "msi: no ${BRIMLAKE_MSI_FILES}/${file}")
  endif()
endforeach()
# Every file of the zip is in the installer: one the .wxs does not name
# (a new page in docs/, say) stops the build.
file(READ ${BRIMLAKE_MSI_SOURCE} wxs)
file(GLOB_RECURSE staged RELATIVE ${BRIMLAKE_MSI_FILES}
  ${BRIMLAKE_MSI_FILES}/*)
foreach(file IN LISTS staged)
  string(FIND "${wxs}" "Source=\"${file}\"" at)
  if(at LESS 0)
    message(FATAL_ERROR "msi: ${BRIMLAKE_MSI_SOURCE} has no File with "
      "Source=\"${file}\", which the zip holds")
  endif()
endforeach()

# Runs a command in dir.
function(run)
  execute_process(COMMAND ${ARGN} WORKING_DIRECTORY ${dir}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    list(JOIN ARGN " " command)
    message(FATAL_ERROR "msi: ${command}\n${out}")
  endif()
endfunction()

set(msi ${BRIMLAKE_MSI_OUTPUT})
file(REMOVE ${msi})
set(dir ${BRIMLAKE_MSI_FILES})
# wixl takes only paths relative to the folder it runs in.
file(RELATIVE_PATH icon ${dir} ${BRIMLAKE_MSI_ICON})
run(${BRIMLAKE_WIXL} --arch x64 -D Version=${BRIMLAKE_MSI_VERSION}
  -D "Copyright=${BRIMLAKE_MSI_COPYRIGHT}" -D "Icon=${icon}"
  -o ${msi} ${BRIMLAKE_MSI_SOURCE})

# The install folder at the end of the system PATH: "=" sets it at install,
# "-" removes it at uninstall, "*" makes it the machine's variable; "[~];"
# appends the value to what PATH holds. Tied to brimlake.exe's component.
# Imported as a table file, in which the semicolon is no list separator.
set(tab "\t")
set(idt ${msi}.idt)
file(MAKE_DIRECTORY ${idt})
file(WRITE ${idt}/Environment.idt
  "Environment${tab}Name${tab}Value${tab}Component_\r\n"
  "s72${tab}l255${tab}L255${tab}s72\r\n"
  "Environment${tab}Environment\r\n"
  "PATH${tab}=-*PATH${tab}[~];[INSTALLDIR]${tab}brimlake.exe\r\n")
# The actions take the standard actions' usual places: the removal before
# the files are removed, the writing after they are installed. The
# programs' versions are those of their version resources, so that an
# upgrade replaces them. The actions that set the help links are made
# immediate (51), as wixl writes every one deferred (51 + 2048).
set(quad "${BRIMLAKE_MSI_VERSION}.0")
set(dir ${idt})
run(${BRIMLAKE_MSIBUILD} ${msi} -i Environment.idt
  -q "INSERT INTO `InstallExecuteSequence` (`Action`, `Sequence`) VALUES ('RemoveEnvironmentStrings', 3300)"
  -q "INSERT INTO `InstallExecuteSequence` (`Action`, `Sequence`) VALUES ('WriteEnvironmentStrings', 5200)"
  -q "UPDATE `File` SET `Version` = '${quad}' WHERE `File` = 'brimlake.exe'"
  -q "UPDATE `File` SET `Version` = '${quad}' WHERE `File` = 'brimlake_versions.exe'"
  -q "UPDATE `CustomAction` SET `Type` = 51 WHERE `Type` = 2099")
file(REMOVE_RECURSE ${idt})
message(STATUS "CPack: - package: ${msi} generated.")
