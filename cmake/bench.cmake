# Benchmarks: each bench/<name>.cc is its own Google Benchmark program.
# Build them in Release in a folder of their own; they print ratios against
# the reference each one names.
find_package(benchmark REQUIRED)

foreach(name running_apps_bench startup_bench watch_bench drive_check_bench)
  add_executable(${name} bench/${name}.cc)
  target_include_directories(${name} PRIVATE src bench)
  target_link_libraries(${name} PRIVATE launcher_core launcher_host benchmark::benchmark)
endforeach()

# The start-up benchmark runs the assembled bundle against tools/noop.
if(TARGET startup_bench)
  add_dependencies(startup_bench bundle noop)
endif()

# cvn-drive check against the launcher's start-up, on the demo drive.
if(TARGET drive_check_bench)
  target_compile_definitions(drive_check_bench PRIVATE CVN_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  add_dependencies(drive_check_bench bundle cvn-drive fakeapp)
endif()
