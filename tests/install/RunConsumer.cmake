# Installs the build into a fresh prefix, then builds and runs the consumer project against
# it twice: through find_package(Tolvane), and with the compiler alone and the flags the
# pkg-config modules give; both ways it includes the headers as <tolvane/QuavelIO.h>.
# Run with cmake -P; every variable below comes from -D.
#   TREE      the source tree                    BUILD    the build folder to install
#   PREFIX    where to install it (emptied)
#   SOURCE    the consumer project               WORK     the consumer's build folders
#   GENERATOR, MAKE_PROGRAM, CXX, BUILD_TYPE     as the build itself uses them
#   FLAGS     extra compile and link flags (warnings, sanitizers)
#   PKG_CONFIG
cmake_minimum_required(VERSION 3.25)

function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${what} failed (${rc}):\n${out}")
  endif()
endfunction()

# What is installed is built first (nothing to do after a whole build), so the test also
# runs in a build of some targets only.
run("building what is installed" ${CMAKE_COMMAND} --build ${BUILD} --target tolvane_installed)
file(REMOVE_RECURSE ${PREFIX} ${WORK})
run("cmake --install" ${CMAKE_COMMAND} --install ${BUILD} --prefix ${PREFIX})

# The package must hold no path of the tree, nor of the build folder (the prefix lies in
# it): it is moved as it is into the .deb.
file(GLOB_RECURSE package_files ${PREFIX}/lib/cmake/Tolvane/*.cmake ${PREFIX}/lib/pkgconfig/*.pc)
if(NOT package_files)
  message(FATAL_ERROR "no CMake package or pkg-config module installed under ${PREFIX}/lib")
endif()
foreach(f IN LISTS package_files)
  file(READ ${f} text)
  foreach(dir IN ITEMS ${TREE} ${BUILD})
    string(FIND "${text}" "${dir}/" at)
    if(NOT at EQUAL -1)
      message(FATAL_ERROR "${f} names a path under ${dir}")
    endif()
  endforeach()
endforeach()

# One include form, <tolvane/QuavelIO.h>, which the consumer uses: neither the package nor
# the modules put include/tolvane itself on the path, where plain names such as Forms.h
# would meet a program's own headers.
file(GLOB package_targets ${PREFIX}/lib/cmake/Tolvane/TolvaneTargets*.cmake)
foreach(f IN LISTS package_targets)
  file(READ ${f} text)
  if(text MATCHES "include/tolvane")
    message(FATAL_ERROR "${f} puts include/tolvane on the include path")
  endif()
endforeach()

# The CMake package.
separate_arguments(flag_list UNIX_COMMAND "${FLAGS}")
run("configuring the consumer" ${CMAKE_COMMAND} -S ${SOURCE} -B ${WORK}/cmake -G ${GENERATOR}
    -DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM} -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_BUILD_TYPE=${BUILD_TYPE}
    -DCMAKE_PREFIX_PATH=${PREFIX} -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF
    "-DCMAKE_CXX_FLAGS=${FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${FLAGS}")
file(STRINGS ${WORK}/cmake/CMakeCache.txt found REGEX "^Tolvane_DIR:")
if(NOT found STREQUAL "Tolvane_DIR:PATH=${PREFIX}/lib/cmake/Tolvane")
  message(FATAL_ERROR "the consumer found another Tolvane package: ${found}")
endif()
run("building the consumer" ${CMAKE_COMMAND} --build ${WORK}/cmake)
run("play_consumer (CMake package)" ${WORK}/cmake/play_consumer)
run("window_consumer (CMake package)" ${CMAKE_COMMAND} -E env QT_QPA_PLATFORM=offscreen ${WORK}/cmake/window_consumer)

# The pkg-config modules: a plain compile and link with what they answer, the codecs'
# module for the components (it requires tolvane) and the controls' for the window.
set(ENV{PKG_CONFIG_PATH} ${PREFIX}/lib/pkgconfig)
file(MAKE_DIRECTORY ${WORK}/pkg-config)
foreach(pair IN ITEMS "tolvane-acm:main.cpp:play_consumer" "tolvane-vcl:window.cpp:window_consumer")
  string(REPLACE ":" ";" pair ${pair})
  list(GET pair 0 module)
  list(GET pair 1 source)
  list(GET pair 2 program)
  execute_process(COMMAND ${PKG_CONFIG} --cflags --libs ${module} RESULT_VARIABLE rc
                  OUTPUT_VARIABLE answer ERROR_VARIABLE answer OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "pkg-config ${module} failed:\n${answer}")
  endif()
  if(answer MATCHES "include/tolvane")
    message(FATAL_ERROR "pkg-config ${module} puts include/tolvane on the include path: ${answer}")
  endif()
  separate_arguments(answer UNIX_COMMAND "${answer}")
  run("compiling ${source} with pkg-config ${module}"
      ${CXX} -std=c++20 ${flag_list} ${SOURCE}/${source} ${answer} -o ${WORK}/pkg-config/${program})
  run("${program} (pkg-config)" ${CMAKE_COMMAND} -E env QT_QPA_PLATFORM=offscreen ${WORK}/pkg-config/${program})
endforeach()
