# The tests: a few programs, one per layer, each with its CTest labels.
#
#   launcher_tests  the launcher's rules on the test host: settings, files,
#                   property lists, the launch record                 launcher
#   host_tests      the Linux host services on their own: queues, strings
#                   tables, drives on sysfs fixtures, the libraries the
#                   assembled bundle needs                            host tsan
#   process_tests   whatever starts, looks up or ends processes, and the
#                   launcher binary run end to end                    process tsan
#   drive_tests     cvn-drive, the maker's tool, on demo drives       drive process
#   ui_tests        the GTK window on a virtual X display (the only
#                   program that links GTK)                           ui xvfb process
#
# Every test program runs in a PID, mount and network namespace of its own
# (tests/support/test_main.cc), so it sees and ends only what it started.
# In the programs marked OWN_PROCESS_TABLE every test skips, saying why,
# where no namespace can be made.
find_package(GTest REQUIRED)
include(GoogleTest)

# Shared test helpers (temporary folders, captured log, test host).
add_library(test_support STATIC tests/support/test_support.cc tests/support/failing_files.cc
            tests/support/elf_damage.cc tests/support/without_openat2.cc
            tests/support/linux_test_host.cc)
target_include_directories(test_support PUBLIC src tests)
target_link_libraries(test_support PUBLIC launcher_core launcher_host GTest::gtest GTest::gmock)
target_compile_definitions(test_support PUBLIC
  CVN_BUILD_DIR="${CMAKE_BINARY_DIR}"
  CVN_SOURCE_DIR="${CMAKE_SOURCE_DIR}")

# cvn_add_test_program(<name> [OWN_PROCESS_TABLE] LABELS <label>... SOURCES <file>...
#                      [LIBRARIES <library>...])
# OWN_PROCESS_TABLE: the program's tests skip when the namespaces cannot be made.
function(cvn_add_test_program name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "OWN_PROCESS_TABLE" "" "LABELS;SOURCES;LIBRARIES")
  add_executable(${name} ${arg_SOURCES} tests/support/test_main.cc)
  target_link_libraries(${name} PRIVATE test_support ${arg_LIBRARIES})
  if(arg_OWN_PROCESS_TABLE)
    target_compile_definitions(${name} PRIVATE CVN_TESTS_NEED_OWN_PROCESS_TABLE=1)
  endif()
  # Tests use the built programs and the assembled bundle.
  add_dependencies(${name} bundle fakeapp)
  # NO_PRETTY_VALUES: a parameterised test is named by its name generator
  # alone, without "# GetParam() = ..." and the value printed after it.
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES PROPERTIES TIMEOUT 300)
  # The labels go on once CTest has read the discovered tests (their names are
  # in ${name}_TESTS then): gtest_discover_tests would keep only the first
  # label of a list.
  set(labels_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
  file(WRITE ${labels_file}
       "if(${name}_TESTS)\n"
       "  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${arg_LABELS}\")\n"
       "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels_file})
endfunction()

cvn_add_test_program(launcher_tests
  LABELS launcher
  SOURCES
    tests/agent_plist_test.cc
    tests/autostart_entry_test.cc
    tests/flag_files_test.cc
    tests/launch_location_test.cc
    tests/launch_record_test.cc
    tests/settings_test.cc)

cvn_add_test_program(host_tests
  LABELS host tsan
  SOURCES
    tests/bundle_libraries_test.cc
    tests/dispatch_test.cc
    tests/drive_type_test.cc
    tests/elf_file_test.cc
    tests/files_test.cc
    tests/own_executable_test.cc
    tests/strings_table_test.cc
    tests/system_test.cc
  # The drive fixtures also go through cvn-drive check's decision rows.
  LIBRARIES drive_core)

# A window module whose entry calls what no library has (the launcher test
# puts it in a bundle's place of StartGtk.so).
add_library(module_missing_call SHARED tests/support/module_missing_call.c)
set_target_properties(module_missing_call PROPERTIES PREFIX "")
target_link_options(module_missing_call PRIVATE -Wl,-z,undefs)

cvn_add_test_program(process_tests OWN_PROCESS_TABLE
  LABELS process tsan
  SOURCES
    tests/agent_deploy_test.cc
    tests/app_launch_test.cc
    tests/autostart_test.cc
    tests/control_channel_test.cc
    tests/process_table_test.cc
    tests/readiness_watch_test.cc
    tests/running_apps_test.cc
    tests/startup_binary_test.cc
    tests/startup_test.cc)
add_dependencies(process_tests module_missing_call)

# cvn-drive, the maker's tool: its library, and the built program run on
# demo drives beside running agents.
cvn_add_test_program(drive_tests OWN_PROCESS_TABLE
  LABELS drive process
  SOURCES tests/drive_assemble_test.cc tests/drive_autorun_test.cc tests/drive_check_test.cc
          tests/drive_fat_names_test.cc tests/drive_fleet_test.cc tests/drive_fs_test.cc
          tests/drive_install_test.cc tests/drive_list_test.cc tests/drive_manifest_test.cc
  LIBRARIES drive_core)
add_dependencies(drive_tests cvn-drive)
# The install test installs the build folder and reads the version it was given.
target_compile_definitions(drive_tests PRIVATE CVN_VERSION="${PROJECT_VERSION}"
                           CVN_CMAKE_COMMAND="${CMAKE_COMMAND}")
if(TARGET man_page)
  add_dependencies(drive_tests man_page)
endif()

if(CVN_WITH_GTK)
  cvn_add_test_program(ui_tests OWN_PROCESS_TABLE
    LABELS ui xvfb process
    SOURCES tests/ui_xvfb_test.cc
    LIBRARIES launcher_gtk)
endif()
