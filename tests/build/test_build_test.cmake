# The test build that fails every agent run (VELKOR_TEST_FAIL_RUNS) is made only
# with a test release key: the tree's own pair, or a public key beside the private
# half it was made from. A maker's public key, whose private half is elsewhere,
# stops the configure, and so does a public key beside another key's private half.
# Without the setting the application carries false.
#   cmake -DSOURCE_DIR=... -DWORK=... -DTOOLCHAIN=... -P test_build_test.cmake
set(failures 0)
macro(failed message)
  message(SEND_ERROR "${message}")
  set(failures 1)
endmacro()
find_program(OPENSSL openssl REQUIRED)

function(configure result output tree)
  file(REMOVE_RECURSE ${tree})
  execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${tree} -G Ninja --toolchain ${TOOLCHAIN}
                          -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF ${ARGN}
                  RESULT_VARIABLE code OUTPUT_VARIABLE out ERROR_VARIABLE out)
  set(${result} ${code} PARENT_SCOPE)
  set(${output} "${out}" PARENT_SCOPE)
endfunction()

# keypair(DIR PRIVATE_NAME): a P-256 pair, DIR/PRIVATE_NAME and DIR/release.pub.pem.
function(keypair dir private)
  file(MAKE_DIRECTORY ${dir})
  execute_process(COMMAND ${OPENSSL} genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ${dir}/${private}
                  RESULT_VARIABLE made OUTPUT_QUIET ERROR_QUIET)
  execute_process(COMMAND ${OPENSSL} pkey -in ${dir}/${private} -pubout -out ${dir}/release.pub.pem
                  RESULT_VARIABLE derived OUTPUT_QUIET ERROR_QUIET)
  if(NOT made EQUAL 0 OR NOT derived EQUAL 0)
    message(FATAL_ERROR "openssl could not make a key pair in ${dir}")
  endif()
endfunction()

# expect(FLAG tree args...): FLAG "true" or "false" in the generated header, or
# "refused" for a configure that stops naming the setting.
function(expect flag tree)
  configure(code out ${WORK}/${tree} ${ARGN})
  if(flag STREQUAL "refused")
    string(FIND "${out}" "VELKOR_TEST_FAIL_RUNS makes an agent that fails every run" named)
    if(code EQUAL 0)
      message(SEND_ERROR "${tree}: the failing build was configured")
      set(failures 1 PARENT_SCOPE)
    elseif(named EQUAL -1)
      message(SEND_ERROR "${tree}: refused without naming the setting: ${out}")
      set(failures 1 PARENT_SCOPE)
    endif()
    return()
  endif()
  set(header ${WORK}/${tree}/src/app/generated/app/test_build.h)
  if(NOT code EQUAL 0 OR NOT EXISTS ${header})
    message(SEND_ERROR "${tree}: the configure failed: ${out}")
    set(failures 1 PARENT_SCOPE)
    return()
  endif()
  file(READ ${header} content)
  string(FIND "${content}" "failsEveryRun = ${flag};" found)
  if(found EQUAL -1)
    message(SEND_ERROR "${tree}: ${header} does not say ${flag}: ${content}")
    set(failures 1 PARENT_SCOPE)
  endif()
endfunction()

file(REMOVE_RECURSE ${WORK})
expect(false plain)
expect(true own -DVELKOR_TEST_FAIL_RUNS=ON)
# The road's form: another tree's test pair, named by its public half.
expect(true shared -DVELKOR_TEST_FAIL_RUNS=ON -DVELKOR_RELEASE_PUBLIC_KEY=${WORK}/own/release-key/test-release.pub.pem)
# A maker's key: its private half is not beside it.
keypair(${WORK}/maker velkor-release.pem)
expect(refused maker-key -DVELKOR_TEST_FAIL_RUNS=ON -DVELKOR_RELEASE_PUBLIC_KEY=${WORK}/maker/release.pub.pem)
# A test-release.pem beside it that is another key's.
keypair(${WORK}/other test-release.pem)
file(COPY ${WORK}/maker/release.pub.pem DESTINATION ${WORK}/other/mixed)
file(COPY ${WORK}/other/test-release.pem DESTINATION ${WORK}/other/mixed)
expect(refused mixed-key -DVELKOR_TEST_FAIL_RUNS=ON -DVELKOR_RELEASE_PUBLIC_KEY=${WORK}/other/mixed/release.pub.pem)
file(REMOVE_RECURSE ${WORK})

if(failures)
  message(FATAL_ERROR "the failing test build is not held to test release keys")
endif()
message(STATUS "test build: made with test release keys only")
