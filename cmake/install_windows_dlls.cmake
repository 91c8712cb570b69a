# Install-time script: copies into the install folder every DLL that the
# program and the given plugins import, directly or through each other, that
# is found in STIRREEL_DLL_DIRECTORIES. Windows' own DLLs are found in none of
# them and stay out.
#
# Input variables: STIRREEL_PROGRAM, STIRREEL_PLUGINS, STIRREEL_DLL_DIRECTORIES.
#
# CMake reads the import tables with MinGW's objdump, but gives the names it
# finds in lower case, and on this file system Qt6Core.dll is then not found
# under qt6core.dll: names it leaves unresolved are looked up here again
# without regard to case, and their own imports followed in turn.
cmake_minimum_required(VERSION 3.25)
set(CMAKE_GET_RUNTIME_DEPENDENCIES_PLATFORM windows+pe)
set(CMAKE_GET_RUNTIME_DEPENDENCIES_TOOL objdump)
set(CMAKE_GET_RUNTIME_DEPENDENCIES_COMMAND x86_64-w64-mingw32-objdump)

set(available)
foreach(directory IN LISTS STIRREEL_DLL_DIRECTORIES)
  file(GLOB dlls "${directory}/*.dll")
  list(APPEND available ${dlls})
endforeach()

set(executables "${STIRREEL_PROGRAM}")
set(libraries ${STIRREEL_PLUGINS})
set(shipped)
while(executables OR libraries)
  file(GET_RUNTIME_DEPENDENCIES
       EXECUTABLES ${executables}
       LIBRARIES ${libraries}
       DIRECTORIES ${STIRREEL_DLL_DIRECTORIES}
       PRE_EXCLUDE_REGEXES "^api-ms-" "^ext-ms-"
       RESOLVED_DEPENDENCIES_VAR resolved
       UNRESOLVED_DEPENDENCIES_VAR unresolved)
  set(executables)
  set(libraries)
  foreach(name IN LISTS unresolved)
    string(TOLOWER "${name}" wanted)
    foreach(candidate IN LISTS available)
      get_filename_component(candidate_name "${candidate}" NAME)
      string(TOLOWER "${candidate_name}" candidate_name)
      if(candidate_name STREQUAL wanted)
        list(APPEND resolved "${candidate}")
      endif()
    endforeach()
  endforeach()
  foreach(dll IN LISTS resolved)
    if(NOT dll IN_LIST shipped)
      list(APPEND shipped "${dll}")
      list(APPEND libraries "${dll}")
    endif()
  endforeach()
endwhile()

file(INSTALL ${shipped} DESTINATION "${CMAKE_INSTALL_PREFIX}" FOLLOW_SYMLINK_CHAIN)
# Debug information stays behind: it is most of MinGW's runtime and of Qt.
foreach(dll IN LISTS shipped)
  get_filename_component(name "${dll}" NAME)
  execute_process(COMMAND x86_64-w64-mingw32-strip --strip-unneeded
                          "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${name}"
                  COMMAND_ERROR_IS_FATAL ANY)
endforeach()
