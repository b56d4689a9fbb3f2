# What Windows reads from launcher.exe besides its code: the application
# manifest, the version information that Explorer's Properties page and Task
# Manager show, and an optional icon. The publisher
# sets them when building; the defaults name no company.
#
#   LAUNCHER_VERSION            file version, a.b.c.d (each part 0..65535)
#   LAUNCHER_PRODUCT_VERSION    product version, a.b.c.d (default: LAUNCHER_VERSION)
#   LAUNCHER_PRODUCT_NAME, LAUNCHER_COMPANY_NAME, LAUNCHER_FILE_DESCRIPTION,
#   LAUNCHER_COPYRIGHT          texts (UTF-8); an empty one is left out
#   LAUNCHER_ICON               an .ico file; empty: no icon
#
# They are checked on every target, so that a mistake shows on the first
# build, whichever it is; only the Windows build embeds them.

set(LAUNCHER_VERSION "1.0.0.0" CACHE STRING
    "File version of launcher.exe: four numbers 0..65535, as 1.2.0.17")
set(LAUNCHER_PRODUCT_VERSION "" CACHE STRING
    "Product version of launcher.exe, a.b.c.d (empty: LAUNCHER_VERSION)")
set(LAUNCHER_PRODUCT_NAME "Game Launcher" CACHE STRING "Product name in launcher.exe's version information")
set(LAUNCHER_COMPANY_NAME "" CACHE STRING "Company name in launcher.exe's version information")
set(LAUNCHER_FILE_DESCRIPTION "Game launcher and updater" CACHE STRING
    "File description in launcher.exe's version information (Task Manager shows it)")
set(LAUNCHER_COPYRIGHT "" CACHE STRING "Copyright notice in launcher.exe's version information")
set(LAUNCHER_ICON "" CACHE FILEPATH "Icon (.ico) of launcher.exe; empty: none")

# The four numbers of a version, as the resource compiler takes them ("1,2,0,17").
function(launcher_version_numbers variable version)
  if(NOT version MATCHES "^(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)$")
    message(FATAL_ERROR "${variable} must be four numbers joined by dots, without leading zeros "
      "(a.b.c.d, as 1.2.0.17), "
      "got: '${version}'")
  endif()
  set(numbers "")
  foreach(part IN ITEMS "${CMAKE_MATCH_1}" "${CMAKE_MATCH_2}" "${CMAKE_MATCH_3}" "${CMAKE_MATCH_4}")
    string(LENGTH "${part}" digits)
    if(digits GREATER 5 OR part GREATER 65535)
      message(FATAL_ERROR "${variable}: each part must be at most 65535, got: '${version}'")
    endif()
    list(APPEND numbers "${part}")
  endforeach()
  list(JOIN numbers "," numbers)
  set(${variable}_NUMBERS "${numbers}" PARENT_SCOPE)
endfunction()

launcher_version_numbers(LAUNCHER_VERSION "${LAUNCHER_VERSION}")
if(LAUNCHER_PRODUCT_VERSION STREQUAL "")
  set(LAUNCHER_PRODUCT_VERSION_TEXT "${LAUNCHER_VERSION}")
else()
  set(LAUNCHER_PRODUCT_VERSION_TEXT "${LAUNCHER_PRODUCT_VERSION}")
endif()
launcher_version_numbers(LAUNCHER_PRODUCT_VERSION "${LAUNCHER_PRODUCT_VERSION_TEXT}")

# The texts go into the resource script between quotes, as they are.
foreach(text LAUNCHER_PRODUCT_NAME LAUNCHER_COMPANY_NAME LAUNCHER_FILE_DESCRIPTION LAUNCHER_COPYRIGHT)
  if(${text} MATCHES "[\"\\\\\r\n\t]")
    message(FATAL_ERROR "${text} must not contain quotes, backslashes, tabs or line breaks, "
      "got: '${${text}}'")
  endif()
endforeach()

if(NOT LAUNCHER_ICON STREQUAL "")
  if(NOT EXISTS "${LAUNCHER_ICON}" OR IS_DIRECTORY "${LAUNCHER_ICON}")
    message(FATAL_ERROR "LAUNCHER_ICON: no such file: '${LAUNCHER_ICON}'")
  endif()
  file(READ "${LAUNCHER_ICON}" icon_header LIMIT 4 HEX)
  if(NOT icon_header STREQUAL "00000100")
    message(FATAL_ERROR "LAUNCHER_ICON: '${LAUNCHER_ICON}' is not an .ico file")
  endif()
endif()

# launcher_windows_resources(<executable target>)
#
# Compiles the manifest, the version information and the icon into the
# executable. The resources are an object library of their own, so that none
# of the C++ flags of the launcher's libraries reach the resource compiler.
function(launcher_windows_resources target)
  set(dir "${CMAKE_CURRENT_BINARY_DIR}/generated/${target}")
  set(LAUNCHER_ORIGINAL_FILENAME "${target}.exe")
  set(LAUNCHER_INTERNAL_NAME "${target}")
  set(LAUNCHER_MANIFEST_FILE "${dir}/launcher.manifest")
  set(LAUNCHER_ICON_LINE "")
  if(NOT LAUNCHER_ICON STREQUAL "")
    set(LAUNCHER_ICON_LINE "1 ICON \"${LAUNCHER_ICON}\"")
  endif()
  set(LAUNCHER_STRING_VALUES "")
  foreach(pair IN ITEMS "CompanyName=LAUNCHER_COMPANY_NAME"
                        "FileDescription=LAUNCHER_FILE_DESCRIPTION"
                        "FileVersion=LAUNCHER_VERSION"
                        "InternalName=LAUNCHER_INTERNAL_NAME"
                        "LegalCopyright=LAUNCHER_COPYRIGHT"
                        "OriginalFilename=LAUNCHER_ORIGINAL_FILENAME"
                        "ProductName=LAUNCHER_PRODUCT_NAME"
                        "ProductVersion=LAUNCHER_PRODUCT_VERSION_TEXT")
    string(REPLACE "=" ";" pair "${pair}")
    list(GET pair 0 key)
    list(GET pair 1 variable)
    if(NOT "${${variable}}" STREQUAL "")
      string(APPEND LAUNCHER_STRING_VALUES "      VALUE \"${key}\", \"${${variable}}\"\n")
    endif()
  endforeach()
  configure_file("${PROJECT_SOURCE_DIR}/res/launcher.manifest.in" "${LAUNCHER_MANIFEST_FILE}" @ONLY)
  configure_file("${PROJECT_SOURCE_DIR}/res/launcher.rc.in" "${dir}/launcher.rc" @ONLY)
  set(depends "${LAUNCHER_MANIFEST_FILE}")
  if(NOT LAUNCHER_ICON STREQUAL "")
    list(APPEND depends "${LAUNCHER_ICON}")
  endif()
  set_source_files_properties("${dir}/launcher.rc" PROPERTIES OBJECT_DEPENDS "${depends}")
  add_library(${target}_resources OBJECT "${dir}/launcher.rc")
  target_link_libraries(${target} PRIVATE ${target}_resources)
endfunction()
