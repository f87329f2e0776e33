# vusk_unity_batches(OUT NAME SIZE SOURCES...)
# Writes the units of a unity build: each includes up to SIZE source files by
# paths relative to itself, so that a batch is the same text in every
# checkout and the compiler cache can share it between clones (CMake's own
# unity files name the files by absolute path). The sources stay in the
# target as headers, for IDEs, and are not compiled alone. OUT receives the
# batches followed by the sources.
function(vusk_unity_batches out name size)
  set(result "")
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/${name}_batches)
  set(text "")
  set(count 0)
  set(index 0)
  foreach(src ${ARGN})
    file(RELATIVE_PATH rel ${dir} ${src})
    string(APPEND text "#include \"${rel}\"\n")
    math(EXPR count "${count} + 1")
    if(count EQUAL size)
      file(GENERATE OUTPUT ${dir}/batch_${index}.cpp CONTENT "${text}")
      list(APPEND result ${dir}/batch_${index}.cpp)
      math(EXPR index "${index} + 1")
      set(text "")
      set(count 0)
    endif()
  endforeach()
  if(count GREATER 0)
    file(GENERATE OUTPUT ${dir}/batch_${index}.cpp CONTENT "${text}")
    list(APPEND result ${dir}/batch_${index}.cpp)
  endif()
  set_source_files_properties(${ARGN} PROPERTIES HEADER_FILE_ONLY ON)
  set(${out} ${result} ${ARGN} PARENT_SCOPE)
endfunction()
