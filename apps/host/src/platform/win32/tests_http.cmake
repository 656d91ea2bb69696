# WinHTTP against the development server. The server is a Linux program: with_devserver.sh starts
# two of them natively beside Wine and hands the test their ports and the CA of the one it trusts,
# so the whole program runs as one test. Without the server its tests say why they are skipped.
add_executable(zelvo_win32_http_tests ${CMAKE_CURRENT_SOURCE_DIR}/src/platform/win32/http_test.cpp)
target_link_libraries(zelvo_win32_http_tests
  PRIVATE zelvo_host bcrypt GTest::gtest GTest::gtest_main zelvo_options)
set(ZELVO_DEVSERVER "${CMAKE_SOURCE_DIR}/build/asan/tools/devserver/devserver"
    CACHE FILEPATH "The development server (a Linux program) the Windows HTTP tests run against")
if(CMAKE_CROSSCOMPILING)
  add_test(NAME zelvo_win32_http_tests
    COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/src/platform/win32/with_devserver.sh ${ZELVO_DEVSERVER}
            ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:zelvo_win32_http_tests>)
else()
  add_test(NAME zelvo_win32_http_tests COMMAND zelvo_win32_http_tests)
endif()
set_tests_properties(zelvo_win32_http_tests PROPERTIES TIMEOUT 300 LABELS unit)
