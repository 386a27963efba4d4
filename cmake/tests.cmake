find_package(GTest REQUIRED)
include(GoogleTest)

# Shared test helpers (temporary folders, captured log, test host).
file(GLOB TEST_SUPPORT_SOURCES CONFIGURE_DEPENDS tests/support/*.cc)
add_library(test_support STATIC ${TEST_SUPPORT_SOURCES})
target_include_directories(test_support PUBLIC src tests)
target_link_libraries(test_support PUBLIC launcher_core launcher_host GTest::gtest GTest::gmock)
target_compile_definitions(test_support PUBLIC
  CVN_BUILD_DIR="${CMAKE_BINARY_DIR}"
  CVN_SOURCE_DIR="${CMAKE_SOURCE_DIR}")

# Test files that start bundle programs, bind the control socket or end
# processes by name: their tests never run at the same time as each other.
set(CVN_PROCESS_TEST_FILES
  startup_test startup_binary_test running_apps_test control_channel_test app_launch_test
  readiness_watch_test agent_deploy_test ui_xvfb_test drive_check_test drive_fs_test)

file(GLOB TEST_SOURCES CONFIGURE_DEPENDS tests/*_test.cc)
foreach(src ${TEST_SOURCES})
  get_filename_component(name ${src} NAME_WE)
  add_executable(${name} ${src})
  target_link_libraries(${name} PRIVATE test_support GTest::gtest_main)
  if(CVN_WITH_GTK)
    target_link_libraries(${name} PRIVATE launcher_gtk)
  endif()
  # The maker's tool's tests run its library and the built cvn-drive.
  if(name MATCHES "^drive_")
    target_link_libraries(${name} PRIVATE drive_core)
    add_dependencies(${name} cvn-drive)
  endif()
  # Tests use the built programs and the assembled bundle.
  add_dependencies(${name} bundle)
  if(TARGET fakeapp)
    add_dependencies(${name} fakeapp)
  endif()
  set(props "")
  if(name IN_LIST CVN_PROCESS_TEST_FILES)
    set(props RESOURCE_LOCK cvn_processes)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 ${props})
endforeach()
