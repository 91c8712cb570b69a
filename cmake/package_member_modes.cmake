# Run by cpack on each .deb it made (CPACK_POST_BUILD_SCRIPTS): the ar
# members (debian-binary, control.tar.gz, data.tar.gz) are written with the
# modes of cpack's temporary files, which follow the builder's umask, so that
# two builds of one commit differed in those headers alone. Each member's
# mode becomes 0644, as dpkg-deb writes it. The ar format's headers are 60
# bytes each, after the 8-byte "!<arch>\n": the mode is 8 octal digits at 40,
# the size 10 decimal digits at 48.
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(NOT package MATCHES "\\.deb$")
    continue()
  endif()
  file(SIZE "${package}" total)
  set(offset 8)
  while(offset LESS total)
    math(EXPR size_at "${offset} + 48")
    file(READ "${package}" size_text OFFSET ${size_at} LIMIT 10)
    string(STRIP "${size_text}" size)
    if(NOT size MATCHES "^[0-9]+$")
      message(FATAL_ERROR "${package}: no ar member header at byte ${offset}")
    endif()
    math(EXPR mode_at "${offset} + 40")
    execute_process(
      COMMAND sh -c "printf '100644  ' | dd of=\"$1\" bs=1 seek=\"$2\" conv=notrunc status=none"
              sh "${package}" "${mode_at}"
      COMMAND_ERROR_IS_FATAL ANY)
    math(EXPR offset "${offset} + 60 + ${size} + ${size} % 2")
  endwhile()
endforeach()
