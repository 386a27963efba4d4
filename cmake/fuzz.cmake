# libFuzzer targets (clang only): -DCVN_BUILD_FUZZ=ON with CC=clang CXX=clang++.
# The launcher's libraries are built with coverage, ASan and UBSan as well,
# so the fuzzers see into them; everything that links them gets the
# sanitizer runtimes.
if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(FATAL_ERROR "CVN_BUILD_FUZZ needs clang (libFuzzer)")
endif()

set(CVN_FUZZ_INSTRUMENT -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer -g)
foreach(lib launcher_core launcher_host)
  target_compile_options(${lib} PRIVATE ${CVN_FUZZ_INSTRUMENT})
  target_link_options(${lib} INTERFACE -fsanitize=address,undefined)
endforeach()

# cvn_add_fuzzer(<name> <source>...): one fuzz target linked with the
# launcher; sources after the first are the readers of other layers it needs.
function(cvn_add_fuzzer name source)
  add_executable(${name} ${source} ${ARGN})
  target_include_directories(${name} PRIVATE src)
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined
                         -fno-omit-frame-pointer -g)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${name} PRIVATE launcher_core launcher_host)
endfunction()

cvn_add_fuzzer(version_fuzz fuzz/version_fuzz.cc)
cvn_add_fuzzer(plist_rewrite_fuzz fuzz/plist_rewrite_fuzz.cc)
cvn_add_fuzzer(reply_fuzz fuzz/reply_fuzz.cc)
cvn_add_fuzzer(strings_fuzz fuzz/strings_fuzz.cc)
cvn_add_fuzzer(settings_fuzz fuzz/settings_fuzz.cc)
cvn_add_fuzzer(elf_fuzz fuzz/elf_fuzz.cc)
# The readers cvn-drive points at a maker's drive: the manifest, picture headers.
# The manifest's reader also says whether a drive's manifest can be believed,
# from the drive's file system and its mount.
cvn_add_fuzzer(manifest_fuzz fuzz/manifest_fuzz.cc src/drive/manifest.cc src/drive/file_system.cc)
target_link_libraries(manifest_fuzz PRIVATE drive_host)
cvn_add_fuzzer(picture_fuzz fuzz/picture_fuzz.cc)
target_sources(picture_fuzz PRIVATE src/drive/picture.cc)
