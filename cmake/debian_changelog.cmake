# Writes the Debian changelog of the package from CHANGELOG.md: every released
# version (not "Unreleased"), newest first, as Debian's changelog format has
# it, each with the package's version and distribution of the release built
# on, so that the package says what CHANGELOG.md says.
#
#   cmake -DCHANGELOG=CHANGELOG.md -DOUTPUT=changelog.Debian -DREVISION=1~deb13
#         -DDISTRIBUTION=trixie -DMAINTAINER="name <address>" -P debian_changelog.cmake
#
# Fails when CHANGELOG.md has no released version.
file(STRINGS "${CHANGELOG}" lines ENCODING UTF-8)
set(text "")
set(version "")
set(entries 0)

# Closes the entry open in `version` with its trailer line.
macro(close_entry)
  if(version)
    execute_process(COMMAND date -u -R -d "${date} 00:00:00"
                    OUTPUT_VARIABLE stamp OUTPUT_STRIP_TRAILING_WHITESPACE
                    COMMAND_ERROR_IS_FATAL ANY)
    string(APPEND text "\n -- ${MAINTAINER}  ${stamp}\n\n")
    set(version "")
  endif()
endmacro()

foreach(line IN LISTS lines)
  if(line MATCHES "^## \\[([0-9]+\\.[0-9]+\\.[0-9]+)\\] - ([0-9]+-[0-9]+-[0-9]+)$")
    close_entry()
    set(version "${CMAKE_MATCH_1}")
    set(date "${CMAKE_MATCH_2}")
    math(EXPR entries "${entries} + 1")
    string(APPEND text "stirreel (${version}-${REVISION}) ${DISTRIBUTION}; urgency=medium\n\n")
  elseif(line MATCHES "^## ")
    close_entry()
  elseif(version AND line MATCHES "^### (.*)$")
    string(APPEND text "  [ ${CMAKE_MATCH_1} ]\n")
  elseif(version AND line MATCHES "^- (.*)$")
    string(APPEND text "  * ${CMAKE_MATCH_1}\n")
  elseif(version AND line MATCHES "^  (.*)$")
    string(APPEND text "    ${CMAKE_MATCH_1}\n")
  endif()
endforeach()
close_entry()
if(entries EQUAL 0)
  message(FATAL_ERROR "${CHANGELOG} names no released version")
endif()
file(WRITE "${OUTPUT}" "${text}")
