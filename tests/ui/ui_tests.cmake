# The module's flows under Wine and Xvfb: the UI driver, the programs the flows need, and the
# tests. Included by the top-level CMakeLists for the Windows build.
add_executable(ui_driver tests/ui/ui_driver.cpp)
target_compile_options(ui_driver PRIVATE ${ZEF_WARNINGS})
target_link_libraries(ui_driver PRIVATE shell32 ole32 uuid gdi32 user32)

add_executable(setup_recorder tests/ui/setup_recorder.cpp)
target_compile_options(setup_recorder PRIVATE ${ZEF_WARNINGS})

# DLLs planted beside a package; the module must never load them.
foreach(planted riched20 riched32 shlwapi)
  add_library(planted_${planted} SHARED tests/ui/planted_dll.c)
  set_target_properties(planted_${planted} PROPERTIES OUTPUT_NAME ${planted} PREFIX ""
                        RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/planted)
endforeach()

if(ZEF_WINE_RUNNER)
  find_package(Python3 COMPONENTS Interpreter REQUIRED)
  set(ZEF_UI_RUN ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/ui/run_flows.py --build ${CMAKE_BINARY_DIR})
  # Each starts its own Xvfb; the harness skips (77) while the build has no module.
  add_test(NAME ui_silent_flow COMMAND ${ZEF_UI_RUN} --group silent)
  add_test(NAME ui_flows COMMAND ${ZEF_UI_RUN} --group flows)
  add_test(NAME sfx_same_tree_as_zef COMMAND ${ZEF_UI_RUN} --group same-tree)
  add_test(NAME sfx_planted_dlls COMMAND ${ZEF_UI_RUN} --group planted)
  set_tests_properties(ui_silent_flow ui_flows sfx_same_tree_as_zef sfx_planted_dlls PROPERTIES
                       SKIP_RETURN_CODE 77 TIMEOUT 1200 RUN_SERIAL TRUE)
endif()
