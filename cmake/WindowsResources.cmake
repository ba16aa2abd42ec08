# velkor_windows_resources(TARGET FILE name DESCRIPTION text MANIFEST path
#                          [RCDATA name=path ...])
# Gives a Windows program its manifest, the product icon, version information and
# optional RCDATA resources, and makes it a GUI program (no console window). The
# manifest and the .rc are templates filled with the version set in the top-level
# CMakeLists.txt.
set(VELKOR_ICON ${PROJECT_SOURCE_DIR}/assets/icon/velkor.ico)

function(velkor_windows_resources target)
  cmake_parse_arguments(ARG "" "FILE;DESCRIPTION;MANIFEST" "RCDATA" ${ARGN})
  set(PROGRAM_FILE ${ARG_FILE})
  set(PROGRAM_DESCRIPTION ${ARG_DESCRIPTION})
  set(PROGRAM_MANIFEST ${CMAKE_CURRENT_BINARY_DIR}/${target}.manifest)
  configure_file(${ARG_MANIFEST} ${PROGRAM_MANIFEST} @ONLY)
  string(REPLACE "." "," VELKOR_FILE_VERSION_COMMAS "${VELKOR_FILE_VERSION}")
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
