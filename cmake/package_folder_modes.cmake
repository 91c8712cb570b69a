# Run by cpack once the files are staged and before it archives them
# (CPACK_PRE_BUILD_SCRIPTS): every folder of the package becomes 0755. The
# staging folders are made under the builder's umask, and under umask 077 the
# package's folders were 0700, which installs folders nobody else may enter.
# Files already have their modes from the install rules (0644, programs 0755).
file(GLOB_RECURSE staged LIST_DIRECTORIES true "${CPACK_TEMPORARY_DIRECTORY}/*")
foreach(path IN LISTS staged)
  if(IS_DIRECTORY "${path}" AND NOT IS_SYMLINK "${path}")
    file(CHMOD "${path}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
                                     GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  endif()
endforeach()
