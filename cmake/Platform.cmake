# Compiler and linker settings shared by every target of one build.

add_compile_options(-Wall -Wextra -Wpedantic -Wno-missing-field-initializers)

if(WIN32)
  # Text is UTF-16 at every Windows call: only the W functions exist for us.
  add_compile_definitions(UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0603)
  add_compile_options(-municode)
  # A dynamically linked program dies under Wine without a message, and -O0 fails
  # to link with -static (duplicate std::type_info::operator==).
  add_link_options(-static -municode)
  if(NOT CMAKE_BUILD_TYPE OR CMAKE_BUILD_TYPE STREQUAL "Debug")
    add_compile_options(-Og)
  endif()
  set(VELKOR_PLATFORM win32)
else()
  set(VELKOR_PLATFORM posix)
endif()

if(VELKOR_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

option(VELKOR_FUZZ "Build the libFuzzer targets (clang)" OFF)
if(VELKOR_FUZZ)
  # Every library is instrumented for coverage; only the fuzz targets get the
  # fuzzer's main().
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  # Debian 12's newest clang (16) implements conditionally trivial special
  # members, which libstdc++ 12's std::expected needs, but still announces
  # concepts as 201907, which hides that header. Announce what it does implement.
  add_compile_options(-Wno-macro-redefined -D__cpp_concepts=202002L)
endif()

if(WIN32 AND CMAKE_BUILD_TYPE STREQUAL "Release")
  # The setup carries the application, so every byte of it is downloaded twice
  # over: optimise for size, and drop every function and datum nothing calls.
  # Shipped programs carry no symbols. (The setup's trailer is appended after
  # linking, so stripping never touches it.)
  string(REPLACE "-O3" "-Os" CMAKE_CXX_FLAGS_RELEASE "${CMAKE_CXX_FLAGS_RELEASE}")
  string(REPLACE "-O3" "-Os" CMAKE_C_FLAGS_RELEASE "${CMAKE_C_FLAGS_RELEASE}")
  add_compile_options(-ffunction-sections -fdata-sections)
  # Where -Os leaves std::type_info::operator== out of line, MinGW's static
  # libstdc++ defines it a second time (as at -O0): both copies are the same
  # function, so the linker may keep either. The native build, without this,
  # still catches a real double definition of ours.
  add_link_options(-s -Wl,--gc-sections -Wl,--allow-multiple-definition)
endif()
