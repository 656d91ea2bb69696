# What the Windows cross-build takes in place of the Linux packages: GoogleTest and GoogleMock built
# from Debian's sources, Boost.JSON header-only, and a Wine prefix for running the programs. Only a
# folder holding a `boost` link is put on the include path, so that no Linux header reaches the
# MinGW compiler.

# A Wine prefix of this build tree, made once (it takes a few seconds).
if(CMAKE_CROSSCOMPILING AND ZELVO_WINE_PREFIX AND NOT EXISTS ${ZELVO_WINE_PREFIX}/system.reg)
  message(STATUS "Creating the Wine prefix ${ZELVO_WINE_PREFIX}")
  execute_process(
    COMMAND env WINEDEBUG=-all WINEPREFIX=${ZELVO_WINE_PREFIX} wineboot -i
    RESULT_VARIABLE _zelvo_wineboot OUTPUT_QUIET ERROR_QUIET TIMEOUT 300)
  # wineboot returns before the prefix is written out; the server's exit marks the end.
  execute_process(COMMAND env WINEPREFIX=${ZELVO_WINE_PREFIX} wineserver -w TIMEOUT 120)
  if(NOT _zelvo_wineboot EQUAL 0)
    message(WARNING "wineboot failed (${_zelvo_wineboot}): the tests cannot run under Wine")
  endif()
endif()

# Boost: the headers only, through a folder with one link.
set(ZELVO_BOOST_INCLUDE ${CMAKE_BINARY_DIR}/boost-headers)
if(NOT EXISTS ${ZELVO_BOOST_INCLUDE}/boost)
  file(MAKE_DIRECTORY ${ZELVO_BOOST_INCLUDE})
  file(CREATE_LINK /usr/include/boost ${ZELVO_BOOST_INCLUDE}/boost SYMBOLIC)
endif()
add_library(zelvo_boost_headers INTERFACE)
target_include_directories(zelvo_boost_headers SYSTEM INTERFACE ${ZELVO_BOOST_INCLUDE})
# Boost.Asio on Windows needs the socket library and a target version (Windows 10).
target_compile_definitions(zelvo_boost_headers INTERFACE _WIN32_WINNT=0x0A00 WINVER=0x0A00
                                                           BOOST_ALL_NO_LIB)
target_link_libraries(zelvo_boost_headers INTERFACE ws2_32 mswsock)
add_library(Boost::system ALIAS zelvo_boost_headers)

# Boost.JSON compiled once from its header-only sources.
file(WRITE ${CMAKE_BINARY_DIR}/boost_json_src.cpp.in "#include <boost/json/src.hpp>\n")
configure_file(${CMAKE_BINARY_DIR}/boost_json_src.cpp.in ${CMAKE_BINARY_DIR}/boost_json_src.cpp
               COPYONLY)
add_library(zelvo_boost_json STATIC ${CMAKE_BINARY_DIR}/boost_json_src.cpp)
target_link_libraries(zelvo_boost_json PUBLIC zelvo_boost_headers)
add_library(Boost::json ALIAS zelvo_boost_json)

# GoogleTest and GoogleMock from source, without their install rules.
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
