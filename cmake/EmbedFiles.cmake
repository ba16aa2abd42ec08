# velkor_embed_files(TARGET NAMESPACE ns FILES name=path ...)
# Compiles files into a static library as byte arrays, found at run time through
#     std::optional<std::string_view> velkor::<ns>::find(std::string_view name)
# declared in the generated header "<ns>.h". The arrays are rebuilt whenever a
# file changes.
function(velkor_embed_files target)
  cmake_parse_arguments(ARG "" "NAMESPACE" "FILES" ${ARGN})
  set(out_dir ${CMAKE_CURRENT_BINARY_DIR}/${target}_gen)
  set(header ${out_dir}/${ARG_NAMESPACE}.h)
  set(source ${out_dir}/${ARG_NAMESPACE}.cpp)
  set(depends)
  foreach(entry IN LISTS ARG_FILES)
    string(REGEX REPLACE "^[^=]*=" "" path "${entry}")
    list(APPEND depends ${path})
  endforeach()
  add_custom_command(
    OUTPUT ${header} ${source}
    COMMAND ${CMAKE_COMMAND} -DNAMESPACE=${ARG_NAMESPACE} -DHEADER=${header} -DSOURCE=${source}
            "-DFILES=${ARG_FILES}" -P ${PROJECT_SOURCE_DIR}/cmake/embed_files_run.cmake
    DEPENDS ${depends} ${PROJECT_SOURCE_DIR}/cmake/embed_files_run.cmake
    COMMENT "Embedding files into ${ARG_NAMESPACE}"
    VERBATIM)
  add_library(${target} STATIC ${source} ${header})
  target_include_directories(${target} PUBLIC ${out_dir})
endfunction()
