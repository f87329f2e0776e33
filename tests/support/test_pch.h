// What nearly every test file includes, compiled once per build and reused by
// every test binary. Heavy engine headers (FFmpeg, jsoncpp) stay out of it.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"

// Paths of this checkout, compiled into one small unit (support/test_paths.cpp)
// so that no other test object carries them.
extern "C" const char* vusk_test_data_dir();
extern "C" const char* vusk_test_library_path();
