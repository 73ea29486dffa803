# cmake --install: the filter and the reference host as versioned shared
# libraries, their headers, pkg-config files, the CMake package
# (find_package(rasterin) -> rasterin::rasterin, rasterin::host), the tool,
# the licence and the documents of docs/. Every path is relative to the
# prefix, so `cmake --install BUILD --prefix DIR` gives a working tree anywhere.
include(CMakePackageConfigHelpers)

set(_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/rasterin)
set(_pc_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

install(TARGETS rasterin rasterin-host EXPORT rasterinTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/rasterin DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  FILES_MATCHING PATTERN "*.h")
file(GLOB _refhost_headers ${PROJECT_SOURCE_DIR}/refhost/*.h)
list(FILTER _refhost_headers EXCLUDE REGEX "/ccitt_codes\\.h$")  # the decoder's own code tables
install(FILES ${_refhost_headers} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/rasterin-host/refhost)

install(EXPORT rasterinTargets NAMESPACE rasterin:: DESTINATION ${_cmake_dir})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/rasterinConfig.cmake.in
  ${PROJECT_BINARY_DIR}/rasterinConfig.cmake INSTALL_DESTINATION ${_cmake_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/rasterinConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/rasterinConfig.cmake ${PROJECT_BINARY_DIR}/rasterinConfigVersion.cmake
  DESTINATION ${_cmake_dir})

# The .pc files find the prefix from their own folder (libdir/pkgconfig).
file(RELATIVE_PATH RASTERIN_PC_TO_PREFIX "/${_pc_dir}" "/")
string(REGEX REPLACE "/$" "" RASTERIN_PC_TO_PREFIX "${RASTERIN_PC_TO_PREFIX}")
foreach(_pc rasterin rasterin-host)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/${_pc}.pc.in ${PROJECT_BINARY_DIR}/${_pc}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/${_pc}.pc DESTINATION ${_pc_dir})
endforeach()

if(TARGET rasterin_cli)
  # The tool finds the two libraries beside it in any prefix.
  file(RELATIVE_PATH _bin_to_lib "/${CMAKE_INSTALL_BINDIR}" "/${CMAKE_INSTALL_LIBDIR}")
  set_target_properties(rasterin_cli PROPERTIES INSTALL_RPATH "$ORIGIN/${_bin_to_lib}")
  install(TARGETS rasterin_cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

install(FILES ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
file(GLOB _docs ${PROJECT_SOURCE_DIR}/docs/*.md)  # the host guide, the JSON of `rasterin info`
install(FILES ${_docs} DESTINATION ${CMAKE_INSTALL_DOCDIR})
