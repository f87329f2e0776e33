# vusk_area(NAME DEPS ... [PRIVATE_DEPS ...] [ALONE file ...])
# One library per engine area, made of every .cpp in the area's folder; every
# area is folded into the shared library libvusk-dralox. Includes are
# written relative to engine/, e.g. "core/exception.h", so the layering stays
# visible in every include line.
#
# An area's sources are compiled once, into vusk_<area>_objects; the area's
# library and libvusk-dralox are both made of those objects. The area
# libraries are static, except in the sanitizer builds: there dozens of test
# binaries each linked the whole engine (about 1.3 CPU-seconds a link, most
# of a warm-cache run's build), and with shared areas each test links only
# its own objects.
#
# The sources of an area are compiled a few at a time in one unit (a unity
# build): the large headers every file includes (FFmpeg, the standard
# library, the foundation) are then parsed and instrumented once per batch
# instead of once per file, which is most of what building costs. File-local
# names (anonymous namespaces, static functions, macros) must therefore be
# unique within an area. Files with compile definitions of their own are
# named ALONE and compiled on their own. -DVUSK_ENGINE_UNITY=0 compiles every
# file on its own (handy while editing one).
set(VUSK_ENGINE_UNITY 16 CACHE STRING "Engine source files compiled together per unit (0: none)")
set(VUSK_AREAS "" CACHE INTERNAL "")
set(VUSK_AREA_EXTERNAL_LIBS "" CACHE INTERNAL "")
function(vusk_area name)
  cmake_parse_arguments(A "" "" "DEPS;PRIVATE_DEPS;ALONE" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB c_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  set(alone ${c_sources})
  foreach(file ${A_ALONE})
    list(APPEND alone ${CMAKE_CURRENT_SOURCE_DIR}/${file})
  endforeach()
  list(REMOVE_ITEM sources ${alone})
  list(LENGTH sources count)
  if(VUSK_ENGINE_UNITY GREATER 0 AND count GREATER 1)
    vusk_unity_batches(sources vusk_${name} ${VUSK_ENGINE_UNITY} ${sources})
  endif()
  list(APPEND sources ${alone})
  if(NOT sources)
    set(sources ${PROJECT_SOURCE_DIR}/engine/libmain.cpp)
  endif()
  set(kind STATIC)
  if(VUSK_SANITIZE)
    set(kind SHARED)
  endif()
  add_library(vusk_${name}_objects OBJECT ${sources})
  target_include_directories(vusk_${name}_objects PUBLIC ${PROJECT_SOURCE_DIR}/engine ${PROJECT_SOURCE_DIR}/include)
  target_compile_options(vusk_${name}_objects PRIVATE ${VUSK_WARNINGS})
  target_link_libraries(vusk_${name}_objects PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
  add_library(vusk_${name} ${kind} $<TARGET_OBJECTS:vusk_${name}_objects>)
  target_include_directories(vusk_${name} PUBLIC ${PROJECT_SOURCE_DIR}/engine ${PROJECT_SOURCE_DIR}/include)
  target_link_libraries(vusk_${name} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
  set(VUSK_AREAS ${VUSK_AREAS} vusk_${name} CACHE INTERNAL "")
  # What libvusk-dralox links besides the areas' objects: the libraries
  # outside the engine.
  set(external "")
  foreach(dep ${A_DEPS} ${A_PRIVATE_DEPS})
    if(NOT dep MATCHES "^vusk_")
      list(APPEND external ${dep})
    endif()
  endforeach()
  set(VUSK_AREA_EXTERNAL_LIBS ${VUSK_AREA_EXTERNAL_LIBS} ${external} CACHE INTERNAL "")
endfunction()
set(VUSK_WARNINGS -Wall -Wextra)
