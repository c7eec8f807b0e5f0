# Run by CPack once the packages are made: writes SHA256SUMS beside them, in
# the form `sha256sum -c SHA256SUMS` checks.
set(sums "")
foreach(file IN LISTS CPACK_PACKAGE_FILES)
  file(SHA256 ${file} hash)
  get_filename_component(name ${file} NAME)
  get_filename_component(dir ${file} DIRECTORY)
  string(APPEND sums "${hash}  ${name}\n")
endforeach()
if(sums)
  file(WRITE ${dir}/SHA256SUMS "${sums}")
  message(STATUS "CPack: - checksums: ${dir}/SHA256SUMS")
endif()
