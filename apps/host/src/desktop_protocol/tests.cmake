zelvo_test(zelvo_desktop_protocol_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/src/desktop_protocol/messages_test.cpp
  LIBS zelvo_host)

# A stand-in desktop worker that the channel tests start as the desktop application.
add_executable(zelvo_fake_desktop_worker ${CMAKE_CURRENT_SOURCE_DIR}/test_programs/fake_desktop_worker.cpp)
target_link_libraries(zelvo_fake_desktop_worker PRIVATE zelvo_host zelvo_options)

zelvo_test(zelvo_worker_channel_tests THREADS
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/src/desktop_protocol/worker_channel_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/src/desktop_protocol/worker_session_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/src/platform/named_pipe_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/src/platform/process_control_test.cpp
  LIBS zelvo_host)
add_dependencies(zelvo_worker_channel_tests zelvo_fake_desktop_worker)

# Against the reference desktop application, when the build has it.
if(EXISTS ${CMAKE_SOURCE_DIR}/tools/desktop/CMakeLists.txt)
  find_package(JPEG REQUIRED)
  zelvo_test(zelvo_reference_worker_tests
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/src/desktop_protocol/reference_worker_test.cpp
    LIBS zelvo_host JPEG::JPEG)
  add_dependencies(zelvo_reference_worker_tests zelvo_desktop_exe)
endif()
