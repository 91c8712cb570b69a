# Run by cpack on each package it made (CPACK_POST_BUILD_SCRIPTS): a ZIP's
# members come in the order cpack listed the staged files, which is the
# order the file system lists each folder in (ext4's differs from one file
# system to another), and they carry the builder's user and group. Debian's
# strip-nondeterminism writes the ZIP again with its members in name order,
# without owners and with every time at SOURCE_DATE_EPOCH, as Debian's own
# package builds do.
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(NOT package MATCHES "\\.zip$")
    continue()
  endif()
  find_program(STRIP_NONDETERMINISM strip-nondeterminism REQUIRED)
  set(at)
  if(DEFINED ENV{SOURCE_DATE_EPOCH})
    set(at --timestamp "$ENV{SOURCE_DATE_EPOCH}")
  endif()
  execute_process(COMMAND "${STRIP_NONDETERMINISM}" --type zip ${at} "${package}"
                  COMMAND_ERROR_IS_FATAL ANY)
endforeach()
