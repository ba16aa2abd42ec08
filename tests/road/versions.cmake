# The update road's versions B and C: second and third builds of the same code
# with higher application versions, in trees of their own under this build tree
# (road-versions/b, road-versions/c), each building only the application. They
# share this tree's signing certificate and key and its release key, as a maker's
# next release would; C is the test build that fails every run
# (VELKOR_TEST_FAIL_RUNS). Built with the Windows build, so that running the road
# builds nothing; the two take turns, each with VELKOR_ROAD_VERSION_JOBS jobs, so
# that they add little to the outer build's load.
set(VELKOR_ROAD_VERSION_JOBS 2 CACHE STRING "Jobs for building each of the update road's versions B and C")
set_property(GLOBAL APPEND PROPERTY JOB_POOLS road_versions=1)

string(REPLACE "." ";" parts ${VELKOR_APP_VERSION})
list(GET parts 0 major)
list(GET parts 1 minor)
list(GET parts 2 patch)
math(EXPR patch_b "${patch} + 1")
math(EXPR patch_c "${patch} + 2")
set(VELKOR_ROAD_VERSION_B ${major}.${minor}.${patch_b})
set(VELKOR_ROAD_VERSION_C ${major}.${minor}.${patch_c})

# velkor_road_version(NAME VERSION settings...): the tree road-versions/NAME; its
# program is ${VELKOR_ROAD_NAME_EXE}. The settings are written into a file that
# changes only when they do, and the tree is configured anew when it changes.
function(velkor_road_version name version)
  set(tree ${CMAKE_BINARY_DIR}/road-versions/${name})
  set(settings -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DVELKOR_APP_VERSION=${version}
               -DVELKOR_SETUP_VERSION=${VELKOR_SETUP_VERSION}
               -DVELKOR_SIGNING_CERT=${VELKOR_SIGNING_CERT} -DVELKOR_SIGNING_KEY=${VELKOR_SIGNING_KEY}
               -DVELKOR_RELEASE_PUBLIC_KEY=${VELKOR_RELEASE_KEY_FILE} ${ARGN})
  set(settings_file ${CMAKE_CURRENT_BINARY_DIR}/road-version-${name}.settings)
  string(REPLACE ";" "\n" text "${settings}")
  file(CONFIGURE OUTPUT ${settings_file} CONTENT "${text}\n" @ONLY)
  add_custom_command(OUTPUT ${tree}/configured.stamp
    COMMAND ${CMAKE_COMMAND} -S ${PROJECT_SOURCE_DIR} -B ${tree} -G Ninja
            --toolchain ${PROJECT_SOURCE_DIR}/cmake/mingw-w64.cmake ${settings}
    COMMAND ${CMAKE_COMMAND} -E touch ${tree}/configured.stamp
    DEPENDS ${settings_file}
    JOB_POOL road_versions
    VERBATIM
    COMMENT "Configuring the update road's version ${name} (${version})")
  # Always run: the tree's own build knows what changed in the sources.
  add_custom_target(road_version_${name} ALL
    COMMAND ${CMAKE_COMMAND} --build ${tree} --target velkor_drivers -j ${VELKOR_ROAD_VERSION_JOBS}
    DEPENDS ${tree}/configured.stamp
    BYPRODUCTS ${tree}/bin/VelkorDrivers.exe
    JOB_POOL road_versions
    VERBATIM
    COMMENT "Building the update road's version ${name} (${version})")
  set(VELKOR_ROAD_${name}_EXE ${tree}/bin/VelkorDrivers.exe PARENT_SCOPE)
endfunction()

velkor_road_version(b ${VELKOR_ROAD_VERSION_B})
velkor_road_version(c ${VELKOR_ROAD_VERSION_C} -DVELKOR_TEST_FAIL_RUNS=ON)
# One after the other, and after this tree's own application, whose signing
# certificate they take.
add_dependencies(road_version_b velkor_drivers)
add_dependencies(road_version_c road_version_b)
