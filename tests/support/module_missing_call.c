// A window module whose entry calls a function that no library provides:
// what the launcher meets on a machine whose GTK lacks a call its module
// makes. Built beside the tests (module_missing_call.so).
void cvn_test_call_no_library_has(void);

__attribute__((visibility("default"))) void* cvnGtkModuleMakeUi(void* argc, void* argv,
                                                                void* bundle, void* log,
                                                                void* windowQueue) {
  (void)argc;
  (void)argv;
  (void)bundle;
  (void)log;
  (void)windowQueue;
  cvn_test_call_no_library_has();
  return 0;
}
