# Every package follows one layout, so adding a module or a test needs no
# edit here:
#   <pkg>/<lib>/**/*.cpp     library sources
#   <pkg>/tests/*_test.cpp   one GoogleTest binary each
#   <pkg>/fuzz/*_fuzz.cpp    one libFuzzer target each (QV_FUZZ builds)
#   <pkg>/bench/*_bench.cpp  one Google Benchmark binary each

function(qv_library name dir)
  cmake_parse_arguments(QL "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
    target_link_libraries(${name} PUBLIC ${QL_DEPS} Threads::Threads ${CMAKE_DL_LIBS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
    target_link_libraries(${name} INTERFACE ${QL_DEPS} Threads::Threads ${CMAKE_DL_LIBS})
  endif()
endfunction()

# Tests, fuzzers and benchmarks of one package, linked against `libs`.
function(qv_package_extras)
  cmake_parse_arguments(QE "" "" "LIBS" ${ARGN})
  if(QV_FUZZ)
    file(GLOB fuzzers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/*_fuzz.cpp)
    foreach(f ${fuzzers})
      get_filename_component(n ${f} NAME_WE)
      add_executable(${n} ${f})
      target_link_libraries(${n} PRIVATE ${QE_LIBS})
      target_link_options(${n} PRIVATE -fsanitize=fuzzer)
      set_target_properties(${n} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
    endforeach()
    return()
  endif()
  if(QV_TESTS)
    # *_mt_test.cpp files exercise several threads: labelled "threads", and
    # the only ones a QV_TSAN_ONLY build compiles.
    if(QV_TSAN_ONLY)
      file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_mt_test.cpp)
    else()
      file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
    endif()
    foreach(t ${tests})
      get_filename_component(n ${t} NAME_WE)
      set(label unit)
      if(n MATCHES "_mt_test$")
        set(label threads)
      endif()
      add_executable(${n} ${t})
      target_link_libraries(${n} PRIVATE ${QE_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
      target_compile_definitions(${n} PRIVATE QV_TEST_BINARY_DIR="${CMAKE_BINARY_DIR}")
      # From the build directory: a compiler cache may record source paths
      # (__FILE__) relative to it.
      gtest_discover_tests(${n} DISCOVERY_TIMEOUT 60 WORKING_DIRECTORY ${CMAKE_BINARY_DIR} PROPERTIES LABELS ${label})
    endforeach()
  endif()
  if(QV_BENCH AND NOT QV_SANITIZE)
    file(GLOB benches CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/bench/*_bench.cpp)
    foreach(b ${benches})
      get_filename_component(n ${b} NAME_WE)
      add_executable(${n} ${b})
      target_link_libraries(${n} PRIVATE ${QE_LIBS} benchmark::benchmark benchmark::benchmark_main)
      # A compiler cache may record __FILE__ relative to the build directory.
      target_compile_definitions(${n} PRIVATE QV_BENCH_BINARY_DIR="${CMAKE_BINARY_DIR}")
    endforeach()
  endif()
endfunction()
