# Named pipes, processes, tokens and captured runs over the real Windows calls, run under Wine.
# The peer program is the other process of these tests; they find it beside themselves.
add_executable(zelvo_win32_test_peer ${CMAKE_CURRENT_SOURCE_DIR}/test_programs/win32_test_peer.cpp)
target_link_libraries(zelvo_win32_test_peer PRIVATE zelvo_host zelvo_options)
set_target_properties(zelvo_win32_test_peer PROPERTIES OUTPUT_NAME "zelvo_win32_test_peer")
zelvo_test(zelvo_win32_pipe_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/src/platform/win32/named_pipe_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/src/platform/win32/process_test.cpp
  LIBS zelvo_host)
add_dependencies(zelvo_win32_pipe_tests zelvo_win32_test_peer)
