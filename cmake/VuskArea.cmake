# vusk_area(NAME DEPS ... [PRIVATE_DEPS ...])
# One static library per engine area, made of every .cpp in the area's folder;
# every area is folded into the shared library libvusk-dralox. Includes are
# written relative to engine/, e.g. "core/exception.h", so the layering stays
# visible in every include line.
set(VUSK_AREAS "" CACHE INTERNAL "")
function(vusk_area name)
  cmake_parse_arguments(A "" "" "DEPS;PRIVATE_DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  if(NOT sources)
    set(sources ${PROJECT_SOURCE_DIR}/engine/libmain.cpp)
  endif()
  add_library(vusk_${name} STATIC ${sources})
  target_include_directories(vusk_${name} PUBLIC ${PROJECT_SOURCE_DIR}/engine ${PROJECT_SOURCE_DIR}/include)
  target_compile_options(vusk_${name} PRIVATE ${VUSK_WARNINGS})
  target_link_libraries(vusk_${name} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
  set(VUSK_AREAS ${VUSK_AREAS} vusk_${name} CACHE INTERNAL "")
endfunction()
