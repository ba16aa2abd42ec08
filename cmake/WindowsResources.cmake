# velkor_windows_resources(TARGET FILE name DESCRIPTION text VERSION x.y.z
#                          MANIFEST path [RCDATA name=path ...])
# Gives a Windows program its manifest, the product icon, version information and
# optional RCDATA resources, and makes it a GUI program (no console window). The
# file version is VERSION, the product version the product's (cmake/Versions.cmake),
# each with a fourth part, 0; the manifest's identity carries the product's.
set(VELKOR_ICON ${PROJECT_SOURCE_DIR}/assets/icon/velkor.ico)

function(velkor_windows_resources target)
  cmake_parse_arguments(ARG "" "FILE;DESCRIPTION;VERSION;MANIFEST" "RCDATA" ${ARGN})
  set(PROGRAM_FILE ${ARG_FILE})
  set(PROGRAM_DESCRIPTION ${ARG_DESCRIPTION})
  set(PROGRAM_MANIFEST ${CMAKE_CURRENT_BINARY_DIR}/${target}.manifest)
  configure_file(${ARG_MANIFEST} ${PROGRAM_MANIFEST} @ONLY)
  set(PROGRAM_FILE_VERSION ${ARG_VERSION}.0)
  string(REPLACE "." "," PROGRAM_FILE_VERSION_COMMAS "${PROGRAM_FILE_VERSION}")
  string(REPLACE "." "," VELKOR_SETUP_FILE_VERSION_COMMAS "${VELKOR_SETUP_FILE_VERSION}")
  set(PROGRAM_EXTRA_RESOURCES "")
  set(depends ${PROGRAM_MANIFEST} ${VELKOR_ICON})
  foreach(entry IN LISTS ARG_RCDATA)
    string(REGEX MATCH "^[^=]*" name "${entry}")
    string(REGEX REPLACE "^[^=]*=" "" path "${entry}")
    string(APPEND PROGRAM_EXTRA_RESOURCES "${name} RCDATA \"${path}\"\n")
    list(APPEND depends ${path})
  endforeach()
  set(rc ${CMAKE_CURRENT_BINARY_DIR}/${target}.rc)
  configure_file(${PROJECT_SOURCE_DIR}/resources/program.rc.in ${rc} @ONLY)
  target_sources(${target} PRIVATE ${rc})
  set_property(SOURCE ${rc} APPEND PROPERTY OBJECT_DEPENDS ${depends})
  target_link_options(${target} PRIVATE -mwindows)
endfunction()
