# Run by CPack once the packages are made: writes SHA256SUMS into the folder
# the packages are put in, in the form `sha256sum -c SHA256SUMS` checks. (The
# packages are still in CPack's own folder when this runs.)
set(sums "")
set(files ${CPACK_PACKAGE_FILES})
# The MSI that cmake/msi.cmake has just put beside them.
if(CPACK_BRIMLAKE_MSI_SOURCE)
  list(APPEND files ${CPACK_PACKAGE_DIRECTORY}/${CPACK_PACKAGE_FILE_NAME}.msi)
endif()
foreach(file IN LISTS files)
  file(SHA256 ${file} hash)
  get_filename_component(name ${file} NAME)
  string(APPEND sums "${hash}  ${name}\n")
endforeach()
if(sums)
  file(WRITE ${CPACK_PACKAGE_DIRECTORY}/SHA256SUMS "${sums}")
  message(STATUS "CPack: - checksums: ${CPACK_PACKAGE_DIRECTORY}/SHA256SUMS")
endif()
