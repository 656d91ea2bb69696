# Warnings and sanitizers shared by every target of the project.
add_library(zelvo_options INTERFACE)
target_compile_options(zelvo_options INTERFACE -Wall -Wextra -Werror -Wno-missing-field-initializers)
# GCC 12 at -O3 reports -Wrestrict on plain `"literal" + std::string` concatenations inside
# libstdc++ (a false positive fixed in GCC 13); it would fail release builds of correct code.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(zelvo_options INTERFACE -Wno-restrict)
endif()
target_compile_definitions(zelvo_options INTERFACE BOOST_JSON_NO_LIB BOOST_ASIO_NO_DEPRECATED)

if(ZELVO_SANITIZE STREQUAL "address")
  set(_zelvo_san -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
elseif(ZELVO_SANITIZE STREQUAL "thread")
  # Boost.Asio uses std::atomic_thread_fence, which GCC flags under TSan (-Wtsan); its own
  # synchronisation goes through mutexes that TSan does see.
  set(_zelvo_san -fsanitize=thread -fno-omit-frame-pointer)
  add_compile_options(-Wno-tsan)
elseif(NOT ZELVO_SANITIZE STREQUAL "")
  message(FATAL_ERROR "ZELVO_SANITIZE must be empty, 'address' or 'thread'")
endif()
if(_zelvo_san)
  add_compile_options(${_zelvo_san})
  add_link_options(${_zelvo_san})
endif()

# zelvo_test(NAME [THREADS] [PREFIX text] SOURCES... LIBS ...): one GoogleTest executable,
# registered with CTest. THREADS labels its tests "threads" (others "unit"): the test command runs
# the threaded ones again under TSan. PREFIX goes before each test name (for the same tests built
# a second time, over another library).
function(zelvo_test name)
  cmake_parse_arguments(T "THREADS" "PREFIX" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main zelvo_options)
  target_compile_definitions(${name} PRIVATE ZELVO_BINARY_DIR="${CMAKE_BINARY_DIR}"
    ZELVO_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  # One label per executable: a list value would be split into separate test properties.
  if(T_THREADS)
    set(label threads)
  else()
    set(label unit)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_PREFIX "${T_PREFIX}"
                       PROPERTIES TIMEOUT 300 LABELS ${label})
endfunction()
