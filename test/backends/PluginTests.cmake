# Test plug-ins: two back ends with traits for riscv64, traits only for
# x86_64 (winning over the host's, needing the package), and one under the
# default name for riscv32.
function(xelrt_test_plugin target name arch backend always)
  add_library(${target} SHARED plugins/TestPlugin.cpp)
  target_compile_definitions(${target} PRIVATE PLUGIN_NAME="${name}" PLUGIN_ARCH=${arch}
    PLUGIN_BACKEND=${backend} PLUGIN_ALWAYS=${always})
  set_target_properties(${target} PROPERTIES CXX_VISIBILITY_PRESET hidden)
  target_link_libraries(${target} PRIVATE XELRT)
  xelrt_use_precompiled_headers(${target})
endfunction()
xelrt_test_plugin(xelrt-test-plugin-alpha alpha riscv64 1 1)
xelrt_test_plugin(xelrt-test-plugin-beta beta riscv64 1 1)
xelrt_test_plugin(xelrt-test-plugin-traits-only traits-only x86_64 0 0)
xelrt_test_plugin(xelrt-test-plugin-default default-plugin riscv32 1 1)
set_target_properties(xelrt-test-plugin-default PROPERTIES
  OUTPUT_NAME vexa-compiler-plugin
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/default-plugin)

# Exports the entry-point names as data objects.
add_library(xelrt-test-plugin-data SHARED plugins/DataObjectPlugin.cpp)
set_target_properties(xelrt-test-plugin-data PROPERTIES CXX_VISIBILITY_PRESET hidden)

add_executable(backends-plugin-test PluginTest.cpp)
target_link_libraries(backends-plugin-test PRIVATE XELRT GTest::gtest_main ${CMAKE_DL_LIBS})
xelrt_use_precompiled_headers(backends-plugin-test)
target_compile_definitions(backends-plugin-test PRIVATE
  PLUGIN_ALPHA="$<TARGET_FILE:xelrt-test-plugin-alpha>"
  PLUGIN_BETA="$<TARGET_FILE:xelrt-test-plugin-beta>"
  PLUGIN_TRAITS_ONLY="$<TARGET_FILE:xelrt-test-plugin-traits-only>"
  PLUGIN_DATA="$<TARGET_FILE:xelrt-test-plugin-data>")
add_dependencies(backends-plugin-test xelrt-test-plugin-alpha xelrt-test-plugin-beta
  xelrt-test-plugin-traits-only xelrt-test-plugin-default xelrt-test-plugin-data)

set(plugins_home ${CMAKE_CURRENT_BINARY_DIR}/backends-plugin-test.home)
file(MAKE_DIRECTORY ${plugins_home})
set(default_dir ${CMAKE_CURRENT_BINARY_DIR}/default-plugin)
set(config_key VORLANT_VEXA_ZARVO_VEXA_PLUGIN_PATHS)
# The key in the configuration file itself (a ";" there starts a comment, so
# the file names one library).
set(config_file_home ${CMAKE_CURRENT_BINARY_DIR}/backends-plugin-test-config.home)
file(GENERATE OUTPUT ${config_file_home}/vorlant.cfg CONTENT
  "[vexa-zarvo]\nvexa_plugin_paths = $<TARGET_FILE:xelrt-test-plugin-alpha> ; the test plug-in\n")
# scenario|VARIABLE=value|...; a "," in a plug-in list stands for its ";"
# (CTest cannot carry a ";" inside one variable), which the test restores
# before the library reads anything.
set(scenarios
  "ConfigurationWinsOverTheEnvironment|${config_key}=$<TARGET_FILE:xelrt-test-plugin-alpha>,,$<TARGET_FILE:xelrt-test-plugin-traits-only>|VORLANT_COMPILER_PLUGINS=$<TARGET_FILE:xelrt-test-plugin-beta>|VORLANT_ZARVO_PACKAGE_ROOT=${with_package}"
  "EnvironmentListInOrder|VORLANT_COMPILER_PLUGINS=$<TARGET_FILE:xelrt-test-plugin-beta>,/nonexistent/libmissing.so,$<TARGET_FILE:xelrt-test-plugin-alpha>"
  "EmptyEnvironmentOpensNothing|VORLANT_COMPILER_PLUGINS=|LD_LIBRARY_PATH=${default_dir}"
  "DefaultNameIsTried|LD_LIBRARY_PATH=${default_dir}"
  "NoPluginAnywhere"
  "PluginTraitsNeedThePackage|${config_key}=$<TARGET_FILE:xelrt-test-plugin-traits-only>|VORLANT_ZARVO_PACKAGE_ROOT=${without_package}"
  "SeparatorsOnlyOpenNothing|VORLANT_COMPILER_PLUGINS=,,|LD_LIBRARY_PATH=${default_dir}"
  "ConfigurationFileNamesThePlugins|VORLANT_HOME=${config_file_home}|VORLANT_COMPILER_PLUGINS=$<TARGET_FILE:xelrt-test-plugin-beta>"
  "PlugInObjectsAreSelectedNotAsked|VORLANT_COMPILER_PLUGINS=$<TARGET_FILE:xelrt-test-plugin-beta>,$<TARGET_FILE:xelrt-test-plugin-alpha>"
  "DataObjectsAreNotCalled|VORLANT_COMPILER_PLUGINS=$<TARGET_FILE:xelrt-test-plugin-data>,$<TARGET_FILE:xelrt-test-plugin-alpha>")
foreach(entry IN LISTS scenarios)
  string(REPLACE "|" ";" fields "${entry}")
  list(POP_FRONT fields scenario)
  add_test(NAME backends-plugins-${scenario}
    COMMAND backends-plugin-test --gtest_filter=PluginScenario.${scenario})
  set_tests_properties(backends-plugins-${scenario} PROPERTIES ENVIRONMENT
    "VORLANT_HOME=${plugins_home};VORLANT_TELEMETRY_ENABLED=0;VORLANT_CRASH_REPORTING_ENABLED=0;${fields}")
endforeach()
add_test(NAME backends-plugins-symbols COMMAND backends-plugin-test --gtest_filter=PluginSymbols.*)
set_tests_properties(backends-plugins-symbols PROPERTIES ENVIRONMENT
  "VORLANT_HOME=${plugins_home};VORLANT_TELEMETRY_ENABLED=0;VORLANT_CRASH_REPORTING_ENABLED=0")
