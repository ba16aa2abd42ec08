# The two programs' versions: build settings, so that a release, or a test that
# needs a second, higher build of the same code, sets them on the command line.
# The product's version is the setup's: shown by it and registered in "Apps &
# features". The application's moves on with its own fixes, and is what the agent
# reports and what its updates are compared by.
#
# Each is three dotted numbers. A Windows version resource holds four 16-bit
# numbers (the fourth is 0 here), and agents and server compare versions as dotted
# numbers, so anything else would be shown one way and compared another: refused.
# Included before project(), which takes the product's version from here.
set(VELKOR_SETUP_VERSION 1.0.0 CACHE STRING
    "The product's version: the setup's, shown and registered in Apps & features (three dotted numbers)")
set(VELKOR_APP_VERSION 1.0.1 CACHE STRING
    "The application's own version, which the agent reports (three dotted numbers)")

# velkor_check_version(NAME): stops the configure unless the variable NAME holds
# three dotted numbers, each at most 65535, without leading zeros.
function(velkor_check_version name)
  set(value "${${name}}")
  set(number "(0|[1-9][0-9]?[0-9]?[0-9]?[0-9]?)")
  if(NOT value MATCHES "^${number}\\.${number}\\.${number}$")
    message(FATAL_ERROR "${name} is \"${value}\": a version is three dotted numbers such as 1.0.2, "
                        "each from 0 to 65535 without leading zeros")
  endif()
  foreach(part ${CMAKE_MATCH_1} ${CMAKE_MATCH_2} ${CMAKE_MATCH_3})
    if(part GREATER 65535)
      message(FATAL_ERROR "${name} is \"${value}\": each number of a version is at most 65535")
    endif()
  endforeach()
endfunction()

velkor_check_version(VELKOR_SETUP_VERSION)
velkor_check_version(VELKOR_APP_VERSION)

# The resources' four-part forms.
set(VELKOR_SETUP_FILE_VERSION ${VELKOR_SETUP_VERSION}.0)
