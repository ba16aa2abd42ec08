# The release public key that the application checks agent updates against, a
# build setting: a real release names the maker's PEM public key; without one the
# build makes a throw-away test pair in the build tree (its private half there too,
# for the tests and for signing test releases; never in the sources). The PEM is
# turned here into the 65-byte point the application compiles in. The OpenSSL
# command line of the build machine does both; the Windows build runs on Linux too.
set(VELKOR_RELEASE_PUBLIC_KEY "" CACHE FILEPATH
    "The release public key (PEM) compiled into the application; empty: a test key made by the build")

find_program(VELKOR_OPENSSL openssl REQUIRED)
set(VELKOR_RELEASE_KEY_DIR ${CMAKE_BINARY_DIR}/release-key)
file(MAKE_DIRECTORY ${VELKOR_RELEASE_KEY_DIR})

# velkor_openssl(args...): runs the command line; a failure stops the configure.
function(velkor_openssl)
  execute_process(COMMAND ${VELKOR_OPENSSL} ${ARGN} RESULT_VARIABLE status ERROR_VARIABLE errors OUTPUT_QUIET)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "openssl ${ARGN}: ${errors}")
  endif()
endfunction()

if(VELKOR_RELEASE_PUBLIC_KEY)
  set(VELKOR_RELEASE_KEY_FILE ${VELKOR_RELEASE_PUBLIC_KEY})
  set(VELKOR_RELEASE_TEST_PRIVATE_KEY "")
else()
  set(VELKOR_RELEASE_TEST_PRIVATE_KEY ${VELKOR_RELEASE_KEY_DIR}/test-release.pem)
  set(VELKOR_RELEASE_KEY_FILE ${VELKOR_RELEASE_KEY_DIR}/test-release.pub.pem)
  # Made once per build tree, so that test releases signed earlier stay valid.
  if(NOT EXISTS ${VELKOR_RELEASE_TEST_PRIVATE_KEY} OR NOT EXISTS ${VELKOR_RELEASE_KEY_FILE})
    velkor_openssl(genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ${VELKOR_RELEASE_TEST_PRIVATE_KEY})
    file(CHMOD ${VELKOR_RELEASE_TEST_PRIVATE_KEY} PERMISSIONS OWNER_READ OWNER_WRITE)
    velkor_openssl(pkey -in ${VELKOR_RELEASE_TEST_PRIVATE_KEY} -pubout -out ${VELKOR_RELEASE_KEY_FILE})
  endif()
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${VELKOR_RELEASE_KEY_FILE})

# The DER of a P-256 public key by its named curve is this fixed header, then the
# uncompressed point (0x04, X, Y): anything else is no key the agents can use.
set(der ${VELKOR_RELEASE_KEY_DIR}/compiled.pub.der)
velkor_openssl(pkey -pubin -in ${VELKOR_RELEASE_KEY_FILE} -outform DER -out ${der})
file(READ ${der} der_hex HEX)
set(p256_header "3059301306072a8648ce3d020106082a8648ce3d030107034200")
string(LENGTH "${der_hex}" der_length)
string(FIND "${der_hex}" "${p256_header}04" header_at)
if(NOT der_length EQUAL 182 OR NOT header_at EQUAL 0)
  message(FATAL_ERROR "VELKOR_RELEASE_PUBLIC_KEY: ${VELKOR_RELEASE_KEY_FILE} is not a P-256 public key (PEM)")
endif()
string(SUBSTRING "${der_hex}" 52 130 point_hex)
string(REGEX REPLACE "(..)" "0x\\1, " VELKOR_RELEASE_KEY_BYTES "${point_hex}")
string(REGEX REPLACE ", $" "" VELKOR_RELEASE_KEY_BYTES "${VELKOR_RELEASE_KEY_BYTES}")

# A build for the update road's tests only: an agent whose every run fails once
# it has begun, before it reaches the server (its self-test still passes), so that
# the guard's return can be shown on real files. Such a build must never reach a
# customer, so the configure takes the setting only with a test release key: the
# tree's own pair, or a public key that lies beside the private half it was made
# from (test-release.pem). A release names the maker's public key, whose private
# half is never on a build machine, so there the setting stops the configure.
option(VELKOR_TEST_FAIL_RUNS "Tests only: every agent run fails before it reaches the server" OFF)
set(VELKOR_FAILS_EVERY_RUN false)
if(VELKOR_TEST_FAIL_RUNS)
  get_filename_component(key_dir ${VELKOR_RELEASE_KEY_FILE} DIRECTORY)
  set(beside ${key_dir}/test-release.pem)
  set(derived "")
  if(EXISTS ${beside})
    execute_process(COMMAND ${VELKOR_OPENSSL} pkey -in ${beside} -pubout
                    OUTPUT_VARIABLE derived RESULT_VARIABLE status ERROR_QUIET)
  endif()
  file(READ ${VELKOR_RELEASE_KEY_FILE} given)
  if(derived STREQUAL "" OR NOT derived STREQUAL given)
    message(FATAL_ERROR "VELKOR_TEST_FAIL_RUNS makes an agent that fails every run: it is built only with a test "
                        "release key, whose private half test-release.pem lies beside it; "
                        "${VELKOR_RELEASE_KEY_FILE} is not one")
  endif()
  message(NOTICE "VELKOR_TEST_FAIL_RUNS: this tree's agent fails every run, for tests only")
  set(VELKOR_FAILS_EVERY_RUN true)
endif()
