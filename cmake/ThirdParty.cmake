# Third-party headers come from Debian's packages. The cross build must not see
# /usr/include, so both builds read them through a private folder of symlinks.
set(VELKOR_THIRD_PARTY_INCLUDE ${CMAKE_BINARY_DIR}/third_party/include)
file(MAKE_DIRECTORY ${VELKOR_THIRD_PARTY_INCLUDE})

function(velkor_link_header name target)
  if(NOT EXISTS ${target})
    message(FATAL_ERROR "${target} is missing: run scripts/bootstrap.sh")
  endif()
  file(CREATE_LINK ${target} ${VELKOR_THIRD_PARTY_INCLUDE}/${name} SYMBOLIC)
endfunction()

velkor_link_header(nlohmann /usr/include/nlohmann)

add_library(third_party INTERFACE)
target_include_directories(third_party SYSTEM INTERFACE ${VELKOR_THIRD_PARTY_INCLUDE})

# cpp-httplib's single header, fetched by scripts/fetch-httplib.sh.
velkor_link_header(httplib.h ${PROJECT_SOURCE_DIR}/third_party/cpp-httplib/httplib.h)
# Its listen backlog of 5 drops a burst of new connections (a browser opening
# several at once, many pollers), which then wait a second for the SYN retry.
# Defined for every user of the header, so all its copies agree.
target_compile_definitions(third_party INTERFACE CPPHTTPLIB_LISTEN_BACKLOG=128)
# The Linux build's servers speak TLS (the support server); every user of the
# header sees the same definition, so all its copies agree.
if(NOT WIN32)
  find_package(OpenSSL REQUIRED COMPONENTS SSL Crypto)
  target_compile_definitions(third_party INTERFACE CPPHTTPLIB_OPENSSL_SUPPORT)
  # poll, not select: select cannot watch a socket numbered past FD_SETSIZE (1024),
  # and the library then answers every request on one with a 500, so a server
  # holding a thousand idle connections would fail every agent after them.
  target_compile_definitions(third_party INTERFACE CPPHTTPLIB_USE_POLL)
  target_link_libraries(third_party INTERFACE OpenSSL::SSL OpenSSL::Crypto)
endif()
