# Run by CPack (CPACK_PRE_BUILD_SCRIPTS) on the staged package tree, before
# the Debian package is packed: brings the tree to what Debian's policy and
# lintian expect of a package that installs under /usr, whatever prefix the
# build was configured for.
#  - the systemd service runs the program where the package puts it;
#  - manual pages are compressed (gzip -9n, reproducible);
#  - the copyright file and the compressed changelog are in the doc folder.
# Reads CPACK_TEMPORARY_INSTALL_DIRECTORY, CPACK_PACKAGING_INSTALL_PREFIX and
# CPACK_KITHSAIL_SOURCE_DIR; any failure stops the packaging.

set(root "${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}")
if(NOT EXISTS "${root}/bin/kithsail")
  message(FATAL_ERROR "Packaging: the staged tree has no ${CPACK_PACKAGING_INSTALL_PREFIX}/bin/kithsail")
endif()

function(gzip_into source target)
  execute_process(COMMAND gzip -9nc "${source}" OUTPUT_FILE "${target}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "Packaging: gzip of ${source} failed (${rc})")
  endif()
endfunction()

set(service "${root}/lib/systemd/user/kithsail.service")
file(READ "${service}" text)
string(REGEX REPLACE "\nExecStart=[^\n ]*/kithsail " "\nExecStart=${CPACK_PACKAGING_INSTALL_PREFIX}/bin/kithsail "
       text "${text}")
file(WRITE "${service}" "${text}")

file(GLOB pages "${root}/share/man/man*/*")
foreach(page IN LISTS pages)
  if(NOT page MATCHES "\\.gz$")
    gzip_into("${page}" "${page}.gz")
    file(REMOVE "${page}")
  endif()
endforeach()

set(doc "${root}/share/doc/kithsail")
file(MAKE_DIRECTORY "${doc}")
file(COPY_FILE "${CPACK_KITHSAIL_SOURCE_DIR}/packaging/copyright" "${doc}/copyright")
gzip_into("${CPACK_KITHSAIL_SOURCE_DIR}/packaging/changelog" "${doc}/changelog.gz")
