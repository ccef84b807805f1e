# kv_add_test(<name> SOURCES <files...> LIBS <targets...> LABELS <unit|gui|server|pg...>
#             [TIMEOUT <seconds>])
# Builds one QtTest executable and registers it with ctest. Every test runs on the
# offscreen platform so that widget tests need no display.
function(kv_add_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE Qt6::Test ${T_LIBS})
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES
    LABELS "${T_LABELS}"
    TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;KV_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
  kv_sanitizer_environment(${name} "${T_LABELS}")
endfunction()

# kv_sanitizer_environment(<test> <labels>)
# In a sanitizer build a test stops at the first fault it finds. Widget tests run without the
# leak check: Qt's font and accessibility caches live until the process ends and are reported.
function(kv_sanitizer_environment test labels)
  if(NOT KV_SANITIZE)
    return()
  endif()
  set(asan "ASAN_OPTIONS=abort_on_error=0:detect_stack_use_after_return=0")
  if("gui" IN_LIST labels)
    string(APPEND asan ":detect_leaks=0")
  endif()
  set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT
    "${asan}"
    "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1"
    "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/lsan.supp:print_suppressions=0")
endfunction()
