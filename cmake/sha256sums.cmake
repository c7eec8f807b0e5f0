# Run by CPack once the packages are made: writes SHA256SUMS into the folder
# the packages are put in, in the form `sha256sum -c SHA256SUMS` checks. (The
# packages are still in CPack's own folder when this runs.)
set(sums "")
foreach(file IN LISTS CPACK_PACKAGE_FILES)
  file(SHA256 ${file} hash)
  get_filename_component(name ${file} NAME)
  string(APPEND sums "${hash}  ${name}\n")
endforeach()
if(sums)
  file(WRITE ${CPACK_PACKAGE_DIRECTORY}/SHA256SUMS "${sums}")
  message(STATUS "CPack: - checksums: ${CPACK_PACKAGE_DIRECTORY}/SHA256SUMS")
endif()
