set(VUSK_WARNINGS -Wall -Wextra)

if(VUSK_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(VUSK_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT VUSK_SANITIZE STREQUAL "")
  message(FATAL_ERROR "VUSK_SANITIZE must be empty, address or thread")
endif()

# Sanitizer builds are for tests: optimise the engine lightly and keep line
# tables only, which is all the sanitizers' reports need; the test code itself
# is built without optimisation (tests/CMakeLists.txt). Compiling costs several
# times less and the reports still name file and line.
if(VUSK_SANITIZE AND CMAKE_BUILD_TYPE STREQUAL "RelWithDebInfo")
  set(CMAKE_C_FLAGS_RELWITHDEBINFO "-O1 -g1 -DNDEBUG")
  set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "-O1 -g1 -DNDEBUG")
endif()
