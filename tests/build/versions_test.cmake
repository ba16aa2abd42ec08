# The versions are build settings: a build tree configured with other values
# carries them into the header the programs report from and into both programs'
# resources, and a value that is not three dotted numbers stops the configure.
#   cmake -DSOURCE_DIR=... -DWORK=... -DTOOLCHAIN=... -P versions_test.cmake
# The scratch tree is configured for Windows, where the resources are generated;
# nothing is compiled.
set(failures 0)
macro(failed message)
  message(SEND_ERROR "${message}")
  set(failures 1)
endmacro()

# configure(RESULT OUTPUT tree args...): configures a scratch tree of the project.
function(configure result output tree)
  file(REMOVE_RECURSE ${tree})
  execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${tree} -G Ninja --toolchain ${TOOLCHAIN}
                          -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF ${ARGN}
                  RESULT_VARIABLE code OUTPUT_VARIABLE out ERROR_VARIABLE out)
  set(${result} ${code} PARENT_SCOPE)
  set(${output} "${out}" PARENT_SCOPE)
endfunction()

# check_contains(FILE text...): each text occurs in FILE.
function(check_contains file)
  file(READ ${file} content)
  foreach(text IN LISTS ARGN)
    string(FIND "${content}" "${text}" at)
    if(at EQUAL -1)
      message(SEND_ERROR "${file} lacks: ${text}")
      set(failures 1 PARENT_SCOPE)
      return()
    endif()
  endforeach()
endfunction()

set(tree ${WORK}/higher)
configure(code out ${tree} -DVELKOR_APP_VERSION=2.3.10 -DVELKOR_SETUP_VERSION=2.3.1)
if(NOT code EQUAL 0)
  failed("configure with other versions failed: ${out}")
else()
  check_contains(${tree}/src/common/generated/common/product.h
                 [[appVersion = "2.3.10";]] [[productVersion = "2.3.1";]])
  check_contains(${tree}/src/app/velkor_drivers.rc
                 "FILEVERSION 2,3,1,0\n" "PRODUCTVERSION 2,3,1,0\n"
                 [["FileVersion", "2.3.1.0"]] [["ProductVersion", "2.3.1.0"]])
  check_contains(${tree}/src/setup/velkor_setup_exe.rc
                 "FILEVERSION 2,3,1,0\n" "PRODUCTVERSION 2,3,1,0\n"
                 [["FileVersion", "2.3.1.0"]] [["ProductVersion", "2.3.1.0"]])
  foreach(manifest app/velkor_drivers setup/velkor_setup_exe)
    check_contains(${tree}/src/${manifest}.manifest [[version="2.3.1.0"]])
  endforeach()
endif()

# Refused before anything else is configured, so each case is quick.
foreach(bad "1.0" "1.0.0.1" "1.02.0" "1.0.65536" "1.0.99999" "v1.0.0" "1.0.x" "1..0" "")
  foreach(variable VELKOR_APP_VERSION VELKOR_SETUP_VERSION)
    configure(code out ${WORK}/refused "-D${variable}=${bad}")
    string(FIND "${out}" "${variable} is \"${bad}\"" named)
    if(code EQUAL 0)
      failed("${variable}=\"${bad}\" was accepted")
    elseif(named EQUAL -1)
      failed("${variable}=\"${bad}\" was refused without naming it: ${out}")
    endif()
  endforeach()
endforeach()
file(REMOVE_RECURSE ${WORK})

if(failures)
  message(FATAL_ERROR "the versions do not follow the build settings")
endif()
message(STATUS "versions: other values reach the header and the resources; malformed ones are refused")
