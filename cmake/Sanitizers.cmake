set(VUSK_WARNINGS -Wall -Wextra)

if(VUSK_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    # clang's undefined-behaviour checks include enum loads, which GCC's do
    # not: FFmpeg's AVCodecID carries -1 for "no codec" through the codec-id
    # mappings, a value outside the enumeration.
    add_compile_options(-fno-sanitize=enum)
  endif()
  add_link_options(-fsanitize=address,undefined)
  # Code that must know (leak switches, suppressions): GCC and clang name
  # the sanitizers differently, so the build says it once.
  add_compile_definitions(VUSK_SANITIZE_ADDRESS=1)
elseif(VUSK_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
  add_compile_definitions(VUSK_SANITIZE_THREAD=1)
elseif(NOT VUSK_SANITIZE STREQUAL "")
  message(FATAL_ERROR "VUSK_SANITIZE must be empty, address or thread")
endif()

# With clang, LLVM's linker links a sanitizer test binary in a third of the
# time GNU ld takes (about 1 s against 3.5 s), and there are dozens of them.
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  find_program(VUSK_LLD NAMES ld.lld ld.lld-14)
  if(VUSK_LLD)
    add_link_options(-fuse-ld=lld)
    # The build runs links side by side already; lld's own threads bought
    # no time on a test binary and cost a third more CPU.
    if(VUSK_SANITIZE)
      add_link_options(-Wl,--threads=1)
    endif()
  endif()
endif()

# Sanitizer builds are for tests: keep line tables only, which is all the
# sanitizers' reports need, and do not optimise. Unoptimised, the engine
# compiles a third faster under AddressSanitizer and a fifth faster under
# ThreadSanitizer, and the tests run barely slower (their time goes to
# FFmpeg, x264, the tools they start and process start, none of which is
# rebuilt; under ThreadSanitizer the threading tests took 7 CPU-seconds more
# against 45 saved in the build). Reports still name file and line. The test
# code itself keeps no line tables (tests/CMakeLists.txt).
if(VUSK_SANITIZE AND CMAKE_BUILD_TYPE STREQUAL "RelWithDebInfo")
  set(CMAKE_C_FLAGS_RELWITHDEBINFO "-O0 -g1 -DNDEBUG")
  set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "-O0 -g1 -DNDEBUG")
endif()
