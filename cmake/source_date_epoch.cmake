# Read by cpack before it makes a package (CPACK_PROJECT_CONFIG_FILE): unless
# the builder set SOURCE_DATE_EPOCH, it becomes the time of the commit the
# package is made from, as Debian takes it from its changelog, so that two
# builds of one commit date every archive member alike. Outside a git clone,
# or when git is missing, it stays unset and the members carry the build's
# time.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  find_program(stirreel_git git)
  if(stirreel_git)
    execute_process(COMMAND "${stirreel_git}" -C "${CPACK_STIRREEL_SOURCE_DIR}" log -1 --format=%ct
                    OUTPUT_VARIABLE stirreel_commit_time OUTPUT_STRIP_TRAILING_WHITESPACE
                    RESULT_VARIABLE stirreel_git_result ERROR_QUIET)
    if(stirreel_git_result EQUAL 0 AND stirreel_commit_time MATCHES "^[0-9]+$")
      set(ENV{SOURCE_DATE_EPOCH} "${stirreel_commit_time}")
    endif()
  endif()
endif()
