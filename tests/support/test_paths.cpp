// The only test unit that knows where this checkout lives: test data and the
// engine's shared library.
extern "C" const char* vusk_test_data_dir() { return VUSK_TEST_DATA_PATH; }
extern "C" const char* vusk_test_library_path() { return VUSK_TEST_LIBRARY_PATH; }
