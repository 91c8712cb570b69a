# CPack's External generator runs this with the files of the ZIP staged in
# CPACK_TEMPORARY_DIRECTORY: it builds the Windows installer from them with
# wixl (msitools), so the MSI and the ZIP come from the same install rules.
# The version is CPACK_PACKAGE_VERSION (cpack -D CPACK_PACKAGE_VERSION=...
# builds another); CPACK_STIRREEL_WXS and CPACK_STIRREEL_ICON come from
# packaging.cmake.
find_program(WIXL wixl REQUIRED)
find_program(WIXL_HEAT wixl-heat REQUIRED)

set(stage "${CPACK_TEMPORARY_DIRECTORY}")
set(work "${CPACK_TOPLEVEL_DIRECTORY}/msi")
file(MAKE_DIRECTORY "${work}")

# One component per file, under INSTALLDIR as in the ZIP's folder.
file(GLOB_RECURSE staged "${stage}/*")
list(SORT staged)
string(REPLACE ";" "\n" staged_list "${staged}")
file(WRITE "${work}/files.txt" "${staged_list}\n")
execute_process(
  COMMAND "${WIXL_HEAT}" --prefix "${stage}/" --directory-ref INSTALLDIR
          --component-group ProgramFiles --var var.SourceDir --win64
  INPUT_FILE "${work}/files.txt" OUTPUT_FILE "${work}/files.wxs" COMMAND_ERROR_IS_FATAL ANY)
# wixl-heat names each folder after a hash of its absolute path, which lies
# in the builder's tree: the names become hashes of the folder's place in
# the (sorted) list and its name, the same wherever it is built.
file(READ "${work}/files.wxs" heat)
string(REGEX MATCHALL "<Directory Id=\"dir[0-9A-Fa-f]+\" Name=\"[^\"]*\"" folders "${heat}")
set(index 0)
foreach(folder IN LISTS folders)
  math(EXPR index "${index} + 1")
  string(REGEX REPLACE "^<Directory Id=\"(dir[0-9A-Fa-f]+)\" Name=\"([^\"]*)\"$" "\\1;\\2"
         id_and_name "${folder}")
  list(GET id_and_name 0 heat_id)
  list(GET id_and_name 1 folder_name)
  string(MD5 stable_id "${index} ${folder_name}")
  string(TOUPPER "${stable_id}" stable_id)
  string(REPLACE "\"${heat_id}\"" "\"dir${stable_id}\"" heat "${heat}")
endforeach()
file(WRITE "${work}/files.wxs" "${heat}")

# wixl looks up the files it packs relative to its working folder (absolute
# paths fail), so it runs in the work folder with the icon beside it.
file(COPY_FILE "${CPACK_STIRREEL_ICON}" "${work}/stirreel.ico")
file(RELATIVE_PATH stage_from_work "${work}" "${stage}")
set(link)
if(CPACK_PACKAGE_HOMEPAGE_URL)
  set(link -D "HelpLink=${CPACK_PACKAGE_HOMEPAGE_URL}")
endif()
set(msi "${work}/${CPACK_PACKAGE_FILE_NAME}.msi")

# The same installer from the same commit: its codes follow from the version
# (name-based UUIDs under the UpgradeCode), and where SOURCE_DATE_EPOCH is set
# the files in its cabinet carry that date and wixl, which stamps the
# installer with the time it runs, runs at that time (faketime).
set(upgrade_code 06B10798-3716-4106-907E-5FCED9DB68ED)
string(UUID product_code NAMESPACE ${upgrade_code} NAME "product ${CPACK_PACKAGE_VERSION}"
       TYPE SHA1 UPPER)
string(UUID package_code NAMESPACE ${upgrade_code} NAME "package ${CPACK_PACKAGE_VERSION}"
       TYPE SHA1 UPPER)
set(at_build_time)
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  execute_process(COMMAND touch -h -d "@$ENV{SOURCE_DATE_EPOCH}" ${staged} COMMAND_ERROR_IS_FATAL ANY)
  find_program(FAKETIME faketime)
  if(FAKETIME)
    # A clock stopped at that time (string(TIMESTAMP) reads SOURCE_DATE_EPOCH).
    string(TIMESTAMP stopped "%Y-%m-%d %H:%M:%S" UTC)
    set(at_build_time env TZ=UTC "${FAKETIME}" -f "${stopped}")
  endif()
endif()
execute_process(
  COMMAND ${at_build_time} "${WIXL}" -a x64 -D Win64=yes -D "Version=${CPACK_PACKAGE_VERSION}"
          -D "ProductCode=${product_code}"
          -D "Manufacturer=${CPACK_PACKAGE_VENDOR}" ${link} -D Icon=stirreel.ico
          -D "SourceDir=${stage_from_work}" -o "${msi}"
          "${CPACK_STIRREEL_WXS}" files.wxs
  WORKING_DIRECTORY "${work}" COMMAND_ERROR_IS_FATAL ANY)
# wixl gives every installer a random package code (the summary's revision
# number) and takes none from the source; msibuild sets it, leaving the
# summary's other fields and times as they are.
find_program(MSIBUILD msibuild REQUIRED)
execute_process(
  COMMAND ${at_build_time} "${MSIBUILD}" "${msi}" -s "Stirreel ${CPACK_PACKAGE_VERSION}"
          "${CPACK_PACKAGE_VENDOR}" "x64;1033" "{${package_code}}"
  COMMAND_ERROR_IS_FATAL ANY)
set(CPACK_EXTERNAL_BUILT_PACKAGES "${msi}")
